/*
 * Tests the installer's folder and free-space rules on their own, then runs install in a temporary
 * prefix through a fake host. The fake's hooks record space queries, process starts and registry
 * value names, and they can fail on request. Together the tests fix the order install works in:
 * check the folder text, create the folder, probe writing, query space, copy the running launcher,
 * write launcher.json, write the shortcuts, create the Uninstall key and its ten values, then
 * start the installed copy and ask the app to exit. Nothing already done is rolled back when a
 * later step fails.
 */
#include "shell/install.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor {
namespace {

// These must match the refusal texts byte for byte, since both rule tests and install tests
// compare with EXPECT_EQ.
constexpr const char* kFullPath = "Choose a full folder path, for example C:\\Games\\Velkor";
constexpr const char* kForbidden =
    "Program Files and Windows are not allowed: the game must be able to update itself there.";

struct RuleCase {
    const char* folder;
    const char* refusal;  // nullptr: passes
};

TEST(InstallRules, FolderTable) {
    // The table pins these rules: a full path needs a drive letter with a separator, or a leading
    // double separator as in UNC and "\\?\" forms. "\program files" matches as the start of a
    // component, so "(x86)" and "FilesX" are refused. "\windows" must be a whole component, so
    // "WindowsApps" and "Windows.old" pass. Forward-slash spellings escape the check.
    const RuleCase cases[] = {
        // Not a full path.
        {"", kFullPath},
        {"Games\\Velkor", kFullPath},
        {"C:Games\\Velkor", kFullPath},
        {"\\Games\\Velkor", kFullPath},
        {"/Games/Velkor", kFullPath},
        {"C:", kFullPath},
        {"1:\\Games", kFullPath},
        {".\\Velkor", kFullPath},
        // Full paths.
        {"C:\\Games\\Velkor", nullptr},
        {"c:/Games/Velkor", nullptr},
        {"D:\\", nullptr},
        {"\\\\server\\share\\Velkor", nullptr},
        {"\\\\?\\C:\\Games\\Velkor", nullptr},
        {"//server/share", nullptr},
        // Program Files and Windows, compared lower-cased with backslashes only.
        {"C:\\Program Files\\Velkor", kForbidden},
        {"c:\\PROGRAM FILES (X86)\\Velkor", kForbidden},
        {"C:\\Windows", kForbidden},
        {"C:\\WINDOWS\\Temp\\Velkor", kForbidden},
        {"D:\\Games\\Windows\\Velkor", kForbidden},
        {"D:\\Program FilesX", kForbidden},
        {"C:\\Games\\WindowsApps", nullptr},
        {"C:\\My Windows\\Velkor", nullptr},
        {"C:/Program Files/Velkor", nullptr},
        {"C:/Windows", nullptr},
        {"C:\\Windows.old", nullptr},
        // Non-ASCII lower-casing: "İ" lowers to "i" + U+0307, so this is not "\windows".
        {"C:\\WİNDOWS", nullptr},
        {"C:\\ＷＩＮＤＯＷＳ", nullptr},
    };
    for (const auto& c : cases) {
        // A nullptr refusal in the table means the folder must come back as nullopt.
        const std::optional<std::string> refusal = install_folder_refusal(c.folder);
        if (c.refusal) {
            EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << c.folder;
        } else {
            EXPECT_EQ(refusal, std::nullopt) << c.folder;
        }
    }
}

struct SpaceCase {
    uint64_t free;
    const char* refusal;
};

TEST(InstallRules, SpaceTable) {
    // The threshold is 8589934592 bytes (2^33): one byte less is refused, and exactly that much
    // passes. Figures are shown in units of 10^9 bytes, rounded to one decimal. For example,
    // 8589934591 shows 8.6 although it is short, 49999999 shows 0.0, 50000001 shows 0.1, and
    // 8549999999 shows 8.5.
    const SpaceCase cases[] = {
        {5000000000ULL, "Not enough space: 5.0 GB free, 8.6 GB needed."},
        {8589934591ULL, "Not enough space: 8.6 GB free, 8.6 GB needed."},
        {8589934592ULL, nullptr},
        {0, "Not enough space: 0.0 GB free, 8.6 GB needed."},
        {49999999, "Not enough space: 0.0 GB free, 8.6 GB needed."},
        {50000001, "Not enough space: 0.1 GB free, 8.6 GB needed."},
        {8549999999ULL, "Not enough space: 8.5 GB free, 8.6 GB needed."},
        {1000000000000ULL, nullptr},
    };
    for (const auto& c : cases) {
        const auto refusal = space_refusal(c.free);
        if (c.refusal) {
            EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << c.free;
        } else {
            EXPECT_EQ(refusal, std::nullopt) << c.free;
        }
    }
}

}  // namespace
}  // namespace velkor

