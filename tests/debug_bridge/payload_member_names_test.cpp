#include "install/payload_member_names.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The rules for member names on their own, with the reason each refusal gives and where each
// accepted name lands; payload_test drives whole archives through the installer.
namespace {

namespace fs = std::filesystem;
using bridge::payload_detail::escape_reason;
using bridge::payload_detail::relative_path;

// Names that stay inside land at their parts, whatever separators, empty parts and "." they
// hold; parts that merely contain dots are plain names.
TEST(PayloadMemberNames, NamesThatStayInsideLandBelowTheFolder) {
    struct Case {
        std::string name;
        fs::path lands;
    };
    const std::vector<Case> cases = {
        {"bin", "bin"},
        {"openocd-esp32/bin/openocd", fs::path("openocd-esp32") / "bin" / "openocd"},
        {"share\\openocd\\scripts", fs::path("share") / "openocd" / "scripts"},
        {"./a//b/./c", fs::path("a") / "b" / "c"},
        {"lib/", "lib"},
        {"..a/b..", fs::path("..a") / "b.."},
        {"a/.../.b", fs::path("a") / "..." / ".b"},
        {"docs/Ärger/ü.txt", fs::path(u8"docs") / u8"Ärger" / u8"ü.txt"},
        {"./", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_reason(c.name), std::nullopt);
        EXPECT_EQ(relative_path(c.name), c.lands);
    }
}

// Each way out is refused with its own reason; the first one found counts, so an absolute name
// that also climbs is reported as absolute.
TEST(PayloadMemberNames, NamesThatCouldLeaveAreRefusedWithTheirReason) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::string absolute = "is an absolute path";
    const std::string drive = "starts with a drive letter";
    const std::string climbs = "climbs out with \"..\"";
    const std::vector<Case> cases = {
        {"/etc/passwd", absolute},
        {"//server/share/x", absolute},
        {"\\Windows\\x", absolute},
        {"/../x", absolute},
        {"Z:", drive},
        {"d:/tools", drive},
        {"C:..\\x", drive},
        {"..", climbs},
        {"tools/..", climbs},
        {"./../x", climbs},
        {"a\\b\\..\\..\\..\\x", climbs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_reason(c.name), c.reason);
    }
}

// A colon that does not make a drive name is harmless elsewhere, but on Windows it would write an
// alternate data stream of another file.
TEST(PayloadMemberNames, ColonsOutsideADriveNameAreRefusedOnlyOnWindows) {
    struct Case {
        std::string name;
        fs::path lands;
    };
    const std::vector<Case> cases = {
        {"bin/gdb:stream", fs::path("bin") / "gdb:stream"},
        {"./C:/x", fs::path("C:") / "x"},  // the drive name is not the first part
        {"1:/x", fs::path("1:") / "x"},    // a digit is no drive letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        EXPECT_EQ(escape_reason(c.name), "contains a colon");
#else
        EXPECT_EQ(escape_reason(c.name), std::nullopt);
        EXPECT_EQ(relative_path(c.name), c.lands);
#endif
    }
}

}  // namespace
