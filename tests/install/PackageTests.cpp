#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include "common/Version.h"
#include "install/AppBundle.h"
#include "support/TestSupport.h"

// The two forms Quillet ships in, made by scripts/package from this build tree and checked the way a
// user's machine sees them: dpkg-deb's view of the package, the package unpacked with dpkg -x, and the
// tarball unpacked somewhere unusual.
namespace quillet::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

Outcome run(const QString& program, const QStringList& arguments, bool withoutDisplay = false) {
    QProcess process;
    if (withoutDisplay) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    Outcome result;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        result.err = "did not finish: " + program.toStdString();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            result.push_back(line);
        }
    }
    return result;
}

// Packages this build tree into a fresh folder; the .deb and the tarball in it.
struct Packaged {
    TemporaryDirectory dist;
    fs::path deb;
    fs::path tarball;
};

std::unique_ptr<Packaged> package() {
    auto packaged = std::make_unique<Packaged>();
    const Outcome made = run(QStringLiteral(QUILLET_SOURCE_DIR "/scripts/package"),
                             {QStringLiteral("--build-dir"), QStringLiteral(QUILLET_BINARY_DIR),
                              QStringLiteral("--dist"), q(packaged->dist.path())});
    EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
    packaged->deb = packaged->dist.path() / (std::string("quillet_") + kShortVersion + "-1_amd64.deb");
    packaged->tarball = packaged->dist.path() / (std::string("Quillet-") + kShortVersion + "-x86_64.tar.gz");
    return packaged;
}

std::string expectedVersionLine() {
    return std::string("Quillet ") + kShortVersion + " (build " + kBuildNumber + ")\n";
}

// The packages scripts/packages.txt marks as needed at run time.
std::set<std::string> runtimePackages() {
    std::ifstream file(QUILLET_SOURCE_DIR "/scripts/packages.txt");
    std::set<std::string> packages;
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        std::string mark;
        if (words >> name >> mark && mark == "runtime") {
            packages.insert(name);
        }
    }
    return packages;
}

TEST(Package, TheDebianPackageInstallsUnderUsrAndDependsOnWhatTheProgramLinks) {
    const std::unique_ptr<Packaged> packaged = package();
    ASSERT_TRUE(fs::exists(packaged->deb)) << packaged->deb;

    const Outcome field =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), q(packaged->deb), QStringLiteral("Depends")});
    ASSERT_EQ(field.exitCode, 0) << field.err;
    std::set<std::string> depends;
    for (const QString& entry : QString::fromStdString(field.out).trimmed().split(QStringLiteral(", "))) {
        depends.insert(entry.toStdString());
    }
    EXPECT_EQ(depends, runtimePackages());

    const Outcome listing =
        run(QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("dpkg-deb --fsys-tarfile \"$1\" | tar -t | grep -v '/$'"),
             QStringLiteral("sh"), q(packaged->deb)});
    const std::vector<std::string> files = lines(listing.out);
    EXPECT_EQ(
        std::set<std::string>(files.begin(), files.end()),
        (std::set<std::string>{"./usr/bin/quillet", "./usr/share/applications/org.quillet.Quillet.desktop",
                               "./usr/share/icons/hicolor/scalable/apps/org.quillet.Quillet.svg",
                               "./usr/share/quillet/sounds/pop.wav", "./usr/share/quillet/sounds/tink.wav"}));
    // No maintainer scripts and no configuration files: installing and removing touch nothing but
    // these files, so apt remove leaves every file of the user's.
    const Outcome control =
        run(QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("dpkg-deb --ctrl-tarfile \"$1\" | tar -t | grep -v '/$'"),
             QStringLiteral("sh"), q(packaged->deb)});
    const std::vector<std::string> controlFiles = lines(control.out);
    EXPECT_EQ(std::set<std::string>(controlFiles.begin(), controlFiles.end()),
              (std::set<std::string>{"./control", "./md5sums"}));

    TemporaryDirectory root;
    ASSERT_EQ(run(QStringLiteral("dpkg"), {QStringLiteral("-x"), q(packaged->deb), q(root.path())}).exitCode,
              0);
    const fs::path program = root.path() / "usr" / "bin" / "quillet";
    const Outcome version = run(q(program), {QStringLiteral("--version")}, /*withoutDisplay=*/true);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, expectedVersionLine());

    // Every library the program links comes from a package it depends on. A sanitizer build links
    // more (its instrumented code keeps libraries a release build drops as unneeded), so it is judged
    // by the release build alone.
#ifdef QUILLET_SANITIZED
    GTEST_SKIP() << "the libraries of a sanitizer build are not those of a release";
