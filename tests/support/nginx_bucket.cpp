/*
 * Runs nginx as a child to serve a folder over TLS on a loopback port, using certificates from
 * test_ca. The constructor writes a config into a fresh temporary folder and starts nginx. If
 * nginx does not come up, it retries with a new port, up to five attempts. The destructor kills
 * nginx and removes the folder. access_log parses the requests logged in the custom four-field
 * format.
 */
#include "support/nginx_bucket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/child_pipe.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace velkor::test {
namespace {

// daemon off and master_process off keep nginx a single foreground process that the ChildPipe can
// kill and wait for. Every log, pid and temp path points into folder.
std::string config(const fs::path& folder, const fs::path& bucket, uint16_t port) {
    const auto& ca = test_ca();
    const std::string f = folder.string();
    std::ostringstream c;
    c << "daemon off;\n"
      << "master_process off;\n"
      << "user root;\n"
      << "pid " << f << "/nginx.pid;\n"
      << "error_log " << f << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format bucket '$request_uri $http_range $status $body_bytes_sent';\n"
      << "  access_log " << f << "/access.log bucket;\n"
      << "  client_body_temp_path " << f << "/body;\n"
      << "  proxy_temp_path " << f << "/proxy;\n"
      << "  fastcgi_temp_path " << f << "/fastcgi;\n"
      << "  uwsgi_temp_path " << f << "/uwsgi;\n"
      << "  scgi_temp_path " << f << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  sendfile on;\n"
      << "  keepalive_requests 100000;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << " ssl;\n"
      << "    server_name localhost;\n"
      << "    ssl_certificate " << ca.server_cert_path << ";\n"
      << "    ssl_certificate_key " << ca.server_key_path << ";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    root " << bucket.string() << ";\n"
      << "    location / { }\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

}  // namespace

NginxBucket::NginxBucket(fs::path bucket) {
    std::random_device rd;
    folder_ =
        fs::temp_directory_path() / ("velkor-nginx-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(folder_);
    const fs::path conf = folder_ / "nginx.conf";
    // A new port is drawn on each attempt, because the previous one may have been taken before
    // nginx could bind it.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
        port_ = unused_port();
        // The old pid file is removed first, since its appearance is the sign that this attempt
        // came up.
        fs::remove(folder_ / "nginx.pid");
        // The bucket path is made absolute because nginx resolves a relative root against its -p
        // prefix, not the test's working directory.
        std::ofstream(conf) << config(folder_, fs::absolute(bucket), port_);
        auto started = ChildPipe::start(
            "/usr/sbin/nginx",
            {"-p", folder_.string(), "-e", (folder_ / "error.log").string(), "-c", conf.string()},
            {});
        if (!started) {
            ADD_FAILURE() << "cannot start nginx: " << started.error();
            return;
        }
        auto child = std::move(*started);
        // The pid file appears once the listening socket is open; an early end of the output
        // means nginx gave up (most likely the port was taken meanwhile).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool up = false, ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(folder_ / "nginx.pid")) {
                up = true;
                break;
            }
            // The read also serves as the pause between pid-file checks; a failed read means
            // nginx's output has ended.
            if (!child->read_some(20)) {
                ended = true;
                break;
            }
        }
        if (up) {
            child_ = std::move(child);
        } else {
            // A child still running at the deadline is killed. One whose output ended is only
            // waited for, to reap it.
            if (!ended) child->kill();
            child->wait();
        }
    }
    if (!child_) {
        ADD_FAILURE() << "nginx did not start: "
                      << read_file_if_exists(folder_ / "error.log").value_or("(no error.log)");
    }
}

NginxBucket::~NginxBucket() {
    if (child_) {
        child_->kill();
        child_->wait();
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

std::string NginxBucket::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

// Builds one NginxRequest per log line, reading the fields in log_format order.
std::vector<NginxRequest> NginxBucket::access_log() const {
    std::vector<NginxRequest> out;
    std::istringstream in(read_file(folder_ / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        NginxRequest r;
        // "$http_range" is "bytes=N-" or "-": no blanks in any field.
        fields >> r.uri >> r.range >> r.status >> r.body_bytes;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velkor::test
