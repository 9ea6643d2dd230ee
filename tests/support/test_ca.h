#pragma once
// A throw-away certificate authority for the loopback HTTPS tests, made with OpenSSL once per test
// process in a temporary folder (removed when the process exits). The CAs' keys are never written.
#include <string>

namespace velkor::test {

struct TestCertificates {
    std::string folder;            // the temporary folder holding everything below
    std::string ca_cert_path;      // the trusted test CA (PEM)
    std::string ca_pem;            // its PEM text, for Settings::roots_pem
    std::string server_cert_path;  // leaf for 127.0.0.1 and localhost, signed by the test CA
    std::string server_key_path;
    // A leaf for the same names signed by a second CA that no root list holds.
    std::string untrusted_cert_path;
    std::string untrusted_key_path;
};

// Generated on first use (thread-safe); aborts the test program with a message when OpenSSL fails.
const TestCertificates& test_ca();

// Replaces the built-in settings' root list with the test CA (everything else unchanged).
void trust_test_ca();

}  // namespace velkor::test
