// A stand-in for the default browser (Windows only): "velkor-test-url-recorder RECORD URL" writes
// URL to the file RECORD (no newline), through a partial file renamed into place, and exits 0.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string done = argv[1];
    const std::string partial = done + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr) return 1;
    const bool written = std::fwrite(argv[2], 1, std::strlen(argv[2]), out) == std::strlen(argv[2]);
    if (std::fclose(out) != 0 || !written) return 1;
    return MoveFileExA(partial.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
