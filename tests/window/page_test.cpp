// The real web view with the launcher's configuration and command handler, serving small test
// pages (velkor-window-probe): the injected __SHELL__ object, commands and events, the content
// security policy, the asset scheme, the URL opener's scope, navigation, window.close() and the
// folder picker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>

#include "app/dispatch/dispatch_command.h"
#include "shell/settings.h"
#include "shell/window_config.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "window/x_session.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens the real window on the page folder given as its only argument; each report from the page
// comes back as a JSON line read through Program.
const std::string kProbe = VELKOR_BUILD_DIR "/velkor-window-probe";

// The page's script starts with this line, so it sees what exists before its first statement.
constexpr const char* kPrologue =
    "const early = typeof window.__SHELL__;\n"
    "const S = window.__SHELL__;\n"
    "const report = (o) => S.core.invoke('report', o);\n";

// A data: image. img-src allows data:, so the page expects this image's natural width to be 1
// while the foreign image's stays 0.
constexpr const char* kOnePixelPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
    "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A throwaway page folder: index.html loads main.js from the head, and main.js is the prologue
// followed by the test's script. The destructor deletes the folder.
class TestPage {
  public:
    TestPage(const std::string& body_html, const std::string& script) {
        // The name joins the run's random seed and this object's address, so two pages alive at
        // once never share a folder.
        dir_ = fs::temp_directory_path() /
               ("velkor-page-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir_);
        // The script sits in the head without defer, so it runs before the body exists; scripts
        // that read the body wait for the load event.
        std::ofstream(dir_ / "index.html") << "<!doctype html><html><head><meta "
                                              "charset=\"utf-8\"><script src=\"main.js\"></script>"
                                              "</head><body>"
                                           << body_html << "</body></html>";
        std::ofstream(dir_ / "main.js") << kPrologue << script;
    }
    // The page is a local of the test body, so it is also removed when an assertion ends the test
    // early.
    ~TestPage() { fs::remove_all(dir_); }
    std::string dir() const { return dir_.string(); }

  private:
    fs::path dir_;
};

class PageTest : public ::testing::Test {
  protected:
    // The probe runs with the session's environment, so without a ready session there is nowhere
    // to show the window.
    void SetUp() override { ASSERT_TRUE(x_.ready()); }

    // Starts the probe on the page and waits for `reports` report lines.
    std::vector<json> run_page(const TestPage& page, size_t reports) {
        probe_ = std::make_unique<Program>(kProbe, std::vector<std::string>{page.dir()}, x_.env());
        // A short count only fails the expectation; the lines read so far are still returned, so
        // the caller's size assertion shows how many came.
        EXPECT_TRUE(probe_->wait_json_lines(reports)) << "the page sent too few reports";
        return probe_->json_lines();
    }

