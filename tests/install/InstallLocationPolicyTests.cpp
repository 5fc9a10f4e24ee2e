/*
 * Checks, as tables of cases, the decisions about where the application folder belongs: whether a
 * path already lies in an applications folder, which destination to use, and whether to move,
 * replace or open a copy found there. The facts a decision needs, such as existing copies, write
 * access and build numbers, are passed in as arguments, so the paths in the tables need not exist.
 * Each table puts a layout or a pair of builds beside the expected answer, and parseBuildNumber
 * has its own table for the number format that the plan relies on.
 */
#include <set>

#include <gtest/gtest.h>

#include "install/InstallLocationPolicy.h"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;
using namespace InstallLocationPolicy;

// The same rules over the Linux layout and the one of a system with an /Applications folder and
// ".app" bundles: nothing in them may depend on the names.
const Destinations kLinux = linuxDestinations();
// The system folder is absolute, while the user folder is relative and is joined to the home
// passed with each call.
const Destinations kBundles{
    .systemFolder = "/Applications", .userFolder = "Applications", .appName = "Quillet.app"};

TEST(InstallLocationPolicy, LinuxDestinations) {
    EXPECT_EQ(systemDestination(kLinux), "/opt/Quillet");
    EXPECT_EQ(userDestination("/home/u", kLinux), "/home/u/Applications/Quillet");
    EXPECT_EQ(systemDestination(kBundles), "/Applications/Quillet.app");
}

// Paths count by whole components once "." and ".." are resolved: /optional/Quillet is not under
// /opt, and Downloads/../Applications is inside. The folder itself is not inside itself. An
// AppTranslocation component rules a path out even below /opt. With an empty home there is no user
// folder, so not even the relative "Applications/Quillet" matches.
TEST(InstallLocationPolicy, WhatCountsAsInsideAnApplicationsFolder) {
    struct Case {
        const Destinations* layout;
        const char* path;
        const char* home;
        bool inside;
    } cases[] = {
        {&kLinux, "/opt/Quillet", "/home/u", true},
        {&kLinux, "/opt/Tools/Quillet", "/home/u", true},
        {&kLinux, "/home/u/Applications/Quillet", "/home/u", true},
        {&kLinux, "/home/u/Applications/Quillet/", "/home/u/", true},
        {&kLinux, "/home/u/Downloads/Quillet", "/home/u", false},
        {&kLinux, "/home/u/Downloads/../Applications/Quillet", "/home/u", true},
        {&kLinux, "/home/u/Applications/../Downloads/Quillet", "/home/u", false},
        {&kLinux, "/opt//./Quillet", "/home/u", true},
        {&kLinux, "/optional/Quillet", "/home/u", false},
        {&kLinux, "/home/u/ApplicationsOld/Quillet", "/home/u", false},
        {&kLinux, "/opt", "/home/u", false},
        {&kLinux, "/home/other/Applications/Quillet", "/home/u", false},
        {&kLinux, "/opt/AppTranslocation/X/Quillet", "/home/u", false},
        {&kLinux, "/home/u/Applications/Quillet", "", false},
        {&kLinux, "Applications/Quillet", "", false},
        {&kBundles, "/Applications/Quillet.app", "/Users/u", true},
        {&kBundles, "/Applications/Tools/Quillet.app", "/Users/u", true},
        {&kBundles, "/Users/u/Applications/Quillet.app", "/Users/u", true},
        {&kBundles, "/Users/u/Downloads/Quillet.app", "/Users/u", false},
        {&kBundles, "/private/var/folders/x/AppTranslocation/Y/d/Quillet.app", "/Users/u", false},
        {&kBundles, "/Applications/AppTranslocation/Y/Quillet.app", "/Users/u", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isInApplications(c.path, c.home, *c.layout), c.inside) << c.path << " home " << c.home;
        // The offer to move is the exact opposite of being inside, until the third argument
        // suppresses it for every path.
        EXPECT_EQ(shouldOffer(c.path, c.home, false, *c.layout), !c.inside) << c.path;
        EXPECT_FALSE(shouldOffer(c.path, c.home, true, *c.layout)) << "suppressed: " << c.path;
    }
    EXPECT_TRUE(isTranslocated("/x/AppTranslocation/y"));
    // The name has to be a whole component, not the start of a longer one.
    EXPECT_FALSE(isTranslocated("/x/AppTranslocationy"));
}

