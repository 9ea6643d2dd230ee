/*
 * Checks the self-replace code's version rules. A version splits on dots into parts, and each part
 * reads as an unsigned decimal with at most one leading plus, or else as zero. A version counts as
 * newer when its parts rank above the launcher's own, which these cases place at 0.3.1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/self_replace.h"

namespace velkor {
namespace {

struct VersionCase {
    std::string version;
    bool newer;
};

TEST(Version, ComparedWithTheLauncherVersion) {
    const std::vector<VersionCase> cases = {
        {"0.3.2", true},
        {"0.4", true},
        {"1", true},
        {"0.3.1.0", true},
        {"0.3.1.", true},
        {"v0.4", true},
        {"+0.+3.+2", true},
        {"0.3.18446744073709551615", true},
        {"0.3.1", false},
        {"0.3.01", false},
        {"0.3", false},
        {"0.3.1 ", false},
        {"-1", false},
        {"", false},
        {"0.3.18446744073709551616", false},
        {"0.2.99", false},
        {".3.1", false},
    };
    // "0.3.1." parses to {0, 3, 1, 0} and counts as newer, while ".3.1" parses to {0, 3, 1} and
    // does not; "0.3.1 " drops its last part to 0.
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.version), c.newer) << '"' << c.version << '"';
}

TEST(Version, PartsAreUnsignedDecimalsElseZero) {
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"0", 0},
        {"7", 7},
        {"007", 7},
        {"+12", 12},
        {"18446744073709551615", 18446744073709551615ULL},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"-3", 0},
        {"18446744073709551616", 0},
        {"1a", 0},
        {" 1", 0},
        {"1 ", 0},
        {"++1", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [part, value] : cases)
        EXPECT_EQ(next_version_part(part), value) << '"' << part << '"';
}

TEST(Version, EmptyPartsAreKept) {
    EXPECT_EQ(parse_version(""), (std::vector<uint64_t>{0}));
    EXPECT_EQ(parse_version("0.3.1"), (std::vector<uint64_t>{0, 3, 1}));
    EXPECT_EQ(parse_version(".1..2."), (std::vector<uint64_t>{0, 1, 0, 2, 0}));
    // A leading letter turns the whole part into 0, so "v1" reads like "x".
    EXPECT_EQ(parse_version("v1.x"), (std::vector<uint64_t>{0, 0}));
}

}  // namespace
}  // namespace velkor
