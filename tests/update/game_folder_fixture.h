#pragma once
// A game folder for in-process update tests: a fresh prefix, and a host whose running executable is
// "C:\Games\Velkor\Velkor.exe", so that the launcher folder and the game folder are
// C:\Games\Velkor.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host.h"
#include "platform/winpath.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"

namespace velkor::test {

class GameFolder {
  public:
    static constexpr const char* kDir = "C:\\Games\\Velkor";

    GameFolder() {
        fake.current_exe_hook = []() -> OsResult<std::string> {
            return std::string(kDir) + "\\Velkor.exe";
        };
        (void)host().create_dir_all(kDir);
    }

    const std::string& root() const { return prefix.root(); }
    // Host path of a path relative to the game folder.
    std::string host_path(const std::string& rel) const {
        return prefix.host_path(winpath::join(kDir, rel));
    }
    std::string read(const std::string& rel) const { return read_file(host_path(rel)); }
    void write(const std::string& rel, const std::string& bytes) const {
        const std::filesystem::path p = host_path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    TempPrefix prefix;
    FakeHost fake;
};

}  // namespace velkor::test
