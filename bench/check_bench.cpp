// The local file check against peer tools on the same files.
//   check_bench warm [FILES]  warm check (full false, every file cached) against a stat walk (find)
//   check_bench full [FILES] [BYTES]  full check (every file hashed) against sha256sum and openssl
// Runs inside the prefix that VELKOR_PREFIX names, from a copy of this program in C:\Velkor (see
// check_bench.sh, which prepares and removes everything).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "shell/folders.h"
#include "update/local_check.h"
#include "update/records.h"
#include "update/sha256.h"
#include "update/state_cache.h"

namespace fs = std::filesystem;
using namespace velkor;

namespace {

// Measures wall-clock seconds for one run on the steady clock, so clock adjustments cannot skew
// the result.
double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts the run times and takes the middle one; with an even count such as 4 this is the upper of
// the two middle values, index 2.
double median_of(int runs, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds(run));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Any non-zero exit status from the shell command ends the benchmark with code 1.
void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// A generated game: its folder on the host, a manifest describing every file, and the files' host
// paths, kept in the same order as manifest.files.
struct Game {
    fs::path root;  // host path of the game folder
    Manifest manifest;
    std::vector<std::string> host_files;
};

// Files of pseudo-random bytes, hashed while written.
Game make_game(size_t count, uint64_t total_bytes, size_t per_folder) {
    // The game folder lives under the prefix's drive_c, and the saved config names it by its
    // Windows path, C:\Games\Velkor.
    const char* prefix = std::getenv("VELKOR_PREFIX");
    if (prefix == nullptr) {
        std::fprintf(stderr, "VELKOR_PREFIX is not set\n");
        std::exit(1);
    }
    Game game;
    game.root = fs::path(prefix) / "drive_c" / "Games" / "Velkor";
    fs::create_directories(game.root);
    Config config{.game_dir = std::string("C:\\Games\\Velkor")};
    if (!host().write_file(launcher_folder() + "\\launcher.json", save_config(config))) {
        std::fprintf(stderr, "cannot write launcher.json\n");
        std::exit(1);
    }
    game.manifest.version = "1";
    game.manifest.objects = "objects/{sha256}";
    game.manifest.launch = "game.exe";
    // A fixed xorshift seed makes every run write the same bytes; the block holds 1 << 17 64-bit
    // words, one MiB, and the generator state carries on across files.
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::vector<uint64_t> block(1 << 17);
    for (size_t i = 0; i < count; ++i) {
        const std::string folder = "data" + std::to_string(i / per_folder);
        const std::string name = "f" + std::to_string(i) + ".bin";
        fs::create_directories(game.root / folder);
        // Spreads the remainder over the first files: 10 bytes over 3 files gives sizes 4, 3 and
        // 3.
        const uint64_t size = total_bytes / count + (i < total_bytes % count ? 1 : 0);
        const fs::path file = game.root / folder / name;
        std::ofstream out(file, std::ios::binary);
        Sha256 hasher;
        // Each pass refills the whole block but writes only what is left; the same bytes go to
        // both the file and the hasher, so the recorded sha256 matches the file.
        for (uint64_t left = size; left > 0;) {
            for (auto& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            const size_t piece =
                static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(piece));
            hasher.update(block.data(), piece);
            left -= piece;
        }
        game.manifest.files.push_back(
            FileEntry{folder + "/" + name, size, hasher.finish_hex(), size, false});
        game.host_files.push_back(file.string());
    }
    return game;
}

// Ends the run with code 1 if the check returns an error or reports any file as needed, because
// every generated file matches its manifest entry.
void expect_nothing_needed(const std::expected<std::vector<FileEntry>, std::string>& result) {
    if (!result) {
        std::fprintf(stderr, "check failed: %s\n", result.error().c_str());
        std::exit(1);
    }
    if (!result->empty()) {
        std::fprintf(stderr, "check found %zu files needed\n", result->size());
        std::exit(1);
    }
}

void warm(size_t count) {
    Game game = make_game(count, count * 2048, 500);
    // The first check is timed separately; by its printed label it hashes every file, and the
    // median runs that follow are the warm ones compared with the stat walk.
    const double first = seconds(
        [&] { expect_nothing_needed(check_local_files(clone_manifest(game.manifest), false)); });
    const std::string walk =
        "find '" + game.root.string() + "' -type f -printf '%s %T@\\n' >/dev/null";
    shell(walk);  // same warm caches for both
    const double ours = median_of(
        5, [&] { expect_nothing_needed(check_local_files(clone_manifest(game.manifest), false)); });
    const double peer = median_of(5, [&] { shell(walk); });
    std::printf("warm check of %zu files: first check (hashing all) %.3f s\n", count, first);
    std::printf(
        "warm check of %zu files: velkor %.3f s, stat walk (find -printf) %.3f s, ratio %.2f (goal "
        "<= 1.5)\n",
        count, ours, peer, ours / peer);
}

void full(size_t count, uint64_t bytes) {
    Game game = make_game(count, bytes, 50);
    std::string list;
    for (const auto& f : game.host_files) list += " '" + f + "'";
    // gib turns bytes into the figure behind the MiB/s columns, computed as gib * 1024 / seconds.
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    shell("cat" + list + " >/dev/null");  // warm page cache for every reader
    // Passing 1 forces one hashing thread and passing 0 gives the run labelled parallel; the true
    // flag makes the check hash every file.
    auto run_ours = [&](unsigned threads) {
        set_hash_threads(threads);
        return median_of(3, [&] {
            expect_nothing_needed(check_local_files(clone_manifest(game.manifest), true));
        });
    };
    const double one = run_ours(1);
    const double parallel = run_ours(0);
    const double sha256sum = median_of(3, [&] { shell("sha256sum" + list + " >/dev/null"); });
    const double openssl =
        median_of(3, [&] { shell("openssl dgst -sha256" + list + " >/dev/null"); });
    std::printf("full check of %.2f GiB in %zu files (warm page cache):\n", gib, count);
    std::printf("  velkor, 1 hashing thread   %.3f s  %.0f MiB/s\n", one, gib * 1024 / one);
    std::printf("  velkor, parallel hashing   %.3f s  %.0f MiB/s\n", parallel,
                gib * 1024 / parallel);
    std::printf("  sha256sum                  %.3f s  %.0f MiB/s\n", sha256sum,
                gib * 1024 / sha256sum);
    std::printf("  openssl dgst -sha256       %.3f s  %.0f MiB/s\n", openssl, gib * 1024 / openssl);
    std::printf(
        "  one thread / openssl %.2f (goal <= 1.0); parallel / openssl %.2f (goal <= 0.5)\n",
        one / openssl, parallel / openssl);
}

// Where the time of a warm check goes.
void parts(size_t count) {
    // One untimed check first warms the state cache, then each piece of a warm check is timed on
    // its own.
    Game game = make_game(count, count * 2048, 500);
    expect_nothing_needed(check_local_files(clone_manifest(game.manifest), false));
    const auto& files = game.manifest.files;
    std::vector<std::string> joined;
    const double join = seconds([&] {
        // The joined paths are kept for the metadata pass that follows, so that pass times only
        // the host queries.
        for (const auto& f : files) joined.push_back(*safe_join(f.path));
    });
    const double meta = seconds([&] {
        for (const auto& p : joined) (void)host().metadata(p);
    });
    LocalState state;
    const double load = seconds([&] { state = load_state(); });
    // Saving writes back the state just loaded, which times a write of the same size.
    const double save = seconds([&] { (void)save_state(state); });
    const double scan = median_of(3, [&] { expect_nothing_needed(scan_files(files, false)); });
    const double whole = median_of(
        3, [&] { expect_nothing_needed(check_local_files(clone_manifest(game.manifest), false)); });
    // scan_one repeats the scan with a single hashing thread; setting 0 afterwards restores the
    // setting used for the parallel run.
    set_hash_threads(1);
    const double scan_one = median_of(3, [&] { expect_nothing_needed(scan_files(files, false)); });
    set_hash_threads(0);
    std::printf("%zu files: scan_files %.3f s (one thread %.3f s), check_local_files %.3f s\n",
                count, scan, scan_one, whole);
    std::printf(
        "%zu files: safe_join %.3f s, metadata %.3f s (one query each), load_state %.3f s, "
        "save_state %.3f s\n",
        count, join, meta, load, save);
}

}  // namespace

int main(int argc, char** argv) {
    // With no mode argument the mode is empty, which falls to the usage text and exit code 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "warm") {
        warm(argc > 2 ? std::stoul(argv[2]) : 50000);
    } else if (mode == "parts") {
        parts(argc > 2 ? std::stoul(argv[2]) : 50000);
    } else if (mode == "full") {
        // full defaults to 200 files totalling 2 << 30 bytes, which is 2 GiB.
        full(argc > 2 ? std::stoul(argv[2]) : 200, argc > 3 ? std::stoull(argv[3]) : (2ULL << 30));
    } else {
        std::fprintf(stderr, "usage: check_bench warm [FILES] | full [FILES] [BYTES]\n");
        return 2;
    }
    return 0;
}
