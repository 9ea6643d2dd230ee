#include "platform/posix/host_error.h"

#include <sys/stat.h>

#include <cerrno>

namespace velkor::posix {

int windows_code(int errno_value) {
    switch (errno_value) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:  // a file where a folder of the path should be
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:  // Windows refuses to open a folder as a file
            return kErrorAccessDenied;
        case EBADF:
            return 6;
        case ENOMEM:
            return 8;
        case EXDEV:
            return 17;
        case EROFS:
            return 19;
        case ENXIO:
        case ENODEV:
            return 21;
        case ETXTBSY:
        case EBUSY:
            return kErrorSharingViolation;
        case ENOTSUP:
            return 50;
        case EINVAL:
            return 87;
        case EPIPE:
            return 109;
        case ENOSPC:
        case EDQUOT:  // quotas on Windows volumes report a full disk
            return 112;
        case EILSEQ:
            return kErrorInvalidName;
        case ENOTEMPTY:
            return 145;
        case EEXIST:
            return 183;
        case ENOEXEC:
            return kErrorBadExeFormat;
        case ENAMETOOLONG:
            return 206;
        case EFBIG:
            return 223;
        case EMFILE:
        case ENFILE:
            return 4;
        case ETIMEDOUT:
            return 1460;
        case ELOOP:
            return 1921;
    }
    return 1117;  // an I/O failure Windows has no closer code for
}

OsError host_error(int errno_value) {
    return os_error(windows_code(errno_value));
}

OsError host_error_at(int errno_value, const std::string& host_path) {
    return with_missing_folder(host_error(errno_value), host_path);
}

OsError with_missing_folder(OsError error, const std::string& host_path) {
    if (error.code != kErrorFileNotFound) return error;
    size_t slash = host_path.find_last_of('/');
    if (slash == std::string::npos) return error;
    std::string folder = slash == 0 ? std::string("/") : host_path.substr(0, slash);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return os_error(kErrorPathNotFound);
    return error;
}

}  // namespace velkor::posix
