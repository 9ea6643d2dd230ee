#pragma once
// A signed loopback bucket for the check tests: game files published with velkor-publish, served
// over HTTPS by the test server, and an installed launcher (a copy of velkor-invoke named
// "Velkor.exe" in C:\Games\Velkor with its "launcher.json").
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/invoke_session.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "update/base64.h"

namespace velkor::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class CheckBucket {
  public:
    explicit CheckBucket(TempPrefix& prefix)
        : prefix_(prefix),
          work_(fs::path(prefix.root()) / "bucket-work"),
          source(work_ / "game"),
          bucket(work_ / "bucket") {
        trust_test_ca();
        fs::create_directories(source);
        run(publisher() + " --gen-key '" + key().string() + "'");
        public_key = run(publisher() + " --public-key '" + key().string() + "'");
        while (!public_key.empty() && (public_key.back() == '\n' || public_key.back() == '\r'))
            public_key.pop_back();
        server.serve_folder("/bucket/", bucket);
    }

    static std::string publisher() { return VELKOR_BUILD_DIR "/velkor-publish" VELKOR_EXE_SUFFIX; }

    // Runs a shell command and gives its output; fails the test when it fails.
    std::string run(const std::string& command) {
        const fs::path out = work_ / "out.txt";
        const int rc = std::system((command + " >'" + out.string() + "' 2>&1").c_str());
        std::string text = slurp(out);
        EXPECT_EQ(rc, 0) << command << "\n" << text;
        return text;
    }

    void publish(const std::string& version, const std::string& options = "") {
        run(publisher() + " --game '" + source.string() + "' --out '" + bucket.string() +
            "' --key '" + key().string() + "' --version " + version + " " + options);
    }

    // The Manifest body of the published list.
    nlohmann::json manifest() const {
        return nlohmann::json::parse(
            nlohmann::json::parse(slurp(bucket / "manifest.json"))["body"].get<std::string>());
    }

    // Replaces "manifest.json" with this body, signed with the bucket's key.
    void sign(const std::string& body) {
        const std::string pem = slurp(key());
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(pkey, nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t length = sizeof sig;
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
        ASSERT_EQ(EVP_DigestSign(ctx, sig, &length,
                                 reinterpret_cast<const unsigned char*>(body.data()), body.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        spit(bucket / "manifest.json",
             nlohmann::json{{"sig", base64::encode(sig, length)}, {"body", body}}.dump());
    }

    std::vector<std::string> driver_args() const {
        return {"--download-base", server.url("/bucket/"), "--public-key", public_key,
                "--roots",         test_ca().ca_cert_path};
    }

    fs::path game_folder() const { return prefix_.host_path("C:\\Games\\Velkor"); }

    // Velkor.exe and launcher.json in the game folder; gives the launcher's host path.
    fs::path install_launcher() {
        const fs::path exe = game_folder() / "Velkor.exe";
        fs::create_directories(game_folder());
        fs::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, exe,
                      fs::copy_options::overwrite_existing);
        spit(game_folder() / "launcher.json", "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}");
        return exe;
    }

    std::unique_ptr<InvokeSession> session() {
        InvokeSession::Options options;
        options.args = driver_args();
        options.program = (game_folder() / "Velkor.exe").string();
        return std::make_unique<InvokeSession>(options);
    }

    // Copies the published game files into the game folder, as an update would.
    void place_files() {
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file()) continue;
            const fs::path target = game_folder() / fs::relative(entry.path(), source);
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
            // As the host layer does for every ".exe" it writes.
            if (target.extension() == ".exe")
                fs::permissions(target, fs::perms::owner_exec, fs::perm_options::add);
        }
    }

    TestServer server;
    std::string public_key;

  private:
    fs::path key() const { return work_ / "key.pem"; }

    TempPrefix& prefix_;
    fs::path work_;

  public:
    fs::path source;
    fs::path bucket;
};

}  // namespace velkor::test
