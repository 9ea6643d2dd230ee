// What Velkor.exe asks of the WebView2 runtime, seen by the stand-in runtime under wine: the
// environment (user data folder, options), the controller's bounds, the settings, the resource
// filter and the injected script before the first navigation; the page's assets as the runtime
// gets them (status, type, policy header, the bytes of src/); navigation and new windows outside
// the application; and command calls posted as the page's script posts them.
// windows.h without winsock.h, which Asio (through the start-up header) refuses.
#define WIN32_LEAN_AND_MEAN

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/webview/shell_script.h"
#include "platform/win32/wide.h"
#include "shell/settings.h"
#include "shell/window_config.h"
#include "support/scratch_folder.h"
#include "support/standin_run.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "windows/startup_cases.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kExe = VELKOR_BUILD_DIR "/Velkor.exe";

std::string local_app_data() {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)))
        out = win32::narrow(path);
    CoTaskMemFree(path);
    return out;
}

std::string header(const json& asset, const std::string& name) {
    for (const auto& h : asset.value("headers", json::array())) {
        if (_stricmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    }
    return "<none>";
}

class WebviewContract : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_runtime();
        record(Hive::current_user, kUser, sz("131.0.2903.70"));
    }
    void TearDown() override { forget_runtime(); }
    TempPrefix prefix_;
};

struct AssetCase {
    const char* path;  // as requested
    const char* file;  // in src/, or null for 404
    const char* type;
};