// ---- install itself, in a fresh prefix ----

#include <filesystem>
#include <vector>

#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/settings.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"
#include "support/fake_host.h"
#include "support/recording_app.h"
#include "support/system_text.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

using test::FakeHost;
using test::TempPrefix;

using test::NoProcess;
using test::RecordingApp;

// The running executable's path in the Downloads folder, which install must copy from.
constexpr const char* kDownloaded = "C:\\users\\Downloads\\Velkor.exe";
constexpr const char* kLauncherBytes = "MZ the launcher";
// Well above the threshold used in SpaceTable, so no space refusal happens unless a test lowers
// free.
constexpr uint64_t kPlenty = 100000000000ULL;

// A prefix with a downloaded launcher as the running executable, plenty of space, and starts that
// are recorded instead of run.
class InstallTest : public ::testing::Test {
  protected:
    // The hooks capture this and read the fields when they are called, not when they are
    // installed, so a test can change running, free, spawn_error or failing_value after SetUp.
    // Registry writes still reach the base fake unless the name equals failing_value, which fails
    // with error 5. That lets tests read stored values back. Starts are only recorded and never
    // run.
    void SetUp() override {
        ASSERT_TRUE(host().create_dir_all("C:\\users\\Downloads"));
        ASSERT_TRUE(host().write_file(kDownloaded, kLauncherBytes));
        fake.current_exe_hook = [this]() -> OsResult<std::string> { return running; };
        fake.disk_space_hook = [this](const std::string& path) -> OsResult<Host::Space> {
            space_queries.push_back(path);
            return Host::Space{free, 2 * kPlenty};
        };
        fake.spawn_hook = [this](const SpawnRequest& r) -> OsResult<std::unique_ptr<Process>> {
            spawned.push_back(r);
            if (spawn_error) return std::unexpected(os_error(*spawn_error));
            return std::make_unique<NoProcess>();
        };
        fake.reg_set_hook = [this](Hive hive, const std::string& key, const std::string& name,
                                   const RegValue& value) -> OsResult<void> {
            reg_writes.push_back(name);
            if (name == failing_value) return std::unexpected(os_error(5));
            return fake.base().reg_set(hive, key, name, value);
        };
    }

    // A missing file reads as a marker string instead of failing, so comparisons still print
    // something useful.
    std::string read(const std::string& path) {
        auto text = host().read_file(path);
        return text ? *text : "<missing>";
    }
    bool exists(const std::string& path) { return host().metadata(path).has_value(); }

    TempPrefix prefix;
    FakeHost fake;
    RecordingApp app;
    std::string running = kDownloaded;
    uint64_t free = kPlenty;
    std::optional<int> spawn_error;
    std::string failing_value;
    std::vector<std::string> space_queries;
    std::vector<SpawnRequest> spawned;
    std::vector<std::string> reg_writes;
};

// Exposes the raw bytes reg_string stores. "Velkor" has six characters, which give twelve UTF-16LE
// bytes, plus two for the terminating NUL: fourteen in all.
std::string reg_text(std::string_view s) {
    const RegValue v = reg_string(s);
    return std::string(v.data.begin(), v.data.end());
}

