#include "shell/json_writer.h"

#include <nlohmann/json.hpp>

namespace velkor::json {

std::string quoted(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view text) {
    out += quoted(text);
}

}  // namespace velkor::json
