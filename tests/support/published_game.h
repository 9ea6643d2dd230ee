#pragma once
// A small game written into a work folder and published from there into a bucket folder with a
// new signing key: what the journey tests serve to the launcher. Programs that include this link
// velkor_publish.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tools/velkor-publish/publish.h"

namespace velkor::test {

// n bytes that depend on the seed alone.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct PublishedGame {
    std::string public_key;  // Base64, as the launcher's setting takes it
    Manifest manifest;
};

// Writes `files` (relative path -> content) under work/game and publishes them into work/bucket,
// signed with a key made at work/key.pem. Fails the test and gives an empty result on an error.
inline PublishedGame publish_game(const std::filesystem::path& work,
                                  const std::map<std::string, std::string>& files,
                                  const std::string& version, const std::string& launch) {
    const std::filesystem::path game = work / "game";
    for (const auto& [rel, bytes] : files) {
        std::filesystem::create_directories((game / rel).parent_path());
        std::ofstream(game / rel, std::ios::binary) << bytes;
    }
    const std::string key = (work / "key.pem").string();
    auto public_key = publish::generate_key(key);
    EXPECT_TRUE(public_key) << public_key.error();
    if (!public_key) return {};
    publish::Options options;
    options.game_dir = game;
    options.out_dir = work / "bucket";
    options.key_pem = key;
    options.version = version;
    options.launch = launch;
    options.level = 3;
    auto published = publish::publish(options);
    EXPECT_TRUE(published) << published.error();
    if (!published) return {};
    return {*public_key, published->manifest};
}

}  // namespace velkor::test
