#pragma once
// The game program of the tests (tests/programs/test_game_main.cpp, built on each host): with
// VELKOR_TEST_GAME_RECORD in its environment it records the folder it was started in there.
//
//   host().write_file(exe, test::test_game());          // a game the launcher can start
//   EXPECT_EQ(test::wait_record(record), folder);       // once it has run
//   test::remove_when_ended(exe);                        // nothing of it outlives the test
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace velkor::test {

// The program's bytes.
inline std::string test_game() {
    std::ifstream in(VELKOR_BUILD_DIR "/velkor-test-game" VELKOR_EXE_SUFFIX, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(bytes.empty()) << "velkor-test-game is not built";
    return bytes;
}

// Waits up to ten seconds for the record (a host path): the folder the game was started in, or
// "<absent>" when none came.
inline std::string wait_record(const std::filesystem::path& record) {
    for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(record, std::ios::binary);
    if (!in) return "<absent>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

}  // namespace velkor::test