TEST_F(WebviewContract, AssetsScriptSettingsAndCallsAsTheRuntimeSeesThem) {
    const AssetCase assets[] = {
        {"/index.html", "index.html", "text/html"},
        {"/main.js", "main.js", "text/javascript"},
        {"/style.css", "style.css", "text/css"},
        {"/assets/crest.png", "assets/crest.png", "image/png"},
        {"/assets/bg.jpg", "assets/bg.jpg", "image/jpeg"},
        {"/assets/cinzel.woff2", "assets/cinzel.woff2", "font/woff2"},
        // Query and fragment play no part in the lookup.
        {"/style.css?v=2#top", "style.css", "text/css"},
        {"/nothing-here.txt", nullptr, nullptr},
        {"/assets/", nullptr, nullptr},
    };
    json paths = json::array();
    for (const auto& a : assets) paths.push_back(a.path);
    StandinRun standin(json::array({json::array({
        {{"do", "assets"}, {"paths", paths}},
        {{"do", "navigate_outside"}, {"uri", "https://example.com/"}},
        {{"do", "navigate_outside"}, {"uri", "https://velkor.localhost/index.html"}},
        {{"do", "new_window"}, {"uri", "https://example.com/news"}},
        {{"do", "call"}, {"cmd", "setup_info"}, {"args", json::object()}},
        {{"do", "call"}, {"cmd", "no_such_command"}, {"args", json::object()}},
        {{"do", "call"}, {"cmd", "free_space"}, {"args", {{"path", "C:\\"}}}},
        {{"do", "close"}},
    })}));
    const StandinExit exit = standin.run(kExe);
    EXPECT_EQ(exit.code, 0) << exit.error_output;
    ASSERT_EQ(standin.session_count(), 1);
    const StandinSession s = standin.session(0);

    // The environment: the user data folder under the user's local application data.
    const json environment = s.first("create_environment");
    ASSERT_TRUE(environment.is_object());
    EXPECT_EQ(environment["user_data_folder"], local_app_data() + "\\com.velkor.launcher");
    EXPECT_TRUE(environment["options"].is_object()) << environment["options"];
    // COM is single-threaded on the UI thread.
    EXPECT_TRUE(environment["apartment"] == APTTYPE_STA ||
                environment["apartment"] == APTTYPE_MAINSTA)
        << environment["apartment"];
    const json controller = s.first("create_controller");
    ASSERT_TRUE(controller.is_object());
    EXPECT_EQ(controller["parent_title"], "Velkor");

    // Settings: zoom controls, context menus and developer tools off; nothing else touched.
    std::map<std::string, bool> changed;
    for (const auto& e : s.all("setting")) changed[e["name"]] = e["value"];
    EXPECT_EQ(changed, (std::map<std::string, bool>{{"IsZoomControlEnabled", false},
                                                    {"AreDefaultContextMenusEnabled", false},
                                                    {"AreDevToolsEnabled", false}}));

    // Filter, handlers and the script come before the navigation to the start page.
    const int navigate = s.index_of("navigate");
    ASSERT_GE(navigate, 0);
    EXPECT_EQ(s.entries[navigate]["uri"], "https://velkor.localhost/index.html");
    EXPECT_EQ(s.all("navigate").size(), 1u);
    const auto filters = s.all("add_filter");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]["uri"], "https://velkor.localhost/*");
    EXPECT_EQ(filters[0]["context"], 0);  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
    EXPECT_LT(s.index_of("add_filter"), navigate);
    std::set<std::string> handlers;
    for (const auto& e : s.entries) {
        if (e["type"] == "add_handler" && e["seq"] < s.entries[navigate]["seq"])
            handlers.insert(e["event"]);
    }
    for (const char* event :
         {"WebResourceRequested", "WebMessageReceived", "NavigationStarting", "NewWindowRequested"})
        EXPECT_TRUE(handlers.contains(event)) << event;
    const auto scripts = s.all("add_script");
    ASSERT_FALSE(scripts.empty());
    std::string injected;
    for (const auto& e : scripts) {
        EXPECT_LT(e["seq"], s.entries[navigate]["seq"]) << "a script added after Navigate";
        injected += e["script"].get<std::string>();
    }
    EXPECT_NE(injected.find(webview::shell_script()), std::string::npos)
        << "the shared shell script is not injected as it is";
    EXPECT_NE(injected.find("chrome.webview"), std::string::npos);

    // The bounds fill the client area.
    const auto bounds = s.all("bounds");
    ASSERT_FALSE(bounds.empty());
    const json& last = bounds.back()["rect"];
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[1], 0);
    EXPECT_GT(last[2], 0);
    EXPECT_GT(last[3], 0);

    // Every asset as the runtime got it.
    const std::string policy = content_security_policy(settings());
    const auto served = s.all("asset");
    ASSERT_EQ(served.size(), std::size(assets));
    for (size_t i = 0; i < std::size(assets); ++i) {
        const AssetCase& a = assets[i];
        const json& got = served[i];
        SCOPED_TRACE(a.path);
        EXPECT_EQ(got["path"], a.path);
        ASSERT_EQ(got["filtered"], true);
        ASSERT_EQ(got["response"], true);
        EXPECT_EQ(got["ui_thread"], true);
        EXPECT_EQ(header(got, "Content-Security-Policy"), policy);
        EXPECT_EQ(header(got, "X-Content-Type-Options"), "nosniff");
        if (a.file) {
            EXPECT_EQ(got["status"], 200);
            EXPECT_EQ(got["reason"], "OK");
            EXPECT_EQ(header(got, "Content-Type"), a.type);
            const std::string expected = read_file(fs::path(VELKOR_SOURCE_DIR "/src") / a.file);
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(StandinRun::body(got) == expected)
                << got["size"] << " bytes instead of " << expected.size();
        } else {
            EXPECT_EQ(got["status"], 404);
            EXPECT_EQ(got["reason"], "Not Found");
        }
    }

    // Leaving the application is refused; a new window is handled and none opened.
    const auto navigations = s.all("navigation_starting");
    ASSERT_EQ(navigations.size(), 2u);
    EXPECT_EQ(navigations[0]["cancelled"], true);
    EXPECT_EQ(navigations[1]["cancelled"], false);
    const json window = s.first("new_window_requested");
    ASSERT_TRUE(window.is_object());
    EXPECT_EQ(window["handled"], true);
    EXPECT_EQ(window["new_window"], false);

    // The calls, answered through PostWebMessageAsJson on the UI thread.
    const json info = s.answer("setup_info");
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["ok"], true) << info;
    EXPECT_TRUE(info["value"].contains("game_dir")) << info;
    const json unknown = s.answer("no_such_command");
    ASSERT_TRUE(unknown.is_object());
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["value"], "Command no_such_command not found");
    const json space = s.answer("free_space");
    ASSERT_TRUE(space.is_object());
    EXPECT_EQ(space["ok"], true) << space;
    EXPECT_TRUE(space["value"]["free"].is_number_unsigned()) << space;
    EXPECT_TRUE(s.all("wrong_thread").empty()) << s.all("wrong_thread")[0];
    EXPECT_TRUE(s.all("timeout").empty());
}

