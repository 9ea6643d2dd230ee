#pragma once
// Fetching the signed update list "manifest.json" and proving it was signed by the publisher.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "shell/http_client.h"
#include "update/records.h"

namespace velkor {

// GET download base + "manifest.json", then verify_update_list on the body. Errors are the
// texts the page shows ("cannot reach the update server: ..." only when no response came).
asio::awaitable<std::expected<Manifest, std::string>> fetch_update_list(HttpClient& client);

// The checks after the body was read: the envelope, the signature over the unescaped body text
// with the built-in public key (decoded anew on every call), then the Manifest read from that
// very text.
std::expected<Manifest, std::string> verify_update_list(std::string_view response_body);
std::expected<Manifest, std::string> verify_update_list(std::string_view response_body,
                                                        std::string_view public_key_base64);

// Start-up test of a public key: 44 Base64 characters of 32 bytes that encode a curve point.
std::expected<void, std::string> check_public_key(std::string_view public_key_base64);

}  // namespace velkor
