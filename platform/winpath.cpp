#include "platform/winpath.h"

#include <cctype>

namespace velkor::winpath {
namespace {

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_verbatim(PrefixKind kind) {
    return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_unc ||
           kind == PrefixKind::verbatim_disk;
}

// Inside a verbatim path only "\" separates.
bool separates(char c, bool verbatim) {
    return verbatim ? c == '\\' : is_separator(c);
}

// Position of the next separator at or after from, or npos.
size_t next_separator(std::string_view s, size_t from, bool verbatim) {
    for (size_t i = from; i < s.size(); ++i)
        if (separates(s[i], verbatim)) return i;
    return std::string_view::npos;
}

// "server\share" at s[from..]: returns the end of the share part.
size_t server_share_end(std::string_view s, size_t from, bool verbatim) {
    size_t sep = next_separator(s, from, verbatim);
    if (sep == std::string_view::npos) return s.size();
    size_t end = next_separator(s, sep + 1, verbatim);
    return end == std::string_view::npos ? s.size() : end;
}

bool implies_root(PrefixKind kind) {
    return kind != PrefixKind::none && kind != PrefixKind::disk;
}

struct Parsed {
    Prefix prefix;
    bool physical_root = false;
    bool verbatim = false;
    size_t body_start = 0;  // first character after prefix and root
};

Parsed parse(std::string_view path) {
    Parsed p;
    p.prefix = prefix_of(path);
    p.verbatim = is_verbatim(p.prefix.kind);
    size_t pos = p.prefix.text.size();
    if (pos < path.size() && separates(path[pos], p.verbatim)) {
        p.physical_root = true;
        ++pos;
    }
    p.body_start = pos;
    return p;
}

struct Located {
    Component component;
    size_t end;  // end offset in the path text
};

std::vector<Located> located_components(std::string_view path) {
    std::vector<Located> out;
    Parsed p = parse(path);
    if (p.prefix.kind != PrefixKind::none)
        out.push_back({{ComponentKind::prefix, p.prefix.text}, p.prefix.text.size()});
    if (p.physical_root) {
        size_t at = p.prefix.text.size();
        out.push_back({{ComponentKind::root, path.substr(at, 1)}, at + 1});
    } else if (implies_root(p.prefix.kind)) {
        out.push_back({{ComponentKind::root, std::string_view("\\")}, p.prefix.text.size()});
    }
    size_t pos = p.body_start;
    bool first = true;
    while (pos <= path.size()) {
        size_t sep = next_separator(path, pos, p.verbatim);
        size_t end = sep == std::string_view::npos ? path.size() : sep;
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") {
            out.push_back({{ComponentKind::parent_dir, part}, end});
        } else if (part == ".") {
            // A leading "." stays when nothing roots the path; verbatim paths keep every ".".
            if (p.verbatim || (first && !p.physical_root && !implies_root(p.prefix.kind)))
                out.push_back({{ComponentKind::cur_dir, part}, end});
        } else if (!part.empty()) {
            out.push_back({{ComponentKind::normal, part}, end});
        }
        first = false;
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    return out;
}

std::string normalized_prefix(const Prefix& prefix) {
    std::string out(prefix.text);
    for (char& c : out)
        if (c == '/') c = '\\';
    if (prefix.kind == PrefixKind::disk && !out.empty()) {
        out[0] = static_cast<char>(toupper(static_cast<unsigned char>(out[0])));
    } else if (prefix.kind == PrefixKind::verbatim_disk && out.size() > 4) {
        out[4] = static_cast<char>(toupper(static_cast<unsigned char>(out[4])));
    }
    return out;
}

}  // namespace

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

Prefix prefix_of(std::string_view path) {
    if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':')
        return {PrefixKind::disk, path.substr(0, 2)};
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return {};

