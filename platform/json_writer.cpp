#include "platform/json_writer.h"

#include <algorithm>

namespace velkor::json {

void append_quoted(std::string& out, std::string_view text) {
    // Printable ASCII other than the quotation mark and backslash is written as it is; only other
    // text needs the library's escaping (the state file holds tens of thousands of plain paths).
    const bool plain = std::ranges::all_of(text, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += compact(nlohmann::json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

}  // namespace velkor::json
