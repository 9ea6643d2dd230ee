#pragma once
// The system's error text for a Win32 code as the running host words it. The emulation gives
// Windows' English message, compared word for word; on Windows the text is the system's own (the
// user's language, or wine's words), so there only the code and the form are compared.
//
//   EXPECT_EQ(r.error(), "io:" + test::system_text(3, "The system cannot find the path
//   specified."));
#include <string>
#include <string_view>

#include "platform/host.h"

namespace velkor::test {

inline std::string system_text(int code, std::string_view english) {
#ifdef _WIN32
    (void)english;
    return os_error(code).text();
#else
    return std::string(english) + " (os error " + std::to_string(code) + ")";
#endif
}

}  // namespace velkor::test
