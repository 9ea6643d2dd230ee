#include "platform/posix/posix_host.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace velkor::posix {
namespace {

OsError unsupported() { return os_error(ENOSYS); }

class PosixHost final : public Host {
public:
    OsResult<Metadata> metadata(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<std::string> read_file(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<void> write_file(const std::string&, std::string_view) override { return std::unexpected(unsupported()); }
    OsResult<std::unique_ptr<FileHandle>> open_file(const std::string&, OpenMode) override {
        return std::unexpected(unsupported());
    }
    OsResult<void> remove_file(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<void> remove_dir(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<void> remove_dir_all(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<void> create_dir_all(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<void> rename(const std::string&, const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<void> copy_file(const std::string&, const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<std::string> final_path(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<Space> disk_space(const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<std::string> current_exe() override { return std::unexpected(unsupported()); }
    std::vector<std::string> command_line_args() override { return {}; }
    OsResult<std::unique_ptr<Process>> spawn(const SpawnRequest&) override { return std::unexpected(unsupported()); }
    [[noreturn]] void exit_process(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    std::optional<std::string> known_folder(KnownFolder) override { return std::nullopt; }
    OsResult<void> reg_create_key(Hive, const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<bool> reg_key_exists(Hive, const std::string&) override { return std::unexpected(unsupported()); }
    OsResult<RegValue> reg_query(Hive, const std::string&, const std::string&) override {
        return std::unexpected(unsupported());
    }
    OsResult<void> reg_set(Hive, const std::string&, const std::string&, const RegValue&) override {
        return std::unexpected(unsupported());
    }
    OsResult<void> reg_delete_tree(Hive, const std::string&) override { return std::unexpected(unsupported()); }
};

}  // namespace

std::unique_ptr<Host> make_host() { return std::make_unique<PosixHost>(); }

}  // namespace velkor::posix
