#include "shell/http_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace velkor {
namespace {

using nlohmann::json;

constexpr size_t kMaxDepth = 127;

// The library's own tree builder, with a depth limit and a refusal of non-finite numbers
// (an exponent too large for a double).
class LimitedSax {
public:
    explicit LimitedSax(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return std::isfinite(v) && dom_.number_float(v, s);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(size_t n) { return ++depth_ <= kMaxDepth && dom_.start_object(n); }
    bool key(json::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(size_t n) { return ++depth_ <= kMaxDepth && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    size_t depth_ = 0;
};

void write(const json& v, std::string& out) {
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : v.items()) {  // std::map: ascending keys
                if (!first) out += ',';
                first = false;
                out += json(key).dump();
                out += ':';
                write(member, out);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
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
        case json::value_t::number_float:
            out += json_float_text(v.get<double>());
            break;
        default:
            out += v.dump();
            break;
    }
}

}  // namespace

std::string json_float_text(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out = std::signbit(value) ? "-" : "";
    value = std::fabs(value);
    if (value == 0) return out + "0.0";
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, end);  // "d.ddde+XX" or "de-XX"
    const size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const int n = static_cast<int>(digits.size());
    const int kk = std::atoi(sci.c_str() + e + 1) + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - n;
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(k, '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, kk) + "." + digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(-kk, '0') + digits;
    } else if (n == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

std::optional<std::string> reencode_json_body(std::string_view body) {
    // The library would skip a byte-order mark; a JSON text has none.
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    json root;
    LimitedSax sax(root);
    try {
        if (!json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true))
            return std::nullopt;
        std::string out;
        write(root, out);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velkor
