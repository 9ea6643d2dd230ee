#pragma once
// The launcher's replacement of itself by a newer release that the update list names.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "shell/http_client.h"
#include "update/records.h"

namespace velkor {

// Nothing when there is nothing to do, else the error text. When the new launcher has started,
// the process ends at once with exit code 0 and this never returns.
asio::awaitable<std::expected<void, std::string>> replace_launcher(HttpClient& client,
                                                                   const Manifest& manifest);

// True when the version is greater than the launcher's own, part by part.
bool is_newer(std::string_view version);
// One number per "."-separated part, empty parts included.
std::vector<uint64_t> parse_version(std::string_view version);
// An unsigned decimal with an optional leading "+"; anything else counts as 0.
uint64_t next_version_part(std::string_view part);
// "cannot update the launcher: " + the system's error text when the rename failed.
std::expected<void, std::string> launcher_update_error(const OsResult<void>& renamed);

}  // namespace velkor
