/*
 * Gives the program one process-wide Host for operating-system calls, plus helpers built on it:
 * Windows-style error texts, command-line quoting and splitting, whole-file reads and durable
 * writes. host() returns the replacement installed by set_host when there is one; otherwise it
 * returns the real host, which is created once under a lock and published through an atomic, and
 * real hosts dropped by reset_host stay alive in a list. Error text comes from the system on
 * Windows and from a table of Windows' messages elsewhere, so both platforms give the same
 * wording. replace_file writes a sibling temporary file durably, then renames it over the target.
 */
#include "platform/host.h"

#include <atomic>
#include <mutex>

#ifdef _WIN32
#include "platform/win32/host_error.h"
#include "platform/win32/win32_host.h"
#else
#include "platform/posix/posix_host.h"
#endif

namespace velkor {

#ifndef _WIN32
namespace {

// Windows' English message for each code the launcher can meet, as FormatMessage gives it.
const char* windows_message(int code) {
    // Codes missing from this table return null and fall to the generic text in os_error.
    switch (code) {
        case 2:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case 4:
            return "The system cannot open the file.";
        case 5:
            return "Access is denied.";
        case 6:
            return "The handle is invalid.";
        case 8:
            return "Not enough memory resources are available to process this command.";
        case 17:
            return "The system cannot move the file to a different disk drive.";
        case 19:
            return "The media is write protected.";
        case 21:
            return "The device is not ready.";
        case 32:
            return "The process cannot access the file because it is being used by another "
                   "process.";
        case 50:
            return "The request is not supported.";
        case 53:
            return "The network path was not found.";
        case 80:
            return "The file exists.";
        case 87:
            return "The parameter is incorrect.";
        case 109:
            return "The pipe has been ended.";
        case 112:
            return "There is not enough space on the disk.";
        case 123:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case 145:
            return "The directory is not empty.";
        case 161:
            return "The specified path is invalid.";
        case 183:
            return "Cannot create a file when that file already exists.";
        case 193:
            return "%1 is not a valid Win32 application.";
        case 206:
            return "The filename or extension is too long.";
        case 223:
            return "The file size exceeds the limit allowed and cannot be saved.";
        case kErrorMoreData:
            return "More data is available.";
        case 267:
            return "The directory name is invalid.";
        case kErrorElevationRequired:
            return "The requested operation requires elevation.";
        case 1117:
            return "The request could not be performed because of an I/O device error.";
        case 1223:
            return "The operation was canceled by the user.";
        case 1460:
            return "This operation returned because the timeout period expired.";
        case 1921:
            return "The name of the file cannot be resolved by the system.";
    }
    return nullptr;
}

}  // namespace
#endif

// For code 5 with the table's message, this gives "Access is denied. (os error 5)".
std::string OsError::text() const {
    return message + " (os error " + std::to_string(code) + ")";
}

// On Windows an empty system message counts as no message and falls to the generic text.
OsError os_error(int code) {
#ifdef _WIN32
    if (std::string text = win32::system_message(code); !text.empty()) return {code, text};
#else
    if (const char* text = windows_message(code)) return {code, text};
#endif
    // What a Windows program shows when the system has no message for the code (317: no message).
    return {code, "OS Error " + std::to_string(code) + " (FormatMessageW() returned error 317)"};
}

// --- host singleton ---

namespace {

// Serialises creating and resetting the real host.
std::mutex host_mutex;
// When non-null, host() returns this instead of the real host; set_host(nullptr) goes back to the
// real one.
std::atomic<Host*> replacement_host{nullptr};
// Null until the first use and again after reset_host, so the next real_host() call builds a fresh
// host.
std::atomic<Host*> current_real{nullptr};
// Replaced real hosts stay alive: callers may still hold references to them.
std::vector<std::unique_ptr<Host>>& all_real_hosts() {
    // A function-local static, so the list exists on first use whatever the order of static
    // initialisation.
    static std::vector<std::unique_ptr<Host>> hosts;
    return hosts;
}

}  // namespace

Host& real_host() {
    // Double-checked: the lock-free acquire load serves the common case, and the second load under
    // the lock stops two threads from both creating a host.
    if (Host* h = current_real.load(std::memory_order_acquire)) return *h;
    std::lock_guard lock(host_mutex);
    if (Host* h = current_real.load(std::memory_order_relaxed)) return *h;
#ifdef _WIN32
    all_real_hosts().push_back(win32::make_host());
#else
    all_real_hosts().push_back(posix::make_host());
#endif
    Host* h = all_real_hosts().back().get();
    // The release store publishes the fully built host to the acquire loads above.
    current_real.store(h, std::memory_order_release);
    return *h;
}

Host& host() {
    if (Host* h = replacement_host.load(std::memory_order_acquire)) return *h;
    return real_host();
}

void set_host(Host* replacement) {
    // Only the pointer is stored; the caller keeps ownership and must keep the replacement alive
    // while it is set.
    replacement_host.store(replacement, std::memory_order_release);
}

void reset_host() {
    std::lock_guard lock(host_mutex);
    // The old host is not freed but stays in all_real_hosts, so references already handed out
    // remain valid.
    current_real.store(nullptr, std::memory_order_release);
}

// --- command lines ---

std::string quote_arg(std::string_view arg) {
    // Adds quotes only for an empty argument or one containing a space or tab.
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled and the quote escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled before the closing quote.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
    return out;
}

// Splits a command line by the Windows rules: the program name has its own simpler rule, and the
// remaining arguments follow the backslash and quote rules below. For example, prog "a b" c\"d
// gives prog, a b and c"d.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    // An empty line yields no arguments, not even a program name.
    if (line.empty()) return args;

