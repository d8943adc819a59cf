/*
 * Checks which origins count as loopback and which others are let in by a settings file or an
 * environment variable. A table of origins goes through is_loopback_origin alone, while the
 * fixture's tests go through check_origin, which returns nothing for an accepted origin and a
 * refusal text for any other. The variable belongs to the whole process, so the fixture clears it
 * before and after each of its tests. The settings file exists only in the tests that write it.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "browser_connection/origin_check.h"

namespace {

// The C runtime's environment, which std::getenv reads, on both systems.
void set_variable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    // The last argument makes a new value replace one that is already set.
    setenv(name, value, 1);
#endif
}

void unset_variable(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable there
#else
    unsetenv(name);
#endif
}

struct origin_case {
    const char* origin;
    bool loopback;
};

class LoopbackOrigin : public testing::TestWithParam<origin_case> {};

TEST_P(LoopbackOrigin, Classified) {
    EXPECT_EQ(bridge::is_loopback_origin(GetParam().origin), GetParam().loopback)
        << GetParam().origin;
}

// The refused lookalikes contain an accepted host in the wrong place: as the start of a longer
// name, in a path, or before an "@", where "localhost:80" is user information and the host is
// evil.example. The scheme must be http or https as well, and a colon needs a port after it.
INSTANTIATE_TEST_SUITE_P(Origins, LoopbackOrigin,
                         testing::Values(origin_case{"http://localhost", true},
                                         origin_case{"http://localhost:8000", true},
                                         origin_case{"https://127.0.0.1:5173", true},
                                         origin_case{"http://[::1]:3000", true},
                                         origin_case{"http://localhost.evil.example", false},
                                         origin_case{"http://127.0.0.1.nip.io", false},
                                         origin_case{"http://localhost:80@evil.example", false},
                                         origin_case{"http://evil.example/http://localhost", false},
                                         origin_case{"http://127.0.0.2:8000", false},
                                         origin_case{"file://localhost", false},
                                         origin_case{"null", false},
                                         origin_case{"http://localhost:", false},
                                         origin_case{"https://editor.example.com", false}));

class OriginSettings : public testing::Test {
  protected:
    void SetUp() override {
        // The seed and the fixture's address go into the name to keep test runs from sharing a
        // file.
        settings_ =
            std::filesystem::temp_directory_path() /
            ("origins-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".txt");
        // A value from the developer's own environment would otherwise add origins to the list.
        unset_variable(bridge::ALLOWED_ORIGINS_VARIABLE);
    }
    void TearDown() override {
        // Removing a file that was never written is not an error, so tests without a settings file
        // need no special case.
        std::filesystem::remove(settings_);
        unset_variable(bridge::ALLOWED_ORIGINS_VARIABLE);
    }
    std::filesystem::path settings_;
};

TEST_F(OriginSettings, AbsentOriginAndLoopbackAreAccepted) {
    // The first nullopt is a request without an origin, the second means accepted. No settings
    // file exists here, so neither case depends on one.
    EXPECT_EQ(bridge::check_origin(std::nullopt, settings_), std::nullopt);
    EXPECT_EQ(bridge::check_origin("http://localhost:8000", settings_), std::nullopt);
}

TEST_F(OriginSettings, UnlistedOriginIsRefusedWithHowToAllowIt) {
    const auto refusal = bridge::check_origin("https://evil.example", settings_);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("https://evil.example"), std::string::npos);
    EXPECT_NE(refusal->find(settings_.string()), std::string::npos);
    EXPECT_NE(refusal->find(bridge::ALLOWED_ORIGINS_VARIABLE), std::string::npos);
}

TEST_F(OriginSettings, FileEntriesMatchExactlyAndCommentsAreIgnored) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the checks read it.
    std::ofstream(settings_) << "# the team's editor\n  https://editor.example.com  \n"
                             << "https://other.example # trailing comment\n";
    EXPECT_EQ(bridge::check_origin("https://editor.example.com", settings_), std::nullopt);
    EXPECT_EQ(bridge::check_origin("https://other.example", settings_), std::nullopt);
    // Never by prefix, suffix or another port.
    EXPECT_TRUE(bridge::check_origin("https://editor.example.com.evil.example", settings_));
    EXPECT_TRUE(bridge::check_origin("https://editor.example.com:444", settings_));
    // Scheme and port are part of an origin: http does not match an https entry, nor does port 444
    // match an entry without a port.
    EXPECT_TRUE(bridge::check_origin("http://editor.example.com", settings_));
    EXPECT_TRUE(bridge::check_origin("# the team's editor", settings_));
}

TEST_F(OriginSettings, EnvironmentListIsCommaSeparated) {
    // The space after the comma is not part of the second origin, which is accepted below without
    // it.
    set_variable(bridge::ALLOWED_ORIGINS_VARIABLE, "https://a.example, https://b.example:8443");
    EXPECT_EQ(bridge::check_origin("https://a.example", settings_), std::nullopt);
    EXPECT_EQ(bridge::check_origin("https://b.example:8443", settings_), std::nullopt);
    EXPECT_TRUE(bridge::check_origin("https://c.example", settings_));
}

}  // namespace
