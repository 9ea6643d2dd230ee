#include "shell/uninstall_key.h"

#include "platform/text.h"

namespace velkor {
namespace {

std::expected<void, std::string> set(const std::string& name, const RegValue& value) {
    if (auto done = host().reg_set(Hive::current_user, kUninstallKey, name, value); !done) {
        return std::unexpected(done.error().text());
    }
    return {};
}

}  // namespace

RegValue reg_string(std::string_view text) {
    return RegValue{REG_SZ, text::utf16le_with_nul(text::valid_utf8_text(text))};
}

RegValue reg_dword(uint32_t value) {
    return RegValue{REG_DWORD,
                    {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                     static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

std::expected<void, std::string> UninstallKey::set_string(const std::string& name,
                                                          std::string_view text) const {
    return set(name, reg_string(text));
}

std::expected<void, std::string> UninstallKey::set_dword(const std::string& name,
                                                         uint32_t value) const {
    return set(name, reg_dword(value));
}

std::expected<UninstallKey, std::string> create_uninstall_key() {
    if (auto created = host().reg_create_key(Hive::current_user, kUninstallKey); !created) {
        return std::unexpected(created.error().text());
    }
    return UninstallKey{};
}

}  // namespace velkor