    if (path.size() >= 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' &&
        path[3] == '\\') {
        std::string_view rest = path.substr(4);
        if (rest.size() >= 4 && rest.substr(0, 3) == "UNC" && rest[3] == '\\') {
            size_t end = server_share_end(path, 8, true);
            return {PrefixKind::verbatim_unc, path.substr(0, end)};
        }
        if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':' &&
            (rest.size() == 2 || rest[2] == '\\'))
            return {PrefixKind::verbatim_disk, path.substr(0, 6)};
        size_t end = next_separator(path, 4, true);
        return {PrefixKind::verbatim,
                path.substr(0, end == std::string_view::npos ? path.size() : end)};
    }
    if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
        size_t end = next_separator(path, 4, false);
        return {PrefixKind::device,
                path.substr(0, end == std::string_view::npos ? path.size() : end)};
    }
    // "\\server\share"; a lone "\\" with no server is no prefix.
    if (path.size() > 2 && !is_separator(path[2])) {
        size_t end = server_share_end(path, 2, false);
        return {PrefixKind::unc, path.substr(0, end)};
    }
    return {};
}

bool has_root(std::string_view path) {
    return parse(path).physical_root;
}

bool is_absolute(std::string_view path) {
    Parsed p = parse(path);
    if (implies_root(p.prefix.kind)) return true;
    return p.prefix.kind == PrefixKind::disk && p.physical_root;
}

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    for (const Located& l : located_components(path)) out.push_back(l.component);
    return out;
}

std::string join(std::string_view left, std::string_view right) {
    Prefix right_prefix = prefix_of(right);
    if (is_absolute(right) || right_prefix.kind != PrefixKind::none) return std::string(right);

    std::string out(left);
    if (!right.empty() && is_separator(right[0])) {
        // A rooted right side keeps only the left side's prefix.
        out.resize(prefix_of(left).text.size());
        out += right;
        return out;
    }
    Prefix left_prefix = prefix_of(left);
    bool need_separator = !out.empty() && !is_separator(out.back());
    // "C:" joined with "x" is "C:x", relative to the drive's current folder.
    if (left_prefix.kind == PrefixKind::disk && left_prefix.text.size() == out.size())
        need_separator = false;
    if (need_separator) out += '\\';
    out += right;
    return out;
}

std::optional<std::string> parent(std::string_view path) {
    std::vector<Located> list = located_components(path);
    if (list.empty()) return std::nullopt;
    ComponentKind last = list.back().component.kind;
    if (last == ComponentKind::prefix || last == ComponentKind::root) return std::nullopt;
    if (list.size() == 1) return std::string();
    return std::string(path.substr(0, list[list.size() - 2].end));
}

std::optional<std::string> file_name(std::string_view path) {
    std::vector<Located> list = located_components(path);
    if (list.empty() || list.back().component.kind != ComponentKind::normal) return std::nullopt;
    return std::string(list.back().component.text);
}

bool has_refused_character(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return true;
    return false;
}

bool is_refused_name(std::string_view name) {
    if (has_refused_character(name)) return true;
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

std::string_view normalized_name(std::string_view name, bool last) {
    if (!last) {
        if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '.')
            name.remove_suffix(1);
        return name;
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return name;
}

bool equal(std::string_view a, std::string_view b) {
    std::vector<Component> ca = components(a);
    std::vector<Component> cb = components(b);
    if (ca.size() != cb.size()) return false;
    Prefix pa = prefix_of(a);
    Prefix pb = prefix_of(b);
    for (size_t i = 0; i < ca.size(); ++i) {
        if (ca[i].kind != cb[i].kind) return false;
        switch (ca[i].kind) {
            case ComponentKind::prefix:
                if (pa.kind != pb.kind || normalized_prefix(pa) != normalized_prefix(pb))
                    return false;
                break;
            case ComponentKind::root:
                break;
            default:
                if (ca[i].text != cb[i].text) return false;
        }
    }
    return true;
}

}  // namespace velkor::winpath
