// cmd.exe of the emulated machine: a small command interpreter. It runs "/c" followed by commands
// joined by "&" (also "&&" and "||"), with ">nul"-style redirection, the built-in commands the
// launcher and its tests use (ping, del, rmdir, start, echo, exit, cd, type, mkdir, rem) and any
// other program through the Windows program search. Exit codes are 8 bits on this host, so an
// unknown command gives 1 (Windows: 9009).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/posix/host_error.h"
#include "platform/posix/prefix.h"
#include "platform/posix/process.h"
#include "platform/winpath.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

posix::Prefix& prefix() {
    static posix::Prefix p(posix::prefix_from_environment());
    return p;
}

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

// A word of the command text as cmd sees it: blanks separate outside quotes, quotes are removed,
// backslashes are plain characters.
struct Word {
    std::string text;
    size_t begin;  // span in the command text, quotes included
    size_t end;
    bool quoted;
};

std::vector<Word> words(std::string_view text) {
    std::vector<Word> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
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

void print_error(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::optional<std::string> host_path(const std::string& windows_path) {
    auto mapped = prefix().to_host(windows_path);
    if (!mapped) return std::nullopt;
    return *mapped;
}

// --- redirection ---

struct Redirect {
    int fd;              // 1 or 2
    std::string target;  // "nul", a file, or "&1"/"&2"
    bool append = false;
};

// Takes ">x", "1>x", "2>x", ">>x", "2>&1" out of the command text.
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
            --i;
        }
        redirects.push_back(r);
        rest += ' ';
    }
    return rest;
}

class RedirectScope {
  public:
    // False when a target cannot be opened.
    bool apply(const std::vector<Redirect>& redirects) {
        for (const Redirect& r : redirects) {
            std::fflush(stdout);
            std::fflush(stderr);
            int fd = -1;
            if (r.target == "&1" || r.target == "&2") {
                fd = ::dup(r.target[1] - '0');
            } else if (lower(r.target) == "nul") {
                fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            } else {
                std::optional<std::string> path = host_path(r.target);
                if (path)
                    fd = ::open(path->c_str(),
                                O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC),
                                0666);
            }
            if (fd < 0) {
                print_error("The system cannot find the path specified.");
                return false;
            }
            saved_.push_back({r.fd, ::dup(r.fd)});
            ::dup2(fd, r.fd);
            ::close(fd);
        }
        return true;
    }
    ~RedirectScope() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            ::dup2(it->second, it->first);
            ::close(it->second);
        }
    }

  private:
    std::vector<std::pair<int, int>> saved_;
};

// --- built-in commands ---

using Args = std::vector<Word>;

bool is_flag(const Word& w) {
    return !w.quoted && w.text.size() >= 2 && w.text[0] == '/';
}

int cmd_ping(const Args& args) {
    long count = 4;
    std::string target;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = lower(args[i].text);
        if ((a == "-n" || a == "/n") && i + 1 < args.size()) {
            count = std::strtol(args[++i].text.c_str(), nullptr, 10);
        } else if ((a == "-w" || a == "/w" || a == "-l" || a == "/l" || a == "-i" || a == "/i") &&
                   i + 1 < args.size()) {
            ++i;
        } else if (!a.empty() && a[0] != '-') {
            target = args[i].text;
        }
    }
    if (target.empty()) {
        print_error("IP address must be specified.");
        return 1;
    }
    if (count < 1) count = 1;
    std::printf("\nPinging %s with 32 bytes of data:\n", target.c_str());
    for (long i = 0; i < count; ++i) {
        // One echo a second: N echoes take N-1 seconds.
        if (i > 0) {
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::printf("Reply from %s: bytes=32 time<1ms TTL=128\n", target.c_str());
    }
    std::printf(
        "\nPing statistics for %s:\n    Packets: Sent = %ld, Received = %ld, Lost = 0 (0%% "
        "loss),\n",
        target.c_str(), count, count);
    return 0;
}

// The paths of a del or rmdir line; `switched` tells whether the one switch that matters was given.
std::vector<std::string> paths_and_switch(const Args& args, std::string_view flag, bool& switched) {
    switched = false;
    std::vector<std::string> paths;
    for (const Word& w : args) {
        if (!is_flag(w)) {
            paths.push_back(w.text);
        } else if (lower(w.text) == flag) {
            switched = true;
        }
    }
    if (paths.empty()) print_error("The syntax of the command is incorrect.");
    return paths;
}

