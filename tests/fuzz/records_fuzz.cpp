// The update-list record readers on arbitrary bytes. A Manifest that reads must survive being
// written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/velkor-publish/publish.h"
#include "update/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)velkor::read_signed(text);
    auto manifest = velkor::read_manifest(text);
    if (manifest) {
        auto again = velkor::read_manifest(velkor::publish::manifest_json(*manifest));
        if (!again || !(*again == *manifest)) std::abort();
        if (!(velkor::clone_manifest(*manifest) == *manifest)) std::abort();
    } else if (manifest.error().empty()) {
        std::abort();
    }
    return 0;
}
