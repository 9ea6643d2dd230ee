#pragma once
// Host failures in Windows terms: each errno becomes the Win32 code that the same failure gives on
// Windows, with Windows' message.
#include <string>

#include "platform/host.h"

namespace velkor::posix {

int windows_code(int errno_value);
OsError host_error(int errno_value);
// As host_error, for a failure on host_path: Windows tells a missing file (2) from a missing
// folder on its way (3).
OsError host_error_at(int errno_value, const std::string& host_path);
// An error of 2 becomes 3 when the folder that would hold host_path is missing too.
OsError with_missing_folder(OsError error, const std::string& host_path);

}  // namespace velkor::posix
