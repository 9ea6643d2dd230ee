#include "shell/args.h"

#include <cstdint>

#include "shell/json_reader.h"

namespace velkor {
namespace {

// The JSON reader's words for a value of an unexpected type.
std::string unexpected(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return json::unexpected_bool(v.get<bool>());
        case nlohmann::json::value_t::number_unsigned:
            return json::unexpected_integer(v.get<uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return json::unexpected_integer(v.get<int64_t>());
        case nlohmann::json::value_t::number_float:
            return json::unexpected_float(v.get<double>());
        case nlohmann::json::value_t::string:
            return json::unexpected_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "byte array";
    }
}

std::string invalid_args(const Call& call, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + call.name +
           "`: " + std::string(reason);
}

// The value under key, or the refusal text for a missing key or a bytes payload.
std::expected<const nlohmann::json*, std::string> lookup(const Call& call, std::string_view key) {
    if (call.bytes_payload) {
        return std::unexpected(invalid_args(call, key,
                                            "command " + call.name + " expected a value for key " +
                                                std::string(key) +
                                                " but the IPC call used a bytes payload"));
    }
    if (call.args.is_object()) {
        auto it = call.args.find(key);
        if (it != call.args.end()) return &*it;
    }
    return std::unexpected(invalid_args(
        call, key, "command " + call.name + " missing required key " + std::string(key)));
}

}  // namespace

std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_string()) {
        return std::unexpected(
            invalid_args(call, key, json::invalid_type(unexpected(**value), "a string")));
    }
    return (*value)->get<std::string>();
}

std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_boolean()) {
        return std::unexpected(
            invalid_args(call, key, json::invalid_type(unexpected(**value), "a boolean")));
    }
    return (*value)->get<bool>();
}

}  // namespace velkor