int cmd_del(const Args& args) {
    bool force = false;
    const std::vector<std::string> paths = paths_and_switch(args, "/f", force);
    if (paths.empty()) return 1;
    int code = 0;
    for (const std::string& path : paths) {
        std::optional<std::string> host = host_path(path);
        struct stat st;
        if (!host || ::lstat(host->c_str(), &st) != 0) {
            print_error("Could Not Find " + path);
            code = 1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // "del folder" deletes the files directly inside it.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(*host, ec)) {
                struct stat est;
                if (::lstat(entry.path().c_str(), &est) != 0 || S_ISDIR(est.st_mode)) continue;
                if (!force && !(est.st_mode & S_IWUSR)) continue;
                ::unlink(entry.path().c_str());
            }
            continue;
        }
        // A read-only file goes only with /f.
        if (!force && !(st.st_mode & S_IWUSR)) {
            print_error("Access is denied.");
            code = 1;
            continue;
        }
        if (::unlink(host->c_str()) != 0) {
            print_error(posix::host_error(errno).message);
            code = 1;
        }
    }
    return code;
}

int cmd_rmdir(const Args& args) {
    bool tree = false;
    const std::vector<std::string> paths = paths_and_switch(args, "/s", tree);
    if (paths.empty()) return 1;
    int code = 0;
    for (const std::string& path : paths) {
        std::optional<std::string> host = host_path(path);
        struct stat st;
        if (!host || ::lstat(host->c_str(), &st) != 0) {
            print_error("The system cannot find the file specified.");
            code = 2;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            print_error("The directory name is invalid.");
            code = 1;
            continue;
        }
        if (tree) {
            std::error_code ec;
            fs::remove_all(*host, ec);
            if (ec) {
                print_error(posix::host_error(ec.value()).message);
                code = 5;
            }
        } else if (::rmdir(host->c_str()) != 0) {
            int e = errno;
            print_error(e == ENOTEMPTY || e == EEXIST ? "The directory is not empty."
                                                      : posix::host_error(e).message);
            code = e == ENOTEMPTY || e == EEXIST ? 145 : 5;
        }
    }
    return code;
}

// start ["title"] [/D folder] [/B] [/WAIT] [/MIN] [/MAX] program [arguments]
int cmd_start(const std::string& text, const Args& args) {
    std::optional<std::string> folder;
    bool wait = false;
    size_t i = 0;
    if (i < args.size() && args[i].quoted) ++i;  // the window title
    for (; i < args.size() && is_flag(args[i]); ++i) {
        std::string f = lower(args[i].text);
        if (f == "/d" && i + 1 < args.size()) {
            folder = args[++i].text;
        } else if (f.starts_with("/d") && f.size() > 2) {
            folder = args[i].text.substr(2);
        } else if (f == "/wait") {
            wait = true;
        }
    }
    if (i >= args.size()) {
        print_error("The syntax of the command is incorrect.");
        return 1;
    }
    const Word& program = args[i];
    SpawnRequest request;
    request.program = program.text;
    request.command_line = quote_arg(program.text) + text.substr(program.end);
    request.working_dir = folder;
    auto process = host().spawn(request);
    if (!process) {
        print_error("The system cannot find the file " + program.text + ".");
        return static_cast<int>(process.error().code ? process.error().code : 1);
    }
    if (wait) {
        auto code = (*process)->wait();
        return code ? static_cast<int>(*code) : 1;
    }
    return 0;
}

int cmd_echo(const std::string& text) {
    // "echo." and "echo," print an empty line.
    std::string rest = text;
    if (!rest.empty() && (rest[0] == '.' || rest[0] == ',' || rest[0] == ':')) {
        std::printf("%s\n", rest.substr(1).c_str());
        return 0;
    }
    rest = trim(rest);
    std::printf("%s\n", rest.empty() ? "ECHO is on." : rest.c_str());
    return 0;
}

int cmd_type(const Args& args) {
    int code = 0;
    for (const Word& w : args) {
        auto text = host().read_file(w.text);
        if (!text) {
            print_error("The system cannot find the file specified.");
            code = 1;
            continue;
        }
        std::fwrite(text->data(), 1, text->size(), stdout);
    }
    return code;
}

int cmd_mkdir(const Args& args) {
    int code = 0;
    for (const Word& w : args) {
        auto meta = host().metadata(w.text);
        if (meta) {
            print_error("A subdirectory or file " + w.text + " already exists.");
            code = 1;
        } else if (auto made = host().create_dir_all(w.text); !made) {
            print_error(made.error().message);
            code = 1;
        }
    }
    return code;
}

