// load_state's reader on arbitrary bytes: it never crashes, and whatever it accepts is written
// back and read again to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/state_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = velkor::read_local_state(text);
    if (!state) return 0;
    auto again = velkor::read_local_state(velkor::write_local_state(*state));
    if (!again || *again != *state) std::abort();
    return 0;
}
