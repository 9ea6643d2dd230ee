#pragma once
// A signed loopback bucket for the check tests: game files published with the publish library,
// served over HTTPS by the test server, and an installed launcher (a copy of velkor-invoke named
// "Velkor.exe" in C:\Games\Velkor with its "launcher.json").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/invoke_session.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "support/test_game.h"
#include "support/test_server.h"
#include "tools/velkor-publish/publish.h"

namespace velkor::test {

namespace fs = std::filesystem;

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
        auto key_made = publish::generate_key(key());
        EXPECT_TRUE(key_made) << key_made.error();
        public_key = key_made.value_or("");
        server.serve_folder("/bucket/", bucket);
    }

    // Publishes the source folder into the bucket, with a launcher release when one is given.
    void publish(const std::string& version, const std::string& launch = "system/Vathe.exe",
                 const std::optional<fs::path>& launcher_exe = std::nullopt,
                 const std::string& launcher_version = "") {
        publish::Options options;
        options.game_dir = source;
        options.out_dir = bucket;
        options.key_pem = key();
        options.version = version;
        options.launch = launch;
        options.launcher_exe = launcher_exe;
        options.launcher_version = launcher_version;
        auto published = publish::publish(options);
        ASSERT_TRUE(published) << published.error();
    }

    // The Manifest body of the published list.
    nlohmann::json manifest() const {
        return nlohmann::json::parse(
            nlohmann::json::parse(read_file(bucket / "manifest.json"))["body"].get<std::string>());
    }

    // Replaces "manifest.json" with this body, signed with the bucket's key.
    void sign(const std::string& body) {
        auto signature = publish::sign_text(key(), body);
        ASSERT_TRUE(signature) << signature.error();
        spit(bucket / "manifest.json", publish::envelope_json(*signature, body));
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

    // The installed launcher; a test game it starts records its working folder in record.
    std::unique_ptr<InvokeSession> session(const fs::path& record = {},
                                           const std::string& exe = "Velkor.exe") {
        InvokeSession::Options options;
        options.args = driver_args();
        options.program = (game_folder() / exe).string();
        if (!record.empty()) options.env = {{"VELKOR_TEST_GAME_RECORD", record.string()}};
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