TEST_F(InstallTest, InstallsIntoTheTrimmedFolder) {
    // The surrounding spaces must be trimmed before the checks, so the target folder is the one
    // without them.
    auto done = install("  C:\\Games\\Velkor  ", true, app);
    ASSERT_TRUE(done) << done.error();
    const std::string target = "C:\\Games\\Velkor\\Velkor.exe";

    EXPECT_EQ(read(target), kLauncherBytes);
    EXPECT_EQ(read("C:\\Games\\Velkor\\launcher.json"),
              "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}");
    EXPECT_FALSE(exists("C:\\Games\\Velkor\\.velkor-write-test"));
    // The write probe must be cleaned up afterwards. Free space is asked exactly once, for the
    // install folder itself and not for a drive root.
    EXPECT_EQ(space_queries, std::vector<std::string>{"C:\\Games\\Velkor"});

    // Both shortcuts, each exactly the writer's bytes for the target.
    const auto expected_lnk =
        shortcut_bytes(target, std::string(kLauncherBytes).size(), false, "Velkor.exe");
    ASSERT_TRUE(expected_lnk);
    ASSERT_TRUE(desktop_link() && start_menu_link());
    EXPECT_EQ(read(*desktop_link()), *expected_lnk);
    EXPECT_EQ(read(*start_menu_link()), *expected_lnk);
    EXPECT_EQ(*start_menu_link(), *host().known_folder(KnownFolder::roaming_app_data) +
                                      "\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk");

    // The Uninstall entry: ten values in order, with their types and data.
    const std::vector<std::pair<std::string, RegValue>> values = {
        {"DisplayName", reg_string("Velkor")},
        {"DisplayVersion", reg_string("0.3.1")},
        {"Publisher", reg_string("Velkor")},
        {"DisplayIcon", reg_string(target)},
        {"InstallLocation", reg_string("C:\\Games\\Velkor")},
        {"UninstallString", reg_string("\"C:\\Games\\Velkor\\Velkor.exe\" --uninstall")},
        {"URLInfoAbout", reg_string(settings().site_base)},
        {"NoModify", RegValue{REG_DWORD, {1, 0, 0, 0}}},
        {"NoRepair", RegValue{REG_DWORD, {1, 0, 0, 0}}},
        {"EstimatedSize", RegValue{REG_DWORD, {0x20, 0x7E, 0x75, 0x00}}},  // 7700000 = 0x757E20
    };
    std::vector<std::string> names;
    for (const auto& [name, value] : values) {
        names.push_back(name);
        auto stored = host().reg_query(Hive::current_user, kUninstallKey, name);
        ASSERT_TRUE(stored) << name;
        EXPECT_EQ(stored->type, value.type) << name;
        EXPECT_EQ(stored->data, value.data) << name;
    }
    // Comparing the recorded names with the table shows that each value is written exactly once,
    // in this order, and nothing else is written.
    EXPECT_EQ(reg_writes, names);
    EXPECT_EQ(reg_text("Velkor"), std::string("V\0e\0l\0k\0o\0r\0\0\0", 14));

    // The installed copy is started in its folder; then this one asks to exit.
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, target);
    // The target has no spaces, so quote_arg leaves it bare and the command line holds just the
    // program.
    EXPECT_EQ(spawned[0].command_line, quote_arg(target));
    EXPECT_EQ(spawned[0].working_dir, std::optional<std::string>("C:\\Games\\Velkor"));
    EXPECT_EQ(spawned[0].flags, 0u);
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(InstallTest, WithoutDesktopLeavesTheDesktopAlone) {
    // With the desktop flag off, install must neither overwrite an existing desktop link nor
    // create one; the start menu link and registry entry are still written.
    const std::string desktop = *desktop_link();
    ASSERT_TRUE(host().write_file(desktop, "old shortcut"));
    ASSERT_TRUE(install("C:\\Games\\Velkor", false, app));
    EXPECT_EQ(read(desktop), "old shortcut");
    EXPECT_TRUE(exists(*start_menu_link()));
    EXPECT_TRUE(host().reg_query(Hive::current_user, kUninstallKey, "DisplayName"));

    ASSERT_TRUE(host().remove_file(desktop));
    ASSERT_TRUE(install("C:\\Games\\Velkor", false, app));
    EXPECT_FALSE(exists(desktop));
}

