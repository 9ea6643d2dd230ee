// Velkor.exe's window on a wine desktop with a display (wine's X11 driver on Xvfb), measured with
// Win32 calls from inside the launcher's process by the stand-in runtime: per-monitor DPI aware,
// title, client size of 1000 x 620 logical pixels at the desktop's DPI, centred on the work area,
// not resizable or maximizable, minimizable and closable, both icons set; after WM_DPICHANGED the
// client area is the logical size at the new DPI, and the web view's bounds fill it.
// windows.h without winsock.h, which Asio (through the start-up header) refuses.
#define WIN32_LEAN_AND_MEAN

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/standin_run.h"
#include "support/temp_prefix.h"
#include "windows/startup_cases.h"

namespace velkor::test {
namespace {

using json = nlohmann::json;

// The DPI wine's desktop started with (HKCU\Control Panel\Desktop LogPixels, default 96).
int desktop_dpi() {
    DWORD dpi = 0, size = sizeof dpi;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", RRF_RT_REG_DWORD,
                     nullptr, &dpi, &size) != ERROR_SUCCESS)
        return 96;
    return static_cast<int>(dpi);
}

int width(const json& r) {
    return r[2].get<int>() - r[0].get<int>();
}
int height(const json& r) {
    return r[3].get<int>() - r[1].get<int>();
}

void expect_fills(const json& bounds, const json& client) {
    EXPECT_EQ(bounds, json::array({0, 0, width(client), height(client)})) << client;
}

class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_runtime();
        record(Hive::current_user, kUser, sz("131.0.2903.70"));
    }
    void TearDown() override { forget_runtime(); }
    TempPrefix prefix_;
};

TEST_F(Window, GeometryStyleAndIconsAtTheDesktopsDpi) {
    const int dpi = desktop_dpi();
    // The display machine CTest gave this test, d96 or d144, has the DPI in its name.
    const char* machine = std::getenv("VELKOR_WINE_MACHINE");
    if (machine && machine[0] == 'd') {
        ASSERT_EQ(dpi, std::atoi(machine + 1))
            << "the desktop of " << machine << " has another DPI";
    }
    const int other = dpi == 96 ? 144 : 96;
    StandinRun standin(json::array({json::array({
        {{"do", "measure"}},
        {{"do", "dpi_changed"}, {"dpi", other}},
        {{"do", "measure"}},
        {{"do", "close"}},
    })}));
    const StandinExit exit = standin.run(VELKOR_BUILD_DIR "/Velkor.exe");
    EXPECT_EQ(exit.code, 0) << exit.error_output;
    const StandinSession s = standin.session(0);
    const auto measured = s.all("measure");
    ASSERT_EQ(measured.size(), 2u) << exit.error_output;
    const json w = measured[0]["window"];
    std::printf("measured at %d DPI: %s\n", dpi, w.dump().c_str());

    EXPECT_EQ(w["title"], "Velkor");
    EXPECT_EQ(w["visible"], true);
    EXPECT_EQ(w["dpi"], dpi);
    EXPECT_EQ(w["dpi_awareness"], DPI_AWARENESS_PER_MONITOR_AWARE);
    EXPECT_EQ(width(w["client"]), MulDiv(1000, dpi, 96));
    EXPECT_EQ(height(w["client"]), MulDiv(620, dpi, 96));
    // Centred on the work area (to a pixel, for odd differences).
    const json& frame = w["window"];
    const json& work = w["work_area"];
    EXPECT_LE(std::abs((frame[0].get<int>() - work[0].get<int>()) -
                       (work[2].get<int>() - frame[2].get<int>())),
              1)
        << frame << " in " << work;
    EXPECT_LE(std::abs((frame[1].get<int>() - work[1].get<int>()) -
                       (work[3].get<int>() - frame[3].get<int>())),
              1)
        << frame << " in " << work;
    EXPECT_EQ(w["thick_frame"], false);
    EXPECT_EQ(w["maximize_box"], false);
    EXPECT_EQ(w["minimize_box"], true);
    EXPECT_EQ(w["system_menu"], true);
    EXPECT_EQ(w["caption"], true);
    ASSERT_TRUE(w["icon_big"].is_object()) << "no ICON_BIG";
    ASSERT_TRUE(w["icon_small"].is_object()) << "no ICON_SMALL";
    EXPECT_EQ(w["icon_big"]["bits"], 32) << w["icon_big"];
    EXPECT_LT(w["icon_small"].value("width", 0), w["icon_big"].value("width", 0));

    // The web view fills the client area before and after the DPI change. The window answers
    // WM_GETDPISCALEDSIZE instead of taking the linearly scaled window, keeps the suggested
    // corner, and its client area is 1000 x 620 logical pixels at the new DPI.
    const int change = s.index_of("dpi_changed");
    ASSERT_GE(change, 0);
    json before, after;
    for (int i = 0; i < static_cast<int>(s.entries.size()); ++i) {
        if (s.entries[i]["type"] != "bounds") continue;
        (i < change ? before : after) = s.entries[i]["rect"];
    }
    ASSERT_FALSE(before.is_null()) << "no bounds before the DPI change";
    expect_fills(before, w["client"]);
    const json w2 = measured[1]["window"];
    std::printf("after WM_DPICHANGED to %d: %s\n", other, w2.dump().c_str());
    const json& changed = s.entries[change];
    EXPECT_EQ(changed["size_answered"], true) << changed;
    EXPECT_EQ(w2["window"][0], changed["suggested"][0]);
    EXPECT_EQ(w2["window"][1], changed["suggested"][1]);
    EXPECT_EQ(width(w2["client"]), MulDiv(1000, other, 96)) << w2["client"];
    EXPECT_EQ(height(w2["client"]), MulDiv(620, other, 96)) << w2["client"];
    ASSERT_FALSE(after.is_null()) << "the bounds did not follow WM_DPICHANGED";
    expect_fills(after, w2["client"]);
}

}  // namespace
}  // namespace velkor::test
