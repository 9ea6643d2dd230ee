// Our reg.exe, run through cmd with its output in a file, as a person or a script would use it.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "platform/text.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

struct Result {
    uint32_t code;
    std::string output;  // standard output and error
};

Result reg(const test::TempPrefix& prefix, const std::string& arguments) {
    const std::string out = "C:\\reg-output.txt";
    auto process =
        host().spawn({"cmd", "cmd /c reg " + arguments + " > " + out + " 2>&1", std::nullopt, 0});
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return {9999, {}};
    auto code = (*process)->wait();
    return {code ? *code : 9999, test::read_file(prefix.host_path(out))};
}

const std::string kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";
const std::string kDone = "The operation completed successfully.\n";

TEST(RegTool, AddQueryDelete) {
    test::TempPrefix prefix;
    struct Step {
        std::string arguments;
        uint32_t code;
        std::string output;
    };
    const Step steps[] = {
        {"query HKCU\\Software\\Velkor", 1, kNotFound},
        {"add HKCU\\Software\\Velkor /v DisplayName /t REG_SZ /d \"Velkor Game\" /f", 0, kDone},
        {"add HKEY_CURRENT_USER\\Software\\Velkor /v EstimatedSize /t REG_DWORD /d 7700000 /f", 0,
         kDone},
        {"add HKCU\\Software\\Velkor /v Flags /t REG_DWORD /d 0x1F /f", 0, kDone},
        {"add HKCU\\Software\\Velkor /v Big /t REG_QWORD /d 4294967296 /f", 0, kDone},
        {"add HKCU\\Software\\Velkor /v Lines /t REG_MULTI_SZ /d a\\0b /f", 0, kDone},
        {"add HKCU\\Software\\Velkor /v Raw /t REG_BINARY /d 00ff10 /f", 0, kDone},
        {"add HKCU\\Software\\Velkor /v Path /t REG_EXPAND_SZ /d %TEMP%\\x /f", 0, kDone},
        {"add HKCU\\Software\\Velkor /ve /d default /f", 0, kDone},
        {"add HKCU\\Software\\Velkor\\Child /f", 0, kDone},
        {"query HKCU\\Software\\Velkor /v displayname", 0,
         "\nHKEY_CURRENT_USER\\Software\\Velkor\n    DisplayName    REG_SZ    Velkor Game\n\n"},
        {"query hkcu\\software\\velkor", 0,
         "\nHKEY_CURRENT_USER\\Software\\Velkor\n"
         "    DisplayName    REG_SZ    Velkor Game\n"
         "    EstimatedSize    REG_DWORD    0x757e20\n"
         "    Flags    REG_DWORD    0x1f\n"
         "    Big    REG_QWORD    0x100000000\n"
         "    Lines    REG_MULTI_SZ    a\\0b\n"
         "    Raw    REG_BINARY    00FF10\n"
         "    Path    REG_EXPAND_SZ    %TEMP%\\x\n"
         "    (Default)    REG_SZ    default\n"
         "\nHKEY_CURRENT_USER\\Software\\Velkor\\Child\n"},
        {"query HKCU\\Software\\Velkor /v None", 1, kNotFound},
        {"add HKCU\\Software\\Velkor /v Bad /t REG_DWORD /d twelve /f", 1,
         "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
        {"query HKXX\\Software", 1, "ERROR: Invalid key name.\nType \"REG QUERY /?\" for usage.\n"},
        {"delete HKCU\\Software\\Velkor /v Flags /f", 0, kDone},
        {"query HKCU\\Software\\Velkor /v Flags", 1, kNotFound},
        {"delete HKCU\\Software\\Velkor /f", 0, kDone},
        {"query HKCU\\Software\\Velkor\\Child", 1, kNotFound},
        {"delete HKCU\\Software\\Velkor /f", 1, kNotFound},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.arguments);
        Result r = reg(prefix, s.arguments);
        EXPECT_EQ(r.code, s.code);
        EXPECT_EQ(r.output, s.output);
    }
}

TEST(RegTool, ValuesMatchWhatTheHostReads) {
    test::TempPrefix prefix;
    ASSERT_EQ(reg(prefix, "add HKLM\\SOFTWARE\\Test /v pv /t REG_SZ /d 1.2.3 /f").code, 0u);
    ASSERT_EQ(reg(prefix, "add HKLM\\SOFTWARE\\Test /v n /t REG_DWORD /d 1 /f").code, 0u);
    ASSERT_EQ(reg(prefix, "add HKLM\\SOFTWARE\\Test /v m /t REG_MULTI_SZ /d x\\0y /f").code, 0u);
    EXPECT_EQ(host().reg_query(Hive::local_machine, "SOFTWARE\\Test", "pv").value().data,
              text::utf16le_with_nul("1.2.3"));
    EXPECT_EQ(host().reg_query(Hive::local_machine, "SOFTWARE\\Test", "n").value().data,
              (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(host().reg_query(Hive::local_machine, "SOFTWARE\\Test", "m").value().data,
              (std::vector<uint8_t>{'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}));

    ASSERT_TRUE(
        host().reg_set(Hive::current_user, "", "Top", {REG_SZ, text::utf16le_with_nul("t")}));
    Result r = reg(prefix, "query HKCU /v Top");
    EXPECT_EQ(r.output, "\nHKEY_CURRENT_USER\n    Top    REG_SZ    t\n\n");
}

}  // namespace
}  // namespace velkor