TEST_F(InstallTest, ReplacesAnEarlierInstallation) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
    // The existing files are longer than what replaces them, so comparing with the freshly written
    // desktop link shows that no tail of the old bytes is left.
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\Velkor.exe",
                                  "an older launcher, longer than this one"));
    ASSERT_TRUE(host().write_file(*start_menu_link(), std::string(4000, 'x')));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, kUninstallKey));
    // A value outside the ten must survive, while DisplayVersion must be overwritten.
    ASSERT_TRUE(host().reg_set(Hive::current_user, kUninstallKey, "Comments", reg_string("kept")));
    ASSERT_TRUE(
        host().reg_set(Hive::current_user, kUninstallKey, "DisplayVersion", reg_string("0.1.0")));

    ASSERT_TRUE(install("C:\\Games\\Velkor", true, app));
    EXPECT_EQ(read("C:\\Games\\Velkor\\Velkor.exe"), kLauncherBytes);
    EXPECT_EQ(read(*start_menu_link()), read(*desktop_link())) << "replaced, not appended to";
    EXPECT_EQ(host().reg_query(Hive::current_user, kUninstallKey, "DisplayVersion")->data,
              reg_string("0.3.1").data);
    EXPECT_EQ(host().reg_query(Hive::current_user, kUninstallKey, "Comments")->data,
              reg_string("kept").data);
}

TEST_F(InstallTest, TheInstalledCopyItselfCopiesAndStartsNothing) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\Velkor.exe", kLauncherBytes));
    running = "c:\\Games\\Velkor\\Velkor.exe";  // drive letters compare without case
    // Counts copy attempts, so the test can check that install does not copy onto itself when the
    // running path names the target.
    int copies = 0;
    fake.copy_file_hook = [&](const std::string&, const std::string&) -> OsResult<void> {
        ++copies;
        return {};
    };
    // When already running from the target, install still writes launcher.json and the registry,
    // but it starts nothing and does not ask to exit.
    ASSERT_TRUE(install("C:\\Games\\Velkor", true, app));
    EXPECT_EQ(copies, 0);
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(app.exits.empty());
    EXPECT_TRUE(exists("C:\\Games\\Velkor\\launcher.json"));
    EXPECT_TRUE(host().reg_query(Hive::current_user, kUninstallKey, "EstimatedSize"));
}

TEST_F(InstallTest, RefusedFoldersTouchNothing) {
    bool touched = false;
    // Any folder creation marks the test as touched, so a refusal must come before install creates
    // the folder.
    fake.create_dir_all_hook = [&](const std::string&) -> OsResult<void> {
        touched = true;
        return {};
    };
    // The leading ideographic space and trailing no-break space must be trimmed too; otherwise the
    // folder would be refused as not full, not as forbidden.
    const RuleCase cases[] = {
        {"", kFullPath},
        {" \t ", kFullPath},
        {"Games\\Velkor", kFullPath},
        {"C:Games\\Velkor", kFullPath},
        {"\\Games\\Velkor", kFullPath},
        {"\u3000C:\\Program Files\\Velkor\u00A0", kForbidden},
        {"c:\\PROGRAM FILES (X86)\\Velkor", kForbidden},
        {"C:\\Windows", kForbidden},
        {"D:\\Games\\Windows\\Velkor", kForbidden},
    };
    for (const auto& c : cases) {
        auto done = install(c.folder, true, app);
        ASSERT_FALSE(done) << c.folder;
        EXPECT_EQ(done.error(), c.refusal) << c.folder;
    }
    EXPECT_FALSE(touched);
    EXPECT_TRUE(app.exits.empty());
}

TEST_F(InstallTest, FoldersThatPassTheRules) {
    // Each passes the rules and installs; the forward-slash "Program Files" spelling shows that
    // the forbidden check only sees backslashes.
    for (const char* folder :
         {"C:\\Games\\WindowsApps", "C:\\My Windows\\Velkor", "C:/Program Files/Velkor"}) {
        auto done = install(folder, false, app);
        EXPECT_TRUE(done) << folder << ": " << (done ? "" : done.error());
        EXPECT_TRUE(exists(winpath::join(folder, "Velkor.exe"))) << folder;
    }
}