// The order is an existing system copy, an existing user copy, then the system folder if it is
// writable, else the user folder. An existing system copy wins even without write access, and a
// user copy wins over a writable system folder that holds none.
TEST(InstallLocationPolicy, TheDestinationPrefersAnExistingCopyThenTheWritableSystemFolder) {
    struct Case {
        const Destinations* layout;
        std::set<fs::path> existing;
        bool systemWritable;
        fs::path expected;
    } cases[] = {
        {&kLinux, {}, true, "/opt/Quillet"},
        {&kLinux, {}, false, "/home/u/Applications/Quillet"},
        {&kLinux, {"/opt/Quillet"}, false, "/opt/Quillet"},
        {&kLinux, {"/opt/Quillet", "/home/u/Applications/Quillet"}, true, "/opt/Quillet"},
        {&kLinux, {"/home/u/Applications/Quillet"}, true, "/home/u/Applications/Quillet"},
        {&kBundles, {}, true, "/Applications/Quillet.app"},
        {&kBundles, {}, false, "/home/u/Applications/Quillet.app"},
        {&kBundles, {"/Applications/Quillet.app"}, false, "/Applications/Quillet.app"},
        {&kBundles, {"/home/u/Applications/Quillet.app"}, true, "/home/u/Applications/Quillet.app"},
    };
    for (const Case& c : cases) {
        // Answers from the row's own set instead of the disk. The lookup compares whole paths, so
        // the destination must be asked for in the spelling used in the table.
        const auto exists = [&c](const fs::path& path) { return c.existing.contains(path); };
        EXPECT_EQ(destination("/home/u", exists, c.systemWritable, *c.layout), c.expected)
            << c.existing.size() << " copies, writable " << c.systemWritable;
    }
}

// With no copy in place the plan is to move, whatever build is passed: 999 changes nothing. A copy
// is opened if both builds can be read and its build is equal or higher; otherwise it is replaced,
// so " 121" is replaced because of its space. In the last row the two values lie further apart
// than 64 bits can hold, so they must be compared directly and not by subtraction.
TEST(InstallLocationPolicy, ThePlanComparesBuildNumbersAsIntegers) {
    using Build = std::optional<std::string>;
    struct Case {
        Build current;
        bool existingExists;
        Build existing;
        Plan plan;
    } cases[] = {
        {"121", false, std::nullopt, Plan::move},
        {"121", false, "999", Plan::move},
        {"121", true, "120", Plan::replace},
        {"121", true, "121", Plan::openExisting},
        {"121", true, "122", Plan::openExisting},
        {"121", true, "1.2.0", Plan::replace},
        {std::nullopt, true, "121", Plan::replace},
        {"121", true, std::nullopt, Plan::replace},
        {"", true, "121", Plan::replace},
        {"121", true, "", Plan::replace},
        {"+121", true, "121", Plan::openExisting},
        {"-5", true, "-6", Plan::replace},
        {"9", true, "10", Plan::openExisting}, // not compared as text
        {"121", true, " 121", Plan::replace},
        {"121", true, "9223372036854775808", Plan::replace}, // beyond 64 bits
        {"9223372036854775807", true, "-9223372036854775808", Plan::replace},
    };
    for (const Case& c : cases) {
        // The "(none)" text serves the failure message alone and keeps an absent build apart from
        // an empty one.
        EXPECT_EQ(plan(c.current, c.existingExists, c.existing), c.plan)
            << c.current.value_or("(none)") << " vs " << c.existing.value_or("(none)");
    }
}

// One optional sign, then decimal digits up to the end of the text. "0x10" and "12a" are refused
// whole and not read as 0 and 12, and a digit outside 0 to 9 does not count.
TEST(InstallLocationPolicy, BuildNumbersAreSignedDecimalIntegers) {
    struct Case {
        const char* text;
        // An empty value means unreadable, which keeps "" apart from a real 0. One above the
        // largest 64-bit value is also unreadable and is not clamped to it.
        std::optional<long long> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"+-1", {}},
        {"1.2", {}},
        {"0x10", {}},
        {"12a", {}},
        {"٣", {}},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseBuildNumber(c.text), c.value) << c.text;
    }
}

} // namespace
} // namespace quillet::test
