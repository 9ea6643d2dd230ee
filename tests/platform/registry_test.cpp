// The registry through the host: on Linux the emulated one in a temporary prefix, on Windows the
// system's own, below a key of the test's that is removed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/host.h"
#include "platform/text.h"
#include "support/system_text.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/registry.h"
#endif

namespace velkor {
namespace {

RegValue sz(const std::string& text) {
    return {REG_SZ, text::utf16le_with_nul(text)};
}
RegValue dword(uint32_t v) {
    return {REG_DWORD, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

// The names of a key's sub-keys and values in the case the registry keeps them, sorted.
struct KeyNames {
    std::vector<std::string> subkeys;
    std::vector<std::string> values;
};

KeyNames names_in(const test::TempPrefix& prefix, Hive hive, const std::string& key) {
    KeyNames names;
#ifdef _WIN32
    (void)prefix;
    HKEY handle = nullptr;
    const std::u16string name16 = text::to_utf16(key);
    const std::wstring wide_key(name16.begin(), name16.end());
    if (RegOpenKeyExW(hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                      wide_key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot open " << key;
        return names;
    }
    const auto narrow = [](const wchar_t* name, DWORD size) {
        return text::from_utf16(std::u16string(name, name + size));
    };
    wchar_t name[16384];
    for (DWORD i = 0;; ++i) {
        DWORD size = 16384;
        if (RegEnumKeyExW(handle, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.subkeys.push_back(narrow(name, size));
    }
    for (DWORD i = 0;; ++i) {
        DWORD size = 16384;
        if (RegEnumValueW(handle, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.values.push_back(narrow(name, size));
    }
    RegCloseKey(handle);
#else
    auto listing = posix::Registry(prefix.root() + "/registry").list(hive, key);
    if (!listing) {
        ADD_FAILURE() << "cannot list " << key << ": " << listing.error().text();
        return names;
    }
    for (const std::string& path : listing->subkeys)
        names.subkeys.push_back(path.substr(path.find_last_of('\\') + 1));
    for (const auto& value : listing->values) names.values.push_back(value.name);
#endif
    std::sort(names.subkeys.begin(), names.subkeys.end());
    std::sort(names.values.begin(), names.values.end());
    return names;
}

// A key of its own for each test, below which it works.
class Registry : public ::testing::Test {
  protected:
    void TearDown() override { (void)host().reg_delete_tree(Hive::current_user, base_); }

    test::TempPrefix prefix_;
    const std::string base_name_ = "VelkorRegistryTest" + std::to_string(std::random_device()());
    const std::string base_ = "Software\\" + base_name_;
    const std::string key_ = base_ + "\\Uninstall\\Velkor";
};

TEST_F(Registry, TypedValuesRoundTrip) {
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, key_));
    const std::pair<const char*, RegValue> values[] = {
        {"DisplayName", sz("Velkor")},
        {"EstimatedSize", dword(7700000)},
        {"Bytes", {REG_BINARY, {0, 1, 0xFF, '\n', '\t', '%'}}},
        {"Empty", {REG_BINARY, {}}},
        {"", sz("default value")},
        {"Tab\tand\nline %41", {REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
        {"Unicode \xC3\xA9", sz("\xE2\x82\xAC")},
        {"Path", {REG_EXPAND_SZ, text::utf16le_with_nul("%SystemRoot%\\x")}},
        {"Quad", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}}},
    };
    for (const auto& [name, value] : values)
        ASSERT_TRUE(host().reg_set(Hive::current_user, key_, name, value));
    reset_host();  // read back as a new process would
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        auto got = host().reg_query(Hive::current_user, key_, name);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->type, value.type);
        EXPECT_EQ(got->data, value.data);
    }
    // The other hive is separate.
    EXPECT_EQ(host().reg_query(Hive::local_machine, key_, "DisplayName").error().code, 2);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, base_ + "\\Velkor\\Sub"));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, base_ + "\\VELKOR\\Other"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, base_ + "\\velkor", "Name", sz("one")));
    ASSERT_TRUE(host().reg_set(Hive::current_user, base_ + "\\Velkor", "NAME", sz("two")));
    EXPECT_EQ(host().reg_key_exists(Hive::current_user, base_ + "\\VELKOR\\sub").value(), true);
    EXPECT_EQ(host().reg_query(Hive::current_user, base_ + "\\Velkor", "name").value().data,
              sz("two").data);

