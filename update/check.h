#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/webview/bridge.h"
#include "update/app.h"

namespace velkor {

// The answer of check.
struct CheckResult {
    std::string version;            // the verified update list's
    std::string installed_version;  // the state cache's, empty when none is recorded
    uint64_t files_total = 0;
    uint64_t files_needed = 0;
    uint64_t bytes_needed = 0;  // compressed bytes of the needed files
    std::string dir;            // the game folder as display text
    bool operator==(const CheckResult&) const = default;
};

// Compact JSON, members in field order.
std::string to_json(const CheckResult& result);

// The body: reads `full` from the call, writes the shared state only when everything else has
// succeeded.
asio::awaitable<std::expected<CheckResult, std::string>> check(Call call,
                                                               std::shared_ptr<SharedApp> app);

void spawn_check_command(Call call, std::shared_ptr<SharedApp> state);

}  // namespace velkor
