// A real self-replacement through the headless driver: the installed "Velkor.exe" downloads a newer
// release from the loopback bucket, puts it in its own place, starts it and ends unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "check_bucket.h"

namespace velkor::test {
namespace {

class CheckSelfReplace : public ::testing::Test {
  protected:
    void SetUp() override {
        spit(bucket.source / "system/Vathe.exe", "game");
        release = "#!/bin/sh\npwd > '" + marker().string() + "'\n";
        spit(fs::path(prefix.root()) / "release.exe", release);
        bucket.publish("1.0", "--launcher-exe '" +
                                  (fs::path(prefix.root()) / "release.exe").string() +
                                  "' --launcher-version 0.4");
        launcher = slurp(bucket.install_launcher());
    }

    fs::path marker() const { return fs::path(prefix.root()) / "started.txt"; }
    std::string in_folder(const char* name) const {
        const fs::path file = bucket.game_folder() / name;
        return fs::exists(file) ? slurp(file) : "<absent>";
    }

    TempPrefix prefix;
    CheckBucket bucket{prefix};
    std::string release;
    std::string launcher;
};

TEST_F(CheckSelfReplace, NewerReleaseReplacesTheLauncherAndStartsIt) {
    auto s = bucket.session();
    const int id = s->send("check", {{"full", false}});
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_FALSE(s->answer_now(id));
    for (const auto& line : s->lines()) EXPECT_FALSE(line.contains("id")) << line;
    for (int i = 0; i < 400 && (!fs::exists(marker()) || slurp(marker()).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(slurp(marker()), bucket.game_folder().string() + "\n");  // started in its own folder
    EXPECT_EQ(in_folder("Velkor.exe"), release);
    EXPECT_EQ(in_folder("Velkor.old.exe"), launcher);
    EXPECT_EQ(in_folder("Velkor.new.exe"), "<absent>");
}

TEST_F(CheckSelfReplace, DamagedReleaseLeavesEveryFile) {
    std::string damaged = release;
    damaged[3] ^= 0x20;
    spit(bucket.bucket / "launcher/Velkor-0.4.exe", damaged);
    auto s = bucket.session();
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
    fs::rename(bucket.game_folder() / "Velkor.exe", bucket.game_folder() / "velkor.exe");
    InvokeSession::Options options;
    options.args = bucket.driver_args();
    options.program = (bucket.game_folder() / "velkor.exe").string();
    InvokeSession s(options);
    auto reply = s.call("check", {{"full", false}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["files_needed"], 1);
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(in_folder("velkor.exe"), launcher);
    EXPECT_EQ(in_folder("Velkor.new.exe"), "<absent>");
    EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace velkor::test
