#include "platform/json_writer.h"

namespace velkor::json {

std::string quoted(std::string_view text) {
    return compact(nlohmann::json(std::string(text)));
}

void append_quoted(std::string& out, std::string_view text) {
    out += quoted(text);
}

}  // namespace velkor::json
