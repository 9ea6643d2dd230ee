#include "shell/http_url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace velkor::http {
namespace {

constexpr size_t npos = std::string_view::npos;

// Schemes with hosts that are domains or addresses, and their default ports.
struct SpecialScheme {
    std::string_view name;
    std::string_view port;
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", "21"}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view chars, unsigned char c) {
    return chars.find(static_cast<char>(c)) != npos;
}

// Which characters a part of the URL percent-encodes besides controls and non-ASCII bytes.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool is_encoded(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return contains(" \"<>`", c);
        case EncodeSet::query:
            return contains(" \"#<>", c);
        case EncodeSet::special_query:
            return contains(" \"#<>'", c);
        case EncodeSet::path:
            return contains(" \"#<>?`{}", c);
        case EncodeSet::userinfo:
            return contains(" \"#<>?`{}/:;=@[\\]^|", c);
    }
    return true;
}

// A "%" already in the text stays as it is.
std::string percent_encode(std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_encoded(c, set)) {
            out += ch;
            continue;
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Tabs and newlines go wherever they are; controls and spaces around the URL are trimmed.
std::string cleaned(std::string_view raw) {
    const auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && outer(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && outer(raw.back())) raw.remove_suffix(1);
    std::string out;
    for (const char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

std::optional<std::string> scheme_of(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!std::ranges::all_of(scheme, [](char c) {
            return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        }))
        return std::nullopt;
    return lower(scheme);
}

// Characters no host may hold; a domain also refuses controls, "%" and DEL.
bool forbidden_in_host(unsigned char c, bool domain) {
    if (domain && (c < 0x20 || c == '%' || c == 0x7f)) return true;
    return c == 0 || contains("\t\n\r #/:<>?@[\\]^|", c);
}

bool refused_host(std::string_view host, bool domain) {
    return std::ranges::any_of(host, [domain](char c) {
        return forbidden_in_host(static_cast<unsigned char>(c), domain);
    });
}

// curl reads IPv4 numbers in every form a browser does and writes them, like IPv6 addresses, in
// their canonical text.
std::optional<std::string> curl_host(const std::string& host) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    const std::string url = "http://" + host + "/";
    char* text = nullptr;
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr)
        out = lower(text);
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

// An international name in its "xn--" form. libidn2 directly: curl's own conversion goes
// through the process locale, which is "C" in the launcher.
std::optional<std::string> idna_ascii(const std::string& domain) {
    const auto* input = reinterpret_cast<const uint8_t*>(domain.c_str());
    char* ascii = nullptr;
    auto* output = reinterpret_cast<uint8_t**>(&ascii);
    int rc = idn2_lookup_u8(input, output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Symbols that IDNA2008 disallows (such as a snowman) are still names to a browser.
    if (rc == IDN2_DISALLOWED)
        rc = idn2_lookup_u8(input, output, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    std::optional<std::string> out;
    if (rc == IDN2_OK && ascii != nullptr) out = ascii;
    idn2_free(ascii);
    return out;
}

// A host whose last label is a number must be an IPv4 address.
bool ends_in_number(std::string_view host) {
    if (host.size() > 1 && host.ends_with('.')) host.remove_suffix(1);
    const std::string_view last = host.substr(host.rfind('.') + 1);
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    return (last.starts_with("0x") || last.starts_with("0X")) &&
           std::ranges::all_of(last.substr(2), is_hex);
}

bool dotted_quad(std::string_view host) {
    int parts = 0;
    while (true) {
        const std::string_view part = host.substr(0, host.find('.'));
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
            !std::ranges::all_of(part, is_digit))
            return false;
        int value = 0;
        for (const char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        ++parts;
        if (part.size() == host.size()) break;
        host.remove_prefix(part.size() + 1);
    }
    return parts == 4;
}

std::optional<std::string> special_host(std::string_view text) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']') || text.find('%') != npos) return std::nullopt;
        return curl_host(std::string(text));
    }
    const std::string domain = percent_decode(text);
    if (refused_host(domain, true)) return std::nullopt;
    const bool ascii =
        std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto name = ascii ? std::optional(lower(domain)) : idna_ascii(domain);
    if (!name || name->empty() || refused_host(*name, true)) return std::nullopt;
    if (!ends_in_number(*name)) return name;
    std::string number = *name;
    if (number.ends_with('.')) number.pop_back();
    auto address = curl_host(number);
    if (!address || !dotted_quad(*address)) return std::nullopt;
    return address;
}

std::optional<std::string> opaque_host(std::string_view text) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']')) return std::nullopt;
        return curl_host(std::string(text));
    }
    if (refused_host(text, false)) return std::nullopt;
    return percent_encode(text, EncodeSet::c0_control);
}

// Digits without leading zeros; empty when missing or the scheme's default.
std::optional<std::string> port_text(std::string_view digits, std::string_view default_port) {
    unsigned long value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (digits.empty()) return std::string();
    std::string text = std::to_string(value);
    return text == default_port ? std::string() : text;
}

