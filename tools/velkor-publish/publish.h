#pragma once
// The bucket publisher behind tools/velkor-publish: turns a folder of game files into a bucket of
// zstd objects named by content, the Manifest, its Ed25519 signature and "manifest.json".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/records.h"

namespace velkor::publish {

struct Options {
    std::filesystem::path game_dir;
    std::filesystem::path out_dir;  // the bucket folder; created when missing
    std::filesystem::path key_pem;  // Ed25519 private key (PKCS#8 PEM)
    std::string version;
    std::string launch = "system/Vathe.exe";
    std::string objects = "objects/{sha256}.zst";  // object-name template
    std::vector<std::string> keep_local;           // listed paths marked keep_local
    std::optional<std::filesystem::path> launcher_exe;
    std::string launcher_version;
    int level = 3;  // zstd compression level
};

struct Published {
    Manifest manifest;
    std::string body;       // the signed Manifest text
    std::string signature;  // Base64 of the 64-byte signature over body
};

// Writes every object, then "manifest.json" last (each file through a temporary name and a
// rename), so a reader never sees a list naming objects that are not there yet.
std::expected<Published, std::string> publish(const Options& options);

// Writes a new private key (PEM, owner-only permissions) and gives its public key as Base64.
std::expected<std::string, std::string> generate_key(const std::filesystem::path& out_pem);
// The Base64 public key of a private key file.
std::expected<std::string, std::string> public_key_of(const std::filesystem::path& key_pem);

// Base64 of the Ed25519 signature of `text` with the private key in `key_pem`.
std::expected<std::string, std::string> sign_text(const std::filesystem::path& key_pem,
                                                  std::string_view text);

// The Manifest as JSON text: object shape, members in declaration order, no white space.
std::string manifest_json(const Manifest& manifest);
// A JSON string literal with the standard escapes.
std::string json_string(std::string_view text);
// {"sig": ..., "body": ...}
std::string envelope_json(std::string_view signature, std::string_view body);

}  // namespace velkor::publish
