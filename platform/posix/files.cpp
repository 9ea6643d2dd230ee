#include "platform/posix/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/posix/host_error.h"

namespace velkor::posix {
namespace fs = std::filesystem;

namespace {

std::unexpected<OsError> fail() {
    return std::unexpected(host_error(errno ? errno : EIO));
}
std::unexpected<OsError> fail(int errno_value) {
    return std::unexpected(host_error(errno_value));
}

// Windows runs a file by its name: an ".exe" gets the execute bits its read bits allow.
void make_executable_if_exe(int fd, std::string_view path) {
    if (!is_exe_name(path)) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    mode_t mode = st.st_mode & 07777;
    mode |= (mode & 0444) >> 2;
    ::fchmod(fd, mode | S_IXUSR);
}

void make_executable_if_exe(const std::string& path) {
    if (!is_exe_name(path)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    make_executable_if_exe(fd, path);
    ::close(fd);
}

OsResult<void> write_all_fd(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Windows keeps a running program's file from being written, replaced or deleted. Linux refuses
// only the writing, so that is what is asked.
bool is_running_program(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

class PosixFile final : public FileHandle {
  public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    OsResult<size_t> read(void* buffer, size_t size) override {
        if (fd_ < 0) return fail(EBADF);
        while (true) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return fail();
        }
    }
    OsResult<void> write_all(const void* data, size_t size) override {
        if (fd_ < 0) return fail(EBADF);
        return write_all_fd(fd_, data, size);
    }
    // Writes go straight to the descriptor, so nothing is held back here.
    OsResult<void> flush() override {
        if (fd_ < 0) return fail(EBADF);
        return {};
    }
    OsResult<void> sync() override {
        if (fd_ < 0) return fail(EBADF);
        if (::fsync(fd_) != 0) return fail();
        return {};
    }
    int release() { return std::exchange(fd_, -1); }
    OsResult<void> close() override {
        if (fd_ < 0) return {};
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return fail();
        return {};
    }

  private:
    int fd_;
};

}  // namespace

bool is_exe_name(std::string_view path) {
    if (path.size() < 4) return false;
    std::string_view tail = path.substr(path.size() - 4);
    return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' &&
           (tail[3] | 0x20) == 'e';
}

OsResult<Metadata> file_metadata(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail();
    Metadata m;
    m.is_dir = S_ISDIR(st.st_mode);
    m.size = m.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    // FILETIME: 100 ns intervals since 1601-01-01, which is 11644473600 s before 1970.
    m.last_write = (static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                   st.st_mtim.tv_nsec / 100;
    return m;
}

OsResult<std::string> read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    PosixFile file(fd);
    return read_to_end(file);
}

OsResult<void> write_whole_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail();
    make_executable_if_exe(fd, path);
    PosixFile file(fd);
    if (auto w = file.write_all(bytes.data(), bytes.size()); !w) return w;
    return file.close();
}

OsResult<std::unique_ptr<FileHandle>> open_file_handle(const std::string& path, OpenMode mode) {
    bool writing = mode.write || mode.append;
    // As on Windows, creating or truncating needs write access.
    if ((mode.create || mode.truncate) && !writing) return fail(EINVAL);
    if (!mode.read && !writing) return fail(EINVAL);
    int flags = O_CLOEXEC;
    flags |= mode.read && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
    if (mode.append) flags |= O_APPEND;
    if (mode.create) flags |= O_CREAT;
    if (mode.truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail();
    PosixFile file(fd);
    // Windows opens no folder as a file, not even for reading.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (mode.create) make_executable_if_exe(fd, path);
    return std::make_unique<PosixFile>(file.release());
}

OsResult<void> remove_file(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail();
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (S_ISREG(st.st_mode) && is_running_program(path)) return fail(EACCES);
    if (::unlink(path.c_str()) != 0) return fail();
    return {};
}

OsResult<void> remove_dir(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) {
        struct stat st;
        // Windows' answer for a file given as a folder.
        if (errno == ENOTDIR && ::lstat(path.c_str(), &st) == 0)
            return std::unexpected(os_error(kErrorDirectory));
        return fail();
    }
    return {};
}

OsResult<void> remove_dir_all(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(kErrorDirectory));
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(ec.value());
    return {};
}

OsResult<void> create_dir_all(const std::string& path) {
    struct stat st;
    // A file in the place: it exists already, as Windows says.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return fail(EEXIST);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(ec.value());
    if (::stat(path.c_str(), &st) != 0) return fail();
    if (!S_ISDIR(st.st_mode)) return fail(EEXIST);
    return {};
}

OsResult<void> rename_path(const std::string& from, const std::string& to) {
    if (is_running_program(to)) return fail(EACCES);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail();
    make_executable_if_exe(to);
    return {};
}

OsResult<void> copy_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail();
    PosixFile source(in);
    struct stat st;
    if (::fstat(in, &st) != 0) return fail();
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    struct stat target;
    if (::stat(to.c_str(), &target) == 0) {
        if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) return fail(EBUSY);
        if (S_ISDIR(target.st_mode)) return fail(EISDIR);
        if (is_running_program(to)) return fail(ETXTBSY);
    }

    // The copy goes to a temporary file beside the target and replaces it by a rename, so a failed
    // copy never leaves a half file in place of a good one.
    static std::atomic<unsigned> counter{0};
    std::string temporary =
        to + ".copy-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return fail();
    PosixFile sink(out);
    auto abandon = [&](OsError e) {
        sink.close();
        ::unlink(temporary.c_str());
        return std::unexpected(e);
    };
    char buffer[1 << 16];
    while (true) {
        auto n = source.read(buffer, sizeof buffer);
        if (!n) return abandon(n.error());
        if (*n == 0) break;
        if (auto w = sink.write_all(buffer, *n); !w) return abandon(w.error());
    }
    ::fchmod(out, st.st_mode & 07777);
    make_executable_if_exe(out, to);
    if (auto c = sink.close(); !c) return abandon(c.error());
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return fail(e);
    }
    return {};
}

OsResult<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail();
    std::string out = resolved;
    std::free(resolved);
    return out;
}

OsResult<Host::Space> disk_space(const std::string& path) {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return fail();
    Host::Space space;
    space.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return space;
}

}  // namespace velkor::posix