TEST_F(InstallTest, SpaceFigures) {
    const SpaceCase cases[] = {
        {5000000000ULL, "Not enough space: 5.0 GB free, 8.6 GB needed."},
        {8589934591ULL, "Not enough space: 8.6 GB free, 8.6 GB needed."},
        {8589934592ULL, nullptr},
    };
    for (const auto& c : cases) {
        // disk_space_hook reads free at call time, so each case changes only what the next install
        // sees.
        free = c.free;
        auto done = install("C:\\Games\\Velkor", false, app);
        if (c.refusal) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.refusal);
            EXPECT_TRUE(exists("C:\\Games\\Velkor")) << "the folder stays (no roll-back)";
            EXPECT_FALSE(exists("C:\\Games\\Velkor\\Velkor.exe"));
        } else {
            EXPECT_TRUE(done) << done.error();
        }
    }
}

TEST_F(InstallTest, MissingDriveFailsBeforeTheSpaceQuery) {
    // No Q: drive exists in the prefix, so folder creation fails. Its text starts with a fixed
    // prefix and ends with ")". The space query is never reached, which fixes creation before the
    // query.
    auto done = install("Q:\\Games\\Velkor", false, app);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Cannot create the folder: ")) << done.error();
    EXPECT_TRUE(done.error().ends_with(")")) << done.error();
    EXPECT_TRUE(space_queries.empty());
}

// A folder of the machine moved aside for a scope, then put back: on Windows the machine is the
// test's own only for the test's time.
class MovedAside {
  public:
    // std::filesystem::rename without an error_code throws if the move fails, so a test never runs
    // believing the folder is gone when it is not.
    explicit MovedAside(const std::string& folder) : folder_(folder), aside_(folder_) {
        aside_ += ".moved-aside";
        std::filesystem::rename(folder_, aside_);
    }
    // The error_code overload keeps a failed restore from throwing out of a destructor.
    ~MovedAside() {
        std::error_code ec;
        std::filesystem::rename(aside_, folder_, ec);
    }
    // Copying is deleted so one folder is never restored twice.
    MovedAside(const MovedAside&) = delete;
    MovedAside& operator=(const MovedAside&) = delete;

  private:
    std::filesystem::path folder_, aside_;
};

