// A stand-in for the game in journey tests: writes the folder it was started in (UTF-8, no newline)
// to the file that VELKOR_TEST_GAME_RECORD names, and exits 0. Without that variable it only exits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

int main() {
    const char* record = std::getenv("VELKOR_TEST_GAME_RECORD");
    if (record == nullptr || *record == '\0') return 0;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) {
        std::fprintf(stderr, "test game: no working folder: %s\n", ec.message().c_str());
        return 1;
    }
    const std::u8string text = here.u8string();
    // Written beside the record and renamed, so a reader never sees half of it.
    const std::filesystem::path done(record);
    std::filesystem::path partial = done;
    partial += ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(text.data()),
              static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return 1;
    std::filesystem::rename(partial, done, ec);
    return ec ? 1 : 0;
}
