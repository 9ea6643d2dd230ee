/*
 * Checks that the built-in settings have a 44-character key, a download base ending in a slash, an
 * https site base and PEM roots.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>

TEST(Settings, BuiltInValuesAreUsable) {
    const auto s = velkor::Settings::built_in();
    EXPECT_EQ(s.public_key.size(), 44u);
    EXPECT_TRUE(s.download_base.ends_with("/"));
    EXPECT_TRUE(s.site_base.starts_with("https://"));
    EXPECT_NE(s.roots_pem.find("BEGIN CERTIFICATE"), std::string::npos);
}
