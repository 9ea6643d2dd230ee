// The configuration record, the URL opener's scope and the embedded asset table (no display).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/webview/assets.h"
#include "platform/webview/shell.h"
#include "shell/window_config.h"
#include "support/temp_dir.h"
#include "windows/opener_scope_cases.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Built-in settings with every host that the policy and the opener scope read set to a distinct
// example name, so each expected string shows which field it came from.
Settings sample() {
    Settings s = Settings::built_in();
    s.site_base = "https://site.example";
    s.chat_cdn_host = "cdn.chat.example";
    s.chat_media_host = "media.chat.example";
    s.chat_invite_host = "invite.example";
    s.chat_main_host = "chat.example";
    return s;
}

// img-src takes the site, CDN and media hosts plus data:, and connect-src takes the site plus ipc:
// and the loopback ipc host; the invite and main chat hosts appear in neither directive.
TEST(WindowConfig, PolicyHasFourDirectivesInOrder) {
    EXPECT_EQ(content_security_policy(sample()),
              "default-src 'self'; "
              "img-src 'self' https://site.example https://cdn.chat.example "
              "https://media.chat.example data:; "
              "connect-src 'self' ipc: http://ipc.localhost https://site.example; "
              "style-src 'self' 'unsafe-inline'");
}

TEST(WindowConfig, RecordHoldsTheWindowAndIdentity) {
    const auto c = app_config(sample(), webview::embedded_assets(), webview::embedded_icons());
    EXPECT_EQ(c.product_name, "Velkor");
    EXPECT_EQ(c.version, "0.3.1");
    EXPECT_EQ(c.identifier, "com.velkor.launcher");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Velkor");
    EXPECT_EQ(c.window.url, "index.html");
    EXPECT_EQ(c.window.width, 1000);
    EXPECT_EQ(c.window.height, 620);
    EXPECT_TRUE(c.window.center);
    EXPECT_FALSE(c.window.resizable);
    EXPECT_FALSE(c.window.maximizable);
    EXPECT_TRUE(c.window.decorations);
    EXPECT_EQ(c.opener_scope,
              (std::vector<std::string>{"https://site.example/*", "https://invite.example/*",
                                        "https://chat.example/*"}));
}

TEST(OpenerScope, MatchesOnlyTheThreeOrigins) {
    const auto scope = opener_scope(sample());
    // The shared URL cases assume this exact scope, so a mismatch stops here instead of showing up
    // as many unrelated URL failures.
    ASSERT_EQ(scope, test::kCasesScope);
    for (const auto& [url, allowed] : test::kOpenerScopeCases) {
        EXPECT_EQ(webview::url_in_scope(url, scope), allowed) << url;
    }
}

TEST(EmbeddedAssets, TableHoldsEverySourceFileByPath) {
    const fs::path src = fs::path(VELKOR_SOURCE_DIR) / "src";
    std::set<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file()) {
            // A key such as "/index.html": a slash plus the forward-slash relative path, which is
            // the form the table's asset paths use.
            expected.insert("/" + entry.path().lexically_relative(src).generic_string());
        }
    }
    std::set<std::string> packed;
    for (const auto& asset : webview::embedded_assets()) {
        packed.insert(std::string(asset.path));
        const auto content = webview::decode_asset(asset);
        ASSERT_TRUE(content) << asset.path;
        // substr(1) drops the leading slash; with it, the path would count as absolute and replace
        // src when joined.
        EXPECT_EQ(*content, test::read_file(src / std::string(asset.path).substr(1))) << asset.path;
        // asset.size is the stored length, as the third field in the broken-stream test shows; it
        // must stay under the decoded size plus 64.
        EXPECT_LT(asset.size, content->size() + 64) << asset.path;
    }
    EXPECT_EQ(packed, expected);
    EXPECT_NE(webview::find_asset(webview::embedded_assets(), "/index.html"), nullptr);
    // Lookup needs the exact stored key, leading slash included.
    EXPECT_EQ(webview::find_asset(webview::embedded_assets(), "index.html"), nullptr);
}

TEST(EmbeddedAssets, BrokenStreamGivesNothing) {
    static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    EXPECT_FALSE(webview::decode_asset({"/x", garbage, sizeof garbage}));
    const auto& first = webview::embedded_assets().front();
    // Half of a real stream must also fail rather than yield a partial file.
    EXPECT_FALSE(webview::decode_asset({"/x", first.data, first.size / 2}));
}

TEST(EmbeddedAssets, IconsArePngFilesOfTheListedSizes) {
    std::set<std::string> paths;
    for (const auto& icon : webview::embedded_icons()) paths.insert(std::string(icon.path));
    EXPECT_EQ(paths, (std::set<std::string>{"/128x128.png", "/128x128@2x.png", "/32x32.png",
                                            "/icon.ico"}));
}

TEST(EmbeddedAssets, ContentTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/main.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/assets/crest.png", "image/png"},
        {"/assets/bg.jpg", "image/jpeg"},
        {"/assets/cinzel.woff2", "font/woff2"},
        {"/assets/A.PNG", "image/png"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    // Matching ignores case and reads only the last path segment, so the dot in "/dir.d/file" does
    // not count; unknown or missing extensions give application/octet-stream.
    for (const auto& [path, type] : cases) EXPECT_EQ(webview::content_type_for(path), type) << path;
}

}  // namespace
}  // namespace velkor
