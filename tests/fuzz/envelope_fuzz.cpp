// The whole verification of a "manifest.json" body with a fixed public key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update_list.h"

namespace {
// Public half of the key that signed the seed corpus (its private half was thrown away).
constexpr const char* kSeedKey = SEED_PUBLIC_KEY;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = velkor::verify_update_list(text, kSeedKey);
    if (!result && result.error().empty()) std::abort();
    return 0;
}
