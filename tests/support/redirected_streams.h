#pragma once
// Sends this process's standard output and error to a file (a host path) while it lives, so that
// a test sees what the programs it starts write there.
#include <string>

namespace velkor::test {

class RedirectedStreams {
  public:
    explicit RedirectedStreams(const std::string& host_file);
    ~RedirectedStreams();
    RedirectedStreams(const RedirectedStreams&) = delete;
    RedirectedStreams& operator=(const RedirectedStreams&) = delete;

  private:
#ifdef _WIN32
    void* sink_ = nullptr;
    void* saved_out_ = nullptr;
    void* saved_err_ = nullptr;
#else
    int saved_out_ = -1;
    int saved_err_ = -1;
#endif
};

}  // namespace velkor::test
