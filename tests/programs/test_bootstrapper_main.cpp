// A stand-in for the web-view runtime's bootstrapper (Windows only). It exits with 64 unless its
// arguments are exactly "/silent" "/install". Otherwise, as the environment says:
//   VELKOR_TEST_BOOTSTRAPPER_RECORD  a file to which it writes its arguments, one a line
//   VELKOR_TEST_BOOTSTRAPPER_PV      a version it records as the runtime's "pv" under HKCU
//   VELKOR_TEST_BOOTSTRAPPER_EXIT    its exit code (default 0)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const wchar_t kClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool record_version(const char* version) {
    const std::wstring text(version, version + std::strlen(version));  // ASCII
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kClientKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const LSTATUS status =
        RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* record = std::getenv("VELKOR_TEST_BOOTSTRAPPER_RECORD")) {
        if (std::FILE* out = std::fopen(record, "wb")) {
            for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
            std::fclose(out);
        }
    }
    if (argc != 3 || std::strcmp(argv[1], "/silent") != 0 || std::strcmp(argv[2], "/install") != 0)
        return 64;
    if (const char* version = std::getenv("VELKOR_TEST_BOOTSTRAPPER_PV")) {
        if (!record_version(version)) return 65;
    }
    const char* code = std::getenv("VELKOR_TEST_BOOTSTRAPPER_EXIT");
    return code ? std::atoi(code) : 0;
}
