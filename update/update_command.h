#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/webview/bridge.h"
#include "update/app.h"
#include "update/download.h"
#include "update/local_check.h"
#include "update/records.h"

namespace velkor {

void spawn_update_command(Call call, std::shared_ptr<SharedApp> state);

// The `progress` event's payload.
struct Progress {
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t files_done = 0;
    uint64_t files_total = 0;
    uint64_t speed = 0;
    std::string file;
};

// {"done":..,"total":..,"files_done":..,"files_total":..,"speed":..,"file":".."}
std::string progress_json(const Progress& progress);
// Emits "progress"; false when the shell could not deliver it.
bool emit_progress(const std::shared_ptr<AppHandle>& app, Progress progress);
// Bytes per second since the start: done / max(elapsed, 0.5), truncated and saturated.
uint64_t progress_speed(uint64_t done, std::chrono::steady_clock::duration elapsed);
// Blocking: the number of the manifest's files that still differ from the disk, or scan_files'
// text; `fresh` holds digests of files this update placed (scan_files takes them as the cache's).
std::expected<uint64_t, std::string> recheck_files(const Manifest& manifest,
                                                   FreshDigests fresh = {});

// The `update` body: downloads the needed files of the last check, at most four at a time, with
// progress events every 400 ms. Refuses to run beside another update of this process.
asio::awaitable<std::expected<void, std::string>> update(std::shared_ptr<AppHandle> app,
                                                         std::shared_ptr<SharedApp> state);

}  // namespace velkor
