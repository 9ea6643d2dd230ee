// The emulated registry through the host, in a temporary prefix.
#include "platform/posix/registry.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/host.h"
#include "platform/text.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor";

RegValue sz(const std::string& text) {
    return {REG_SZ, text::utf16le_with_nul(text)};
}
RegValue dword(uint32_t v) {
    return {REG_DWORD, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(Registry, TypedValuesRoundTrip) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, kKey));
    const std::pair<const char*, RegValue> values[] = {
        {"DisplayName", sz("Velkor")},
        {"EstimatedSize", dword(7700000)},
        {"Bytes", {REG_BINARY, {0, 1, 0xFF, '\n', '\t', '%'}}},
        {"Empty", {REG_BINARY, {}}},
        {"", sz("default value")},
        {"Tab\tand\nline %41", {REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
        {"Unicode \xC3\xA9", sz("\xE2\x82\xAC")},
    };
    for (const auto& [name, value] : values)
        ASSERT_TRUE(host().reg_set(Hive::current_user, kKey, name, value));
    reset_host();  // read back as a new process would
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        auto got = host().reg_query(Hive::current_user, kKey, name);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->type, value.type);
        EXPECT_EQ(got->data, value.data);
    }
    // The other hive is separate.
    EXPECT_EQ(host().reg_query(Hive::local_machine, kKey, "DisplayName").error().code, 2);
}

TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Velkor\\Sub"));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "SOFTWARE\\VELKOR\\Other"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "software\\velkor", "Name", sz("one")));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "SOFTWARE\\Velkor", "NAME", sz("two")));
    EXPECT_EQ(host().reg_key_exists(Hive::current_user, "software\\VELKOR\\sub").value(), true);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Velkor", "name").value().data,
              sz("two").data);

    posix::Registry registry(prefix.root() + "/registry");
    auto listing = registry.list(Hive::current_user, "SOFTWARE\\velkor");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->path, "Software\\Velkor");
    ASSERT_EQ(listing->values.size(), 1u);
    EXPECT_EQ(listing->values[0].name, "Name");
    EXPECT_EQ(listing->subkeys,
              (std::vector<std::string>{"Software\\Velkor\\Other", "Software\\Velkor\\Sub"}));
}

TEST(Registry, MissingKeysAndValuesAreFileNotFound) {
    test::TempPrefix prefix;
    struct Case {
        const char* what;
        OsResult<void> result;
    };
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, kKey));
    auto query_missing_value = host().reg_query(Hive::current_user, kKey, "none");
    auto query_missing_key = host().reg_query(Hive::current_user, kKey + "\\none", "x");
    const Case cases[] = {
        {"set in a missing key",
         host().reg_set(Hive::current_user, "Software\\None", "x", sz("y"))},
        {"delete a missing tree", host().reg_delete_tree(Hive::current_user, "Software\\None")},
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
                  "The system cannot find the file specified. (os error 2)");
    }
    EXPECT_EQ(host().reg_key_exists(Hive::current_user, "Software\\None").value(), false);
}

TEST(Registry, DeleteTreeTakesEverythingBelow) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Velkor\\a\\b"));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Velkor-Other"));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\VelkorX"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Velkor\\a", "v", dword(1)));
    ASSERT_TRUE(host().reg_delete_tree(Hive::current_user, "software\\velkor"));
    for (const char* gone : {"Software\\Velkor", "Software\\Velkor\\a", "Software\\Velkor\\a\\b"})
        EXPECT_EQ(host().reg_key_exists(Hive::current_user, gone).value(), false) << gone;
    for (const char* kept : {"Software", "Software\\Velkor-Other", "Software\\VelkorX"})
        EXPECT_EQ(host().reg_key_exists(Hive::current_user, kept).value(), true) << kept;
    EXPECT_EQ(host().reg_delete_tree(Hive::current_user, "Software\\Velkor").error().code, 2);
}

TEST(Registry, TwoProcessesLoseNoWrites) {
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

TEST(Registry, DamagedHiveKeepsWhatIsReadableAndIsRepaired) {
    test::TempPrefix prefix;
    const std::string file = prefix.root() + "/registry/HKEY_CURRENT_USER.hive";
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Kept"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Kept", "before", sz("1")));
    ASSERT_TRUE(host().reg_create_key(Hive::current_user, "Software\\Hurt"));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Hurt", "Damaged", sz("2")));
    ASSERT_TRUE(host().reg_set(Hive::current_user, "Software\\Kept", "after", sz("3")));

    std::string text = read_text(file);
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
    std::string repaired = read_text(file);
    EXPECT_EQ(repaired.find("garbage"), std::string::npos);
    EXPECT_EQ(repaired.find("XDamaged"), std::string::npos);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Kept", "before").value().data,
              sz("1").data);
    EXPECT_EQ(host().reg_query(Hive::current_user, "Software\\Kept", "new").value().data,
              sz("4").data);
    EXPECT_EQ(host().reg_key_exists(Hive::current_user, "Software\\Hurt").value(), true);
}

TEST(Registry, HiveOfRandomBytesReadsAsEmpty) {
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
TEST(Registry, ReadOnlyFolderStillReads) {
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

}  // namespace
}  // namespace velkor