    TempPrefix prefix_;
    XSession x_;
    std::unique_ptr<Program> probe_;
};

TEST_F(PageTest, ShellObjectIsThereBeforeThePageScriptAndCarriesCommandsAndEvents) {
    // emit_from_thread asks the host to send an event and answers true. The page listens for
    // progress and gets one, then gets an event of another name, stops listening and gets a second
    // progress, so only the first may be seen.
    TestPage page("", R"js(
(async () => {
  const out = { early, members: [typeof S.core.invoke, typeof S.event.listen,
                                 typeof S.dialog.open, typeof S.opener.openUrl] };
  try { out.setup_info = await S.core.invoke('setup_info'); } catch (e) { out.setup_info_error = e; }
  try { await S.core.invoke('no_such_command', {}); out.unknown = 'answered'; } catch (e) { out.unknown = e; }
  const seen = [];
  const unlisten = await S.event.listen('progress', (e) => seen.push(e));
  out.sent = await S.core.invoke('emit_from_thread', { event: 'progress', payload: { done: 1, total: 2 } });
  await S.core.invoke('emit_from_thread', { event: 'other', payload: 5 });
  unlisten();
  await S.core.invoke('emit_from_thread', { event: 'progress', payload: { done: 2, total: 2 } });
  out.seen = seen;
  report(out);
})();
)js");
    auto reports = run_page(page, 1);
    ASSERT_EQ(reports.size(), 1u);
    const json& r = reports[0];
    // The prologue read typeof window.__SHELL__ before this script's first statement, so "object"
    // shows the shell was injected ahead of the page.
    EXPECT_EQ(r["early"], "object");
    EXPECT_EQ(r["members"], json({"function", "function", "function", "function"}));
    ASSERT_TRUE(r.contains("setup_info")) << r.dump();
    EXPECT_EQ(r["setup_info"]["version"], "0.3.1");
    EXPECT_EQ(r["setup_info"]["default_dir"], "C:\\Games\\Velkor");
    EXPECT_EQ(r["setup_info"]["need_bytes"], 8589934592ULL);
    EXPECT_EQ(r["setup_info"]["uninstall"], false);
    // An unknown command rejects with exactly the text that command_not_found builds.
    EXPECT_EQ(r["unknown"], command_not_found("no_such_command"));
    EXPECT_EQ(r["sent"], true);
    // Only the event listened for, only while listening, as {event, id, payload}.
    ASSERT_EQ(r["seen"].size(), 1u) << r.dump();
    EXPECT_EQ(r["seen"][0]["event"], "progress");
    EXPECT_EQ(r["seen"][0]["payload"], json({{"done", 1}, {"total", 2}}));
}

TEST_F(PageTest, PolicyBlocksForeignImagesAndConnectionsAndAllowsDataImages) {
    TestPage page(std::string("<img id=\"blocked\" src=\"https://blocked.example/x.png\">"
                              "<img id=\"data\" src=\"") +
                      kOnePixelPng + "\">",
                  R"js(
const violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }));
window.addEventListener('load', async () => {
  const out = {};
  out.blocked_width = document.getElementById('blocked').naturalWidth;
  out.data_width = document.getElementById('data').naturalWidth;
  const index = await fetch('/index.html');
  out.index_status = index.status;
  out.csp = index.headers.get('content-security-policy');
  out.index_type = index.headers.get('content-type');
  out.script_type = (await fetch('/main.js')).headers.get('content-type');
  out.missing_status = (await fetch('/missing.txt')).status;
  try { await fetch('https://blocked.example/data'); out.connect = 'allowed'; }
  catch (e) { out.connect = 'refused'; }
  out.violations = violations;
  report(out);
  // Navigation away from the application scheme is refused; the page stays to report again.
  location.href = 'https://example.com/';
  setTimeout(() => report({ still_here: location.href }), 500);
});
)js");
    // Two reports are expected: the checks, then one sent 500 ms after the page tried to leave,
    // which only arrives if the navigation was refused.
    auto reports = run_page(page, 2);
    ASSERT_EQ(reports.size(), 2u);
    const json& r = reports[0];
    EXPECT_EQ(r["blocked_width"], 0);
    EXPECT_EQ(r["data_width"], 1);
    EXPECT_EQ(r["index_status"], 200);
    // The asset scheme sends, as its header, the same string that content_security_policy builds
    // from the launcher's settings.
    EXPECT_EQ(r["csp"], content_security_policy(settings()));
    EXPECT_EQ(r["index_type"], "text/html");
    EXPECT_EQ(r["script_type"], "text/javascript");
    // A file absent from the page folder answers 404 instead of failing the fetch.
    EXPECT_EQ(r["missing_status"], 404);
    // connect-src allows only self, ipc: and the site hosts, so the fetch to a foreign host
    // rejects into the catch.
    EXPECT_EQ(r["connect"], "refused");
    const json image_violation = {{"directive", "img-src"},
                                  {"blocked", "https://blocked.example/x.png"}};
    // Other violations may be listed too; only the image one must be among them.
    EXPECT_NE(std::find(r["violations"].begin(), r["violations"].end(), image_violation),
              r["violations"].end())
        << r["violations"].dump();
    // After the refused navigation, the page keeps its address on the velkor scheme at localhost.
    EXPECT_EQ(reports[1]["still_here"], "velkor://localhost/index.html");
}

TEST_F(PageTest, CallTheParserRefusesStillGetsOneAnswer) {
    // JSON.stringify writes the lone surrogate as "\ud800", which is no Unicode text.
    TestPage page("", R"js(
(async () => {
  const out = { answers: 0 };
  await S.core.invoke('free_space', { path: 'C:\\\ud800' }).then(
      (v) => { out.answers++; out.value = v; }, (e) => { out.answers++; out.error = e; });
  await new Promise((r) => setTimeout(r, 300));
  out.next = (await S.core.invoke('setup_info')).version;
  report(out);
})();
)js");
    auto reports = run_page(page, 1);
    ASSERT_EQ(reports.size(), 1u);
    const json& r = reports[0];
    // Only one answer: the call the parser refused settles its promise once, with an error. The
    // 300 ms pause gives any stray second answer time to land first.
    EXPECT_EQ(r["answers"], 1) << r.dump();
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("invalid JSON in the call: "))
        << r.dump();
    // A later call still answers, so the refused one left the command channel usable.
    EXPECT_EQ(r["next"], "0.3.1");
}

