#pragma once
// The Uninstall entry under HKEY_CURRENT_USER that installation writes and uninstallation deletes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace velkor {

inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor";

// An open key of the current user's hive.
class UninstallKey {
  public:
    // Errors are the system's error text.
    std::expected<void, std::string> set_string(const std::string& name,
                                                std::string_view text) const;
    std::expected<void, std::string> set_dword(const std::string& name, uint32_t value) const;

  private:
    friend std::expected<UninstallKey, std::string> create_uninstall_key();
    UninstallKey() = default;
};

// Opens the key for writing, creating it when missing; the error is the system's error text.
std::expected<UninstallKey, std::string> create_uninstall_key();

// REG_SZ: UTF-16LE with one terminating NUL. REG_DWORD: 4 bytes little-endian.
RegValue reg_string(std::string_view text);
RegValue reg_dword(uint32_t value);

}  // namespace velkor
