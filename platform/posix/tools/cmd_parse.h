#pragma once
// The command text as cmd reads it: words, redirections and the joints between commands.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::cmd {

std::string lower(std::string_view text);
std::string trim(std::string_view text);

// A word of the command text as cmd sees it: blanks separate outside quotes, quotes are removed,
// backslashes are plain characters.
struct Word {
    std::string text;
    size_t begin;  // span in the command text, quotes included
    size_t end;
    bool quoted;
};

using Args = std::vector<Word>;

Args words(std::string_view text);

// "/x" not in quotes.
bool is_flag(const Word& w);

struct Redirect {
    int fd;              // 1 or 2
    std::string target;  // "nul", a file, or "&1"/"&2"
    bool append = false;
};

// Takes ">x", "1>x", "2>x", ">>x", "2>&1" out of the command text.
std::string take_redirects(const std::string& command, std::vector<Redirect>& redirects);

enum class Joint { always, on_success, on_failure };

// Splits at "&", "&&" and "||" outside quotes.
std::vector<std::pair<Joint, std::string>> split_chain(std::string_view line);

// The command line after the program name, which is taken by the Windows rules.
std::string after_program(std::string_view line);

// cmd's rule for "/c "...": a leading quote and the last quote are removed unless the text
// has exactly two quotes.
std::string strip_outer_quotes(std::string text);

}  // namespace velkor::cmd
