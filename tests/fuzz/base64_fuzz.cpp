// The strict Base64 decoder: whatever it accepts is the one canonical encoding of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = velkor::base64::decode(text);
    if (decoded) {
        if (velkor::base64::encode(*decoded) != text) std::abort();
    } else if (decoded.error().empty()) {
        std::abort();
    }
    auto round = velkor::base64::decode(velkor::base64::encode(data, size));
    if (!round || round->size() != size || !std::equal(round->begin(), round->end(), data))
        std::abort();
    return 0;
}