#endif
    const Outcome needed = run(QStringLiteral("readelf"), {QStringLiteral("-d"), q(program)});
    const Outcome resolved = run(QStringLiteral("ldd"), {q(program)});
    ASSERT_EQ(resolved.exitCode, 0) << resolved.err;
    const QRegularExpression neededLine(QStringLiteral(R"(\(NEEDED\)\s+Shared library: \[(.+)\])"));
    int libraries = 0;
    for (const std::string& line : lines(needed.out)) {
        const QRegularExpressionMatch match = neededLine.match(QString::fromStdString(line));
        if (!match.hasMatch()) {
            continue;
        }
        const std::string name = match.captured(1).toStdString();
        // The sanitizer runtimes of a scripts/test --sanitize build are no part of a release.
        if (name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0) {
            continue;
        }
        const QRegularExpression lddLine(
            QStringLiteral(R"(^\s*%1 => (\S+))").arg(QRegularExpression::escape(match.captured(1))),
            QRegularExpression::MultilineOption);
        QString path = lddLine.match(QString::fromStdString(resolved.out)).captured(1);
        if (path.isEmpty() && name.rfind("ld-linux", 0) == 0) {
            path = QStringLiteral("/lib64/") + match.captured(1);
        }
        ASSERT_FALSE(path.isEmpty()) << name << " is not found:\n" << resolved.out;
        // With /lib merged into /usr/lib, dpkg knows a library by the path its package ships it at.
        Outcome owner;
        for (const std::string& candidate : {path.toStdString(), fs::canonical(path.toStdString()).string(),
                                             fs::canonical(path.toStdString()).string().substr(4)}) {
            owner = run(QStringLiteral("dpkg"), {QStringLiteral("-S"), QString::fromStdString(candidate)});
            if (owner.exitCode == 0) {
                break;
            }
        }
        ASSERT_EQ(owner.exitCode, 0) << name << ": " << owner.err;
        const std::string package = owner.out.substr(0, owner.out.find_first_of(":,"));
        EXPECT_TRUE(depends.contains(package))
            << name << " comes from " << package << ", which Depends lacks";
        ++libraries;
    }
    EXPECT_GT(libraries, 10);
}

TEST(Package, ThePortableFolderRunsWhereverItIsUnpacked) {
    const std::unique_ptr<Packaged> packaged = package();
    ASSERT_TRUE(fs::exists(packaged->tarball)) << packaged->tarball;

    const Outcome listing = run(QStringLiteral("tar"), {QStringLiteral("-tzf"), q(packaged->tarball)});
    for (const std::string& entry : lines(listing.out)) {
        EXPECT_EQ(entry.rfind("Quillet/", 0), 0u) << entry << " is outside the one folder";
    }

    TemporaryDirectory place;
    const fs::path unpacked = place.path() / "somewhere with spaces";
    fs::create_directories(unpacked);
    ASSERT_EQ(run(QStringLiteral("tar"),
                  {QStringLiteral("-xzf"), q(packaged->tarball), QStringLiteral("-C"), q(unpacked)})
                  .exitCode,
              0);
    const fs::path folder = unpacked / "Quillet";

    EXPECT_EQ(AppBundle::forExecutable(folder / "bin" / "quillet").form, AppBundle::Form::portableFolder);
    EXPECT_EQ(buildNumber(folder), kBuildNumber);
    for (const char* file : {"share/quillet/sounds/tink.wav", "share/quillet/sounds/pop.wav",
                             "share/applications/org.quillet.Quillet.desktop", "org.quillet.Quillet.desktop",
                             "share/icons/hicolor/scalable/apps/org.quillet.Quillet.svg"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    }

    const Outcome version = run(q(folder / "AppRun"), {QStringLiteral("--version")}, /*withoutDisplay=*/true);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, expectedVersionLine());
    // Started through a link elsewhere (a launcher on the desktop, say), AppRun still finds its folder.
    fs::create_symlink(folder / "AppRun", place.path() / "quillet");
    EXPECT_EQ(run(q(place.path() / "quillet"), {QStringLiteral("--version")}, true).out,
              expectedVersionLine());

    // The folder holds exactly what its manifest lists, so the mover and the updater take it as the
    // folder as shipped.
    EXPECT_EQ(shippedLayoutMismatch(folder), std::nullopt);
    std::ifstream manifest(folder / kManifestFileName);
    std::set<std::string> listed;
    for (std::string line; std::getline(manifest, line);) {
        listed.insert(line);
    }
    for (const char* entry :
         {"AppRun", "build-info", "manifest", "bin/", "bin/quillet", "share/quillet/sounds/"}) {
        EXPECT_TRUE(listed.contains(entry)) << entry;
    }

    // The folder renamed to a name that ends in a newline: nothing on the way strips it.
    const fs::path odd = place.path() / "Quillet\n";
    fs::rename(folder, odd);
    const Outcome oddVersion = run(q(odd / "AppRun"), {QStringLiteral("--version")}, true);
    EXPECT_EQ(oddVersion.exitCode, 0) << oddVersion.err;
    EXPECT_EQ(oddVersion.out, expectedVersionLine());
}

} // namespace
} // namespace quillet::test
