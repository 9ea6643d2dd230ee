#pragma once
// Built-in settings. The build fixes the defaults; tests and the headless driver may replace them.
#include <chrono>
#include <cstddef>
#include <string>

#include "velkor_version.h"

namespace velkor {

// Limits against hostile servers (listed in the README under the settings). Bodies read into
// memory stop at their cap; a list of 100,000 entries is about 17 MiB.
inline constexpr size_t kUpdateListCap = 64 * 1024 * 1024;
inline constexpr size_t kLauncherReleaseCap = 256 * 1024 * 1024;
inline constexpr size_t kSiteAnswerCap = 4 * 1024 * 1024;
inline constexpr size_t kRuntimeSetupCap = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kStallLimit{60000};

struct Settings {
    std::string download_base;  // HTTPS URL of the bucket, ending in "/"
    std::string site_base;      // HTTPS origin, no trailing "/"
    std::string public_key;     // 44 Base64 characters, 32-byte Ed25519 key
    std::string chat_cdn_host;
    std::string chat_media_host;
    std::string chat_invite_host;
    std::string chat_main_host;
    std::string chat_invite_path;   // community invite path on the invite host
    std::string runtime_link_host;  // host[:port] of the runtime bootstrapper link
    std::string runtime_help_domain;
    std::string roots_pem;  // root authorities the HTTP client trusts
    // A request that receives no byte for this long fails.
    std::chrono::milliseconds stall_limit = kStallLimit;

    static Settings built_in();
};

inline constexpr const char* kProductName = "Velkor";
inline constexpr const char* kLauncherVersion = VELKOR_VERSION;
inline constexpr const char* kUserAgent = "VelkorLauncher/" VELKOR_VERSION;
inline constexpr const char* kDefaultDir = "C:\\Games\\Velkor";
inline constexpr unsigned long long kNeedBytes = 8589934592ULL;
inline constexpr const char* kFallbackLaunch = "system/Vathe.exe";

const Settings& settings();
void set_settings(Settings replacement);

}  // namespace velkor
