#include "platform/host.h"

#include <atomic>
#include <mutex>

#include "platform/posix/posix_host.h"

namespace velkor {

namespace {

// Windows' English message for each code the launcher can meet, as FormatMessage gives it.
const char* windows_message(int code) {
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

std::string OsError::text() const {
    return message + " (os error " + std::to_string(code) + ")";
}

OsError os_error(int code) {
    if (const char* text = windows_message(code)) return {code, text};
    // What a Windows program shows when the system has no message for the code (317: no message).
    return {code, "OS Error " + std::to_string(code) + " (FormatMessageW() returned error 317)"};
}

// --- host singleton ---

namespace {

std::mutex host_mutex;
std::atomic<Host*> replacement_host{nullptr};
std::atomic<Host*> current_real{nullptr};
// Replaced real hosts stay alive: callers may still hold references to them.
std::vector<std::unique_ptr<Host>>& all_real_hosts() {
    static std::vector<std::unique_ptr<Host>> hosts;
    return hosts;
}

}  // namespace

Host& real_host() {
    if (Host* h = current_real.load(std::memory_order_acquire)) return *h;
    std::lock_guard lock(host_mutex);
    if (Host* h = current_real.load(std::memory_order_relaxed)) return *h;
    all_real_hosts().push_back(posix::make_host());
    Host* h = all_real_hosts().back().get();
    current_real.store(h, std::memory_order_release);
    return *h;
}

Host& host() {
    if (Host* h = replacement_host.load(std::memory_order_acquire)) return *h;
    return real_host();
}

void set_host(Host* replacement) {
    replacement_host.store(replacement, std::memory_order_release);
}

void reset_host() {
    std::lock_guard lock(host_mutex);
    current_real.store(nullptr, std::memory_order_release);
}

// --- command lines ---

std::string quote_arg(std::string_view arg) {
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

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    if (line.empty()) return args;

    // The program name: up to the next quote when it starts with one, else up to a blank.
    std::string program;
    if (line[0] == '"') {
        size_t end = line.find('"', 1);
        program = std::string(
            line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    args.push_back(std::move(program));

    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return args;

    std::string current;
    bool in_quotes = false;
    size_t backslashes = 0;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if ((c == ' ' || c == '\t') && !in_quotes) {
            current.append(backslashes, '\\');
            backslashes = 0;
            args.push_back(std::move(current));
            current.clear();
            while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
        } else if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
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
    if (!current.empty() || in_quotes) args.push_back(std::move(current));
    return args;
}

// --- UTF-16 ---

namespace {

// Decodes one code point at s[i], advancing i; invalid sequences give U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    size_t j = i + 1;
    for (int k = 1; k < length; ++k, ++j) {
        if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
            i = j;
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    i = j;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

void push_unit(std::vector<uint8_t>& out, uint16_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::vector<uint8_t> utf16le_with_nul(std::string_view utf8) {
    std::vector<uint8_t> out;
    out.reserve(utf8.size() * 2 + 2);
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = decode_utf8(utf8, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            push_unit(out, static_cast<uint16_t>(0xD800 | (cp >> 10)));
            push_unit(out, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            push_unit(out, static_cast<uint16_t>(cp));
        }
    }
    push_unit(out, 0);
    return out;
}

std::string utf8_from_utf16le(const std::vector<uint8_t>& data) {
    std::string out;
    size_t units = data.size() / 2;
    auto unit = [&](size_t k) {
        return static_cast<uint16_t>(data[2 * k] | (data[2 * k + 1] << 8));
    };
    for (size_t k = 0; k < units; ++k) {
        uint16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 &&
            unit(k + 1) <= 0xDFFF) {
            char32_t cp =
                0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (unit(k + 1) - 0xDC00));
            append_utf8(out, cp);
            ++k;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    // An odd last byte is half a unit.
    if (data.size() % 2 == 1) append_utf8(out, 0xFFFD);
    return out;
}

OsResult<void> write_file_durably(const std::string& path, std::string_view bytes) {
    auto file = host().open_file(path, OpenMode{.write = true, .create = true, .truncate = true});
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->write_all(bytes.data(), bytes.size()); !written) return written;
    if (auto flushed = (*file)->flush(); !flushed) return flushed;
    if (auto synced = (*file)->sync(); !synced) return synced;
    return (*file)->close();
}

}  // namespace velkor
