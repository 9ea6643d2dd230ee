// File operations through the host, on real files in a temporary prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/host.h"
#include "support/fake_host.h"
#include "support/system_text.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

bool executable(const std::string& host_path) {
    struct stat st;
    return ::stat(host_path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

TEST(Files, WriteReadMetadata) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\My Game"));
    ASSERT_TRUE(host().write_file("C:\\Games\\My Game\\a.txt", "hello"));
    EXPECT_EQ(host().read_file("C:\\Games\\My Game\\a.txt").value(), "hello");
    ASSERT_TRUE(host().write_file("C:\\Games\\My Game\\a.txt", "hi"));  // truncates
    EXPECT_EQ(host().read_file("C:\\Games\\My Game\\a.txt").value(), "hi");

    auto meta = host().metadata("C:\\Games\\My Game\\a.txt");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 2u);
    EXPECT_FALSE(meta->is_dir);
    // FILETIME of now, within a day.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t filetime_now =
        (std::chrono::duration_cast<std::chrono::seconds>(now).count() + 11644473600LL) *
        10000000LL;
    EXPECT_LT(std::llabs(meta->last_write - filetime_now), 864000000000LL);
    EXPECT_TRUE(host().metadata("C:\\Games\\My Game").value().is_dir);

    auto missing = host().metadata("C:\\Games\\none.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              test::system_text(2, "The system cannot find the file specified."));
}

TEST(Files, ExeFilesAreExecutable) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().create_dir_all("C:\\G"));
    ASSERT_TRUE(host().write_file("C:\\G\\a.exe", "x"));
    ASSERT_TRUE(host().write_file("C:\\G\\b.EXE", "x"));
    ASSERT_TRUE(host().write_file("C:\\G\\c.txt", "x"));
    auto handle = host().open_file("C:\\G\\d.Exe", {.write = true, .create = true});
    ASSERT_TRUE(handle);
    ASSERT_TRUE((*handle)->close());
    ASSERT_TRUE(host().copy_file("C:\\G\\c.txt", "C:\\G\\e.exe"));
    ASSERT_TRUE(host().write_file("C:\\G\\f.txt", "x"));
    ASSERT_TRUE(host().rename("C:\\G\\f.txt", "C:\\G\\f.exe"));
    for (const char* name : {"a.exe", "b.EXE", "d.Exe", "e.exe", "f.exe"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(executable(prefix.host_path(std::string("C:\\G\\") + name)));
    }
    EXPECT_FALSE(executable(prefix.host_path("C:\\G\\c.txt")));
}

TEST(Files, StreamingHandle) {
    test::TempPrefix prefix;
    const std::string path = "C:\\part.bin";
    {
        auto h = host().open_file(path, {.write = true, .create = true, .truncate = true});
        ASSERT_TRUE(h);
        ASSERT_TRUE((*h)->write_all("abc", 3));
        ASSERT_TRUE((*h)->flush());
        ASSERT_TRUE((*h)->sync());
        ASSERT_TRUE((*h)->close());
    }
    {
        auto h = host().open_file(path, {.append = true});
        ASSERT_TRUE(h);
        ASSERT_TRUE((*h)->write_all("def", 3));
    }
    auto h = host().open_file(path, {.read = true});
    ASSERT_TRUE(h);
    char buffer[16];
    auto n = (*h)->read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "abcdef");
    EXPECT_EQ((*h)->read(buffer, sizeof buffer).value(), 0u);

    EXPECT_EQ(host().open_file("C:\\none.bin", {.read = true}).error().code, 2);
    EXPECT_FALSE(host().open_file(path, {.read = true, .create = true}));  // create needs write
}

TEST(Files, RemoveRenameCopy) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().create_dir_all("C:\\d\\sub\\deeper"));
    ASSERT_TRUE(host().write_file("C:\\d\\sub\\f.txt", "1"));
    EXPECT_FALSE(host().remove_dir("C:\\d\\sub"));   // not empty
    EXPECT_FALSE(host().remove_file("C:\\d\\sub"));  // a folder
    ASSERT_TRUE(host().write_file("C:\\d\\g.txt", "2"));
    ASSERT_TRUE(host().rename("C:\\d\\g.txt", "C:\\d\\sub\\f.txt"));  // replaces
    EXPECT_EQ(host().read_file("C:\\d\\sub\\f.txt").value(), "2");
    ASSERT_TRUE(host().copy_file("C:\\d\\sub\\f.txt", "C:\\d\\copy.txt"));
    ASSERT_TRUE(host().write_file("C:\\d\\sub\\f.txt", "3"));
    ASSERT_TRUE(host().copy_file("C:\\d\\sub\\f.txt", "C:\\d\\copy.txt"));  // replaces
    EXPECT_EQ(host().read_file("C:\\d\\copy.txt").value(), "3");
    EXPECT_FALSE(host().copy_file("C:\\d\\copy.txt", "C:\\d\\copy.txt"));  // onto itself: kept
    EXPECT_EQ(host().read_file("C:\\d\\copy.txt").value(), "3");
    EXPECT_EQ(host().copy_file("C:\\d\\none", "C:\\d\\x").error().code, 2);

    ASSERT_TRUE(host().remove_file("C:\\d\\copy.txt"));
    EXPECT_EQ(host().remove_file("C:\\d\\copy.txt").error().code, 2);
    ASSERT_TRUE(host().remove_dir("C:\\d\\sub\\deeper"));
    ASSERT_TRUE(host().remove_dir_all("C:\\d"));
    EXPECT_FALSE(fs::exists(prefix.host_path("C:\\d")));
    EXPECT_EQ(host().remove_dir_all("C:\\d").error().code, 2);
}

TEST(Files, FinalPathResolvesLinks) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().create_dir_all("C:\\real"));
    ASSERT_TRUE(host().write_file("C:\\real\\target.exe", "x"));
    fs::create_directory_symlink(prefix.host_path("C:\\real"), prefix.host_path("C:\\link"));
    EXPECT_EQ(host().final_path("C:\\link\\target.exe").value(), "C:\\real\\target.exe");
    EXPECT_EQ(host().final_path("C:\\link\\none.exe").error().code, 2);
}

TEST(Files, DiskSpace) {
    test::TempPrefix prefix;
    auto space = host().disk_space("C:\\");
    ASSERT_TRUE(space);
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);
    EXPECT_EQ(host().disk_space("C:\\no\\such\\folder").error().text(),
              test::system_text(3, "The system cannot find the path specified."));
}

TEST(Files, FakeHostOverridesOneOperation) {
    test::TempPrefix prefix;
    {
        test::FakeHost fake;
        fake.disk_space_hook = [](const std::string&) -> OsResult<Host::Space> {
            return Host::Space{0, 100};
        };
        EXPECT_EQ(host().disk_space("C:\\").value().free, 0u);
        ASSERT_TRUE(host().write_file("C:\\through.txt", "real"));  // no hook: the real host
    }
    EXPECT_EQ(host().read_file("C:\\through.txt").value(), "real");
    EXPECT_GT(host().disk_space("C:\\").value().total, 100u);
}

}  // namespace
}  // namespace velkor
