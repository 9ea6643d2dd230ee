#include "support/redirected_streams.h"

#include <cstdio>

#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velkor::test {

#ifdef _WIN32

RedirectedStreams::RedirectedStreams(const std::string& host_file) {
    std::fflush(stdout);
    std::fflush(stderr);
    const std::u16string name = text::to_utf16(host_file);
    // Not inheritable itself: the host hands it on when it should.
    SECURITY_ATTRIBUTES no_inheritance{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    sink_ = CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &no_inheritance,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    saved_out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    saved_err_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, sink_);
    SetStdHandle(STD_ERROR_HANDLE, sink_);
}

RedirectedStreams::~RedirectedStreams() {
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    SetStdHandle(STD_ERROR_HANDLE, saved_err_);
    if (sink_ != INVALID_HANDLE_VALUE) CloseHandle(sink_);
}

#else

RedirectedStreams::RedirectedStreams(const std::string& host_file) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    int sink = ::open(host_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (sink < 0) return;
    ::dup2(sink, 1);
    ::dup2(sink, 2);
    ::close(sink);
}

RedirectedStreams::~RedirectedStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
}

#endif

}  // namespace velkor::test
