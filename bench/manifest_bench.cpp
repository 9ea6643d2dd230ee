// Reading and verifying a signed update list of many entries.
//   manifest_bench make DIR [ENTRIES]   writes DIR/manifest.json, body.txt, sig.bin, key.pem,
//   public.txt manifest_bench verify DIR [RUNS]    reads DIR/manifest.json and verifies it RUNS
//   times (default 5)
// bench/manifest_bench.sh runs both and the peers (openssl pkeyutl, python3 json.loads) with their
// time and peak memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/velkor-publish/publish.h"
#include "update/base64.h"
#include "update/records.h"
#include "update/update_list.h"

namespace fs = std::filesystem;
using namespace velkor;

namespace {

// Reads the whole file in binary mode, so line endings reach the verifier unchanged.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Creates a key pair, builds a manifest of the requested number of generated entries, signs its
// JSON body, and stores the body, the raw signature, the public key and the signed envelope side
// by side for the peer tools.
int make(const fs::path& dir, size_t entries) {
    fs::create_directories(dir);
    auto pub = publish::generate_key(dir / "key.pem");
    if (!pub) {
        std::cerr << pub.error() << "\n";
        return 1;
    }
    // A fixed seed makes the same entry count produce the same manifest every time.
    std::mt19937_64 rng(42);
    static const char* hex = "0123456789abcdef";
    Manifest m;
    m.version = "1.0.0";
    m.objects = "objects/{sha256}.zst";
    m.launch = "system/Vathe.exe";
    m.files.reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
        FileEntry f;
        // Groups 1000 entries per pack folder; every 997th entry, starting with entry 0, is marked
        // keep_local.
        f.path = "data/pack" + std::to_string(i / 1000) + "/asset_" + std::to_string(i) + ".pak";
        f.size = rng() % 100000000;
        // Each hash is 64 lowercase hex digits drawn from the generator, the length of a SHA-256
        // hex digest.
        for (int k = 0; k < 64; ++k) f.sha256 += hex[rng() % 16];
        f.zsize = f.size / 2;
        f.keep_local = i % 997 == 0;
        m.files.push_back(std::move(f));
    }
    m.launcher =
        LauncherRelease{"0.4.0", "launcher/Velkor-0.4.0.exe", std::string(64, 'a'), 12345678};
    const std::string body = publish::manifest_json(m);
    auto sig = publish::sign_text(dir / "key.pem", body);
    if (!sig) {
        std::cerr << sig.error() << "\n";
        return 1;
    }
    write_file(dir / "body.txt", body);
    // The signature comes back as Base64; sig.bin holds its decoded bytes for the peer tools.
    auto raw = base64::decode(*sig);
    write_file(dir / "sig.bin", std::string(raw->begin(), raw->end()));
    write_file(dir / "public.txt", *pub);
    write_file(dir / "manifest.json", publish::envelope_json(*sig, body));
    std::cout << "wrote " << entries << " entries, body " << body.size() << " bytes\n";
    return 0;
}

// Each timed run covers both reading manifest.json and verify_update_list; any failed verification
// ends with code 1.
int verify(const fs::path& dir, int runs) {
    const std::string key = read_file(dir / "public.txt");
    std::vector<double> ms;
    size_t files = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string response = read_file(dir / "manifest.json");
        auto m = verify_update_list(response, key);
        const auto end = std::chrono::steady_clock::now();
        if (!m) {
            std::cerr << m.error() << "\n";
            return 1;
        }
        files = m->files.size();
        // Keeping milliseconds as a double preserves sub-millisecond precision for the median and
        // the best time.
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // where the time goes, once
    {
        using clock = std::chrono::steady_clock;
        // Times the phases once more without verification: the file read, envelope parsing by
        // read_signed, then manifest parsing of the envelope's body.
        auto t0 = clock::now();
        const std::string response = read_file(dir / "manifest.json");
        auto t1 = clock::now();
        auto envelope = read_signed(response);
        auto t2 = clock::now();
        auto manifest = read_manifest(envelope->body);
        auto t3 = clock::now();
        auto ms_of = [](auto a, auto b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        std::printf(
            "  phases: read file %.1f ms, envelope %.1f ms, manifest %.1f ms (%zu entries)\n",
            ms_of(t0, t1), ms_of(t1, t2), ms_of(t2, t3), manifest ? manifest->files.size() : 0);
    }
    // After sorting, the median sits at index size / 2 and the best time at the front.
    std::sort(ms.begin(), ms.end());
    std::printf("velkor read+verify: %zu entries, median %.1f ms, best %.1f ms over %d runs\n",
                files, ms[ms.size() / 2], ms.front(), runs);
    return 0;
}

}  // namespace

// make defaults to 100000 entries and verify to 5 runs; a missing or unknown mode prints the usage
// text and returns 2.
int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "make")
        return make(argv[2], argc > 3 ? std::stoul(argv[3]) : 100000);
    if (argc >= 3 && std::string(argv[1]) == "verify")
        return verify(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
    std::cerr << "usage: manifest_bench make DIR [ENTRIES] | verify DIR [RUNS]\n";
    return 2;
}