TEST_F(PageTest, OpenerRefusesUrlsOutsideItsThreePatterns) {
    TestPage page("", R"js(
(async () => {
  const urls = ['https://evil.example/', 'https://discord.gg.evil.example/x',
                'https://velkor.net.evil.example/', 'https://user@velkor.net/', 'http://velkor.net/',
                'https://velkor.net:8443/', 'https://cdn.discordapp.com/x', 'file:///etc/passwd',
                'not a url'];
  const out = {};
  for (const u of urls) {
    try { await S.opener.openUrl(u); out[u] = 'opened'; } catch (e) { out[u] = e; }
  }
  report(out);
})();
)js");
    // Each URL either differs from an allowed https origin by host, an added suffix, user info,
    // scheme or port, names a host the scope leaves out, or is no URL at all. Every one must be
    // refused with a message naming it.
    auto reports = run_page(page, 1);
    ASSERT_EQ(reports.size(), 1u);
    // Nine keys, one per distinct URL, show that every attempt settled.
    ASSERT_EQ(reports[0].size(), 9u);
    for (const auto& [url, answer] : reports[0].items()) {
        EXPECT_EQ(answer, "Not allowed to open url " + url);
    }
}

TEST_F(PageTest, WindowCloseFromThePageEndsTheProcessWithCodeZero) {
    // window.close() runs only after the report's promise settles, so the report reaches the probe
    // before the window goes.
    TestPage page("", "report({ early }).then(() => window.close());\n");
    auto reports = run_page(page, 1);
    EXPECT_EQ(probe_->wait_exit(), 0);
}

TEST_F(PageTest, ExitRequestDeliversTheAnswerFirst) {
    TestPage page("", R"js(
S.core.invoke('quit', { code: 7 }).then((v) => report({ quit_answer: v }));
)js");
    // The page reports only after quit answers, so one report plus exit code 7 shows the answer
    // came before the exit with the requested code.
    auto reports = run_page(page, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["quit_answer"], nullptr);
    EXPECT_EQ(probe_->wait_exit(), 7);
}

// install asks for the exit inside its body, before its answer is sent.
TEST_F(PageTest, InstallThatHandsOverAnswersThePageBeforeTheExit) {
    TestPage page("", R"js(
S.core.invoke('install', { path: 'C:\\Games\\Velkor', desktop: false })
  .then((v) => report({ install_answer: v }), (e) => report({ install_error: e }));
)js");
    auto reports = run_page(page, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].contains("install_error")) << reports[0];
    EXPECT_EQ(reports[0]["install_answer"], nullptr) << reports[0];
    // The probe then ends with code 0 without the test closing its window.
    EXPECT_EQ(probe_->wait_exit(), 0);
}

TEST_F(PageTest, FolderPickerAnswersAWindowsPathOrNull) {
    // The chooser works on host paths; this folder under the prefix's drive_c must come back as
    // the Windows path C:\Games.
    const fs::path games = fs::path(prefix_.root()) / "drive_c" / "Games";
    fs::create_directories(games);
    TestPage page("", R"js(
(async () => {
  report({ first: await S.dialog.open({ directory: true, title: 'Pick one' }) });
  report({ second: await S.dialog.open({ directory: true, title: 'Pick one' }) });
})();
)js");
    probe_ = std::make_unique<Program>(kProbe, std::vector<std::string>{page.dir()}, x_.env());
    // Found by its WM_NAME, which is the title the page passed to dialog.open.
    auto chooser = x_.wait_windows("Pick one", "WM_NAME", "", *probe_);
    ASSERT_FALSE(chooser.empty()) << "the folder chooser did not appear";
    // Ctrl+L opens the GTK chooser's location entry, so the host path can be typed in.
    x_.key(chooser[0], "ctrl+l");
    x_.tool("xdotool", {"type", "--delay", "5", games.string() + "/"});
    x_.key(chooser[0], "Return");
    ASSERT_TRUE(probe_->wait_json_lines(1));
    EXPECT_EQ(probe_->json_lines()[0]["first"], "C:\\Games");

    // The second chooser is looked for only after the first has gone, so the search cannot return
    // the closing one.
    x_.wait_gone(chooser[0]);
    chooser = x_.wait_windows("Pick one", "WM_NAME", "", *probe_);
    ASSERT_FALSE(chooser.empty());
    // Escape cancels, and a cancelled pick answers null.
    x_.key(chooser[0], "Escape");
    ASSERT_TRUE(probe_->wait_json_lines(2));
    EXPECT_EQ(probe_->json_lines()[1]["second"], nullptr);
}

