#include "update/check.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "../integration/check_bucket.h"
#include "platform/host.h"
#include "shell/folders.h"
#include "shell/settings.h"
#include "support/fake_host.h"
#include "update/app.h"
#include "update/update_list.h"

namespace velkor {
namespace {

TEST(CheckResultJson, CompactInFieldOrder) {
    const CheckResult result{
        "1.0\"", "0.9", 3, 2, 18446744073709551615ULL, "C:\\Games\\V\xc3\xa9lkor"};
    EXPECT_EQ(to_json(result),
              "{\"version\":\"1.0\\\"\",\"installed_version\":\"0.9\",\"files_total\":3,\"files_"
              "needed\":2,"
              "\"bytes_needed\":18446744073709551615,\"dir\":\"C:\\\\Games\\\\V\xc3\xa9lkor\"}");
}

class CheckCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.current_exe_hook = [] {
            return OsResult<std::string>("C:\\Games\\Velkor\\Velkor.exe");
        };
        ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
        ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\launcher.json",
                                      save_config({.game_dir = "C:\\Games\\Velkor"})));
        test::spit(bucket.source / "system/Vathe.exe", "game");
        test::spit(bucket.source / "data/a.pak", "aaaa");
        bucket.publish("1.0");
        Settings s = settings();
        s.download_base = bucket.server.url("/bucket/");
        s.public_key = bucket.public_key;
        set_settings(s);
    }

    std::future<Answer> start(nlohmann::json args) {
        auto answer = std::make_shared<std::promise<Answer>>();
        Call call;
        call.name = "check";
        call.args = std::move(args);
        call.respond = [answer](Answer a) { answer->set_value(std::move(a)); };
        spawn_check_command(std::move(call), state);
        return answer->get_future();
    }
    Answer run(bool full) { return start({{"full", full}}).get(); }

    Manifest published() {
        auto manifest = verify_update_list(test::read_file(bucket.bucket / "manifest.json"));
        EXPECT_TRUE(manifest) << manifest.error();
        return manifest.value_or(Manifest{});
    }
    App app() {
        std::lock_guard lock(state->mutex);
        return state->app;
    }

    test::TempPrefix prefix;
    test::FakeHost fake;
    test::CheckBucket bucket{prefix};
    std::shared_ptr<SharedApp> state = std::make_shared<SharedApp>();
};

TEST_F(CheckCommand, SuccessFillsAppAndAFailureLeavesIt) {
    Answer answer = run(false);
    ASSERT_TRUE(answer.ok) << answer.value;
    const Manifest first = published();
    EXPECT_EQ(app().manifest, first);
    EXPECT_EQ(app().needed, first.files);
    EXPECT_EQ(nlohmann::json::parse(answer.value)["files_needed"], 2);

    test::spit(bucket.bucket / "manifest.json", "{\"sig\":1}");
    answer = run(false);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "error decoding response body");
    EXPECT_EQ(app().manifest, first);
    EXPECT_EQ(app().needed, first.files);
}

TEST_F(CheckCommand, EmptyListStillReplacesApp) {
    ASSERT_TRUE(run(false).ok);
    nlohmann::json body = bucket.manifest();
    body["version"] = "2.0";
    body["files"] = nlohmann::json::array();
    bucket.sign(body.dump());
    const Answer answer = run(true);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(
        answer.value,
        R"({"version":"2.0","installed_version":"","files_total":0,"files_needed":0,"bytes_needed":0,"dir":"C:\\Games\\Velkor"})");
    ASSERT_TRUE(app().manifest);
    EXPECT_EQ(app().manifest->version, "2.0");
    EXPECT_TRUE(app().needed.empty());
}

TEST_F(CheckCommand, InstalledVersionComesFromTheStateCache) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\launcher"));
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\launcher\\state.json",
                                  R"({"version":"0.9","files":{}})"));
    const Answer answer = run(false);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(nlohmann::json::parse(answer.value)["installed_version"], "0.9");
}

TEST_F(CheckCommand, ChecksAtOnceAreAllAnswered) {
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 4; ++i) answers.push_back(start({{"full", i % 2 == 0}}));
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Answer answer = a.get();
        EXPECT_TRUE(answer.ok) << answer.value;
    }
}

TEST_F(CheckCommand, ArgumentsAndFolderAreTestedFirst) {
    Answer answer = start(nlohmann::json::object()).get();
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.starts_with("invalid args `full` for command `check`: "))
        << answer.value;
    ASSERT_TRUE(host().remove_file("C:\\Games\\Velkor\\launcher.json"));
    answer = run(false);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "choose the game folder first");
    EXPECT_EQ(bucket.server.request_count(), 0u);
    EXPECT_FALSE(app().manifest);
}

}  // namespace
}  // namespace velkor