// "user:password@host:port", or none when the authority is not one.
std::optional<std::string> authority_text(std::string_view authority, bool special,
                                          std::string_view default_port) {
    std::string out;
    const size_t at = authority.rfind('@');
    if (at != npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        const std::string user = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        const std::string password =
            colon == npos ? "" : percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        if (!user.empty() || !password.empty())
            out = user + (password.empty() ? "" : ":" + password) + "@";
        authority.remove_prefix(at + 1);
    }
    // The port follows the first ":" outside an IPv6 address's brackets.
    size_t colon = npos;
    bool bracketed = false;
    for (size_t i = 0; i < authority.size() && colon == npos; ++i) {
        if (authority[i] == '[') bracketed = true;
        if (authority[i] == ']') bracketed = false;
        if (authority[i] == ':' && !bracketed) colon = i;
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || at != npos || colon != npos)) return std::nullopt;
    const auto host = special ? special_host(host_text) : opaque_host(host_text);
    if (!host) return std::nullopt;
    out += *host;
    if (colon != npos) {
        const auto port = port_text(authority.substr(colon + 1), default_port);
        if (!port) return std::nullopt;
        if (!port->empty()) out += ":" + *port;
    }
    return out;
}

bool single_dot(std::string_view segment) {
    return segment == "." || lower(segment) == "%2e";
}

bool double_dot(std::string_view segment) {
    const std::string s = lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Segments split at "/" (and "\" in special schemes), "." and ".." resolved as they come.
std::string path_text(std::string_view path, bool special) {
    const auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (!path.empty() && separator(path.front())) path.remove_prefix(1);
    std::vector<std::string> segments;
    while (true) {
        const size_t end =
            static_cast<size_t>(std::ranges::find_if(path, separator) - path.begin());
        const std::string_view segment = path.substr(0, end);
        const bool last = end == path.size();
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (!single_dot(segment)) {
            segments.push_back(percent_encode(segment, EncodeSet::path));
        } else if (last) {
            segments.emplace_back();
        }
        if (last) break;
        path.remove_prefix(end + 1);
    }
    std::string out;
    for (const std::string& segment : segments) out += "/" + segment;
    return out;
}

// `rest` from its "?" or "#" on, each part encoded with its own set.
std::string query_and_fragment(std::string_view rest, bool special) {
    std::string out;
    const size_t hash = rest.find('#');
    if (rest.starts_with('?')) {
        const std::string_view query = rest.substr(1, hash == npos ? npos : hash - 1);
        out += "?" + percent_encode(query, special ? EncodeSet::special_query : EncodeSet::query);
    }
    if (hash != npos) out += "#" + percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(const std::string& raw) {
    const std::string input = cleaned(raw);
    auto scheme = scheme_of(input);
    if (!scheme) return std::nullopt;
    const auto* found = std::ranges::find(kSpecialSchemes, *scheme, &SpecialScheme::name);
    const bool special = found != std::end(kSpecialSchemes);

    ParsedUrl out{*scheme, *scheme + ":"};
    std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
    if (special || rest.starts_with("//")) {
        // Special schemes take any run of slashes before the host, none included.
        if (special)
            while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
        else
            rest.remove_prefix(2);
        const std::string_view authority =
            rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
        const auto text = authority_text(authority, special, special ? found->port : "");
        if (!text) return std::nullopt;
        out.text += "//" + *text;
        rest.remove_prefix(authority.size());
    }

    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    if (special || path.starts_with('/'))
        out.text += path_text(path, special);
    else
        out.text += percent_encode(path, EncodeSet::c0_control);
    out.text += query_and_fragment(rest.substr(path.size()), special);
    return out;
}

std::optional<ParsedUrl> resolve_url(const std::string& base, const std::string& reference) {
    const auto from = parse_url(base);
    const std::string input = cleaned(reference);
    const auto scheme = scheme_of(input);
    const bool special =
        from && std::ranges::find(kSpecialSchemes, from->scheme, &SpecialScheme::name) !=
                    std::end(kSpecialSchemes);
    if (!special || (scheme && *scheme != from->scheme)) return parse_url(input);

    // The reference's parts replace the base's from the first one it has on. "https:x" with an
    // https base is relative, and two slashes of either kind start a host.
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    std::string_view rest(input);
    if (scheme) rest.remove_prefix(scheme->size() + 1);
    if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1]))
        return parse_url(from->scheme + ":" + std::string(rest));
    const std::string_view text = from->text;
    const size_t path_at = text.find('/', from->scheme.size() + 3);
    const size_t query_at = text.find_first_of("?#", path_at);
    const size_t hash_at = text.find('#', path_at);
    std::string joined;
    if (rest.empty()) {
        joined = text.substr(0, hash_at);
    } else if (separator(rest[0])) {
        joined = text.substr(0, path_at);
    } else if (rest[0] == '?') {
        joined = text.substr(0, query_at);
    } else if (rest[0] == '#') {
        joined = text.substr(0, hash_at);
    } else {
        const std::string_view path = text.substr(0, query_at);
        joined = path.substr(0, path.rfind('/') + 1);
    }
    return parse_url(joined + std::string(rest));
}

}  // namespace velkor::http
