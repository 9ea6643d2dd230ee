#pragma once
// Windows shortcut (.lnk) files in the Shell Link Binary File Format (MS-SHLLINK).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velkor {

// The file content of a shortcut to target (a Windows path text): target_size is the target's
// size in bytes, target_is_dir whether it is a folder, resolved_name the file name of its final
// path. Fails only when a name or string is too long for the format.
std::expected<std::string, std::string> shortcut_bytes(const std::string& target,
                                                       uint64_t target_size, bool target_is_dir,
                                                       const std::string& resolved_name);

// Writes the shortcut file link pointing at target; errors are "io:" + the system's text.
std::expected<void, std::string> create_shortcut(const std::string& link,
                                                 const std::string& target);

// Desktop\Velkor.lnk, or none when there is no Desktop folder.
std::optional<std::string> desktop_link();
// Roaming AppData\Microsoft\Windows\Start Menu\Programs\Velkor.lnk, or none.
std::optional<std::string> start_menu_link();

}  // namespace velkor
