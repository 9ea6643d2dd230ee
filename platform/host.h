#pragma once
// The host layer: everything the launcher needs from the operating system, in Windows terms.
// Paths are Windows path texts (UTF-8). posix/ implements it on this machine; tests may install a
// fake with set_host().
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velkor {

// A system error as Windows reports it: the Win32 code and its text "<message> (os error N)".
struct OsError {
    int code = 0;
    std::string message;       // Windows' English message for the code
    std::string text() const;  // message + " (os error N)"
};

OsError os_error(int code);  // takes a Win32 error code

inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorBadNetPath = 53;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorBadPathname = 161;
inline constexpr int kErrorBadExeFormat = 193;
inline constexpr int kErrorMoreData = 234;
inline constexpr int kErrorDirectory = 267;
inline constexpr int kErrorElevationRequired = 740;

template <class T>
using OsResult = std::expected<T, OsError>;

struct Metadata {
    uint64_t size = 0;
    bool is_dir = false;
    // Last write as a Windows FILETIME: 100 ns intervals since 1601-01-01 UTC.
    int64_t last_write = 0;
};

enum class KnownFolder { desktop, roaming_app_data, temp };

enum class Hive { local_machine, current_user };

// On Windows these names (and CREATE_NO_WINDOW) are windows.h's macros, with the same values.
#ifndef _WIN32
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;
#endif

struct RegValue {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;  // raw bytes as Win32 stores them (strings: UTF-16LE)
};

#ifndef _WIN32
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
#endif

struct SpawnRequest {
    std::string program;                     // searched the Windows way when it has no folder part
    std::string command_line;                // whole Windows command line, program first
    std::optional<std::string> working_dir;  // none: inherit
    uint32_t flags = 0;
};

class Process {
  public:
    virtual ~Process() = default;
    // Waits without a time-out and gives the exit code.
    virtual OsResult<uint32_t> wait() = 0;
};

class FileHandle {
  public:
    virtual ~FileHandle() = default;
    // Reads up to size bytes; 0 at the end.
    virtual OsResult<size_t> read(void* buffer, size_t size) = 0;
    virtual OsResult<void> write_all(const void* data, size_t size) = 0;
    // Hands every written byte to the system; asks for no sync to the storage device.
    virtual OsResult<void> flush() = 0;
    // Waits until the written bytes are on the storage device (fsync): only for files whose loss
    // would lose the player's state.
    virtual OsResult<void> sync() = 0;
    virtual OsResult<void> close() = 0;
};

// The rest of the file, read to its end.
OsResult<std::string> read_to_end(FileHandle& file);

struct OpenMode {
    bool read = false;
    bool write = false;
    bool append = false;
    bool create = false;
    bool truncate = false;
};

class Host {
  public:
    virtual ~Host() = default;

    // Files and folders.
    virtual OsResult<Metadata> metadata(const std::string& path) = 0;  // follows links
    virtual OsResult<std::string> read_file(const std::string& path) = 0;
    virtual OsResult<void> write_file(const std::string& path, std::string_view bytes) = 0;
    virtual OsResult<std::unique_ptr<FileHandle>> open_file(const std::string& path,
                                                            OpenMode mode) = 0;
    virtual OsResult<void> remove_file(const std::string& path) = 0;
    virtual OsResult<void> remove_dir(const std::string& path) = 0;  // empty folders only
    virtual OsResult<void> remove_dir_all(const std::string& path) = 0;
    virtual OsResult<void> create_dir_all(const std::string& path) = 0;
    virtual OsResult<void> rename(const std::string& from, const std::string& to) = 0;  // replaces
    virtual OsResult<void> copy_file(const std::string& from,
                                     const std::string& to) = 0;            // replaces
    virtual OsResult<std::string> final_path(const std::string& path) = 0;  // links resolved

    // Volume space of the volume holding an existing path: free for the caller, total.
    struct Space {
        uint64_t free = 0;
        uint64_t total = 0;
    };
    virtual OsResult<Space> disk_space(const std::string& path) = 0;

    // Process.
    virtual OsResult<std::string> current_exe() = 0;
    virtual std::vector<std::string> command_line_args() = 0;  // program path first
    // Start errors: 2 or 3 when the program is missing, 267 when the working folder is, 193 when
    // the file holds no program. The child gets the whole command
    // line; with CREATE_NO_WINDOW its output goes nowhere. Released handles are reaped.
    virtual OsResult<std::unique_ptr<Process>> spawn(const SpawnRequest& request) = 0;
    [[noreturn]] virtual void exit_process(int code) = 0;

    virtual std::optional<std::string> known_folder(KnownFolder folder) = 0;

    // Registry. Key paths are below the hive, "\"-separated, case-insensitive.
    virtual OsResult<void> reg_create_key(Hive hive, const std::string& key) = 0;
    virtual OsResult<bool> reg_key_exists(Hive hive, const std::string& key) = 0;
    virtual OsResult<RegValue> reg_query(Hive hive, const std::string& key,
                                         const std::string& name) = 0;
    virtual OsResult<void> reg_set(Hive hive, const std::string& key, const std::string& name,
                                   const RegValue& value) = 0;
    virtual OsResult<void> reg_delete_tree(Hive hive, const std::string& key) = 0;
};

// The file operations that writing and replacing a file go through: the host's, or those below
// it for the host's own files (the registry's hives).
struct FileSteps {
    std::function<OsResult<std::unique_ptr<FileHandle>>(const std::string&, OpenMode)> open_file;
    std::function<OsResult<void>(const std::string&, const std::string&)> rename;
};
// The steps of host().
FileSteps host_steps();

// Writes the whole file (created or truncated) and syncs it to the storage device, so that a rename
// that follows never publishes a file whose bytes are not on disk yet.
OsResult<void> write_file_durably(const FileSteps& steps, const std::string& path,
                                  std::string_view bytes);
OsResult<void> write_file_durably(const std::string& path, std::string_view bytes);
// Replaces the file as one step: the bytes go durably to a temporary file beside it (the name
// with its extension replaced by "tmp"), which a rename then moves into place. A failure leaves
// the old file as it was; after a failed rename the temporary file stays.
OsResult<void> replace_file(const FileSteps& steps, const std::string& path,
                            std::string_view bytes);
OsResult<void> replace_file(const std::string& path, std::string_view bytes);

Host& host();
// Installs a replacement (tests); nullptr restores the real host.
void set_host(Host* replacement);
// The host of this machine, whatever replacement is installed (fakes forward to it).
Host& real_host();
// Drops the real host, so the next call builds a new one from the environment (a test that changed
// VELKOR_PREFIX). References to the old host stay valid.
void reset_host();

// Puts standard input and output in binary mode, so that bytes pass both ways unchanged (a line
// written ends in LF alone, a CR read stays). Windows' C runtime opens them in text mode; POSIX
// has no such mode.
void binary_standard_streams();

// Windows command-line quoting of one argument (empty as "", blanks inside quotes).
std::string quote_arg(std::string_view arg);
// Splits a Windows command line by the Windows rules (CommandLineToArgvW).
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace velkor