    // One key and one value, named as first written.
    EXPECT_EQ(names_in(prefix_, Hive::current_user, base_).subkeys,
              std::vector<std::string>{"Velkor"});
    const KeyNames names = names_in(prefix_, Hive::current_user, base_ + "\\VELKOR");
    EXPECT_EQ(names.values, std::vector<std::string>{"Name"});
    EXPECT_EQ(names.subkeys, (std::vector<std::string>{"Other", "Sub"}));
}

TEST_F(Registry, MissingKeysAndValuesAreFileNotFound) {
    struct Case {
        const char* what;
        OsResult<void> result;
    };
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, key_));
    auto query_missing_value = host().reg_query(Hive::current_user, key_, "none");
    auto query_missing_key = host().reg_query(Hive::current_user, key_ + "\\none", "x");
    const Case cases[] = {
        {"set in a missing key",
         host().reg_set(Hive::current_user, base_ + "\\None", "x", sz("y"))},
        {"delete a missing tree", host().reg_delete_tree(Hive::current_user, base_ + "\\None")},
        {"query a missing value",
         query_missing_value ? OsResult<void>()
                             : OsResult<void>(std::unexpected(query_missing_value.error()))},
        {"query in a missing key",
         query_missing_key ? OsResult<void>()
                           : OsResult<void>(std::unexpected(query_missing_key.error()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().code, kErrorFileNotFound);
        EXPECT_EQ(c.result.error().text(),
                  test::system_text(2, "The system cannot find the file specified."));
    }
    EXPECT_EQ(host().reg_key_exists(Hive::current_user, base_ + "\\None").value(), false);
}

TEST_F(Registry, DeleteTreeTakesEverythingBelow) {
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, base_ + "\\Velkor\\a\\b"));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, base_ + "\\Velkor-Other"));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, base_ + "\\VelkorX"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, base_ + "\\Velkor\\a", "v", dword(1)));
    ASSERT_TRUE(host().reg_delete_tree(Hive::current_user, base_ + "\\velkor"));
    for (const char* gone : {"\\Velkor", "\\Velkor\\a", "\\Velkor\\a\\b"})
        EXPECT_EQ(host().reg_key_exists(Hive::current_user, base_ + gone).value(), false) << gone;
    for (const char* kept : {"", "\\Velkor-Other", "\\VelkorX"})
        EXPECT_EQ(host().reg_key_exists(Hive::current_user, base_ + kept).value(), true) << kept;
    EXPECT_EQ(host().reg_delete_tree(Hive::current_user, base_ + "\\Velkor").error().code, 2);
}

#ifndef _WIN32
// The emulation's hive files: the lock that two writers share, damaged and unwritable hives.
// Windows keeps its registry itself.

const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor";

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(EmulatedHive, TwoProcessesLoseNoWrites) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, kKey));
    constexpr int kWrites = 60;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    {
        posix::Registry registry(prefix.root() + "/registry");
        for (int i = 0; i < kWrites; ++i) {
            auto done = registry.set(Hive::current_user, kKey, std::string(who) + std::to_string(i),
                                     dword(i));
            if (!done) {
                if (child == 0) ::_exit(1);
                ADD_FAILURE() << done.error().text();
            }
        }
    }
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (const char* name : {"child", "parent"})
        for (int i = 0; i < kWrites; ++i) {
            auto got = host().reg_query(Hive::current_user, kKey, name + std::to_string(i));
            ASSERT_TRUE(got) << name << i;
            EXPECT_EQ(got->data, dword(i).data);
        }
}

TEST(EmulatedHive, DamagedHiveKeepsWhatIsReadableAndIsRepaired) {
    test::TempPrefix prefix;
    const std::string file = prefix.root() + "/registry/HKEY_CURRENT_USER.hive";
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Kept"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Kept", "before", sz("1")));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Hurt"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Hurt", "Damaged", sz("2")));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Kept", "after", sz("3")));

    std::string text = test::read_file(file);
    size_t at = text.find("Damaged");
    ASSERT_NE(at, std::string::npos);
    text[at] = 'X';
    text += "\x01\xFF garbage without an end";
    write_text(file, text);

    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Hurt", "Damaged").error().code, 2);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Kept", "before").value().data,
              sz("1").data);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Kept", "after").value().data,
              sz("3").data);

    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Kept", "new", sz("4")));
    std::string repaired = test::read_file(file);
    EXPECT_EQ(repaired.find("garbage"), std::string::npos);
    EXPECT_EQ(repaired.find("XDamaged"), std::string::npos);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Kept", "before").value().data,
              sz("1").data);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Kept", "new").value().data,
              sz("4").data);
    EXPECT_EQ(host().reg_key_exists(Hive::current_user, "Software\\Hurt").value(), true);
}

TEST(EmulatedHive, HiveOfRandomBytesReadsAsEmpty) {
    test::TempPrefix prefix;
    const std::string file = prefix.root() + "/registry/HKEY_CURRENT_USER.hive";
    std::mt19937 random(7);
    for (size_t size : {size_t(1), size_t(100), size_t(1) << 20}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        write_text(file, bytes);
        EXPECT_EQ(host().reg_key_exists(Hive::current_user, "Software").value(), false);
        ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Fresh"));
        ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Fresh", "v", dword(5)));
        EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Fresh", "v").value().data,
                  dword(5).data);
    }
}

// A registry folder that cannot be written still reads: the reader makes no lock file there.
// The folder is mounted read-only in a private mount namespace of a child process.
TEST(EmulatedHive, ReadOnlyFolderStillReads) {
    if (::system("unshare -m /bin/true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespaces here";
    test::TempPrefix prefix;
    const std::string dir = prefix.root() + "/registry";
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, kKey));
    ASSERT_TRUE(host().reg_set(Hive::current_user, kKey, "kept", dword(7)));
    ::unlink((dir + "/HKEY_CURRENT_USER.hive.lock").c_str());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            ::_exit(10);
        posix::Registry registry(dir);
        auto got = registry.query(Hive::current_user, kKey, "kept");
        if (!got) ::_exit(1);
        if (got->data != dword(7).data) ::_exit(2);
        // Writing fails with the system's code and leaves the hive as it was.
        auto set = registry.set(Hive::current_user, kKey, "new", dword(8));
        if (set || set.error().code != 19) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif

}  // namespace
}  // namespace velkor
