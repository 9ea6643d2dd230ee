// A small stand-in for libFuzzer's driver, for compilers without it: runs every seed file, then
// random mutations of the seeds until the time is up. Accepts the flags scripts/fuzz passes:
//   fuzz_x [-max_total_time=S] [-runs=N] [-seed=N] [-artifact_prefix=P] DIR...
// A failing input aborts the process inside the target, like under libFuzzer; the abort handler
// writes the input being run to P + "crash-input" so it can be replayed.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string* g_current = nullptr;
std::string g_crash_path;

extern "C" void on_abort(int) {
    if (g_current) {
        if (std::FILE* f = std::fopen(g_crash_path.c_str(), "wb")) {
            std::fwrite(g_current->data(), 1, g_current->size(), f);
            std::fclose(f);
        }
    }
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               ",",
                               ":",
                               "\"",
                               "\\",
                               "\\u",
                               "\\uD800",
                               "\\uDC00",
                               "null",
                               "true",
                               "false",
                               "-",
                               "0",
                               "1e",
                               "1.5",
                               "18446744073709551616",
                               "=",
                               "==",
                               "\"sig\"",
                               "\"body\"",
                               "\"files\"",
                               "\"version\"",
                               "\"launcher\"",
                               " ",
                               "\n"};

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    const int steps = 1 + int(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!s.empty()) s[pos % s.size()] = char(rng());
                break;
            case 1:
                if (!s.empty()) s[pos % s.size()] ^= char(1u << (rng() % 8));
                break;
            case 2:
                s.insert(pos, kTokens[rng() % std::size(kTokens)]);
                break;
            case 3:
                if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
                break;
            case 4: {
                const std::string& other = seeds[rng() % seeds.size()];
                if (!other.empty()) {
                    size_t from = rng() % other.size();
                    s.insert(pos, other.substr(from, 1 + rng() % 64));
                }
                break;
            }
            default:
                if (!s.empty()) s.resize(pos % (s.size() + 1));
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    double max_seconds = 5;
    long long runs = -1;
    uint64_t seed = std::random_device{}();
    std::string artifact_prefix = "./";
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-max_total_time=", 0) == 0)
            max_seconds = std::atof(arg.c_str() + 16);
        else if (arg.rfind("-runs=", 0) == 0)
            runs = std::atoll(arg.c_str() + 6);
        else if (arg.rfind("-seed=", 0) == 0)
            seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
        else if (arg.rfind("-artifact_prefix=", 0) == 0)
            artifact_prefix = arg.substr(17);
        else if (arg.rfind("-", 0) == 0)
            continue;  // other libFuzzer flags are ignored
        else if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg)) {
                if (!e.is_regular_file()) continue;
                std::ifstream in(e.path(), std::ios::binary);
                seeds.emplace_back(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
            }
        } else {
            std::ifstream in(arg, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty()) seeds.emplace_back();
    g_crash_path = artifact_prefix + "crash-input";
    std::signal(SIGABRT, on_abort);
    auto run = [&](const std::string& input) {
        g_current = &input;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    };
    for (const auto& s : seeds) run(s);
    std::mt19937_64 rng(seed);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
    long long done = 0;
    while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
        run(mutate(seeds[rng() % seeds.size()], seeds, rng));
        ++done;
    }
    std::cout << "replay driver: " << seeds.size() << " seeds, " << done << " mutations, seed "
              << seed << ", no failure\n";
    return 0;
}
