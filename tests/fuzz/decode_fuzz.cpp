// decode_and_verify on arbitrary part-file bytes: never a crash, and the destination changes only
// when the decoded bytes have the expected digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/decode.h"
#include "update/sha256.h"

namespace fs = std::filesystem;

namespace {

const std::string kOld = "old game file";
const std::string kWanted = "Velkor";  // the content whose digest is expected

const fs::path& work() {
    static const fs::path dir = [] {
        // One fixed folder: libFuzzer may end the process without running exit handlers, so a
        // run clears what an earlier one left.
        fs::path d = fs::temp_directory_path() / "velkor-decode-fuzz";
        fs::remove_all(d);
        fs::create_directories(d);
        std::atexit([] { fs::remove_all(work()); });
        return d;
    }();
    return dir;
}

std::string win(const fs::path& p) {
    std::string s = "Z:" + p.string();
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path part = work() / "obj.zst.part";
    const fs::path dest = work() / "game" / "file.bin";
    fs::create_directories(dest.parent_path());
    std::ofstream(dest, std::ios::binary | std::ios::trunc) << kOld;
    std::ofstream(part, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

    static const std::string expected = velkor::sha256_hex(kWanted);
    const auto r = velkor::decode_and_verify(win(part), win(dest), expected);
    const std::string now = slurp(dest);
    if (r) {
        if (now != kWanted) std::abort();
        if (fs::exists(part)) std::abort();
    } else if (now != kOld) {
        std::abort();
    }
    fs::remove(part);
    fs::remove_all(dest.parent_path());
    return 0;
}