// The window starts GTK, which would switch the process to the user's locale; under a comma locale
// the install step's space text still has a decimal point. The folder sits on a 64 MiB file system
// mounted in a mount namespace of the probe's own.
TEST_F(PageTest, SpaceTextKeepsTheDecimalPointUnderACommaLocale) {
    // setlocale here only tests that the locale is installed; it is put back to C at once, so the
    // test process itself is unaffected.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 is not generated on this machine (scripts/setup does it)";
    std::setlocale(LC_ALL, "C");
    // unshare -m needs the right to make a mount namespace; without it, the small file system
    // cannot be mounted.
    if (run_tool("/usr/bin/unshare", {"-m", "/bin/true"}).code != 0)
        GTEST_SKIP() << "cannot make a mount namespace here for a small file system";
    // The host folder behind drive d, on which the shell below mounts a 64 MiB tmpfs.
    const std::string small = prefix_.add_drive('d');
    TestPage page("", R"js(
(async () => {
  try { await S.core.invoke('install', { path: 'D:\\Velkor', desktop: false }); report({ installed: true }); }
  catch (e) { report({ error: e }); }
})();
)js");
    ChildPipe::Env env = x_.env();
    env.emplace_back("LC_ALL", "de_DE.UTF-8");
    env.emplace_back("LANG", "de_DE.UTF-8");
    // sh -c takes the words after its script as $0, $1 and $2. Inside the new namespace, so that
    // the mount stays private, it mounts the tmpfs on $1 (the drive folder), then execs $0 (the
    // probe) on $2 (the page).
    probe_ = std::make_unique<Program>(
        "/usr/bin/unshare",
        std::vector<std::string>{"-m", "/bin/sh", "-c",
                                 "mount -t tmpfs -o size=64m tmpfs \"$1\" && exec \"$0\" \"$2\"",
                                 kProbe, small, page.dir()},
        env);
    ASSERT_TRUE(probe_->wait_json_lines(1)) << "the page sent no report";
    // 8 GiB is 8589934592 bytes, which is 8.6 in decimal gigabytes; a 64 MiB tmpfs holds at most
    // 67108864 bytes, which is 0.1 with one decimal. Both must keep a point under de_DE.
    EXPECT_EQ(probe_->json_lines()[0]["error"], "Not enough space: 0.1 GB free, 8.6 GB needed.");
}

