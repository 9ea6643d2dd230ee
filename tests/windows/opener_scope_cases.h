#pragma once
// The URL opener's scope cases, run on both hosts (GLib's URL parser on Linux, Windows' IUri under
// wine): tests/window/config_test.cpp and tests/windows/opener_test.cpp.
#include <string>
#include <utility>
#include <vector>

namespace velkor::test {

// The scope the cases are written for: the site, the chat's invite host and its main host.
inline const std::vector<std::string> kCasesScope = {
    "https://site.example/*", "https://invite.example/*", "https://chat.example/*"};

// Each URL and whether the scope lets it open.
inline constexpr std::pair<const char*, bool> kOpenerScopeCases[] = {
    {"https://site.example/", true},
    {"https://site.example", true},
    {"https://site.example/register?x=1#top", true},
    {"https://SITE.example/terms", true},
    {"https://site.example:443/privacy", true},
    {"https://invite.example/velkor", true},
    {"https://chat.example/channels/1", true},
    {"http://site.example/", false},
    {"https://site.example:8443/", false},
    {"https://site.example.evil.example/", false},
    {"https://evil.example/https://site.example/", false},
    {"https://user@site.example/", false},
    {"https://cdn.chat.example/x.png", false},
    {"javascript:alert(1)", false},
    {"file:///etc/passwd", false},
    {"", false},
    {"site.example/", false},
};

}  // namespace velkor::test