TEST_F(InstallTest, EachStepsFailureText) {
    const OsError denied = os_error(5);
    // Points at the current iteration's prefix, so the start-menu case can move that prefix's own
    // folder aside.
    const TempPrefix* machine = nullptr;
    std::optional<MovedAside> moved;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string expected;
    };
    // Each case breaks one step while the others behave as in SetUp, and names the exact text
    // install must return for that step.
    const std::vector<Case> cases = {
        {"probe",
         [&] {
             fake.open_file_hook = [&](const std::string& path,
                                       OpenMode mode) -> OsResult<std::unique_ptr<FileHandle>> {
                 if (path.ends_with(".velkor-write-test")) return std::unexpected(denied);
                 return fake.base().open_file(path, mode);
             };
         },
         "Cannot write to the folder: " + denied.text()},
        {"space query",
         [&] {
             fake.disk_space_hook = [](const std::string&) -> OsResult<Host::Space> {
                 return std::unexpected(os_error(21));
             };
         },
         test::system_text(21, "The device is not ready.")},
        {"own path",
         [&] {
             fake.current_exe_hook = [&]() -> OsResult<std::string> {
                 return std::unexpected(denied);
             };
         },
         denied.text()},
        {"copy",
         [&] {
             fake.copy_file_hook = [&](const std::string&, const std::string&) -> OsResult<void> {
                 return std::unexpected(denied);
             };
         },
         "Cannot copy the launcher: " + denied.text()},
        {"configuration",
         [&] {
             fake.open_file_hook = [&](const std::string& path,
                                       OpenMode mode) -> OsResult<std::unique_ptr<FileHandle>> {
                 if (path.ends_with("launcher.json")) return std::unexpected(denied);
                 return fake.base().open_file(path, mode);
             };
         },
         denied.text()},
        {"start menu folder removed",
         [&] {
             // Removed by the user, then the launcher starts on that machine.
             moved.emplace(machine->host_path(*winpath::parent(*start_menu_link())));
             reset_host();
         },
         "io:" + test::system_text(3, "The system cannot find the path specified.")},
        {"registry key",
         [&] {
             fake.reg_create_key_hook = [&](Hive, const std::string&) -> OsResult<void> {
                 return std::unexpected(denied);
             };
         },
         denied.text()},
        {"registry value", [&] { failing_value = "Publisher"; }, denied.text()},
        {"registry dword", [&] { failing_value = "NoRepair"; }, denied.text()},
        {"start", [&] { spawn_error = 2; },
         "Cannot start the installed launcher: " + os_error(2).text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh prefix per case keeps files and registry values from one case out of the next.
        TempPrefix fresh;
        machine = &fresh;
        // SetUp runs again to reinstall its hooks, which a case like the space query replaces, and
        // to write the downloaded launcher into the new prefix.
        SetUp();
        c.arrange();
        auto done = install("C:\\Games\\Velkor", true, app);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.expected);
        EXPECT_TRUE(app.exits.empty());
        // SetUp does not set these hooks or the failure fields, so they are cleared by hand before
        // the next case. The moved folder is put back here too.
        fake.open_file_hook = nullptr;
        fake.copy_file_hook = nullptr;
        fake.reg_create_key_hook = nullptr;
        failing_value.clear();
        spawn_error.reset();
        moved.reset();
    }
}

TEST_F(InstallTest, AFailedValueWriteStopsTheValuesAfterIt) {
    // Publisher is the third of the ten values.
    failing_value = "Publisher";
    ASSERT_FALSE(install("C:\\Games\\Velkor", true, app));
    EXPECT_TRUE(host().reg_query(Hive::current_user, kUninstallKey, "DisplayVersion"));
    EXPECT_FALSE(host().reg_query(Hive::current_user, kUninstallKey, "DisplayIcon"));
    EXPECT_EQ(reg_writes, (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher"}));
    // No roll-back: what came before stays.
    EXPECT_TRUE(exists("C:\\Games\\Velkor\\Velkor.exe"));
    EXPECT_TRUE(exists(*desktop_link()));
    EXPECT_TRUE(exists(*start_menu_link()));
}

TEST_F(InstallTest, NoKnownFoldersSkipsTheShortcuts) {
    // With no known folders, neither shortcut path exists; install must still succeed and write
    // the registry.
    fake.known_folder_hook = [](KnownFolder) -> std::optional<std::string> { return std::nullopt; };
    auto done = install("C:\\Games\\Velkor", true, app);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(host().reg_query(Hive::current_user, kUninstallKey, "UninstallString"));
}

TEST_F(InstallTest, CopyOverARunningExecutableIsRefused) {
    // An executable that is running cannot be opened for writing on this host either.
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
    // Only writes opened without truncation are refused. The setup write of "running" below still
    // passes, while install's copy onto the file is refused with a sharing violation, and the old
    // bytes must stay.
    fake.open_file_hook = [&](const std::string& path,
                              OpenMode mode) -> OsResult<std::unique_ptr<FileHandle>> {
        if (path == "C:\\Games\\Velkor\\Velkor.exe" && mode.write && !mode.truncate)
            return std::unexpected(os_error(kErrorSharingViolation));
        return fake.base().open_file(path, mode);
    };
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\Velkor.exe", "running"));
    auto done = install("C:\\Games\\Velkor", true, app);
    ASSERT_FALSE(done);
    EXPECT_EQ(
        done.error(),
        "Cannot copy the launcher: " +
            test::system_text(32,
                              "The process cannot access the file because it is being used by "
                              "another process."));
    EXPECT_EQ(read("C:\\Games\\Velkor\\Velkor.exe"), "running");
}

}  // namespace
}  // namespace velkor
