/*
 * Text rules of the emulated cmd. split_chain cuts a line at &, && and ||, take_redirects removes
 * each piece's redirections, and words cuts the rest into words whose quotes are dropped but
 * remembered. Quote state toggles on every '"', so separators inside quotes stay text.
 */
#include "platform/posix/tools/cmd_parse.h"

#include <algorithm>
#include <cctype>

namespace velkor::cmd {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

Args words(std::string_view text) {
    Args out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        // end becomes the index just past the word, closing quote included; in: "a b"c d the first
        // word is a bc, quoted, with end 6.
        Word w{{}, i, i, false};
        bool in_quotes = false;
        while (i < text.size() && (in_quotes || (text[i] != ' ' && text[i] != '\t'))) {
            if (text[i] == '"') {
                in_quotes = !in_quotes;
                w.quoted = true;
            } else {
                w.text += text[i];
            }
            ++i;
        }
        w.end = i;
        out.push_back(std::move(w));
    }
    return out;
}

bool is_flag(const Word& w) {
    // A lone "/" and quoted words are never flags, so a quoted "/c" stays an argument.
    return !w.quoted && w.text.size() >= 2 && w.text[0] == '/';
}

std::string take_redirects(const std::string& command, std::vector<Redirect>& redirects) {
    std::string rest;
    bool in_quotes = false;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (c == '"') in_quotes = !in_quotes;
        if (c != '>' || in_quotes) {
            rest += c;
            continue;
        }
        Redirect r{1, {}, false};
        // A digit right before ">" that starts a word names the stream.
        if (!rest.empty() && (rest.back() == '1' || rest.back() == '2') &&
            (rest.size() == 1 || rest[rest.size() - 2] == ' ' || rest[rest.size() - 2] == '\t')) {
            r.fd = rest.back() - '0';
            rest.pop_back();
        }
        ++i;
        if (i < command.size() && command[i] == '>') {
            r.append = true;
            ++i;
        }
        // The & target is always two characters, such as "&1"; i stops on its digit and the loop's
        // ++i moves past it.
        if (i < command.size() && command[i] == '&') {
            r.target = command.substr(i, 2);
            i += 1;
        } else {
            while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
            bool quoted = false;
            while (i < command.size() && (quoted || (command[i] != ' ' && command[i] != '\t'))) {
                if (command[i] == '"') {
                    quoted = !quoted;
                } else {
                    r.target += command[i];
                }
                ++i;
            }
            // Steps back onto the target's last character, because the for loop advances i once
            // more.
            --i;
        }
        redirects.push_back(r);
        // A space replaces the redirection so the words around it stay apart.
        rest += ' ';
    }
    return rest;
}

std::vector<std::pair<Joint, std::string>> split_chain(std::string_view line) {
    std::vector<std::pair<Joint, std::string>> out;
    Joint joint = Joint::always;
    std::string current;
    bool in_quotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') in_quotes = !in_quotes;
        // "2>&1" is a redirection, not a joint.
        if (!in_quotes && c == '&' && !(i > 0 && line[i - 1] == '>')) {
            out.emplace_back(joint, current);
            current.clear();
            joint = Joint::always;
            // Example: "a && b || c" gives (always, "a "), (on_success, " b "), (on_failure, "
            // c"); each joint belongs to the command after it, and a single "|" stays text.
            if (i + 1 < line.size() && line[i + 1] == '&') {
                joint = Joint::on_success;
                ++i;
            }
            continue;
        }
        if (!in_quotes && c == '|' && i + 1 < line.size() && line[i + 1] == '|') {
            out.emplace_back(joint, current);
            current.clear();
            joint = Joint::on_failure;
            ++i;
            continue;
        }
        current += c;
    }
    out.emplace_back(joint, current);
    return out;
}

std::string after_program(std::string_view line) {
    size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        size_t end = line.find('"', 1);
        // An unclosed quote leaves nothing after the program; the result keeps its leading blank.
        i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
    return std::string(line.substr(i));
}

// cmd's rule for "/c "...": a leading quote and the last quote are removed unless the text
// has exactly two quotes.
std::string strip_outer_quotes(std::string text) {
    // Example: "prog" "arg" has four quotes and becomes prog" "arg, while "a b" stays as it is.
    if (text.empty() || text[0] != '"') return text;
    if (std::count(text.begin(), text.end(), '"') == 2) return text;
    size_t last = text.rfind('"');
    text.erase(last, 1);
    text.erase(0, 1);
    return text;
}

}  // namespace velkor::cmd