// The launcher's own page in the real window, reading a stub of the shell object whose answers
// come from the page (the report still reaches the probe): with an update error holding a 64-hex
// URL and a 120-character folder path, every box of the right column stays inside the 1000 x 620
// window and the controls are whole and hit by a click at their centre.
TEST_F(PageTest, LongTextsKeepTheControlsInsideTheWindow) {
    // The stub makes window.__STUB_SHELL__, a copy of the real shell whose invoke answers from the
    // table, rejects update and install with the long texts, and leaves other calls pending;
    // report still goes through the real invoke. boxes lists each rendered right-column element
    // that leaves the window and, for each named control, whether the element at its centre lies
    // inside it.
    const std::string stub = R"js(
const hex = '0123456789abcdef'.repeat(4);
const longError = '2 file(s) failed. First: data/maps/eldmoor_west.pak: HTTP status server error ' +
  `(503 Service Unavailable) for url (https://cdn.example/objects/${hex}.zst)`;
const longPath = ('D:\\Games\\' + 'EldmoorWestEdition'.repeat(7)).slice(0, 113) + '\\Velkor';
const install = location.hash === '#install';
const answers = {
  setup_info: { game_dir: install ? null : 'C:\\Games\\Velkor', default_dir: longPath,
    need_bytes: 8 * 2 ** 30, uninstall: false, version: '0.3.1' },
  check: { version: '1.4.2', installed_version: '1.4.2', files_total: 10, files_needed: 2,
    bytes_needed: 10, dir: 'C:\\Games\\Velkor' },
  free_space: { free: 50 * 2 ** 30, total: 100 * 2 ** 30, drive: 'D:' },
};
const real = (name, args) => window.__SHELL__.core.invoke(name, args);
window.__STUB_SHELL__ = { ...window.__SHELL__, core: { invoke: (name, args) => {
  if (name === 'update') return Promise.reject(longError);
  if (name === 'install') return Promise.reject(`${longError} ${longPath}`);
  if (name in answers) return Promise.resolve(answers[name]);
  return new Promise(() => {});
} } };
const boxes = (ids) => {
  const out = { outside: [] };
  for (const e of document.querySelectorAll('.right, .right *')) {
    if (e.getClientRects().length === 0) continue;
    const r = e.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight)
      out.outside.push(`${e.id || e.className || e.tagName} ${JSON.stringify(r)}`);
  }
  for (const id of ids) {
    const b = document.getElementById(id).getBoundingClientRect();
    const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
    out[id] = { left: b.left, top: b.top, right: b.right, bottom: b.bottom,
      hit: document.getElementById(id).contains(hit) };
  }
  out.window = [innerWidth, innerHeight];
  return out;
};
const settled = (test) => new Promise((resolve) => {
  const poll = () => (test() ? resolve() : setTimeout(poll, 50));
  poll();
});
addEventListener('load', async () => {
  if (install) {
    await settled(() => document.getElementById('freeinfo').textContent !== '');
    document.getElementById('agree').click();
    document.getElementById('install').click();
    await settled(() => document.getElementById('setuperr').textContent !== '');
  } else {
    await settled(() => document.getElementById('msg').textContent === longError);
  }
  await document.fonts.ready;
  // Painted before the report, so the screenshot that follows it shows the screen.
  for (let i = 0; i < 3; ++i) await new Promise(requestAnimationFrame);
  real('report', boxes(install ? ['dir', 'browse', 'install', 'agree'] : ['play', 'repair']));
});
)js";
    // The launcher's src is copied into a folder named by this process's id, so the stub and the
    // rewrites never touch the sources.
    const fs::path dir =
        fs::temp_directory_path() / ("velkor-real-page-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::copy(VELKOR_SOURCE_DIR "/src", dir, fs::copy_options::recursive);
    std::string html = read_file(dir / "index.html");
    const std::string main_tag = "<script src=\"main.js\"></script>";
    ASSERT_NE(html.find(main_tag), std::string::npos);
    // Replacing zero characters inserts the stub.js tag just before main.js, so the stub object
    // exists when main.js runs.
    html.replace(html.find(main_tag), 0, "<script src=\"stub.js\"></script>");
    std::ofstream(dir / "index.html") << html;
    std::string main_js = read_file(dir / "main.js");
    const std::string global = "window.__SHELL__";
    ASSERT_NE(main_js.find(global), std::string::npos);
    // Only the first window.__SHELL__ in main.js is renamed, and at least one must exist.
    main_js.replace(main_js.find(global), global.size(), "window.__STUB_SHELL__");
    std::ofstream(dir / "main.js") << main_js;
    // Each pass rewrites stub.js. On the install pass, a first line sets the hash to "#install",
    // so setup_info answers a null game_dir and the stub drives the install screen.
    for (const std::string screen : {"update", "install"}) {
        SCOPED_TRACE(screen);
        std::ofstream(dir / "stub.js")
            << (screen == "install" ? "location.hash = 'install';\n" : "") << stub;
        probe_ =
            std::make_unique<Program>(kProbe, std::vector<std::string>{dir.string()}, x_.env());
        ASSERT_TRUE(probe_->wait_json_lines(1)) << "the page sent no report";
        const json r = probe_->json_lines()[0];
        x_.screenshot("window-long-" + screen);
        // The reported size must match the 1000 x 620 window that the configuration record sets.
        EXPECT_EQ(r["window"], json({1000, 620}));
        EXPECT_EQ(r["outside"], json::array()) << r.dump();
        for (const auto& [id, b] : r.items()) {
            if (id == "outside" || id == "window") continue;
            // Each named control must lie within the window and be the target of a click at its
            // centre.
            EXPECT_TRUE(b["left"] >= 0 && b["top"] >= 0 && b["right"] <= 1000 &&
                        b["bottom"] <= 620 && b["hit"] == true)
                << id << " " << b.dump();
        }
        probe_.reset();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::test
