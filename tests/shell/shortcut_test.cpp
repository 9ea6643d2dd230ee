/*
 * Tests shortcut_bytes, which builds a shell-link file, against a fixture built by hand. The
 * fixture has a fixed header, an item list with a computer item, a volume item, one file-entry
 * item per path component and a terminal, and then four counted UTF-16 strings. The little-endian
 * helpers build expected bytes, check_shortcut walks a file in order, and check_file_entry
 * validates each entry. Further tests have the shell resolve a written file, and lnkinfo inspect
 * it off Windows. The fixture class runs create_shortcut on the emulated machine under a
 * TempPrefix, covering replacement, huge targets, symlinked targets, failure texts and the link
 * locations.
 */
#include "shell/shortcut.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/system_text.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/windows_shell.h"

namespace velkor {
namespace {

// Little-endian writers and readers for the hand-built fixture.
void put16(std::string& s, uint16_t v) {
    // The low byte goes first: 0x1234 appends 0x34 then 0x12.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
    // The low 16-bit half is written first, giving four little-endian bytes.
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const std::string& s, size_t at) {
    // Casting through uint8_t stops bytes of 0x80 and above from sign-extending. at() throws past
    // the end, so a short file fails the test instead of reading beyond it.
    return static_cast<uint16_t>(static_cast<uint8_t>(s.at(at)) |
                                 (static_cast<uint8_t>(s.at(at + 1)) << 8));
}
uint32_t get32(const std::string& s, size_t at) {
    // Widening the high half to uint32_t before the shift keeps it from being shifted as a signed
    // int.
    return get16(s, at) | (uint32_t{get16(s, at + 2)} << 16);
}

// Builds raw bytes from ints; values above 127 are narrowed into char.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Encodes UTF-16 little-endian with no byte-order mark or terminator, two bytes per code unit.
std::string utf16(std::u16string_view text) {
    std::string s;
    for (char16_t u : text) put16(s, u);
    return s;
}

// ShellLinkHeader as the field table gives it.
std::string expected_header(uint32_t file_size) {
    // The fields total 4+16+4+4+24+4+4+4+2+10 = 76 = 0x4C bytes, which puts FileSize at offset 52
    // = 0x34.
    std::string h;
    put32(h, 0x4C);  // HeaderSize
    h += bytes({0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x46});    // LinkCLSID
    put32(h, 0xDD);              // LinkFlags
    put32(h, 0x80);              // FileAttributes
    h += std::string(24, '\0');  // three times
    put32(h, file_size);         // FileSize
    put32(h, 0);                 // IconIndex
    put32(h, 1);                 // ShowCommand
    put16(h, 0);                 // HotKey
    h += std::string(10, '\0');  // reserved
    return h;
}

// The length counts UTF-16 code units, not bytes: u"Velkor" gives 06 00 followed by 12 bytes.
std::string counted(std::u16string_view text) {
    std::string s;
    put16(s, static_cast<uint16_t>(text.size()));
    return s + utf16(text);
}

// check_shortcut compares these 20 bytes as a whole and steps over them.
std::string computer_item() {
    return bytes({0x14, 0x00, 0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A,
                  0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D});
}

std::string volume_item(char letter) {
    // 6 bytes plus 19 zeros make the 25 bytes that check_shortcut steps over, with the drive
    // letter at index 3.
    return bytes({0x19, 0x00, 0x2F, letter, ':', '\\'}) + std::string(19, '\0');
}

// One expected file-entry item: its name, its type byte and its 16-bit attributes.
struct ItemExpect {
    std::u16string name;
    uint8_t type;
    uint16_t attributes;
};

// Checks one file-entry item at `at` and gives its size: the fixed fields, the primary name
// (ASCII, or UTF-16 when the type carries 0x04) and a BEEF0004 block with the long name.
size_t check_file_entry(const std::string& s, size_t at, const ItemExpect& want) {
    // An item's first two bytes are its full size, including themselves. Cutting the item out
    // makes all offsets below relative to its start.
    const size_t size = get16(s, at);
    const std::string item = s.substr(at, size);
    EXPECT_EQ(static_cast<uint8_t>(item[2]), want.type);
    EXPECT_EQ(item[3], '\0');
    EXPECT_EQ(get32(item, 4), 0u) << "file size left 0";
    EXPECT_EQ(get32(item, 8), 0u) << "modification time left 0";
    EXPECT_EQ(get16(item, 12), want.attributes);
    size_t pos = 14;
    // The UTF-16 name ends in a 2-byte terminator and is always even in length, so no padding
    // follows it.
    if (want.type & 0x04) {
        const std::string name = utf16(want.name) + std::string(2, '\0');
        EXPECT_EQ(item.substr(pos, name.size()), name);
        pos += name.size();
    } else {
        std::string name;
        for (char16_t u : want.name) name += static_cast<char>(u);
        name += '\0';
        EXPECT_EQ(item.substr(pos, name.size()), name);
        // The single-byte name plus its NUL is padded to even length: "Velkor.exe" with NUL is 11
        // bytes, so the block starts at 14 + 12 = 26.
        pos += name.size() + (name.size() % 2);
    }
    const size_t block = pos;
    // The extension block begins with its own size and must run exactly to the item's end.
    const size_t block_size = get16(item, block);
    EXPECT_EQ(block + block_size, item.size()) << "the extension block ends the item";
    EXPECT_GE(get16(item, block + 2), 3) << "extension version";
    EXPECT_EQ(get32(item, block + 4), 0xBEEF0004u);
    const std::string long_name = utf16(want.name) + std::string(2, '\0');
    // The long name is searched for from 18 bytes into the block, not read at a fixed offset, so
    // fields that differ between block versions do not matter.
    EXPECT_NE(item.find(long_name, block + 18), std::string::npos) << "long name in the block";
    // The item's last two bytes hold the block's offset inside the item.
    EXPECT_EQ(get16(item, item.size() - 2), block) << "version offset points at the block";
    // Returning the item size lets check_shortcut step to the next item.
    return size;
}

void check_shortcut(const std::string& lnk, uint32_t file_size, char letter,
                    const std::vector<ItemExpect>& entries, const std::string& strings) {
    const std::string header = expected_header(file_size);
    // ASSERT stops here so the reads at the header's end cannot run past a short file.
    ASSERT_GE(lnk.size(), header.size() + 2);
    EXPECT_EQ(lnk.substr(0, header.size()), header);
    size_t at = header.size();
    // IDListSize counts the bytes after its own two-byte field.
    const size_t id_list_size = get16(lnk, at);
    at += 2;
    const size_t id_list_end = at + id_list_size;
    EXPECT_EQ(lnk.substr(at, 20), computer_item());
    at += 20;
    EXPECT_EQ(lnk.substr(at, 25), volume_item(letter));
    at += 25;
    for (const auto& entry : entries) at += check_file_entry(lnk, at, entry);
    EXPECT_EQ(get16(lnk, at), 0) << "terminal item";
    at += 2;
    EXPECT_EQ(at, id_list_end) << "IDListSize counts the items and the terminal";
    // No LinkInfo, no ExtraData: the strings end the file.
    EXPECT_EQ(lnk.substr(at), strings);
}

TEST(ShortcutBytes, InstalledLauncherMatchesTheFieldTable) {
    // The path splits into C, then Games, Velkor and Velkor.exe. Directories expect type 0x31 with
    // attributes 0x10, and the file 0x32 with 0x20. 12345 must land in FileSize.
    auto lnk = shortcut_bytes("C:\\Games\\Velkor\\Velkor.exe", 12345, false, "Velkor.exe");
    ASSERT_TRUE(lnk) << lnk.error();
    const std::string strings = counted(u"Velkor") + counted(u"./Velkor.exe") +
                                counted(u"C:\\Games\\Velkor") +
                                counted(u"C:\\Games\\Velkor\\Velkor.exe");
    check_shortcut(*lnk, 12345, 'C',
                   {{u"Games", 0x31, 0x10}, {u"Velkor", 0x31, 0x10}, {u"Velkor.exe", 0x32, 0x20}},
                   strings);
}

TEST(ShortcutBytes, NonAsciiNamesGetUnicodeItems) {
    // "Spiele" is ASCII and keeps type 0x31. "Velkör" and "Spiel ß.exe" get the 0x04 bit, giving
    // 0x35 and 0x36, and so are stored as UTF-16. The description stays "Velkor".
    auto lnk = shortcut_bytes("D:\\Spiele\\Velkör\\Spiel ß.exe", 7, false, "Spiel ß.exe");
    ASSERT_TRUE(lnk) << lnk.error();
    const std::string strings = counted(u"Velkor") + counted(u"./Spiel ß.exe") +
                                counted(u"D:\\Spiele\\Velkör") +
                                counted(u"D:\\Spiele\\Velkör\\Spiel ß.exe");
    check_shortcut(*lnk, 7, 'D',
                   {{u"Spiele", 0x31, 0x10}, {u"Velkör", 0x35, 0x10}, {u"Spiel ß.exe", 0x36, 0x20}},
                   strings);
}

TEST(ShortcutBytes, FileSizeKeepsTheLow32Bits) {
    // Expected FileSize values are 0 for 2^32, 0x1234 for 0x100001234, 0xFFFFFFFF unchanged, and
    // 0x80000000 for 0x280000000.
    for (uint64_t size : {0x100000000ULL, 0x100001234ULL, 0xFFFFFFFFULL, 0x2'8000'0000ULL}) {
        auto lnk = shortcut_bytes("C:\\Games\\Velkor\\Velkor.exe", size, false, "Velkor.exe");
        ASSERT_TRUE(lnk);
        EXPECT_EQ(get32(*lnk, 0x34), static_cast<uint32_t>(size & 0xFFFFFFFF));
    }
}

TEST(ShortcutBytes, RelativePathUsesTheResolvedName) {
    // The relative string takes the resolved-name argument, while the working directory still
    // comes from the path.
    auto lnk = shortcut_bytes("C:\\Games\\Velkor\\Velkor.exe", 1, false, "Real.exe");
    ASSERT_TRUE(lnk);
    EXPECT_NE(lnk->find(counted(u"./Real.exe") + counted(u"C:\\Games\\Velkor")), std::string::npos);
}

TEST(ShortcutBytes, TheShellReadsTheStringsAndItems) {
    auto lnk = shortcut_bytes("C:\\Spiele\\Velkör\\Velkor.exe", 4096, false, "Velkor.exe");
    ASSERT_TRUE(lnk);
    // The shell resolves the items to the target only when it is there.
    test::TempPrefix prefix;
    // The target is created through host(), so the shell finds it under the prefix. Its 4096 bytes
    // match the size given to shortcut_bytes.
    ASSERT_TRUE(host().create_dir_all("C:\\Spiele\\Velkör"));
    ASSERT_TRUE(host().write_file("C:\\Spiele\\Velkör\\Velkor.exe", std::string(4096, 'x')));
    const std::filesystem::path file = prefix.host_path("C:\\Spiele\\Velkor.lnk");
    test::write_file(file, *lnk);

    // The target is the path the item list spells, volume and long names.
    auto view = test::resolve_shortcut(file.string());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->description, "Velkor");
    EXPECT_EQ(view->target, "C:\\Spiele\\Velkör\\Velkor.exe");
    EXPECT_EQ(view->working_dir, "C:\\Spiele\\Velkör");
    EXPECT_EQ(view->icon_location, "C:\\Spiele\\Velkör\\Velkor.exe");
    // Index 0 matches the zero IconIndex written into the header.
    EXPECT_EQ(view->icon_index, 0);

#ifndef _WIN32
    // lnkinfo also shows what the shell's interface does not: the relative path and the items.
    const test::ProgramRun info = test::run_program("/usr/bin/lnkinfo", {file.string()});
    ASSERT_EQ(info.code, 0) << info.output;
    for (const char* line : {"Relative path\t\t\t: ./Velkor.exe", "Volume name\t\t: C:\\",
                             "0x35 (File entry: Directory)", "Long name\t\t: Velkör",
                             "0x32 (File entry: File)", "Number of items\t\t: 5"}) {
        EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
    }
#endif
}

// ---- create_shortcut on the emulated machine ----

class CreateShortcutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
        // The 11 bytes of "MZ launcher" are the file size the tests expect in the header.
        ASSERT_TRUE(host().write_file(kTarget, "MZ launcher"));
    }
    std::string read(const std::string& path) {
        return host().read_file(path).value_or("<missing>");
    }

    static constexpr const char* kTarget = "C:\\Games\\Velkor\\Velkor.exe";
    test::TempPrefix prefix;
    // Members are initialised in declaration order, so prefix is already in place when
    // start_menu_link() resolves the path.
    const std::string link = *start_menu_link();
};