struct LoaderCase {
    const char* name;
    StandinRun::Env env;
    std::string user_data_folder;  // "" the default one
    json additional_arguments;     // the option's value
};

TEST_F(WebviewContract, LoaderHonoursTheRuntimesVariables) {
    TempDir data("velkor-user-data");
    const LoaderCase cases[] = {
        {"no variable", {}, "", nullptr},
        {"WEBVIEW2_USER_DATA_FOLDER",
         {{"WEBVIEW2_USER_DATA_FOLDER", data.path.string()}},
         data.path.string(),
         nullptr},
        {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
         {{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--lang=de --disable-gpu"}},
         "",
         "--lang=de --disable-gpu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinRun standin(json::array({json::array({{{"do", "close"}}})}));
        const StandinExit exit = standin.run(kExe, {}, c.env);
        EXPECT_EQ(exit.code, 0) << exit.error_output;
        const json environment = standin.session(0).first("create_environment");
        ASSERT_TRUE(environment.is_object());
        EXPECT_EQ(environment["user_data_folder"], c.user_data_folder.empty()
                                                       ? local_app_data() + "\\com.velkor.launcher"
                                                       : c.user_data_folder);
        const json& options = environment["options"];
        ASSERT_TRUE(options.is_object()) << options;
        if (c.additional_arguments.is_null()) {
            EXPECT_TRUE(options["additional_browser_arguments"].is_null() ||
                        options["additional_browser_arguments"] == "")
                << options;
        } else {
            EXPECT_EQ(options["additional_browser_arguments"], c.additional_arguments);
        }
    }
}

json call(const char* cmd, json args = json::object()) {
    return {{"do", "call"}, {"cmd", cmd}, {"args", std::move(args)}};
}

// The answer entry's place in the log, or -1.
int answer_index(const StandinSession& s, const std::string& cmd) {
    for (size_t i = 0; i < s.entries.size(); ++i) {
        if (s.entries[i].value("type", "") == "answer" && s.entries[i].value("cmd", "") == cmd)
            return static_cast<int>(i);
    }
    return -1;
}

// The page's window.close() on the uninstall screen: the runtime raises WindowCloseRequested and
// closes nothing itself; the launcher closes its window and ends with 0.
TEST_F(WebviewContract, WindowCloseFromThePageEndsTheLauncher) {
    StandinRun standin(json::array({json::array({
        call("setup_info"),
        call("uninstall_info"),
        {{"do", "window_close"}, {"timeout_s", 30}},
    })}));
    const StandinExit exit = standin.run(kExe, {"--uninstall"});
    EXPECT_EQ(exit.code, 0) << exit.error_output;
    const StandinSession s = standin.session(0);
    EXPECT_EQ(s.answer("setup_info")["value"]["uninstall"], true) << s.answer("setup_info");
    const json requested = s.first("window_close_requested");
    ASSERT_TRUE(requested.is_object()) << "the page never asked to close";
    EXPECT_GE(requested["handlers"], 1) << "no WindowCloseRequested handler";
    EXPECT_TRUE(s.all("timeout").empty()) << "the window stayed open";
}

// install and play ask for the exit before their answer is sent; the page still gets the answer:
// its message event comes before the exit's script completes.
TEST_F(WebviewContract, InstallAndPlayAnswerThePageBeforeTheLauncherEnds) {
    ScratchFolder scratch;
    const std::string downloaded = scratch.host_path(scratch / "Downloads\\Velkor.exe");
    const std::string game = scratch / "Games\\Velkor";
    fs::create_directories(fs::path(downloaded).parent_path());
    fs::copy_file(kExe, downloaded);
    // The game that play starts while no update list is held.
    const fs::path vathe = fs::path(scratch.host_path(game + "\\system\\Vathe.exe"));
    fs::create_directories(vathe.parent_path());
    fs::copy_file(VELKOR_BUILD_DIR "/velkor-test-game.exe", vathe);
    StandinRun standin(json::array({
        json::array({call("setup_info"), call("install", {{"path", game}, {"desktop", false}})}),
        json::array({call("setup_info"), call("play")}),
    }));
    const StandinExit first = standin.run(downloaded);
    EXPECT_EQ(first.code, 0) << first.error_output;
    ASSERT_TRUE(standin.wait_session_end(1));
    const std::pair<int, const char*> runs[] = {{0, "install"}, {1, "play"}};
    for (const auto& [k, cmd] : runs) {
        SCOPED_TRACE(cmd);
        const StandinSession s = standin.session(k);
        const json answer = s.answer(cmd);
        ASSERT_TRUE(answer.is_object()) << "the launcher ended before the page had its answer";
        EXPECT_EQ(answer["ok"], true) << answer;
        EXPECT_EQ(answer["value"], nullptr) << answer;
        // The exit waits for the page: one script after the answer, then the end.
        const int completed = s.index_of("script_completed");
        ASSERT_GE(completed, 0) << "the launcher ended without waiting for the page";
        EXPECT_LT(answer_index(s, cmd), completed);
        EXPECT_TRUE(s.all("timeout").empty());
    }
    EXPECT_EQ(standin.session(1).first("create_environment")["program"],
              scratch.host_path(game + "\\Velkor.exe"));
}

// A runtime whose browser processes of the last launcher are still ending fails the first
// environment; the launcher tries once more and its window opens.
TEST_F(WebviewContract, EnvironmentThatFailsOnceIsCreatedAgain) {
    StandinRun standin(json::array({json::array({call("setup_info"), {{"do", "close"}}})}));
    const StandinExit exit = standin.run(kExe, {}, {{"VELKOR_STANDIN_FAIL", "environment_once"}});
    EXPECT_EQ(exit.code, 0) << exit.error_output;
    const StandinSession s = standin.session(0);
    EXPECT_EQ(s.all("environment_failed").size(), 1u);
    EXPECT_EQ(s.all("create_environment").size(), 2u);
    EXPECT_EQ(s.all("navigate").size(), 1u);
    EXPECT_EQ(s.answer("setup_info")["ok"], true) << s.answer("setup_info");
    EXPECT_EQ(standin.session_count(), 1);
}

// Only the application's own documents reach the commands; a message posted by a document of
// another origin is dropped. The calls are taken in order, so the later answer shows the earlier
// message was handled.
TEST_F(WebviewContract, MessagesFromAnotherOriginAreDropped) {
    const char* sources[] = {"https://evil.example/", "https://velkor.localhost.evil.example/",
                             "http://velkor.localhost/", "about:blank"};
    json actions = json::array();
    int id = 900;
    for (const char* source : sources) {
        actions.push_back({{"do", "raw_message"},
                           {"source", source},
                           {"text", json{{"id", id++}, {"cmd", "setup_info"}}.dump()}});
    }
    actions.push_back(call("setup_info"));
    actions.push_back({{"do", "close"}});
    StandinRun standin(json::array({actions}));
    const StandinExit exit = standin.run(kExe);
    EXPECT_EQ(exit.code, 0) << exit.error_output;
    const StandinSession s = standin.session(0);
    ASSERT_TRUE(s.answer("setup_info").is_object());
    for (const auto& e : s.all("posted")) {
        EXPECT_LT(e["message"].value("id", 0), 900) << "answered a foreign document: " << e;
    }
}

// The web view learns that its window moved.
TEST_F(WebviewContract, WindowMovesAreReportedToTheWebView) {
    StandinRun standin(json::array({json::array({
        {{"do", "move"}, {"x", 40}, {"y", 30}},
        {{"do", "move"}, {"x", 90}, {"y", 70}},
        {{"do", "close"}},
    })}));
    const StandinExit exit = standin.run(kExe);
    EXPECT_EQ(exit.code, 0) << exit.error_output;
    const StandinSession s = standin.session(0);
    std::vector<json> corners;
    for (const auto& e : s.all("parent_position_changed"))
        corners.push_back(json::array({e["window"][0], e["window"][1]}));
    EXPECT_NE(std::find(corners.begin(), corners.end(), json::array({40, 30})), corners.end())
        << json(corners);
    EXPECT_NE(std::find(corners.begin(), corners.end(), json::array({90, 70})), corners.end())
        << json(corners);
}

}  // namespace
}  // namespace velkor::test
