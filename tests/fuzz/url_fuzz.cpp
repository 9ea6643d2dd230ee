// URLs from outside (a server's Location, a configured base): the parser and the resolver take any
// bytes; what they give is printable ASCII and, for http and https, parses again to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/http_url.h"

namespace {

void check(const std::optional<velkor::http::ParsedUrl>& url) {
    if (!url) return;
    for (const char c : url->text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            std::abort();
    if (url->scheme != "http" && url->scheme != "https") return;
    const auto again = velkor::http::parse_url(url->text);
    if (!again || again->text != url->text || again->scheme != url->scheme) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(velkor::http::parse_url(text));
    check(velkor::http::resolve_url("https://updates.example/a/b?q#f", text));
    return 0;
}