TEST_F(CreateShortcutTest, WritesTheFileAndReplacesAnOldOne) {
    // The old file is longer than any shortcut here, so an exact match below shows it was replaced
    // rather than partly overwritten.
    ASSERT_TRUE(host().write_file(link, std::string(5000, 'x')));
    auto made = create_shortcut(link, kTarget);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(read(link), *shortcut_bytes(kTarget, 11, false, "Velkor.exe"));
}

TEST_F(CreateShortcutTest, FileSizeOfAHugeTargetIsItsLow32Bits) {
    const uint64_t size = (uint64_t{1} << 32) + 0x1234;
    // resize_file gives the host file 2^32 + 0x1234 bytes without writing data to it.
    std::filesystem::resize_file(prefix.host_path(kTarget), size);  // sparse
    ASSERT_TRUE(create_shortcut(link, kTarget));
    const std::string lnk = read(link);
    EXPECT_EQ(get32(lnk, 0x34), 0x1234u);
}

TEST_F(CreateShortcutTest, RelativePathFollowsLinksTheOtherStringsDoNot) {
    // Play.exe is a symlink to Velkor.exe.
    std::filesystem::create_symlink(prefix.host_path(kTarget),
                                    prefix.host_path("C:\\Games\\Velkor\\Play.exe"));
    ASSERT_TRUE(create_shortcut(link, "C:\\Games\\Velkor\\Play.exe"));
    const std::string lnk = read(link);
    // Only the relative string follows the link to Velkor.exe. The working directory and the icon
    // location keep the Play.exe path as given.
    EXPECT_NE(lnk.find(counted(u"./Velkor.exe") + counted(u"C:\\Games\\Velkor") +
                       counted(u"C:\\Games\\Velkor\\Play.exe")),
              std::string::npos);
}

TEST_F(CreateShortcutTest, FailuresAreIoTexts) {
    auto missing = create_shortcut(link, "C:\\Games\\Velkor\\Missing.exe");
    ASSERT_FALSE(missing);
    // Failures are the system message for the error code, with "io:" in front: code 2 for a
    // missing file, code 3 for a missing folder.
    EXPECT_EQ(missing.error(),
              "io:" + test::system_text(2, "The system cannot find the file specified."));
    // A missing target leaves no link file behind.
    EXPECT_FALSE(host().metadata(link)) << "no file for a missing target";

    auto no_folder = create_shortcut("C:\\Nowhere\\Velkor.lnk", kTarget);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(),
              "io:" + test::system_text(3, "The system cannot find the path specified."));
}

TEST_F(CreateShortcutTest, LinkPaths) {
    EXPECT_EQ(desktop_link(), *host().known_folder(KnownFolder::desktop) + "\\Velkor.lnk");
    EXPECT_EQ(start_menu_link(), *host().known_folder(KnownFolder::roaming_app_data) +
                                     "\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk");
}

}  // namespace
}  // namespace velkor
