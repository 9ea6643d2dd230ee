// Velkor.exe as Windows reads it: its version block (GetFileVersionInfoW / VerQueryValueW), its
// manifest and its icon group (FindResourceW on the file loaded as data), and its PE header.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/wide.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

const std::string kExe = VELKOR_BUILD_DIR "/Velkor.exe";

std::string version_string(const std::vector<char>& block, const std::wstring& name) {
    struct Translation {
        WORD language;
        WORD code_page;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &size) ||
        size < sizeof(Translation))
        return "<no translation>";
    wchar_t path[128];
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
             translations[0].code_page, name.c_str());
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &size))
        return "<missing>";
    return win32::narrow(std::wstring(value, size > 0 ? size - 1 : 0));
}

TEST(Resources, VersionBlockNamesVelkorAtItsVersion) {
    const std::wstring exe = win32::wide(kExe);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block: " << GetLastError();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // 0.3.1.0
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(3, 0));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(3, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const std::pair<const wchar_t*, const char*> strings[] = {
        {L"CompanyName", "Velkor"}, {L"FileDescription", "Velkor"}, {L"ProductName", "Velkor"},
        {L"FileVersion", "0.3.1"},  {L"ProductVersion", "0.3.1"},
    };
    for (const auto& [name, expected] : strings)
        EXPECT_EQ(version_string(block, name), expected) << win32::narrow(name);
}

// The executable loaded as data, for its resources.
class ExeResources : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryExW(win32::wide(kExe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(module_, name, type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const auto* bytes = static_cast<const char*>(LockResource(loaded));
        return bytes ? std::string(bytes, SizeofResource(module_, found)) : std::string();
    }
    HMODULE module_ = nullptr;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(ExeResources, ManifestDeclaresCommonControlsSixAndNoElevation) {
    const std::string manifest =
        resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST
    ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST 1";
    EXPECT_NE(manifest.find("<assembly"), std::string::npos) << manifest;
    EXPECT_EQ(count(manifest, "<dependentAssembly"), 1u) << manifest;
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "publicKeyToken=\"6595b64144ccf1df\""})
        EXPECT_NE(manifest.find(part), std::string::npos) << part << " in\n" << manifest;
    // DPI awareness is set in code; no elevation is asked for.
    for (const char* part : {"requireAdministrator", "highestAvailable", "dpiAware"})
        EXPECT_EQ(manifest.find(part), std::string::npos) << part << " in\n" << manifest;
    if (manifest.find("requestedExecutionLevel") != std::string::npos) {
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    }
}

#pragma pack(push, 2)
struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

uint32_t big_endian(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

TEST_F(ExeResources, IconGroupHoldsSevenPngImagesOf32Bits) {
    const std::string group =
        resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(32512));  // RT_GROUP_ICON
    ASSERT_GE(group.size(), 6u) << "no RT_GROUP_ICON 32512";
    WORD header[3];
    std::memcpy(header, group.data(), sizeof header);
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(header[1], 1);  // icons
    ASSERT_EQ(header[2], 7);
    ASSERT_EQ(group.size(), 6 + 7 * sizeof(GroupEntry));
    std::multiset<int> sizes;
    std::map<int, WORD> id_of_size;
    for (int i = 0; i < 7; ++i) {
        GroupEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof(GroupEntry), sizeof e);
        const int width = e.width == 0 ? 256 : e.width;
        const int height = e.height == 0 ? 256 : e.height;
        SCOPED_TRACE(width);
        EXPECT_EQ(width, height);
        EXPECT_EQ(e.bit_count, 32);
        sizes.insert(width);
        id_of_size[width] = e.id;
        const std::string image = resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(e.id));  // RT_ICON
        ASSERT_EQ(image.size(), e.bytes);
        ASSERT_GE(image.size(), 33u);
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // IHDR: the image's own size, 8 bits per channel, RGBA.
        EXPECT_EQ(image.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian(image, 16), static_cast<uint32_t>(width));
        EXPECT_EQ(big_endian(image, 20), static_cast<uint32_t>(height));
        EXPECT_EQ(uint8_t(image[24]), 8);
        EXPECT_EQ(uint8_t(image[25]), 6);
    }
    EXPECT_EQ(sizes, (std::multiset<int>{16, 24, 32, 48, 64, 128, 256}));
    // Windows picks the entry of each size from the group itself.
    for (int size : {16, 32, 48, 256}) {
        EXPECT_EQ(
            LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(const_cast<char*>(group.data())),
                                        TRUE, size, size, LR_DEFAULTCOLOR),
            id_of_size[size])
            << size;
    }
}

TEST(ExeImage, GuiSubsystemWithoutMinGwRuntimeDlls) {
    const std::string image = read_file(kExe);
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, image.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS64 nt;
    ASSERT_LE(static_cast<size_t>(dos.e_lfanew) + sizeof nt, image.size());
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // The import directory's DLL names (the build's import check holds them to Windows' own).
    const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        image.data() + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
        nt.FileHeader.SizeOfOptionalHeader);
    auto offset_of = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            const auto& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return 0;
    };
    const auto& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> dlls;
    for (size_t at = offset_of(directory.VirtualAddress);
         at != 0 && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= image.size();
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR d;
        std::memcpy(&d, image.data() + at, sizeof d);
        if (d.Name == 0) break;
        std::string name(image.data() + offset_of(d.Name));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        dlls.insert(name);
    }
    EXPECT_TRUE(dlls.contains("kernel32.dll"));
    EXPECT_TRUE(dlls.contains("user32.dll"));
    for (const std::string& dll : dlls) {
        EXPECT_FALSE(dll.starts_with("lib")) << dll;
        EXPECT_NE(dll, "webview2loader.dll");
    }
}

}  // namespace
}  // namespace velkor::test
