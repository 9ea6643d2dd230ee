#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.h"

namespace velkor::test {
namespace {

[[noreturn]] void fail(const std::filesystem::path& p, int error) {
    throw std::runtime_error("cannot read " + p.string() + ": " +
                             std::generic_category().message(error) + " (errno " +
                             std::to_string(error) + ")");
}

}  // namespace

std::optional<std::string> detail::read_whole(const std::filesystem::path& p,
                                              bool absent_is_nothing) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (absent_is_nothing && errno == ENOENT) return std::nullopt;
        fail(p, errno);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            fail(p, error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace velkor::test
