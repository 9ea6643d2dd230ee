#include "support/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>

#include "shell/settings.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void run(const std::string& command, const fs::path& log) {
    const std::string line = command + " >>'" + log.string() + "' 2>&1";
    if (std::system(line.c_str()) != 0) {
        std::cerr << "test CA: command failed: " << command << "\n" << read_all(log) << std::endl;
        std::abort();
    }
}

// Makes ca.pem/ca.key under `dir` with the given common name, and a leaf `leaf`.pem/.key for
// 127.0.0.1 and localhost signed by it.
void make_ca_and_leaf(const fs::path& dir, const std::string& ca_name, const std::string& ca,
                      const std::string& leaf) {
    const fs::path log = dir / "openssl.log";
    const std::string d = "'" + dir.string() + "/";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
        " -keyout " +
            d + ca + ".key' -out " + d + ca + ".pem' -subj '/CN=" + ca_name +
            "'"
            " -addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign",
        log);
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout " +
            d + leaf + ".key' -out " + d + leaf + ".csr' -subj '/CN=127.0.0.1'",
        log);
    {
        std::ofstream ext(dir / (leaf + ".ext"));
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n";
    }
    run("openssl x509 -req -days 30 -in " + d + leaf + ".csr' -CA " + d + ca + ".pem' -CAkey " + d +
            ca + ".key' -CAcreateserial -out " + d + leaf + ".pem' -extfile " + d + leaf + ".ext'",
        log);
}

struct Holder {
    TestCertificates certs;
    ~Holder() {
        std::error_code ec;
        if (!certs.folder.empty()) fs::remove_all(certs.folder, ec);
    }
};

Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

const TestCertificates& test_ca() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::random_device rd;
        std::ostringstream name;
        name << "velkor-ca-" << std::hex << rd() << rd();
        const fs::path dir = fs::temp_directory_path() / name.str();
        fs::create_directories(dir);
        TestCertificates& c = holder().certs;
        c.folder = dir.string();
        make_ca_and_leaf(dir, "Velkor Test CA", "ca", "server");
        make_ca_and_leaf(dir, "Velkor Untrusted CA", "other-ca", "untrusted");
        c.ca_cert_path = (dir / "ca.pem").string();
        c.ca_pem = read_all(dir / "ca.pem");
        c.server_cert_path = (dir / "server.pem").string();
        c.server_key_path = (dir / "server.key").string();
        c.untrusted_cert_path = (dir / "untrusted.pem").string();
        c.untrusted_key_path = (dir / "untrusted.key").string();
        for (const char* secret : {"ca.key", "other-ca.key"}) fs::remove(dir / secret);
    });
    return holder().certs;
}

void trust_test_ca() {
    Settings s = settings();
    s.roots_pem = test_ca().ca_pem;
    set_settings(std::move(s));
}

}  // namespace velkor::test
