#pragma once
// One attempt to bring one game file up to date: its zstd object is fetched into a part file under
// "<game folder>\launcher\tmp", resuming what an earlier attempt left there, then decoded and
// verified over its destination.
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/http_client.h"
#include "update/records.h"

namespace velkor {

// A byte or file counter shared by the downloads of one update and its progress ticker.
using Counter = std::shared_ptr<std::atomic<uint64_t>>;

// "<sha256>-<first 8 hex digits of SHA-256(path)>.zst.part", or an error when sha256 would not make
// one plain file name.
std::expected<std::string, std::string> part_file_name(const FileEntry& entry);
// The template with every "{sha256}" replaced, left to right.
std::string object_name(const std::string& objects, const std::string& sha256);

// Success once the decoded content is verified and in place; otherwise the bare error text.
// `bytes` gains the part file's resumed length and every written piece.
asio::awaitable<std::expected<void, std::string>> download_file(
    std::shared_ptr<HttpClient> client, std::shared_ptr<const Manifest> manifest, FileEntry entry,
    Counter bytes);

}  // namespace velkor
