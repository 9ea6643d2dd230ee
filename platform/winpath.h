#pragma once
// Windows path rules as pure text functions. Paths are UTF-8 Windows path texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::winpath {

enum class PrefixKind {
    none,
    disk,           // "C:"
    unc,            // "\\server\share"
    verbatim,       // "\\?\..."
    verbatim_unc,   // "\\?\UNC\server\share"
    verbatim_disk,  // "\\?\C:"
    device,         // "\\.\..."
};

struct Prefix {
    PrefixKind kind = PrefixKind::none;
    std::string_view text;  // the prefix as written, e.g. "C:" or "\\server\share"
};

enum class ComponentKind { prefix, root, cur_dir, parent_dir, normal };

struct Component {
    ComponentKind kind;
    std::string_view text;
};

bool is_separator(char c);
Prefix prefix_of(std::string_view path);
// True when the path has a root separator right after its prefix (or at its start).
bool has_root(std::string_view path);
// Absolute by the Windows rules: a prefix that implies a root (UNC, verbatim, device) or "C:\".
bool is_absolute(std::string_view path);
// Components by the Windows rules: both separators, empty and "." components skipped except a
// leading ".".
std::vector<Component> components(std::string_view path);
// Join with "\" (one separator unless the left side already ends with one). An absolute right side
// replaces the left side, as Windows path joining does.
std::string join(std::string_view left, std::string_view right);
// The path without its last component, or none when it has no parent.
std::optional<std::string> parent(std::string_view path);
// The last normal component, or none.
std::optional<std::string> file_name(std::string_view path);
// A file or folder name that Windows refuses: a reserved device name (CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, CONIN$, CONOUT$; also with an extension or trailing blanks), or a name
// holding one of <>:"|?* or a control character.
bool is_refused_name(std::string_view name);
bool has_refused_character(std::string_view name);  // <>:"|?* or a control character
// A name as Win32 path normalisation keeps it: the last component of a path loses all its trailing
// dots and blanks, any other component one trailing dot. Can become empty.
std::string_view normalized_name(std::string_view name, bool last);
// Component-wise equality, drive letters compared without regard to case.
bool equal(std::string_view a, std::string_view b);

}  // namespace velkor::winpath
