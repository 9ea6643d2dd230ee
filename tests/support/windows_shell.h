#pragma once
// An installation as the machine itself shows it: shortcuts resolved the way the shell resolves
// them (IShellLinkW on Windows, lnkinfo's reading of the file on the emulated machine), programs
// of the machine (reg.exe) run to their end.
//
//   velkor::test::ScratchFolder scratch;
//   auto link = velkor::test::resolve_shortcut(scratch.host_path(*velkor::desktop_link()));
//   EXPECT_EQ(link->working_dir, "C:\\Games\\Velkor");
//   auto reg = velkor::test::run_program(scratch.host_path("C:\\windows\\system32\\reg.exe"),
//                                        {"query", "HKCU\\Software\\Velkor"});
#include <expected>
#include <string>
#include <vector>

namespace velkor::test {

// What a shortcut opens, as Windows path texts.
struct ShortcutView {
    std::string description;
    std::string target;
    std::string working_dir;
    std::string icon_location;
    int icon_index = 0;
};

// Reads the shortcut file at this host path; the error names what could not be read.
std::expected<ShortcutView, std::string> resolve_shortcut(const std::string& host_link);

struct ProgramRun {
    int code = -1;       // exit code; -1 when it did not start or did not end within 60 s
    std::string output;  // standard output, line ends as "\n"
};

// Runs a program of this machine (host path) with these arguments to its end.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace velkor::test
