#include "shell/shortcut.h"

#include <array>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace velkor {
namespace {

constexpr uint32_t kHasLinkTargetIdList = 0x01;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kHasRelativePath = 0x08;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
constexpr uint32_t kLinkFlags = kHasLinkTargetIdList | kHasName | kHasRelativePath |
                                kHasWorkingDir | kHasIconLocation | kIsUnicode;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kShowNormal = 1;

// {00021401-0000-0000-C000-000000000046}
constexpr std::array<uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {20D04FE0-3AEA-1069-A2D8-08002B30309D}, the computer folder.
constexpr std::array<uint8_t, 16> kComputerClsid = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                                    0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};

constexpr uint8_t kFolderItem = 0x31;
constexpr uint8_t kFileItem = 0x32;
constexpr uint8_t kUnicodeNameFlag = 0x04;
constexpr uint16_t kDirectoryAttribute = 0x10;
constexpr uint16_t kArchiveAttribute = 0x20;
constexpr uint32_t kExtensionSignature = 0xBEEF0004;
constexpr uint16_t kExtensionVersion = 9;
constexpr uint16_t kExtensionIdentifier = 0x2E;

constexpr int kErrorFilenameTooLong = 206;

class Bytes {
  public:
    void u8(uint8_t v) { out_ += static_cast<char>(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v & 0xFF));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v & 0xFFFF));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v & 0xFFFFFFFF));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void raw(std::string_view bytes) { out_ += bytes; }
    void raw(const std::array<uint8_t, 16>& bytes) {
        for (uint8_t b : bytes) u8(b);
    }
    void utf16(std::u16string_view units) {
        for (char16_t unit : units) u16(unit);
    }
    void zeros(size_t n) { out_.append(n, '\0'); }
    size_t size() const { return out_.size(); }
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::unexpected<std::string> too_long() {
    return std::unexpected("io:" + os_error(kErrorFilenameTooLong).text());
}

// A file-entry item: the fixed fields, the primary name, then a BEEF0004 extension block that
// holds the long name in UTF-16 (what Windows resolves the item by).
std::expected<std::string, std::string> file_entry_item(std::string_view name, bool is_dir) {
    const std::string text = text::valid_utf8_text(name);
    const std::u16string wide = text::to_utf16(text);
    const bool ascii = is_ascii(text);
    Bytes item;
    item.u16(0);  // size, patched below
    item.u8((is_dir ? kFolderItem : kFileItem) | (ascii ? 0 : kUnicodeNameFlag));
    item.u8(0);
    item.u32(0);  // file size
    item.u32(0);  // modification time
    item.u16(is_dir ? kDirectoryAttribute : kArchiveAttribute);
    if (ascii) {
        item.raw(text);
        item.u8(0);
        if (item.size() % 2 != 0) item.u8(0);
    } else {
        item.utf16(wide);
        item.u16(0);
    }
    const size_t extension_offset = item.size();
    const size_t extension_size = 46 + 2 * (wide.size() + 1) + 2;
    item.u16(static_cast<uint16_t>(extension_size));
    item.u16(kExtensionVersion);
    item.u32(kExtensionSignature);
    item.u32(0);  // creation time
    item.u32(0);  // last access time
    item.u16(kExtensionIdentifier);
    item.u16(0);
    item.u64(0);  // file reference
    item.u64(0);
    item.u16(0);  // no localized name
    item.u32(0);
    item.u32(0);
    item.utf16(wide);
    item.u16(0);
    item.u16(static_cast<uint16_t>(extension_offset));
    if (item.size() > 0xFFFF) return too_long();
    std::string bytes = item.take();
    bytes[0] = static_cast<char>(bytes.size() & 0xFF);
    bytes[1] = static_cast<char>(bytes.size() >> 8);
    return bytes;
}

bool string_data(Bytes& out, std::string_view text) {
    const std::u16string units = text::to_utf16(text::valid_utf8_text(text));
    if (units.size() > 0xFFFF) return false;
    out.u16(static_cast<uint16_t>(units.size()));
    out.utf16(units);
    return true;
}

}  // namespace

std::expected<std::string, std::string> shortcut_bytes(const std::string& target,
                                                       uint64_t target_size, bool target_is_dir,
                                                       const std::string& resolved_name) {
    Bytes out;
    out.u32(0x4C);
    out.raw(kLinkClsid);
    out.u32(kLinkFlags);
    out.u32(kFileAttributeNormal);
    out.u64(0);  // creation time
    out.u64(0);  // access time
    out.u64(0);  // write time
    out.u32(static_cast<uint32_t>(target_size & 0xFFFFFFFF));
    out.u32(0);  // icon index
    out.u32(kShowNormal);
    out.u16(0);  // hot key
    out.u16(0);
    out.u32(0);
    out.u32(0);

    Bytes items;
    items.u16(0x14);
    items.u8(0x1F);
    items.u8(0x50);
    items.raw(kComputerClsid);
    items.u16(0x19);
    items.u8(0x2F);
    items.raw(target.substr(0, 1));
    items.raw(":\\");
    items.zeros(19);
    std::vector<std::string_view> names;
    for (const auto& component : winpath::components(target)) {
        if (component.kind == winpath::ComponentKind::normal) names.push_back(component.text);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        auto item = file_entry_item(names[i], last ? target_is_dir : true);
        if (!item) return std::unexpected(item.error());
        items.raw(*item);
    }
    items.u16(0);  // terminal item
    if (items.size() > 0xFFFF) return too_long();
    out.u16(static_cast<uint16_t>(items.size()));
    out.raw(items.str());

    const std::string working_dir = winpath::parent(target).value_or("");
    if (!string_data(out, "Velkor") || !string_data(out, "./" + resolved_name) ||
        !string_data(out, working_dir) || !string_data(out, target)) {
        return too_long();
    }
    return out.take();
}

std::expected<void, std::string> create_shortcut(const std::string& link,
                                                 const std::string& target) {
    const auto io = [](const OsError& e) { return std::unexpected("io:" + e.text()); };
    auto meta = host().metadata(target);
    if (!meta) return io(meta.error());
    auto resolved = host().final_path(target);
    if (!resolved) return io(resolved.error());
    auto bytes = shortcut_bytes(target, meta->size, meta->is_dir,
                                text::valid_utf8_text(winpath::file_name(*resolved).value_or("")));
    if (!bytes) return std::unexpected(bytes.error());

    OpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.truncate = true;
    auto file = host().open_file(link, mode);
    if (!file) return io(file.error());
    if (auto written = (*file)->write_all(bytes->data(), bytes->size()); !written)
        return io(written.error());
    if (auto closed = (*file)->close(); !closed) return io(closed.error());
    return {};
}

std::optional<std::string> desktop_link() {
    auto folder = host().known_folder(KnownFolder::desktop);
    if (!folder) return std::nullopt;
    return winpath::join(*folder, "Velkor.lnk");
}

std::optional<std::string> start_menu_link() {
    auto folder = host().known_folder(KnownFolder::roaming_app_data);
    if (!folder) return std::nullopt;
    return winpath::join(*folder, "Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk");
}

}  // namespace velkor
