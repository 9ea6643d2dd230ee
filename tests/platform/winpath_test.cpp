/*
 * Table-driven tests of the Windows path functions on plain strings: how a prefix is classified
 * and whether a path is rooted or absolute, how a path splits into components, and how join,
 * parent, file_name, equal, is_refused_name and normalized_name behave. Each case runs under
 * SCOPED_TRACE naming its input. kind_name and describe turn enum values and component lists into
 * text, so a mismatch prints names instead of numbers.
 */
#include "platform/winpath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::winpath {
namespace {

// Used only to compare and print kinds by name; "?" covers a value outside the listed enumerators.
const char* kind_name(PrefixKind kind) {
    switch (kind) {
        case PrefixKind::none:
            return "none";
        case PrefixKind::disk:
            return "disk";
        case PrefixKind::unc:
            return "unc";
        case PrefixKind::verbatim:
            return "verbatim";
        case PrefixKind::verbatim_unc:
            return "verbatim_unc";
        case PrefixKind::verbatim_disk:
            return "verbatim_disk";
        case PrefixKind::device:
            return "device";
    }
    return "?";
}

// The table separates rooted from absolute: "\\a" has a root but depends on the current drive,
// "c:x" has a drive but no root, and UNC and device prefixes count as absolute even with no root
// ("\\\\server"). A digit before the colon ("1:") is no disk prefix.
TEST(WinPath, Prefix) {
    struct Case {
        const char* path;
        PrefixKind kind;
        const char* text;
        bool root;
        bool absolute;
    };
    const Case cases[] = {
        {"", PrefixKind::none, "", false, false},
        {"a\\b", PrefixKind::none, "", false, false},
        {"\\a", PrefixKind::none, "", true, false},
        {"/a", PrefixKind::none, "", true, false},
        {"C:", PrefixKind::disk, "C:", false, false},
        {"c:x", PrefixKind::disk, "c:", false, false},
        {"C:\\x", PrefixKind::disk, "C:", true, true},
        {"C:/x", PrefixKind::disk, "C:", true, true},
        {"1:\\x", PrefixKind::none, "", false, false},
        {"\\\\server\\share\\x", PrefixKind::unc, "\\\\server\\share", true, true},
        {"//server/share", PrefixKind::unc, "//server/share", false, true},
        {"\\\\server", PrefixKind::unc, "\\\\server", false, true},
        {"\\\\?\\C:\\x", PrefixKind::verbatim_disk, "\\\\?\\C:", true, true},
        {"\\\\?\\UNC\\server\\share\\x", PrefixKind::verbatim_unc, "\\\\?\\UNC\\server\\share",
         true, true},
        {"\\\\?\\pictures\\x", PrefixKind::verbatim, "\\\\?\\pictures", true, true},
        {"\\\\.\\COM1", PrefixKind::device, "\\\\.\\COM1", false, true},
        {"\\\\.\\pipe\\x", PrefixKind::device, "\\\\.\\pipe", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Prefix p = prefix_of(c.path);
        EXPECT_STREQ(kind_name(p.kind), kind_name(c.kind));
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(has_root(c.path), c.root);
        EXPECT_EQ(is_absolute(c.path), c.absolute);
    }
}

// Components are joined with '|'. A prefix is written "P:" plus its text, a root is "R", and the
// dot kinds are written as dots; continue skips appending c.text for these. For example
// "C:\\Games\\Velkor" gives "P:C:|R|Games|Velkor".
std::string describe(const std::vector<Component>& list) {
    std::string out;
    for (const Component& c : list) {
        if (!out.empty()) out += '|';
        switch (c.kind) {
            case ComponentKind::prefix:
                out += "P:";
                break;
            case ComponentKind::root:
                out += "R";
                continue;
            case ComponentKind::cur_dir:
                out += ".";
                continue;
            case ComponentKind::parent_dir:
                out += "..";
                continue;
            case ComponentKind::normal:
                break;
        }
        out += c.text;
    }
    return out;
}

TEST(WinPath, Components) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Repeated and trailing separators give no empty parts, and "." is dropped except at the start
    // (".\\a", "C:.\\x"); ".." is always kept. After a "\\\\?\\" prefix, '/' is no separator and
    // "." stays.
    const Case cases[] = {
        {"", ""},
        {"a", "a"},
        {"a\\b/c", "a|b|c"},
        {"a\\\\b\\", "a|b"},
        {"a\\.\\b\\.", "a|b"},
        {".\\a", ".|a"},
        {".", "."},
        {"..\\a\\..", "..|a|.."},
        {"\\a", "R|a"},
        {"C:\\Games\\Velkor", "P:C:|R|Games|Velkor"},
        {"C:x\\y", "P:C:|x|y"},
        {"C:.\\x", "P:C:|.|x"},
        {"C:\\.\\x", "P:C:|R|x"},
        {"\\\\server\\share", "P:\\\\server\\share|R"},
        {"\\\\server\\share\\a/b", "P:\\\\server\\share|R|a|b"},
        {"\\\\?\\C:\\a/b\\.", "P:\\\\?\\C:|R|a/b|."},
        {"\\\\.\\pipe\\x", "P:\\\\.\\pipe|R|x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(describe(components(c.path)), c.expected);
    }
}

TEST(WinPath, Join) {
    struct Case {
        const char* left;
        const char* right;
        const char* expected;
    };
    // A right side with its own prefix replaces the left side entirely. A rooted right side keeps
    // only the left side's prefix ("C:\\Games" + "\\x" gives "C:\\x"), or replaces it all when
    // there is none. No separator is added after one already there or after a bare "C:", and an
    // empty right side leaves a trailing backslash.
    const Case cases[] = {
        {"C:\\Games", "Velkor", "C:\\Games\\Velkor"},
        {"C:\\Games\\", "Velkor", "C:\\Games\\Velkor"},
        {"C:\\Games/", "Velkor", "C:\\Games/Velkor"},
        {"C:\\", "x", "C:\\x"},
        {"C:", "x", "C:x"},
        {"", "x", "x"},
        {"a", "b\\c", "a\\b\\c"},
        {"a", "", "a\\"},
        {"C:\\Games", "D:\\x", "D:\\x"},
        {"C:\\Games", "D:x", "D:x"},
        {"C:\\Games", "\\\\server\\share\\x", "\\\\server\\share\\x"},
        {"C:\\Games", "\\x", "C:\\x"},
        {"a\\b", "\\x", "\\x"},
        {"\\\\server\\share", "x", "\\\\server\\share\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " + " + c.right);
        EXPECT_EQ(join(c.left, c.right), c.expected);
    }
}

TEST(WinPath, ParentAndFileName) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
    };
    // Trailing separators are ignored. A root or a bare prefix has neither parent nor name, while
    // a bare "x" has the empty string as parent. ".." has a parent but no name, and a UNC parent
    // keeps its closing backslash.
    const Case cases[] = {
        {"C:\\Games\\Velkor\\Velkor.exe", "C:\\Games\\Velkor", "Velkor.exe"},
        {"C:\\Games\\Velkor\\", "C:\\Games", "Velkor"},
        {"C:\\Games", "C:\\", "Games"},
        {"C:\\", std::nullopt, std::nullopt},
        {"C:", std::nullopt, std::nullopt},
        {"C:x", "C:", "x"},
        {"x", "", "x"},
        {"", std::nullopt, std::nullopt},
        {"a\\.\\b", "a", "b"},
        {"a\\..", "a", std::nullopt},
        {"a/b", "a", "b"},
        {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
        {"\\\\server\\share", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent(c.path), c.parent);
        EXPECT_EQ(file_name(c.path), c.name);
    }
}

TEST(WinPath, Equal) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Separators and "." components do not matter, and the drive letter is compared without case,
    // even after "\\\\?\\". Other components and the server name compare with case. A verbatim
    // path never equals its plain form, and "C:\\Games" differs from "C:Games" by its root.
    const Case cases[] = {
        {"C:\\Games\\Velkor.exe", "c:\\Games\\Velkor.exe", true},
        {"C:\\Games\\Velkor.exe", "C:/Games//Velkor.exe", true},
        {"C:\\Games\\.\\Velkor.exe", "C:\\Games\\Velkor.exe", true},
        {"C:\\Games\\Velkor.exe", "C:\\games\\Velkor.exe", false},
        {"C:\\Games\\Velkor.exe", "C:\\Games\\velkor.exe", false},
        {"C:\\Games\\Velkor.exe", "D:\\Games\\Velkor.exe", false},
        {"C:\\Games", "C:Games", false},
        {"\\\\?\\C:\\x", "\\\\?\\c:\\x", true},
        {"\\\\?\\C:\\x", "C:\\x", false},
        {"\\\\server\\share\\x", "//server/share/x", true},
        {"\\\\server\\share\\x", "\\\\SERVER\\share\\x", false},
        {"a\\b", "a\\b\\c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(equal(c.a, c.b), c.equal);
    }
}

TEST(WinPath, RefusedNames) {
    // Device names are refused in any case, even with an extension or with spaces before the dot
    // or at the end. COM and LPT count only for digits 1 to 9, and the characters " | < > : ? *
    // and control characters are refused too.
    for (const char* name :
         {"CON",  "con",  "Prn",      "AUX",  "NUL",    "nul.txt", "COM1", "com9.tar.gz",
          "LPT1", "lpt9", "CON .txt", "NUL ", "CONIN$", "conout$", "a\"b", "a|b",
          "a<b",  "a>b",  "a:b",      "a?",   "*",      "tab\tx",  "\x01", "line\n"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_refused_name(name));
    }
    // Names that only contain or extend a device name are accepted, and so are COM0, COM10, inner
    // spaces, leading dots and non-ASCII.
    for (const char* name : {"CONSOLE", "COM0", "COM10", "LPT", "xCON", "CON_", "NULL.txt", "a b",
                             "a.b", ".hidden", "\xC3\xA9t\xC3\xA9"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_refused_name(name));
    }
}

TEST(WinPath, NormalizedName) {
    struct Case {
        const char* name;
        bool last;
        const char* normalized;
    };
    // For the last component, every trailing dot and space is trimmed, so "..." becomes empty. For
    // any other component only "x." changes in these rows: "x.." and "x " stay as they are.
    const Case cases[] = {
        {"x.", true, "x"},   {"x. . ", true, "x"}, {"x ", true, "x"},
        {"...", true, ""},   {"x.", false, "x"},   {"x..", false, "x.."},
        {"x ", false, "x "}, {"a.b", true, "a.b"}, {".hidden", true, ".hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalized_name(c.name, c.last), c.normalized);
    }
}

}  // namespace
}  // namespace velkor::winpath
