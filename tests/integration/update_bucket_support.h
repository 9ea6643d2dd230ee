#pragma once
// A published game on a loopback bucket and an installed launcher driven through velkor-invoke:
// the fixture shared by the update integration tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/invoke_session.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "tools/velkor-publish/publish.h"
#include "update/sha256.h"

namespace velkor::test {

class UpdateBucket {
  public:
    UpdateBucket() {
        namespace fs = std::filesystem;
        work_ = fs::path(prefix.root()) / "work";
        fs::create_directories(work_ / "game");
        bucket = work_ / "bucket";
        key_ = (work_ / "key.pem").string();
        auto pub = publish::generate_key(key_);
        EXPECT_TRUE(pub) << pub.error();
        public_key_ = pub.value_or("");
        roots_ = (work_ / "roots.pem").string();
        std::ofstream(roots_) << test_ca().ca_pem;
        const fs::path launcher = prefix.host_path(launcher_dir);
        fs::create_directories(launcher);
        fs::create_directories(prefix.host_path(game_dir));
        program_ = (launcher / "Velkor.exe").string();
        std::error_code ec;
        fs::create_hard_link(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, program_, ec);
        if (ec) fs::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, program_);
        std::ofstream(launcher / "launcher.json") << nlohmann::json{{"game_dir", game_dir}}.dump(2);
    }

    // Game files by relative path ("/"-separated); `content` from `random` below or any bytes.
    void add(const std::string& rel, const std::string& content) {
        const auto p = work_ / "game" / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        files[rel] = content;
    }
    static std::string random(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 7 == 0 ? 'v' : rng());
        return s;
    }
    // Publishes the game folder into the bucket; the manifest lists the files in path order.
    Manifest publish_game(const std::string& version = "1.0.0") {
        publish::Options o;
        o.game_dir = work_ / "game";
        o.out_dir = bucket;
        o.key_pem = key_;
        o.version = version;
        o.level = 1;
        auto published = publish::publish(o);
        EXPECT_TRUE(published) << published.error();
        manifest = published ? published->manifest : Manifest{};
        return manifest;
    }
    // Replaces the bucket's list with this one, signed with the bucket's key.
    void publish_manifest(const Manifest& m) {
        const std::string body = publish::manifest_json(m);
        auto signature = publish::sign_text(key_, body);
        ASSERT_TRUE(signature) << signature.error();
        std::ofstream(bucket / "manifest.json", std::ios::binary)
            << publish::envelope_json(*signature, body);
        manifest = clone_manifest(m);
    }
    std::filesystem::path object_path(const FileEntry& e) const {
        return bucket / object_name_of(e);
    }
    std::string object_name_of(const FileEntry& e) const {
        std::string name = manifest.objects;
        for (size_t at; (at = name.find("{sha256}")) != std::string::npos;)
            name.replace(at, 8, e.sha256);
        return name;
    }
    const FileEntry& entry(const std::string& rel) const {
        for (const auto& e : manifest.files)
            if (e.path == rel) return e;
        throw std::runtime_error("no entry " + rel);
    }

    // `more`: further driver options, e.g. {"--stall-limit-ms", "2000"}; `env`: variables added.
    std::unique_ptr<InvokeSession> session(
        const std::string& download_base, std::vector<std::string> more = {},
        std::vector<std::pair<std::string, std::string>> env = {}) const {
        std::vector<std::string> args = {"--download-base", download_base, "--public-key",
                                         public_key_,       "--roots",     roots_};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<InvokeSession>(InvokeSession::Options{
            .args = std::move(args), .env = std::move(env), .program = program_});
    }

    std::string game_host(const std::string& rel) const {
        std::string w = game_dir + "\\" + rel;
        for (auto& c : w)
            if (c == '/') c = '\\';
        return prefix.host_path(w);
    }
    std::string read_game(const std::string& rel) const { return read_file(game_host(rel)); }
    std::filesystem::path part_folder() const {
        return prefix.host_path(game_dir + "\\launcher\\tmp");
    }
    // The part file of an entry: "<sha256>-<path tag>.zst.part".
    std::filesystem::path part_of(const FileEntry& e) const {
        return part_folder() / (e.sha256 + "-" + sha256_hex(e.path).substr(0, 8) + ".zst.part");
    }

    // Every listed file holds its published content.
    void expect_all_in_place() const {
        for (const auto& [rel, content] : files) EXPECT_TRUE(read_game(rel) == content) << rel;
    }

    TempPrefix prefix;
    // The launcher's and the game's folders: in the prefix's C:\ on the emulated machine, in the
    // prefix folder itself on Windows, so that each bucket has folders of its own.
#ifdef _WIN32
    const std::string launcher_dir = prefix.root() + "\\Velkor";
    const std::string game_dir = prefix.root() + "\\Games\\Velkor";
#else
    const std::string launcher_dir = "C:\\Velkor";
    const std::string game_dir = "C:\\Games\\Velkor";
#endif
    std::filesystem::path bucket;
    std::map<std::string, std::string> files;
    Manifest manifest;

  private:
    std::filesystem::path work_;
    std::string key_, public_key_, roots_, program_;
};

// The progress payloads of a session, in order.
inline std::vector<nlohmann::json> progress_events(InvokeSession& s) {
    std::vector<nlohmann::json> out;
    for (const auto& e : s.events())
        if (e.value("event", "") == "progress") out.push_back(e["payload"]);
    return out;
}

}  // namespace velkor::test
