#pragma once
// A host for tests: every operation goes to the real host (or the replacement installed before),
// unless the test sets that operation's hook.
// Constructing it installs it with set_host(); destruction puts the previous host back.
//
//   velkor::test::FakeHost fake;
//   fake.spawn_hook = [](const velkor::SpawnRequest&) ->
//   velkor::OsResult<std::unique_ptr<velkor::Process>> {
//       return std::unexpected(velkor::os_error(velkor::kErrorElevationRequired));
//   };
//   fake.disk_space_hook = [](const std::string&) -> velkor::OsResult<velkor::Host::Space> {
//       return velkor::Host::Space{0, 1 << 30};  // a full disk
//   };
#include <functional>
#include <memory>

#include "platform/host.h"

namespace velkor::test {

class FakeHost : public Host {
  public:
    FakeHost();
    ~FakeHost() override;
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Where operations without a hook go: the replacement installed before this one, else the real
    // host of the moment (so a TempPrefix made later still counts).
    Host& base();

    std::function<OsResult<Metadata>(const std::string&)> metadata_hook;
    std::function<OsResult<std::string>(const std::string&)> read_file_hook;
    std::function<OsResult<void>(const std::string&, std::string_view)> write_file_hook;
    std::function<OsResult<std::unique_ptr<FileHandle>>(const std::string&, OpenMode)>
        open_file_hook;
    std::function<OsResult<void>(const std::string&)> remove_file_hook;
    std::function<OsResult<void>(const std::string&)> remove_dir_hook;
    std::function<OsResult<void>(const std::string&)> remove_dir_all_hook;
    std::function<OsResult<void>(const std::string&)> create_dir_all_hook;
    std::function<OsResult<void>(const std::string&, const std::string&)> rename_hook;
    std::function<OsResult<void>(const std::string&, const std::string&)> copy_file_hook;
    std::function<OsResult<std::string>(const std::string&)> final_path_hook;
    std::function<OsResult<Space>(const std::string&)> disk_space_hook;
    std::function<OsResult<std::string>()> current_exe_hook;
    std::function<std::vector<std::string>()> command_line_args_hook;
    std::function<OsResult<std::unique_ptr<Process>>(const SpawnRequest&)> spawn_hook;
    std::function<std::optional<std::string>(KnownFolder)> known_folder_hook;
    std::function<OsResult<void>(Hive, const std::string&)> reg_create_key_hook;
    std::function<OsResult<bool>(Hive, const std::string&)> reg_key_exists_hook;
    std::function<OsResult<RegValue>(Hive, const std::string&, const std::string&)> reg_query_hook;
    std::function<OsResult<void>(Hive, const std::string&, const std::string&, const RegValue&)>
        reg_set_hook;
    std::function<OsResult<void>(Hive, const std::string&)> reg_delete_tree_hook;
    // Must not return (throw, or end the process itself); if it returns, the real exit follows.
    std::function<void(int)> exit_process_hook;

    OsResult<Metadata> metadata(const std::string& path) override;
    OsResult<std::string> read_file(const std::string& path) override;
    OsResult<void> write_file(const std::string& path, std::string_view bytes) override;
    OsResult<std::unique_ptr<FileHandle>> open_file(const std::string& path,
                                                    OpenMode mode) override;
    OsResult<void> remove_file(const std::string& path) override;
    OsResult<void> remove_dir(const std::string& path) override;
    OsResult<void> remove_dir_all(const std::string& path) override;
    OsResult<void> create_dir_all(const std::string& path) override;
    OsResult<void> rename(const std::string& from, const std::string& to) override;
    OsResult<void> copy_file(const std::string& from, const std::string& to) override;
    OsResult<std::string> final_path(const std::string& path) override;
    OsResult<Space> disk_space(const std::string& path) override;
    OsResult<std::string> current_exe() override;
    std::vector<std::string> command_line_args() override;
    OsResult<std::unique_ptr<Process>> spawn(const SpawnRequest& request) override;
    std::optional<std::string> known_folder(KnownFolder folder) override;
    OsResult<void> reg_create_key(Hive hive, const std::string& key) override;
    OsResult<bool> reg_key_exists(Hive hive, const std::string& key) override;
    OsResult<RegValue> reg_query(Hive hive, const std::string& key,
                                 const std::string& name) override;
    OsResult<void> reg_set(Hive hive, const std::string& key, const std::string& name,
                           const RegValue& value) override;
    OsResult<void> reg_delete_tree(Hive hive, const std::string& key) override;
    [[noreturn]] void exit_process(int code) override;

  private:
    Host* previous_;
};

}  // namespace velkor::test
