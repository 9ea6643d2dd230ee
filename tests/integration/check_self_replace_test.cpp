// A real self-replacement through the headless driver: the installed "Velkor.exe" downloads a newer
// release from the loopback bucket, puts it in its own place, starts it and ends unanswered.
#include <gtest/gtest.h>

#include "check_bucket.h"

namespace velkor::test {
namespace {

class CheckSelfReplace : public ::testing::Test {
  protected:
    void SetUp() override {
        spit(bucket.source / "system/Vathe.exe", "game");
        // The release: the test game, which records the folder it was started in.
        release = test_game();
        spit(fs::path(prefix.root()) / "release.exe", release);
        bucket.publish("1.0", "system/Vathe.exe", fs::path(prefix.root()) / "release.exe", "0.4");
        launcher = read_file(bucket.install_launcher());
    }

    fs::path marker() const { return fs::path(prefix.root()) / "started.txt"; }
    std::string in_folder(const char* name) const {
        return read_file_if_exists(bucket.game_folder() / name).value_or("<absent>");
    }

    TempPrefix prefix;
    CheckBucket bucket{prefix};
    std::string release;
    std::string launcher;
};

TEST_F(CheckSelfReplace, NewerReleaseReplacesTheLauncherAndStartsIt) {
    auto s = bucket.session(marker());
    const int id = s->send("check", {{"full", false}});
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_FALSE(s->answer_now(id));
    for (const auto& line : s->lines()) EXPECT_FALSE(line.contains("id")) << line;
    EXPECT_EQ(in_folder("Velkor.exe"), release);
    EXPECT_EQ(in_folder("Velkor.old.exe"), launcher);
    EXPECT_EQ(in_folder("Velkor.new.exe"), "<absent>");
    // started in its own folder
    EXPECT_EQ(record_once_ended(marker(), bucket.game_folder() / "Velkor.exe"),
              bucket.game_folder().string());
}

TEST_F(CheckSelfReplace, DamagedReleaseLeavesEveryFile) {
    std::string damaged = release;
    damaged[3] ^= 0x20;
    spit(bucket.bucket / "launcher/Velkor-0.4.exe", damaged);
    auto s = bucket.session(marker());
    auto reply = s->call("check", {{"full", false}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "the launcher update is damaged: try again later");
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_EQ(in_folder("Velkor.exe"), launcher);
    EXPECT_EQ(in_folder("Velkor.new.exe"), "<absent>");
    EXPECT_EQ(in_folder("Velkor.old.exe"), "<absent>");
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(CheckSelfReplace, OtherNamesNeverReplaceThemselves) {
    // A new file by that name: a rename that changes only the case keeps the old name under wine.
    fs::remove(bucket.game_folder() / "Velkor.exe");
    fs::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX,
                  bucket.game_folder() / "velkor.exe");
    auto s = bucket.session(marker(), "velkor.exe");
    auto reply = s->call("check", {{"full", false}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["files_needed"], 1);
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_EQ(in_folder("velkor.exe"), launcher);
    EXPECT_EQ(in_folder("Velkor.new.exe"), "<absent>");
    EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace velkor::test
