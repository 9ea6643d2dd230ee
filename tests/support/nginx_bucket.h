#pragma once
// nginx serving a bucket folder over HTTPS on 127.0.0.1 (ephemeral port, certificate of the test
// CA), as a single foreground process that the fixture starts and kills. Its configuration, logs
// and temporary files live in a temporary folder that is removed with the fixture.
//
//   velkor::test::trust_test_ca();
//   velkor::test::NginxBucket nginx(bucket_dir);
//   ... nginx.base_url() ...      // "https://127.0.0.1:PORT/", ends in "/"
//   nginx.access_log()           // one entry per request served so far
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velkor {
class ChildPipe;
}

namespace velkor::test {

struct NginxRequest {
    std::string uri;
    std::string range;  // the Range header as sent, "-" when none
    int status = 0;
    uint64_t body_bytes = 0;  // body bytes sent
};

class NginxBucket {
  public:
    // Fails the test (and leaves ok() false) when nginx cannot be started.
    explicit NginxBucket(std::filesystem::path bucket);
    ~NginxBucket();
    NginxBucket(const NginxBucket&) = delete;
    NginxBucket& operator=(const NginxBucket&) = delete;

    bool ok() const { return child_ != nullptr; }
    uint16_t port() const { return port_; }
    std::string base_url() const;
    // Requests logged so far (nginx writes an entry once the response is done).
    std::vector<NginxRequest> access_log() const;

  private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildPipe> child_;
    uint16_t port_ = 0;
};

}  // namespace velkor::test
