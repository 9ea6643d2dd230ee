#include <algorithm>
#include <optional>
#include <string>

#include "support/windows_shell.h"

namespace velkor::test {
namespace {

// The value of a "Label<tabs>: value" line of lnkinfo's report, with the line's leading tabs
// gone, or none.
std::optional<std::string> field(std::string_view line, std::string_view label) {
    line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
    if (!line.starts_with(label)) return std::nullopt;
    line.remove_prefix(label.size());
    line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
    if (!line.starts_with(": ")) return std::nullopt;
    return std::string(line.substr(2));
}

}  // namespace

// Nothing here opens a shortcut: lnkinfo reads the file, and the target is the path that its
// item list spells (the volume, then every item's long name), as the shell would resolve it.
std::expected<ShortcutView, std::string> resolve_shortcut(const std::string& host_link) {
    const ProgramRun run = run_program("/usr/bin/lnkinfo", {host_link});
    if (run.code != 0)
        return std::unexpected("lnkinfo failed (" + std::to_string(run.code) + "): " + run.output);
    ShortcutView view;
    bool has_volume = false;
    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos) end = run.output.size();
        const std::string_view line(run.output.data() + start, end - start);
        start = end + 1;
        if (auto v = field(line, "Description")) view.description = *v;
        if (auto v = field(line, "Working directory")) view.working_dir = *v;
        if (auto v = field(line, "Icon location")) view.icon_location = *v;
        if (auto v = field(line, "Icon index")) view.icon_index = std::stoi(*v);
        if (auto v = field(line, "Volume name")) {
            view.target = *v;
            has_volume = true;
        }
        if (auto v = field(line, "Long name"); v && has_volume) {
            if (!view.target.ends_with('\\')) view.target += '\\';
            view.target += *v;
        }
    }
    if (!has_volume) return std::unexpected("no volume in the item list:\n" + run.output);
    return view;
}

}  // namespace velkor::test