    // The program name: up to the next quote when it starts with one, else up to a blank.
    std::string program;
    if (line[0] == '"') {
        // An unclosed quote makes the rest of the line the program name.
        size_t end = line.find('"', 1);
        program = std::string(
            line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    args.push_back(std::move(program));

    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks after the program name alone add no empty argument.
    if (i >= line.size()) return args;

    std::string current;
    bool in_quotes = false;
    size_t backslashes = 0;
    for (; i < line.size(); ++i) {
        char c = line[i];
        // An unquoted blank ends the argument; backslashes still pending are literal because no
        // quote follows them, and a run of blanks counts as one separator.
        if ((c == ' ' || c == '\t') && !in_quotes) {
            current.append(backslashes, '\\');
            backslashes = 0;
            args.push_back(std::move(current));
            current.clear();
            while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
        } else if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // Before a quote, each pair of backslashes becomes one; an odd one left over escapes
            // the quote, so \\\" gives \".
            current.append(backslashes / 2, '\\');
            if (backslashes % 2 == 1) {
                current += '"';
            } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                // "" inside quotes is a literal quote; the quoted part goes on.
                current += '"';
                ++i;
            } else if (in_quotes && i + 1 == line.size()) {
                // A closing quote at the very end still makes an argument, even an empty one.
                backslashes = 0;
                break;
            } else {
                in_quotes = !in_quotes;
            }
            backslashes = 0;
        } else {
            current.append(backslashes, '\\');
            backslashes = 0;
            current += c;
        }
    }
    current.append(backslashes, '\\');
    // At the end, an empty argument counts only if a quote is still open, which is the state the
    // break above leaves for a closing quote at the very end of the line.
    if (!current.empty() || in_quotes) args.push_back(std::move(current));
    return args;
}

// Reads in 64 KiB chunks until a read returns 0; a read error drops everything read so far and
// returns that error.
OsResult<std::string> read_to_end(FileHandle& file) {
    std::string out;
    char buffer[65536];
    while (true) {
        auto n = file.read(buffer, sizeof buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

// The steps look up host() at each call rather than capturing it, so a later set_host is followed;
// the writers can also be given other steps.
FileSteps host_steps() {
    return FileSteps{
        .open_file = [](const std::string& path,
                        OpenMode mode) { return host().open_file(path, mode); },
        .rename = [](const std::string& from,
                     const std::string& to) { return host().rename(from, to); },
    };
}

// Opens the file with create and truncate, writes everything, flushes, syncs and closes; the first
// failing step's error is returned and the later steps are skipped.
OsResult<void> write_file_durably(const FileSteps& steps, const std::string& path,
                                  std::string_view bytes) {
    auto file = steps.open_file(path, OpenMode{.write = true, .create = true, .truncate = true});
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->write_all(bytes.data(), bytes.size()); !written) return written;
    if (auto flushed = (*file)->flush(); !flushed) return flushed;
    if (auto synced = (*file)->sync(); !synced) return synced;
    return (*file)->close();
}

OsResult<void> write_file_durably(const std::string& path, std::string_view bytes) {
    return write_file_durably(host_steps(), path, bytes);
}

namespace {

// "state.json" with its extension replaced by "tmp".
std::string temporary_path(const std::string& path) {
    // For example, C:\a\state.json gives C:\a\state.tmp, while a dot only in a folder name, as in
    // C:\a.b\state, does not count and gives C:\a.b\state.tmp.
    const size_t dot = path.find_last_of('.');
    const size_t separator = path.find_last_of("\\/");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return path + ".tmp";
    return path.substr(0, dot) + ".tmp";
}

}  // namespace

OsResult<void> replace_file(const FileSteps& steps, const std::string& path,
                            std::string_view bytes) {
    // The temporary file is written and synced in full before the rename, so the target is only
    // replaced by completely written bytes; a failed write skips the rename and leaves the target
    // as it was.
    const std::string temporary = temporary_path(path);
    OsResult<void> replaced = write_file_durably(steps, temporary, bytes);
    if (replaced) replaced = steps.rename(temporary, path);
    return replaced;
}

OsResult<void> replace_file(const std::string& path, std::string_view bytes) {
    return replace_file(host_steps(), path, bytes);
}

}  // namespace velkor
