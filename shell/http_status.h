#pragma once
#include <string_view>

namespace velkor {

// The standard reason phrase of an HTTP status code; empty for a code that has none.
std::string_view standard_reason_phrase(int status);

}  // namespace velkor
