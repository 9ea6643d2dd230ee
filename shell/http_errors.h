#pragma once
// The HTTP client's error texts; each that concerns a URL ends " for url (<url>)".
#include <chrono>
#include <cstddef>
#include <string>

namespace velkor::http {

inline constexpr const char* kBodyError = "error decoding response body";

// "builder error for url (...)": a URL the client does not take; just "builder error" for a text
// that is no URL at all (empty `url`).
std::string builder_error(const std::string& url);
// The request failed before a response head: "error following redirect" after too many
// redirects, else "error sending request".
std::string request_error(bool too_many_redirects, const std::string& url);
// "HTTP status client error (404 Not Found) for url (...)", or "server error" from 500 on; the
// reason phrase as received when it differs from the standard one.
std::string status_error(int status, const std::string& reason, const std::string& url);
// "no data received for 60 seconds for url (...)".
std::string stall_error(std::chrono::milliseconds limit, const std::string& url);
// "response body larger than 64 MiB for url (...)".
std::string cap_error(size_t cap, const std::string& url);

}  // namespace velkor::http
