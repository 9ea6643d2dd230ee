#pragma once
// File operations on Windows paths through the wide Win32 calls.
#include <memory>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace velkor::win32 {

OsResult<Metadata> file_metadata(const std::string& path);
OsResult<std::string> read_whole_file(const std::string& path);
OsResult<void> write_whole_file(const std::string& path, std::string_view bytes);
OsResult<std::unique_ptr<FileHandle>> open_file_handle(const std::string& path, OpenMode mode);
OsResult<void> remove_file(const std::string& path);
OsResult<void> remove_dir(const std::string& path);
OsResult<void> remove_dir_all(const std::string& path);
OsResult<void> create_dir_all(const std::string& path);
OsResult<void> rename_path(const std::string& from, const std::string& to);
OsResult<void> copy_file(const std::string& from, const std::string& to);
OsResult<std::string> final_path(const std::string& path);
OsResult<Host::Space> disk_space(const std::string& path);

}  // namespace velkor::win32
