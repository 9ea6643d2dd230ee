// check through the headless driver against a signed loopback bucket: the needed files, the
// cache, stale files and unsafe paths.
#include <gtest/gtest.h>

#include "check_bucket.h"

namespace velkor::test {
namespace {

// Fixture: each test gets its own prefix and a bucket built from it, which is why prefix is
// declared first, since members are initialized in declaration order.
class CheckFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // All four source files are written before publish, so version 1.0 lists them all, as the
        // files_total of 4 expects. one.pak is over 70000 bytes, two.pak is short and readme.txt
        // is empty.
        spit(bucket.source / "bin/Game.exe", test_game());
        spit(bucket.source / "data/one.pak", std::string(70000, 'x') + "one");
        spit(bucket.source / "data/two.pak", "two two two");
        spit(bucket.source / "readme.txt", "");
        bucket.publish("1.0", "bin/Game.exe");
        bucket.install_launcher();
    }

    // Where the game records the folder it was started in.
    fs::path marker() const { return fs::path(prefix.root()) / "played.txt"; }
    // The launcher's cache of file digests lives in the game folder under launcher/state.json.
    // Tests parse it to count the files it knows.
    fs::path state_file() const { return bucket.game_folder() / "launcher" / "state.json"; }

    // Finds the zsize that the published manifest lists for one path. A missing path records a
    // non-fatal failure and yields 0, so the caller's comparison still runs and fails.
    uint64_t zsize_of(const std::string& path) const {
        const auto manifest = bucket.manifest();
        for (const auto& f : manifest["files"])
            if (f["path"] == path) return f["zsize"].get<uint64_t>();
        ADD_FAILURE() << "no entry " << path;
        return 0;
    }

    // A failed reply is recorded but its value is still returned, so callers' field checks fail
    // instead of the test stopping.
    static nlohmann::json check(InvokeSession& s, bool full) {
        auto reply = s.call("check", {{"full", full}});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.value;
    }

    TempPrefix prefix;
    CheckBucket bucket{prefix};
};

TEST_F(CheckFiles, FreshFolderNeedsEveryFile) {
    auto s = bucket.session();
    const auto result = check(*s, false);
    uint64_t zsum = 0;
    const auto manifest = bucket.manifest();
    // bytes_needed must equal the sum of every entry's zsize, not of their sizes.
    for (const auto& f : manifest["files"]) zsum += f["zsize"].get<uint64_t>();
    EXPECT_EQ(result, (nlohmann::json{{"version", "1.0"},
                                      {"installed_version", ""},
                                      {"files_total", 4},
                                      {"files_needed", 4},
                                      {"bytes_needed", zsum},
                                      {"dir", "C:\\Games\\Velkor"}}));
    // Even with nothing installed, check writes a state with an empty version and no files.
    EXPECT_EQ(read_file(state_file()), R"({"version":"","files":{}})");
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(CheckFiles, PlacedFilesAreHashedOnceThenTakenFromTheCache) {
    bucket.place_files();
    auto s = bucket.session();
    auto result = check(*s, false);
    // All four placed files match the list, so this first check hashes each of them and records it
    // in the state file.
    EXPECT_EQ(result["files_needed"], 0);
    EXPECT_EQ(result["bytes_needed"], 0);
    const auto state = nlohmann::json::parse(read_file(state_file()));
    EXPECT_EQ(state["files"].size(), 4u);

    // Other bytes of the same length, the last-write time put back: the cache still accepts it.
    const fs::path two = bucket.game_folder() / "data/two.pak";
    // Restoring the last-write time leaves size and time as the cache recorded them, so only a
    // full check can notice the changed bytes.
    const auto time = fs::last_write_time(two);
    spit(two, "TWO TWO TWO");
    fs::last_write_time(two, time);
    result = check(*s, false);
    EXPECT_EQ(result["files_needed"], 0);

    // full hashes again and finds it; afterwards the cache knows the new digest.
    result = check(*s, true);
    EXPECT_EQ(result["files_needed"], 1);
    EXPECT_EQ(result["bytes_needed"], zsize_of("data/two.pak"));
    // If the full check had kept the old digest, this non-full check would report 0 again.
    result = check(*s, false);
    EXPECT_EQ(result["files_needed"], 1);
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(CheckFiles, StaleFilesKnownToTheCacheAreDeleted) {
    bucket.place_files();
    // This file was never written by the launcher, so its state has no entry for it.
    spit(bucket.game_folder() / "saves/mine.sav", "not the launcher's");
    auto s = bucket.session();
    EXPECT_EQ(check(*s, false)["files_needed"], 0);

    // Removing two.pak from the source and publishing 1.1 makes it stale. It is removed because
    // the state recorded it.
    fs::remove(bucket.source / "data/two.pak");
    bucket.publish("1.1", "bin/Game.exe");
    const auto result = check(*s, false);
    EXPECT_EQ(result["version"], "1.1");
    EXPECT_EQ(result["files_total"], 3);
    EXPECT_EQ(result["files_needed"], 0);
    EXPECT_FALSE(fs::exists(bucket.game_folder() / "data/two.pak"));
    EXPECT_TRUE(fs::exists(bucket.game_folder() / "data/one.pak"));
    EXPECT_TRUE(fs::exists(bucket.game_folder() / "saves/mine.sav"));  // never known to the cache
    const auto state = nlohmann::json::parse(read_file(state_file()));
    // The stale path also leaves the state, which then holds exactly the three files of 1.1.
    EXPECT_FALSE(state["files"].contains("data/two.pak"));
    EXPECT_EQ(state["files"].size(), 3u);
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(CheckFiles, UnsafePathFailsTheCheckAndKeepsTheEarlierList) {
    bucket.place_files();
    auto s = bucket.session(marker());
    EXPECT_EQ(check(*s, false)["files_needed"], 0);
    const std::string state_before = read_file(state_file());

    nlohmann::json body = bucket.manifest();
    // A new version and launch entry would show if the rejected list were adopted, because play
    // would then start bin/Other.exe.
    body["version"] = "2.0";
    body["launch"] = "bin/Other.exe";
    body["files"].push_back(
        {{"path", "../evil.txt"}, {"size", 1}, {"sha256", std::string(64, 'a')}, {"zsize", 1}});
    bucket.sign(body.dump());
    auto reply = s->call("check", {{"full", false}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "unsafe path in manifest: ../evil.txt");
    // The state file must be byte-identical to the one written by the last accepted check.
    EXPECT_EQ(read_file(state_file()), state_before);

    // play still starts the game of the list that the first check verified, in its folder.
    reply = s->call("play");
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(s->wait_exit(), 0);
    // The recorded folder must be bin under the game folder, which is where the 1.0 launch entry
    // lives.
    EXPECT_EQ(record_once_ended(marker(), bucket.game_folder() / "bin/Game.exe"),
              (bucket.game_folder() / "bin").string());
}

TEST_F(CheckFiles, WithoutAGameFolderNothingIsAsked) {
    // Without launcher.json no game folder is chosen. check must refuse before any request, which
    // a server request count of 0 proves.
    fs::remove(bucket.game_folder() / "launcher.json");
    auto s = bucket.session();
    auto reply = s->call("check", {{"full", false}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "choose the game folder first");
    EXPECT_EQ(bucket.server.request_count(), 0u);
    // A string for full fails argument parsing, whose message names the argument and the command.
    reply = s->call("check", {{"full", "yes"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with("invalid args `full` for command `check`: "))
        << reply.error;
    EXPECT_EQ(s->wait_exit(), 0);
}

}  // namespace
}  // namespace velkor::test
