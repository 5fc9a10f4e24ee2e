/*
 * Builds a small portable folder in a temporary place and checks how the path of an executable is
 * sorted into one of three forms, and how the build number is read from the folder. The checks
 * share one folder and change it as they go, so their order matters: the first needs build-info as
 * written, the later ones need it gone or without a build line.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "install/AppBundle.h"

namespace quillet::test {
namespace {

// Creates the folders first, because an ofstream does not. The temporary stream closes at the end
// of its statement, so the text can be read back at once.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(AppBundle, TheFormFollowsWhereTheExecutableIs) {
    QTemporaryDir home;
    const std::filesystem::path folder = std::filesystem::path(home.path().toStdString()) / "Quillet";
    write(folder / "AppRun", "#!/bin/sh\n");
    write(folder / "build-info", "version=0.1.0\nbuild=42\n");
    write(folder / "bin" / "quillet", "");

    const AppBundle portable = AppBundle::forExecutable(folder / "bin" / "quillet");
    EXPECT_EQ(portable.form, AppBundle::Form::portableFolder);
    EXPECT_EQ(portable.location, folder);
    EXPECT_EQ(buildNumber(folder), "42");

    EXPECT_EQ(AppBundle::forExecutable("/usr/bin/quillet").form, AppBundle::Form::packageManager);
    // No file exists at this path: the form comes from where the executable would lie, and a
    // folder "build" in place of "bin" is enough to change it.
    EXPECT_EQ(AppBundle::forExecutable(folder / "build" / "quillet").form, AppBundle::Form::buildTree);
    std::filesystem::remove(folder / "build-info");
    EXPECT_EQ(AppBundle::forExecutable(folder / "bin" / "quillet").form, AppBundle::Form::buildTree)
        << "a folder without its build information is not a portable copy";
    EXPECT_EQ(buildNumber(folder), std::nullopt);
    write(folder / "build-info", "version=0.1.0\n");
    EXPECT_EQ(buildNumber(folder), std::nullopt);
}

} // namespace
} // namespace quillet::test
