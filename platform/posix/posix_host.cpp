#include "platform/posix/posix_host.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/posix/files.h"
#include "platform/posix/host_error.h"
#include "platform/posix/prefix.h"
#include "platform/posix/process.h"
#include "platform/posix/registry.h"

namespace velkor::posix {
namespace {

// glibc gives every thread that allocates its own heap arena; with the blocking pool's many
// threads that multiplies the memory an update keeps. Two arenas hold it near what is in use.
[[maybe_unused]] const int kArenaLimit = mallopt(M_ARENA_MAX, 2);

// A failure on a host path, told apart as Windows does: a missing folder on the way is not a
// missing file.
template <class T>
OsResult<T> at(const std::string& host_path, OsResult<T> result) {
    if (!result) return std::unexpected(with_missing_folder(std::move(result.error()), host_path));
    return result;
}

class PosixHost final : public Host {
  public:
    PosixHost() : prefix_(prefix_from_environment()), registry_(prefix_.registry_dir()) {}

    OsResult<Metadata> metadata(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, file_metadata(*p));
    }
    OsResult<std::string> read_file(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, read_whole_file(*p));
    }
    OsResult<void> write_file(const std::string& path, std::string_view bytes) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, write_whole_file(*p, bytes));
    }
    OsResult<std::unique_ptr<FileHandle>> open_file(const std::string& path,
                                                    OpenMode mode) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, open_file_handle(*p, mode));
    }
    OsResult<void> remove_file(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, posix::remove_file(*p));
    }
    OsResult<void> remove_dir(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, posix::remove_dir(*p));
    }
    OsResult<void> remove_dir_all(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, posix::remove_dir_all(*p));
    }
    OsResult<void> create_dir_all(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, posix::create_dir_all(*p));
    }
    OsResult<void> rename(const std::string& from, const std::string& to) override {
        auto f = map(from);
        if (!f) return std::unexpected(f.error());
        auto t = map(to);
        if (!t) return std::unexpected(t.error());
        return at(*t, at(*f, rename_path(*f, *t)));
    }
    OsResult<void> copy_file(const std::string& from, const std::string& to) override {
        auto f = map(from);
        if (!f) return std::unexpected(f.error());
        auto t = map(to);
        if (!t) return std::unexpected(t.error());
        return at(*t, at(*f, posix::copy_file(*f, *t)));
    }
    OsResult<std::string> final_path(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        auto real = at(*p, real_path(*p));
        if (!real) return std::unexpected(real.error());
        return prefix_.to_windows(*real);
    }
    OsResult<Space> disk_space(const std::string& path) override {
        auto p = map(path);
        if (!p) return std::unexpected(p.error());
        return at(*p, posix::disk_space(*p));
    }

    OsResult<std::string> current_exe() override {
        std::string exe = own_exe_host_path();
        if (exe.empty()) return std::unexpected(os_error(kErrorFileNotFound));
        ready();
        return prefix_.to_windows(exe);
    }
    std::vector<std::string> command_line_args() override {
        ready();
        return own_command_line_args(prefix_);
    }
    OsResult<std::unique_ptr<Process>> spawn(const SpawnRequest& request) override {
        ready();
        return spawn_process(prefix_, request);
    }
    [[noreturn]] void exit_process(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }

    std::optional<std::string> known_folder(KnownFolder folder) override {
        ready();
        return prefix_.known_folder(folder);
    }

    OsResult<void> reg_create_key(Hive hive, const std::string& key) override {
        ready();
        return registry_.create_key(hive, key);
    }
    OsResult<bool> reg_key_exists(Hive hive, const std::string& key) override {
        ready();
        return registry_.key_exists(hive, key);
    }
    OsResult<RegValue> reg_query(Hive hive, const std::string& key,
                                 const std::string& name) override {
        ready();
        return registry_.query(hive, key, name);
    }
    OsResult<void> reg_set(Hive hive, const std::string& key, const std::string& name,
                           const RegValue& value) override {
        ready();
        return registry_.set(hive, key, name, value);
    }
    OsResult<void> reg_delete_tree(Hive hive, const std::string& key) override {
        ready();
        return registry_.delete_tree(hive, key);
    }

  private:
    // The prefix is made on first use; a failure shows up in the operation that needs it.
    void ready() {
        std::call_once(created_, [this] { (void)prefix_.ensure_created(); });
    }
    OsResult<std::string> map(const std::string& path) {
        ready();
        return prefix_.to_host(path);
    }

    Prefix prefix_;
    Registry registry_;
    std::once_flag created_;
};

}  // namespace

std::unique_ptr<Host> make_host() {
    return std::make_unique<PosixHost>();
}

}  // namespace velkor::posix

namespace velkor {

void binary_standard_streams() {}

}  // namespace velkor
