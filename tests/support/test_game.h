#pragma once
// The game program of the tests (tests/programs/test_game_main.cpp, built on each host): with
// VELKOR_TEST_GAME_RECORD in its environment it records the folder it was started in there.
//
//   host().write_file(exe, test::test_game());                 // a game the launcher can start
//   EXPECT_EQ(test::record_once_ended(record, exe), folder);   // once it has run and ended
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"

namespace velkor::test {

// The program's bytes.
inline std::string test_game() {
    return read_file(VELKOR_BUILD_DIR "/velkor-test-game" VELKOR_EXE_SUFFIX);
}

// Removes a program file that the test started once the program has ended (Windows keeps the file
// of a running program), waiting up to ten seconds.
inline void remove_when_ended(const std::filesystem::path& exe) {
    std::error_code ec;
    for (int i = 0; i < 400 && !std::filesystem::remove(exe, ec) && std::filesystem::exists(exe);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(std::filesystem::exists(exe)) << exe << " is still running";
}

// What a program started from `exe` (a copy of the test's own) wrote to `record` and renamed into
// place, such as the folder the test game was started in; "<absent>" when it wrote nothing. The
// record is read once the program has ended and its file is removed: on Windows the program may
// still hold the record's new name open for a moment after the rename shows it, and no one else
// may open it then. Waits up to 30 s for the record, then up to ten seconds for the end.
inline std::string record_once_ended(const std::filesystem::path& record,
                                     const std::filesystem::path& exe) {
    // The name first: Linux removes a running program's file at once, and there a record that has
    // its name is whole.
    for (int i = 0; i < 1200 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    remove_when_ended(exe);
    return read_file_if_exists(record).value_or("<absent>");
}

}  // namespace velkor::test
