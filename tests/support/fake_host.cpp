/*
 * Forwards each Host operation to its hook when the test has set one, and otherwise to base().
 * Construction installs the object as the current host and records which replacement it displaced.
 * Destruction reinstalls that replacement. Nested fakes therefore chain: an inner fake with no
 * hook for an operation passes it to the outer fake, which may hook it or pass it on to the real
 * host.
 */
#include "support/fake_host.h"

#include <cstdlib>

namespace velkor::test {

// previous_ is read before set_host(this), while host() still names the old host. It stays null
// when that host is the real one, so base() asks real_host() again on each call instead of keeping
// a pointer taken now.
FakeHost::FakeHost() : previous_(&host() == &real_host() ? nullptr : &host()) {
    set_host(this);
}

// previous_ is null when the real host was current. Destroying fakes in reverse order of
// construction, as nested locals are, keeps each restored pointer on a fake that still exists.
FakeHost::~FakeHost() {
    set_host(previous_);
}

Host& FakeHost::base() {
    return previous_ ? *previous_ : real_host();
}

// Every override below has this shape. A set hook takes the call entirely and base() is not
// consulted. An empty std::function tests false, so assigning nullptr to a hook brings forwarding
// back.
OsResult<Metadata> FakeHost::metadata(const std::string& path) {
    if (metadata_hook) return metadata_hook(path);
    return base().metadata(path);
}

OsResult<std::string> FakeHost::read_file(const std::string& path) {
    if (read_file_hook) return read_file_hook(path);
    return base().read_file(path);
}

OsResult<void> FakeHost::write_file(const std::string& path, std::string_view bytes) {
    if (write_file_hook) return write_file_hook(path, bytes);
    return base().write_file(path, bytes);
}

OsResult<std::unique_ptr<FileHandle>> FakeHost::open_file(const std::string& path, OpenMode mode) {
    if (open_file_hook) return open_file_hook(path, mode);
    return base().open_file(path, mode);
}

OsResult<void> FakeHost::remove_file(const std::string& path) {
    if (remove_file_hook) return remove_file_hook(path);
    return base().remove_file(path);
}

OsResult<void> FakeHost::remove_dir(const std::string& path) {
    if (remove_dir_hook) return remove_dir_hook(path);
    return base().remove_dir(path);
}

OsResult<void> FakeHost::remove_dir_all(const std::string& path) {
    if (remove_dir_all_hook) return remove_dir_all_hook(path);
    return base().remove_dir_all(path);
}

OsResult<void> FakeHost::create_dir_all(const std::string& path) {
    if (create_dir_all_hook) return create_dir_all_hook(path);
    return base().create_dir_all(path);
}

OsResult<void> FakeHost::rename(const std::string& from, const std::string& to) {
    if (rename_hook) return rename_hook(from, to);
    return base().rename(from, to);
}

OsResult<void> FakeHost::copy_file(const std::string& from, const std::string& to) {
    if (copy_file_hook) return copy_file_hook(from, to);
    return base().copy_file(from, to);
}

OsResult<std::string> FakeHost::final_path(const std::string& path) {
    if (final_path_hook) return final_path_hook(path);
    return base().final_path(path);
}

OsResult<Host::Space> FakeHost::disk_space(const std::string& path) {
    if (disk_space_hook) return disk_space_hook(path);
    return base().disk_space(path);
}

OsResult<std::string> FakeHost::current_exe() {
    if (current_exe_hook) return current_exe_hook();
    return base().current_exe();
}

// command_line_args and known_folder return plain values rather than OsResult, so their hooks
// cannot report an OS error, only a value or an empty optional.
std::vector<std::string> FakeHost::command_line_args() {
    if (command_line_args_hook) return command_line_args_hook();
    return base().command_line_args();
}

OsResult<std::unique_ptr<Process>> FakeHost::spawn(const SpawnRequest& request) {
    if (spawn_hook) return spawn_hook(request);
    return base().spawn(request);
}

std::optional<std::string> FakeHost::known_folder(KnownFolder folder) {
    if (known_folder_hook) return known_folder_hook(folder);
    return base().known_folder(folder);
}

OsResult<void> FakeHost::reg_create_key(Hive hive, const std::string& key) {
    if (reg_create_key_hook) return reg_create_key_hook(hive, key);
    return base().reg_create_key(hive, key);
}

OsResult<bool> FakeHost::reg_key_exists(Hive hive, const std::string& key) {
    if (reg_key_exists_hook) return reg_key_exists_hook(hive, key);
    return base().reg_key_exists(hive, key);
}

OsResult<RegValue> FakeHost::reg_query(Hive hive, const std::string& key, const std::string& name) {
    if (reg_query_hook) return reg_query_hook(hive, key, name);
    return base().reg_query(hive, key, name);
}

OsResult<void> FakeHost::reg_set(Hive hive, const std::string& key, const std::string& name,
                                 const RegValue& value) {
    if (reg_set_hook) return reg_set_hook(hive, key, name, value);
    return base().reg_set(hive, key, name, value);
}

OsResult<void> FakeHost::reg_delete_tree(Hive hive, const std::string& key) {
    if (reg_delete_tree_hook) return reg_delete_tree_hook(hive, key);
    return base().reg_delete_tree(hive, key);
}

// The hook runs first and may throw so that a test can observe the code. If the hook returns, the
// call still goes on to the base host's exit.
void FakeHost::exit_process(int code) {
    if (exit_process_hook) exit_process_hook(code);
    base().exit_process(code);
    std::abort();  // not reached: the host's exit does not return
}

}  // namespace velkor::test
