// The real launcher's window under Xvfb with a window manager: size, position, no resizing, no
// maximizing, the closing of the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_prefix.h"
#include "window/x_session.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

// The launcher copied into a folder of its own (no launcher.json: the page shows its install
// screen), with what a self-replacement leaves beside it: `leftover` (a file that can be deleted)
// or a folder of that name (which cannot).
fs::path install_launcher(const TempPrefix& prefix, bool deletable_leftover) {
    const fs::path folder = fs::path(prefix.root()) / "drive_c" / "Velkor";
    fs::create_directories(folder);
    fs::copy_file(VELKOR_BUILD_DIR "/velkor", folder / "Velkor.exe");
    if (deletable_leftover) {
        std::ofstream(folder / "Velkor.old.exe") << "old";
    } else {
        fs::create_directories(folder / "Velkor.old.exe" / "inside");
    }
    return folder;
}

class LauncherWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ready());
        folder_ = install_launcher(prefix_, true);
        launcher_ = std::make_unique<Program>((folder_ / "Velkor.exe").string(),
                                              std::vector<std::string>{}, x_.env());
        ASSERT_TRUE(launcher_->started());
        auto id = x_.wait_main_window();
        ASSERT_TRUE(id) << "the launcher's window did not appear";
        id_ = *id;
    }

    TempPrefix prefix_;
    XSession x_;
    fs::path folder_;
    std::unique_ptr<Program> launcher_;
    std::string id_;
};

TEST_F(LauncherWindow, LeftoverOfASelfReplacementIsGoneWhenTheWindowOpens) {
    EXPECT_FALSE(fs::exists(folder_ / "Velkor.old.exe"));
    EXPECT_TRUE(fs::exists(folder_ / "Velkor.exe"));
}

TEST(LauncherStart, LeftoverThatCannotBeDeletedDoesNotStopTheStart) {
    TempPrefix prefix;
    XSession x;
    ASSERT_TRUE(x.ready());
    const fs::path folder = install_launcher(prefix, false);
    Program launcher((folder / "Velkor.exe").string(), {}, x.env());
    auto id = x.wait_main_window();
    ASSERT_TRUE(id) << "the launcher's window did not appear";
    EXPECT_TRUE(fs::is_directory(folder / "Velkor.old.exe"));
    x.close(*id, launcher);
    EXPECT_EQ(launcher.wait_exit(), 0);
}

TEST_F(LauncherWindow, OpensCentredAtItsFixedSize) {
    const WindowInfo w = x_.geometry(id_);
    EXPECT_EQ(w.width, 1000);
    EXPECT_EQ(w.height, 620);
    // Centred: the frame's title bar moves the client area down by its height only.
    EXPECT_NEAR(w.x, (XSession::kScreenWidth - 1000) / 2, 2);
    EXPECT_NEAR(w.y, (XSession::kScreenHeight - 620) / 2, 30);

    const std::string hints = x_.tool("xprop", {"-id", id_, "WM_NORMAL_HINTS"}).output;
    EXPECT_NE(hints.find("minimum size: 1000 by 620"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 1000 by 620"), std::string::npos) << hints;

    const std::string props =
        x_.tool("xprop", {"-id", id_, "WM_CLASS", "_NET_WM_ALLOWED_ACTIONS"}).output;
    EXPECT_NE(props.find("\"com.velkor.launcher\""), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << props;
    EXPECT_EQ(props.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << props;
    EXPECT_EQ(props.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << props;

    // The window has an icon of its own.
    EXPECT_NE(x_.tool("xprop", {"-id", id_, "_NET_WM_ICON"}).output.find("Icon ("),
              std::string::npos);

    EXPECT_TRUE(x_.wait_painted(id_)) << "the page never painted";
    x_.screenshot("launcher-window");
}

TEST_F(LauncherWindow, RefusesResizingAndMaximizing) {
    // A client's resize request, then one to the screen's size (what maximizing does).
    x_.tool("xdotool", {"windowsize", id_, "1400", "900"});
    x_.tool("xdotool", {"windowsize", id_, "100%", "100%"});
    // A round trip through the X server so the requests above have been handled.
    x_.tool("xprop", {"-id", id_, "WM_NAME"});
    const WindowInfo w = x_.geometry(id_);
    EXPECT_EQ(w.width, 1000);
    EXPECT_EQ(w.height, 620);
    const std::string state = x_.tool("xprop", {"-id", id_, "_NET_WM_STATE"}).output;
    EXPECT_EQ(state.find("MAXIMIZED"), std::string::npos) << state;
}

TEST_F(LauncherWindow, ClosingTheWindowEndsTheProcessWithCodeZero) {
    x_.close(id_, *launcher_);
    EXPECT_EQ(launcher_->wait_exit(), 0);
}

}  // namespace
}  // namespace velkor::test
