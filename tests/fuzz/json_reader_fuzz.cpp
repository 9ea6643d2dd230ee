// The JSON pull reader on arbitrary bytes, driven through its typed calls and its skipping; every
// refusal carries a position inside the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/json_reader.h"

namespace {

using velkor::json::Kind;
using velkor::json::Reader;
using velkor::json::Result;

Result<void> walk(Reader& r) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::string: {
            auto v = r.read_string();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::number: {
            auto v = r.read_u64();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::boolean: {
            auto v = r.read_bool();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::null: {
            auto v = r.read_null();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::array: {
            if (auto b = r.begin_array("a sequence"); !b) return b;
            for (size_t i = 0;; ++i) {
                auto more = r.has_next();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                // every third element is skipped rather than read
                if (auto e = i % 3 == 2 ? r.skip_value() : walk(r); !e) return e;
            }
        }
        case Kind::object: {
            if (auto b = r.begin_object("a map"); !b) return b;
            for (;;) {
                auto key = r.next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) return {};
                if (auto e = (*key)->empty() ? r.skip_value() : walk(r); !e) return e;
            }
        }
    }
    return {};
}

void check_position(const velkor::json::Error& e, std::string_view text) {
    if (!e.positioned || e.line == 0 || e.line > text.size() + 1 || e.column > text.size())
        std::abort();
    if (e.text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        Reader r(text);
        auto e = walk(r);
        if (e) e = r.finish();
        if (!e) check_position(e.error(), text);
    }
    {
        Reader r(text);
        auto e = r.skip_value();
        if (e) e = r.finish();
        if (!e) check_position(e.error(), text);
    }
    return 0;
}
