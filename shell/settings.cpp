#include "shell/settings.h"

#include <mutex>

#include "velkor_settings_defaults.h"

namespace velkor {

Settings Settings::built_in() {
    Settings s;
    s.download_base = VELKOR_DEFAULT_DOWNLOAD_BASE;
    s.site_base = VELKOR_DEFAULT_SITE_BASE;
    s.public_key = VELKOR_DEFAULT_PUBLIC_KEY;
    s.chat_cdn_host = VELKOR_DEFAULT_CHAT_CDN_HOST;
    s.chat_media_host = VELKOR_DEFAULT_CHAT_MEDIA_HOST;
    s.chat_invite_host = VELKOR_DEFAULT_CHAT_INVITE_HOST;
    s.chat_main_host = VELKOR_DEFAULT_CHAT_MAIN_HOST;
    s.chat_invite_path = VELKOR_DEFAULT_CHAT_INVITE_PATH;
    s.runtime_link_host = VELKOR_DEFAULT_RUNTIME_LINK_HOST;
    s.runtime_help_domain = VELKOR_DEFAULT_RUNTIME_HELP_DOMAIN;
    s.roots_pem = kVelkorDefaultRootsPem;
    return s;
}

namespace {
Settings& current() {
    static Settings s = Settings::built_in();
    return s;
}
}  // namespace

// Settings are replaced only before any command runs (driver options, test set-up).
const Settings& settings() {
    return current();
}
void set_settings(Settings replacement) {
    current() = std::move(replacement);
}

}  // namespace velkor