int cmd_cd(const Args& args) {
    std::vector<std::string> rest;
    for (const Word& w : args)
        if (!(is_flag(w) && lower(w.text) == "/d")) rest.push_back(w.text);
    if (rest.empty()) {
        std::error_code ec;
        std::printf("%s\n", prefix().to_windows(fs::current_path(ec).string()).c_str());
        return 0;
    }
    std::optional<std::string> host = host_path(rest[0]);
    if (!host || ::chdir(host->c_str()) != 0) {
        print_error("The system cannot find the path specified.");
        return 1;
    }
    return 0;
}

int run_external(const std::string& text, const Args& args) {
    SpawnRequest request;
    request.program = args[0].text;
    request.command_line = text;
    auto process = host().spawn(request);
    if (!process) {
        print_error("'" + args[0].text +
                    "' is not recognized as an internal or external command,\n"
                    "operable program or batch file.");
        return 1;
    }
    auto code = (*process)->wait();
    return code ? static_cast<int>(*code) : 1;
}

struct Exit {
    int code;
};

int run_command(const std::string& raw) {
    std::vector<Redirect> redirects;
    std::string text = trim(take_redirects(raw, redirects));
    if (!text.empty() && text[0] == '@') text = trim(text.substr(1));
    if (text.empty()) return 0;

    RedirectScope scope;
    if (!scope.apply(redirects)) return 1;

    // The command name ends at a blank, or at "." / "/" for echo-like forms ("echo.", "cd/").
    size_t name_end = text.find_first_of(" \t");
    std::string name = lower(text.substr(0, name_end));
    if (name.starts_with("echo") && name.size() > 4 &&
        (name[4] == '.' || name[4] == ',' || name[4] == ':'))
        return cmd_echo(text.substr(4));
    std::string rest = name_end == std::string::npos ? std::string() : text.substr(name_end + 1);
    Args args = words(rest);

    if (name == "rem" || name == "::") return 0;
    if (name == "echo") return cmd_echo(rest);
    if (name == "ping") return cmd_ping(args);
    if (name == "del" || name == "erase") return cmd_del(args);
    if (name == "rmdir" || name == "rd") return cmd_rmdir(args);
    if (name == "start") return cmd_start(rest, args);
    if (name == "type") return cmd_type(args);
    if (name == "mkdir" || name == "md") return cmd_mkdir(args);
    if (name == "cd" || name == "chdir") return cmd_cd(args);
    if (name == "exit") {
        int code = 0;
        for (const Word& w : args)
            if (!is_flag(w)) code = static_cast<int>(std::strtol(w.text.c_str(), nullptr, 10));
        throw Exit{code};
    }
    Args all = words(text);
    return run_external(text, all);
}

enum class Joint { always, on_success, on_failure };

// Splits at "&", "&&" and "||" outside quotes.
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

int run_line(std::string_view line) {
    int code = 0;
    for (const auto& [joint, command] : split_chain(line)) {
        if (joint == Joint::on_success && code != 0) continue;
        if (joint == Joint::on_failure && code == 0) continue;
        code = run_command(command);
    }
    return code;
}

// The command line after the program name, which is taken by the Windows rules.
std::string after_program(std::string_view line) {
    size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        size_t end = line.find('"', 1);
        i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
    return std::string(line.substr(i));
}

// cmd's rule for "/c "...": a leading quote and the last quote are removed unless the text
// has exactly two quotes.
std::string strip_outer_quotes(std::string text) {
    if (text.empty() || text[0] != '"') return text;
    if (std::count(text.begin(), text.end(), '"') == 2) return text;
    size_t last = text.rfind('"');
    text.erase(last, 1);
    text.erase(0, 1);
    return text;
}

int main_body() {
    // Started through the host: the whole command line; else the arguments joined as typed.
    std::string rest;
    if (std::optional<std::string> line = posix::spawned_command_line()) {
        rest = trim(after_program(*line));
    } else {
        std::vector<std::string> argv = posix::own_argv();
        for (size_t i = 1; i < argv.size(); ++i) rest += (i > 1 ? " " : "") + argv[i];
    }
    std::string flag = lower(rest.substr(0, 2));
    try {
        if (flag == "/c" || flag == "/k") {
            std::string commands = trim(rest.substr(2));
            return run_line(strip_outer_quotes(commands));
        }
        // No /c: read command lines from the standard input.
        int code = 0;
        std::string line;
        while (std::getline(std::cin, line)) code = run_line(line);
        return code;
    } catch (const Exit& e) {
        return e.code;
    }
}

}  // namespace
}  // namespace velkor

int main() {
    int code = velkor::main_body();
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
