#pragma once
// Win32 failures as host errors: the code as the call gives it, the text as the system words it.
#include <string>

#include "platform/host.h"

namespace velkor::win32 {

// FormatMessageW's text for the code in the user's language, trailing white space removed; empty
// when the system has none.
std::string system_message(int code);

// The calling thread's last error.
OsError last_error();
std::unexpected<OsError> fail();
std::unexpected<OsError> fail(unsigned long code);

}  // namespace velkor::win32
