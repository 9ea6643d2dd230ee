#pragma once
// SHA-256 through OpenSSL: an incremental hasher and lower-case hexadecimal digests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velkor {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Ends this hash and starts a fresh one.
    Sha256Digest finish();
    std::string finish_hex();

  private:
    evp_md_ctx_st* ctx_;
};

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Sha256Digest& digest) {
    return to_hex(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes);

}  // namespace velkor
