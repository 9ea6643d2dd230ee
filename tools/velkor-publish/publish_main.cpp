// velkor-publish: builds an update bucket from a folder of game files.
//
//   velkor-publish --game DIR --out BUCKETDIR --key PRIVATE_KEY_PEM --version V
//                  [--launch REL] [--objects TEMPLATE] [--keep-local REL ...]
//                  [--launcher-exe FILE --launcher-version V] [--level N]
//   velkor-publish --gen-key OUT.pem        writes a new key, prints its Base64 public key
//   velkor-publish --public-key KEY.pem     prints the Base64 public key of a key
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/velkor-publish/publish.h"

namespace {

constexpr const char* kUsage =
    "usage: velkor-publish --game DIR --out BUCKETDIR --key PRIVATE_KEY_PEM --version V\n"
    "                      [--launch REL] [--objects TEMPLATE] [--keep-local REL ...]\n"
    "                      [--launcher-exe FILE --launcher-version V] [--level N]\n"
    "       velkor-publish --gen-key OUT.pem\n"
    "       velkor-publish --public-key KEY.pem\n";

int usage(std::string_view problem) {
    std::cerr << "velkor-publish: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkor;
    publish::Options options;
    bool have_game = false, have_out = false, have_key = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--gen-key" || arg == "--public-key") {
            auto key =
                arg == "--gen-key" ? publish::generate_key(value) : publish::public_key_of(value);
            if (!key) {
                std::cerr << "velkor-publish: " << key.error() << "\n";
                return 1;
            }
            std::cout << *key << "\n";
            return 0;
        } else if (arg == "--game") {
            options.game_dir = value;
            have_game = true;
        } else if (arg == "--out") {
            options.out_dir = value;
            have_out = true;
        } else if (arg == "--key") {
            options.key_pem = value;
            have_key = true;
        } else if (arg == "--version") {
            options.version = value;
        } else if (arg == "--launch") {
            options.launch = value;
        } else if (arg == "--objects") {
            options.objects = value;
        } else if (arg == "--keep-local") {
            options.keep_local.push_back(value);
        } else if (arg == "--launcher-exe") {
            options.launcher_exe = value;
        } else if (arg == "--launcher-version") {
            options.launcher_version = value;
        } else if (arg == "--level") {
            char* end = nullptr;
            long level = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || level < -7 || level > 22)
                return usage("--level takes -7 to 22");
            options.level = int(level);
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }
    if (!have_game || !have_out || !have_key || options.version.empty())
        return usage("--game, --out, --key and --version are required");

    auto published = publish::publish(options);
    if (!published) {
        std::cerr << "velkor-publish: " << published.error() << "\n";
        return 1;
    }
    uint64_t bytes = 0;
    for (const auto& f : published->manifest.files) bytes += f.size;
    std::cout << "published " << published->manifest.version << ": "
              << published->manifest.files.size() << " files, " << bytes << " bytes"
              << (published->manifest.launcher ? ", launcher release" : "") << "\n";
    return 0;
}
