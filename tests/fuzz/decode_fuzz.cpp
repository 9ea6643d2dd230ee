// decode_and_verify on arbitrary part-file bytes: never a crash, the destination changes only
// when the decoded bytes have the expected digest, and no more than the listed size is ever
// written. The first input byte is the listed size; the rest is the part file.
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
    if (size == 0) return 0;
    const uint64_t listed = data[0];
    const fs::path part = work() / "obj.zst.part";
    const fs::path dest = work() / "game" / "file.bin";
    fs::path decoded = dest;
    decoded += ".velkor-new";
    fs::create_directories(dest.parent_path());
    std::ofstream(dest, std::ios::binary | std::ios::trunc) << kOld;
    std::ofstream(part, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), size - 1);

    static const std::string expected = velkor::sha256_hex(kWanted);
    const auto r = velkor::decode_and_verify(win(part), win(dest), expected, listed);
    const std::string now = slurp(dest);
    if (r) {
        if (now != kWanted || kWanted.size() > listed) std::abort();
        if (fs::exists(part)) std::abort();
    } else if (now != kOld) {
        std::abort();
    }
    if (fs::exists(decoded) && fs::file_size(decoded) > listed) std::abort();
    if (!r && r.error() == velkor::oversize_error(listed) &&
        (fs::exists(part) || fs::exists(decoded)))
        std::abort();
    fs::remove(decoded);
    fs::remove(part);
    fs::remove_all(dest.parent_path());
    return 0;
}
