#include "shell/http_json.h"

#include <nlohmann/json.hpp>

#include "platform/json_writer.h"
#include "platform/text.h"

namespace velkor {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxDepth = 127;

void write(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : v.items()) {  // std::map: ascending keys
                if (!first) out += ',';
                first = false;
                velkor::json::append_quoted(out, key);
                out += ':';
                write(member, out);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ',';
                first = false;
                write(element, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::number_float:
            out += text::float_text(v.get<double>());
            break;
        default:
            out += velkor::json::compact(v);
            break;
    }
}

}  // namespace

std::optional<std::string> reencode_json_body(std::string_view body) {
    // The library would skip a byte-order mark; a JSON text has none.
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The library ends its input at a NUL byte; JSON allows none anywhere, not even in a string.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    // Containers opened deeper than the limit are refused once the parse is over.
    bool too_deep = false;
    const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && static_cast<size_t>(depth) >= kMaxDepth) too_deep = true;
        return !too_deep;
    };
    try {
        const Json root = Json::parse(body.begin(), body.end(), limit_depth, false);
        if (too_deep || root.is_discarded()) return std::nullopt;
        std::string out;
        write(root, out);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velkor
