#include "support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "shell/settings.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

// Aborts the whole test program, so a failed generation never shows up as the result of a single
// test.
[[noreturn]] void fail(const std::string& what) {
    std::cerr << "test CA: " << what << std::endl;
    std::abort();
}

// Deleters that let unique_ptr release keys and certificates with OpenSSL's own free functions.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Writes the private key when key is non-null, or else the certificate. The key is written
// unencrypted (no cipher, no password). The PEM text is built in a memory BIO and then copied into
// the file.
void write_pem(const fs::path& path, EVP_PKEY* key, X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    const bool written = key != nullptr ? PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr,
                                                                   0, nullptr, nullptr)
                                        : PEM_write_bio_X509(out.get(), cert);
    if (!written) fail("cannot write " + path.string());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    std::ofstream(path, std::ios::binary).write(data, size);
}

// True when both halves of the certificate's ECDSA signature are as long as the signing key's
// order. Wine's crypt32 joins r and s as decoded, without padding the shorter one, and so finds a
// signature with a leading zero byte in r or s (about 1 in 128) not valid.
bool full_length_signature(const X509* cert, EVP_PKEY* issuer_key) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    // Parses the DER SEQUENCE of r and s that the certificate's signature bit string holds; a null
    // result makes the signature count as not full.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (sig == nullptr) return false;
    // For P-256: (256 + 7) / 8 = 32 bytes. BN_num_bytes counts no leading zero bytes, so an r
    // whose top byte is zero gives 31 and fails the check.
    const int length = (EVP_PKEY_get_bits(issuer_key) + 7) / 8;
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == length &&
                      BN_num_bytes(ECDSA_SIG_get0_s(sig)) == length;
    ECDSA_SIG_free(sig);
    return full;
}

// A certificate for `key` named `common_name`, valid from an hour ago for 30 days, signed by
// issuer (itself when none) with the extensions given as openssl configuration texts.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                      EVP_PKEY* issuer_key, const std::vector<std::pair<int, const char*>>& ext) {
    // One generator is shared by all certificates and seeded once. Shifting right by 2 keeps the
    // serial below 2^62, so it stays positive as an int64_t.
    static std::mt19937_64 serials{std::random_device{}()};
    Cert cert(X509_new());
    // Version value 2 is X.509 v3, which the extensions added below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(serials() >> 2));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // With no issuer, the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
    X509V3_CTX ctx;
    // The context names the issuer's certificate, so the leaf's "keyid" authority key identifier
    // is taken from the CA's subject key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : ext) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores its own copy, so the extension is freed right after it is added.
        if (e == nullptr || !X509_add_ext(cert.get(), e, -1))
            fail("bad extension " + std::string(value));
        X509_EXTENSION_free(e);
    }
    // Each signature is drawn afresh (ECDSA's random nonce) until it has full-length halves.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Each X509_sign replaces the previous signature. A fresh nonce gives new r and s, so an
        // attempt that came out short can succeed on the next try.
        if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) fail("cannot sign " + common_name);
        if (full_length_signature(cert.get(), issuer_key)) return cert;
    }
    // fail never returns, so the function needs no return after the loop.
    fail("no full-length signature for " + common_name);
}

// Makes ca.pem under `dir` with the given common name, and a leaf `leaf`.pem/.key for
// 127.0.0.1 and localhost signed by it; the CA's key is never written.
void make_ca_and_leaf(const fs::path& dir, const std::string& ca_name, const std::string& ca,
                      const std::string& leaf) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    if (!ca_key || !leaf_key) fail("cannot make a key");
    // The CA signs itself with its own key. Its key lives only in memory, so once the process ends
    // nothing more can be signed by it.
    Cert ca_cert = make_certificate(ca_key.get(), ca_name, nullptr, ca_key.get(),
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}});
    Cert leaf_cert = make_certificate(leaf_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(),
                                      {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                       {NID_basic_constraints, "CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid"}});
    // Three files per call: the CA certificate, the leaf certificate and the leaf's key.
    write_pem(dir / (ca + ".pem"), nullptr, ca_cert.get());
    write_pem(dir / (leaf + ".pem"), nullptr, leaf_cert.get());
    write_pem(dir / (leaf + ".key"), leaf_key.get(), nullptr);
}

// Being function-static, its destructor runs at program exit and deletes the folder; an empty
// folder means generation never ran, and nothing is removed.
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
    // call_once makes any concurrent first callers wait until the single generation has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        std::random_device rd;
        std::ostringstream name;
        // Two random values in hex make the folder name.
        name << "velkor-ca-" << std::hex << rd() << rd();
        const fs::path dir = fs::temp_directory_path() / name.str();
        fs::create_directories(dir);
        TestCertificates& c = holder().certs;
        c.folder = dir.string();
        make_ca_and_leaf(dir, "Velkor Test CA", "ca", "server");
        // The second CA's certificate goes to other-ca.pem, but only its leaf's paths are
        // recorded; no TestCertificates field names other-ca.pem.
        make_ca_and_leaf(dir, "Velkor Untrusted CA", "other-ca", "untrusted");
        c.ca_cert_path = (dir / "ca.pem").string();
        // The PEM text is kept in memory, so trust_test_ca can use it without reading the file
        // again.
        c.ca_pem = read_file(dir / "ca.pem");
        c.server_cert_path = (dir / "server.pem").string();
        c.server_key_path = (dir / "server.key").string();
        c.untrusted_cert_path = (dir / "untrusted.pem").string();
        c.untrusted_key_path = (dir / "untrusted.key").string();
    });
    return holder().certs;
}

void trust_test_ca() {
    // Copies the current settings and replaces only roots_pem before storing them back.
    Settings s = settings();
    s.roots_pem = test_ca().ca_pem;
    set_settings(std::move(s));
}

}  // namespace velkor::test
