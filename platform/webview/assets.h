#pragma once
// Assets compiled into the executable, each one Brotli stream, keyed by "/path".
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::webview {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
};

// The page's files (src/) and the application icons (icons/), generated at build time.
std::span<const EmbeddedAsset> embedded_assets();
std::span<const EmbeddedAsset> embedded_icons();

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);
// The decompressed content, or none when the stream is broken.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);
// Content type by file extension.
std::string_view content_type_for(std::string_view path);

}  // namespace velkor::webview
