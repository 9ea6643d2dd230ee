#pragma once
// What the start-up tests of both hosts share (the emulated registry and the X server on Linux,
// wine's registry and message boxes under Windows): the runtime probe's cases over the three
// registry locations, and the link host that serves the bootstrapper. Used by
// tests/window/startup_test.cpp and tests/windows/startup_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "platform/host.h"
#include "support/test_server.h"

namespace velkor::test {

inline const std::string kWow = std::string("SOFTWARE\\WOW6432Node\\") + kRuntimeClientKey;
inline const std::string kNative = std::string("SOFTWARE\\") + kRuntimeClientKey;
inline const std::string kUser = std::string("Software\\") + kRuntimeClientKey;

inline std::vector<uint8_t> utf16(std::string_view ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

inline RegValue sz(std::string_view text, uint32_t type = REG_SZ) {
    return {type, utf16(text)};
}

inline void forget_runtime() {
    for (const auto& [hive, key] :
         {std::pair{Hive::local_machine, kWow}, std::pair{Hive::local_machine, kNative},
          std::pair{Hive::current_user, kUser}}) {
        (void)host().reg_delete_tree(hive, key);
    }
}

inline void record(Hive hive, const std::string& key, const RegValue& value) {
    ASSERT_TRUE(host().reg_create_key(hive, key));
    ASSERT_TRUE(host().reg_set(hive, key, "pv", value));
}

struct ProbeCase {
    const char* name;
    std::vector<std::pair<int, RegValue>> values;  // location (0 WOW6432Node, 1 native, 2 user)
    bool installed;
};

// Records each case's values in a registry cleared of the runtime, and probes.
inline void expect_probe_rules() {
    using namespace std::string_literals;
    const ProbeCase cases[] = {
        {"nothing recorded", {}, false},
        {"first two 0.0.0.0, a real version in the third",
         {{0, sz("0.0.0.0")}, {1, sz("0.0.0.0")}, {2, sz("131.0.2903.70")}},
         true},
        {"current user only", {{2, sz("131.0.2903.70")}}, true},
        {"native key only", {{1, sz("131.0.2903.70")}}, true},
        {"WOW6432Node only", {{0, sz("131.0.2903.70")}}, true},
        {"REG_DWORD", {{0, RegValue{REG_DWORD, {1, 0, 0, 0}}}}, false},
        {"REG_BINARY holding a version", {{0, RegValue{REG_BINARY, utf16("1.0")}}}, false},
        {"empty", {{0, sz("")}}, false},
        {"only NULs", {{0, sz("\0\0"s)}}, false},
        {"0.0.0.0 with trailing NULs", {{0, sz("0.0.0.0\0\0\0"s)}}, false},
        {"version with trailing NULs", {{0, sz("1.2.3.4\0\0"s)}}, true},
        {"REG_EXPAND_SZ", {{0, sz("1.2.3.4", REG_EXPAND_SZ)}}, true},
        {"REG_MULTI_SZ of 0.0.0.0", {{0, sz("0.0.0.0\0\0"s, REG_MULTI_SZ)}}, false},
        {"REG_MULTI_SZ of two items", {{0, sz("0.0.0.0\0x\0\0"s, REG_MULTI_SZ)}}, true},
        // Longer than the first read's 2048 bytes: read again at the size the registry reports.
        {"a version of 3000 bytes", {{2, sz(std::string(1499, '7') + '\0')}}, true},
        {"0.0.0.0 in all three",
         {{0, sz("0.0.0.0")}, {1, sz("0.0.0.0")}, {2, sz("0.0.0.0")}},
         false},
    };
    const std::pair<Hive, std::string> locations[] = {
        {Hive::local_machine, kWow}, {Hive::local_machine, kNative}, {Hive::current_user, kUser}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_runtime();
        for (const auto& [where, value] : c.values) {
            record(locations[where].first, locations[where].second, value);
        }
        EXPECT_EQ(webview_installed(), c.installed);
    }
    forget_runtime();
}

// The link host's answer: `body` with `status` for the bootstrapper link, 400 for any other
// target. Both are read when a request comes.
inline Handler bootstrapper_link(const std::string& body, const int& status) {
    return [&body, &status](const TestRequest& request) {
        if (request.target != "/fwlink/p/?LinkId=2124703") return TestResponse::status_only(400);
        TestResponse response = TestResponse::text(body, "application/octet-stream");
        response.status = status;
        return response;
    };
}

}  // namespace velkor::test
