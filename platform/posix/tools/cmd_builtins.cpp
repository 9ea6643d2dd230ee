/*
 * Built-in commands of the emulated cmd, each returning its exit code. They take the words parsed
 * from the command line, and start and echo also take the raw text after the name. Windows paths
 * become host paths through the shared prefix, and failures print cmd's messages through
 * print_error. del and rmdir share the anonymous helpers: one collects paths and a single switch,
 * the other checks each path and runs a per-path handler.
 */
#include "platform/posix/tools/cmd_builtins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/host.h"
#include "platform/posix/host_error.h"
#include "platform/posix/tools/cmd_io.h"

namespace velkor::cmd {
namespace {

namespace fs = std::filesystem;

// The paths of a del or rmdir line; `switched` tells whether the one switch that matters was given.
std::vector<std::string> paths_and_switch(const Args& args, std::string_view flag, bool& switched) {
    // Other flags are dropped; the match is case-insensitive, so "/F" counts as "/f".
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

// Runs `found` on every path that exists on the host (with its host path and status) and `missing`
// on every other; each gives an exit code, and the line's is that of the last failure.
template <class Missing, class Found>
int on_each_path(const std::vector<std::string>& paths, Missing missing, Found found) {
    int code = 0;
    for (const std::string& path : paths) {
        // A path whose drive does not map counts as missing, the same as one that does not exist.
        const std::optional<std::string> host = host_path(path);
        struct stat st;
        // lstat does not follow links, so a link to a directory is handled as the link itself, not
        // as a directory.
        const int result =
            host && ::lstat(host->c_str(), &st) == 0 ? found(*host, st) : missing(path);
        // Example: results 0, 2, 0, 5 give 5; a later success does not reset the code.
        if (result != 0) code = result;
    }
    return code;
}

}  // namespace

int cmd_ping(const Args& args) {
    // Reply lines are printed without any network traffic; the target is only echoed back.
    long count = 4;
    std::string target;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = lower(args[i].text);
        if ((a == "-n" || a == "/n") && i + 1 < args.size()) {
            // A value that is not a number parses as 0 and is raised to 1 below.
            count = std::strtol(args[++i].text.c_str(), nullptr, 10);
        } else if ((a == "-w" || a == "/w" || a == "-l" || a == "/l" || a == "-i" || a == "/i") &&
                   i + 1 < args.size()) {
            ++i;
        } else if (!a.empty() && a[0] != '-') {
            // Any other word not starting with '-' is the target; the last such word wins.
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
            // Flushing first makes each reply appear before its pause rather than all at the end.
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

int cmd_del(const Args& args) {
    bool force = false;
    const std::vector<std::string> paths = paths_and_switch(args, "/f", force);
    if (paths.empty()) return 1;
    return on_each_path(
        paths,
        [](const std::string& path) {
            print_error("Could Not Find " + path);
            return 1;
        },
        [force](const std::string& host, const struct stat& st) {
            if (S_ISDIR(st.st_mode)) {
                // "del folder" deletes the files directly inside it.
                std::error_code ec;
                // On an error ec is set and the loop runs over nothing; sub-folders and their
                // contents are never touched.
                for (const auto& entry : fs::directory_iterator(host, ec)) {
                    struct stat est;
                    if (::lstat(entry.path().c_str(), &est) != 0 || S_ISDIR(est.st_mode)) continue;
                    // Without /f read-only files here are skipped silently, while a single
                    // read-only file fails below.
                    if (!force && !(est.st_mode & S_IWUSR)) continue;
                    ::unlink(entry.path().c_str());
                }
                return 0;
            }
            // A read-only file goes only with /f.
            if (!force && !(st.st_mode & S_IWUSR)) {
                print_error("Access is denied.");
                return 1;
            }
            if (::unlink(host.c_str()) != 0) {
                print_error(posix::host_error(errno).message);
                return 1;
            }
            return 0;
        });
}

int cmd_rmdir(const Args& args) {
    bool tree = false;
    const std::vector<std::string> paths = paths_and_switch(args, "/s", tree);
    if (paths.empty()) return 1;
    return on_each_path(
        paths,
        [](const std::string&) {
            print_error("The system cannot find the file specified.");
            return 2;
        },
        [tree](const std::string& host, const struct stat& st) {
            if (!S_ISDIR(st.st_mode)) {
                print_error("The directory name is invalid.");
                return 1;
            }
            // /s removes the folder with everything in it; any failure gives code 5.
            if (tree) {
                std::error_code ec;
                fs::remove_all(host, ec);
                if (ec) {
                    print_error(posix::host_error(ec.value()).message);
                    return 5;
                }
                return 0;
            }
            if (::rmdir(host.c_str()) != 0) {
                const int e = errno;
                // rmdir may report a non-empty directory as ENOTEMPTY or EEXIST, so both map to
                // cmd's message and code 145.
                const bool not_empty = e == ENOTEMPTY || e == EEXIST;
                print_error(not_empty ? "The directory is not empty."
                                      : posix::host_error(e).message);
                return not_empty ? 145 : 5;
            }
            return 0;
        });
}

int cmd_start(const std::string& text, const Args& args) {
    std::optional<std::string> folder;
    bool wait = false;
    size_t i = 0;
    // A quoted first word is always skipped as the title, so a quoted program must follow one, as
    // in start "" "C:\a b\x.exe".
    if (i < args.size() && args[i].quoted) ++i;  // the window title
    // Flags end at the first non-flag word, which is the program; /B, /MIN, /MAX and unknown flags
    // are ignored.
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
    // program.end is the offset in text just past the program word, so the arguments after it pass
    // on exactly as typed, spacing and quotes included.
    request.command_line = quote_arg(program.text) + text.substr(program.end);
    request.working_dir = folder;
    auto process = host().spawn(request);
    if (!process) {
        print_error("The system cannot find the file " + program.text + ".");
        // A spawn error with code 0 still gives 1, so a failed start never reports success.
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
    // ':' works the same way; the rest is printed untrimmed, so "echo.hi" prints "hi".
    if (!rest.empty() && (rest[0] == '.' || rest[0] == ',' || rest[0] == ':')) {
        std::printf("%s\n", rest.substr(1).c_str());
        return 0;
    }
    // Only blanks after echo report the echo state instead of printing an empty line.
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
            // A missing file does not stop the others from being printed; the code stays 1.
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
        // Any existing entry, file or folder, is an error; otherwise missing parent folders are
        // created too.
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
    // chdir changes the working directory of this whole process, not of one command.
    if (!host || ::chdir(host->c_str()) != 0) {
        print_error("The system cannot find the path specified.");
        return 1;
    }
    return 0;
}

}  // namespace velkor::cmd
