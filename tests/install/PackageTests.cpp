#include <fstream>
#include <iterator>
#include <map>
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
// user's machine sees them: dpkg-deb's view of the package, the package unpacked with dpkg -x, the
// tarball unpacked somewhere unusual, and the tools a distribution checks packages with.
namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// exitCode keeps its -1 unless the process ended normally. In the other cases out stays empty and
// err holds run()'s own message instead of the process's error output.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

Outcome run(const QString& program, const QStringList& arguments, bool withoutDisplay = false) {
    QProcess process;
    if (withoutDisplay) {
        // Starting from the system environment keeps PATH and the rest, so the two display
        // variables are the one difference. It has to be set before start() to reach the child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    Outcome result;
    // waitForFinished is false for a program that could not start and for one still running after
    // 60 seconds. A crash counts as finished, which is why the exit status is checked too.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        // The kill and the second wait end a process that is still running before its QProcess is
        // destroyed; for one that has already ended they do nothing.
        process.kill();
        process.waitForFinished();
        result.err = "did not finish: " + program.toStdString();
        return result;
    }
    result.exitCode = process.exitCode();
    // QProcess collects output while it waits, so a child that prints a lot does not block on a
    // full pipe and both streams can be read after the end.
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

// fromStdString reads the bytes as UTF-8, so paths are expected to be in that encoding.
QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Empty lines are dropped, so empty output gives an empty vector and not one empty entry.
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
    // The script's result is checked with EXPECT because ASSERT works only in functions that
    // return void. A failed script therefore still yields both computed paths, and the callers'
    // ASSERT_TRUE on the file is what stops the test.
    const Outcome made = run(QStringLiteral(QUILLET_SOURCE_DIR "/scripts/package"),
                             {QStringLiteral("--build-dir"), QStringLiteral(QUILLET_BINARY_DIR),
                              QStringLiteral("--dist"), q(packaged->dist.path())});
    EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
    // The names are computed, not searched for: short version 1.2 gives quillet_1.2-1_amd64.deb
    // and Quillet-1.2-x86_64.tar.gz. A change to the script's naming has to be repeated here.
    packaged->deb = packaged->dist.path() / (std::string("quillet_") + kShortVersion + "-1_amd64.deb");
    packaged->tarball = packaged->dist.path() / (std::string("Quillet-") + kShortVersion + "-x86_64.tar.gz");
    return packaged;
}

// The newline belongs to the expected text, because run() hands back output untrimmed.
std::string expectedVersionLine() {
    return std::string("Quillet ") + kShortVersion + " (build " + kBuildNumber + ")\n";
}

// The packages scripts/packages.txt marks as needed at run time.
std::set<std::string> runtimePackages() {
    // If the file cannot be opened the set stays empty. The comparison with Depends then fails,
    // since even an empty field splits into one empty entry.
    std::ifstream file(QUILLET_SOURCE_DIR "/scripts/packages.txt");
    std::set<std::string> packages;
    for (std::string line; std::getline(file, line);) {
        // Without a '#', find gives npos and the whole line is kept. "libfoo runtime # why"
        // becomes libfoo with the mark runtime, while a blank or comment line has no words to read
        // and is passed over.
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

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The inference engines built by scripts/deps that this tree's program reaches, as the files a
// package carries in lib/quillet/: each library's soname (a link) and the file it names.
std::set<std::string> engineFiles() {
    const fs::path engines = fs::canonical(QUILLET_SOURCE_DIR "/build-deps/prefix/lib");
    const Outcome resolved =
        run(QStringLiteral("ldd"), {QStringLiteral(QUILLET_BINARY_DIR "/src/app/quillet")});
    EXPECT_EQ(resolved.exitCode, 0) << resolved.err;
    const QRegularExpression lddLine(QStringLiteral(R"(^\s*(\S+) => (/\S+))"));
    std::set<std::string> files;
    for (const std::string& line : lines(resolved.out)) {
        const QRegularExpressionMatch match = lddLine.match(QString::fromStdString(line));
        if (!match.hasMatch()) {
            continue;
        }
        const fs::path file = fs::canonical(match.captured(2).toStdString());
        if (file.parent_path() == engines) {
            files.insert(match.captured(1).toStdString());
            files.insert(file.filename().string());
        }
    }
    return files;
}

// What is wrong with the libraries `object` loads, seen by ldd: one line per library that is not
// found or that comes from anywhere but `root` (the unpacked package or folder) and the system's
// library folders (a build tree, build-deps).
std::vector<std::string> libraryProblems(const fs::path& object, const fs::path& root) {
    const Outcome resolved = run(QStringLiteral("ldd"), {q(object)});
    if (resolved.exitCode != 0) {
        return {"ldd " + object.string() + ": " + resolved.err};
    }
    const QRegularExpression lddLine(QStringLiteral(R"(^\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?$)"));
    std::vector<std::string> problems;
    for (const std::string& line : lines(resolved.out)) {
        const QRegularExpressionMatch match = lddLine.match(QString::fromStdString(line));
        if (!match.hasMatch()) {
            continue;
        }
        const std::string path = match.captured(2).toStdString();
        const bool inside = path.rfind(root.string() + "/", 0) == 0;
        const bool system = path.rfind("/lib/", 0) == 0 || path.rfind("/usr/lib/", 0) == 0;
        if (path == "not found" || !(inside || system) || path.find("build-deps") != std::string::npos) {
            problems.push_back(object.filename().string() + ": " + line);
        }
    }
    return problems;
}

// The regular files (not the links) in `folder`.
std::vector<fs::path> regularFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::is_directory(folder)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(entry.path());
            }
        }
    }
    return files;
}

// Each library `object` names as NEEDED is either one of the bundle's or comes from a package in
// `depends`; `libraries` counts those checked.
void expectLinkedFromDependsOrBundle(const fs::path& object, const fs::path& bundle,
                                     const std::set<std::string>& depends, int& libraries) {
    const Outcome needed = run(QStringLiteral("readelf"), {QStringLiteral("-d"), q(object)});
    const Outcome resolved = run(QStringLiteral("ldd"), {q(object)});
    ASSERT_EQ(resolved.exitCode, 0) << resolved.err;
    const QRegularExpression neededLine(QStringLiteral(R"(\(NEEDED\)\s+Shared library: \[(.+)\])"));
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
            QStringLiteral(R"(^\s*%1 => (/\S+))").arg(QRegularExpression::escape(match.captured(1))),
            QRegularExpression::MultilineOption);
        QString path = lddLine.match(QString::fromStdString(resolved.out)).captured(1);
        if (path.isEmpty() && name.rfind("ld-linux", 0) == 0) {
            path = QStringLiteral("/lib64/") + match.captured(1);
        }
        ASSERT_FALSE(path.isEmpty()) << name << " is not found:\n" << resolved.out;
        ++libraries;
        if (fs::canonical(path.toStdString()).parent_path() == fs::weakly_canonical(bundle)) {
            continue;
        }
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
    }
}

// Each package of scripts/packages.txt by its group word ("" for none).
std::map<std::string, std::string> packageGroups() {
    std::ifstream file(QUILLET_SOURCE_DIR "/scripts/packages.txt");
    std::map<std::string, std::string> groups;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string name;
        std::string group;
        if (words >> name) {
            words >> group;
            groups[name] = group;
        }
    }
    return groups;
}

// scripts/run sets up only what building and running the program needs, and the headless desktop
// only where there is no display; scripts/test everything. Tools that add themselves to the user's
// application menu (a terminal, a window manager, an image viewer) are never among the program's.
TEST(Package, SetupInstallsForTheProgramOnlyWhatBuildingAndRunningItNeed) {
    const std::map<std::string, std::string> groups = packageGroups();
    struct Case {
        QStringList arguments;
        std::set<std::string> groups;
    };
    const Case cases[] = {
        {{"--program"}, {"", "runtime"}},
        {{"--program", "--session"}, {"", "runtime", "session"}},
        {{}, {"", "runtime", "session", "test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Outcome listed = run(QStringLiteral(QUILLET_SOURCE_DIR "/scripts/setup"),
                                   QStringList{QStringLiteral("--list")} + c.arguments);
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        const std::vector<std::string> names = lines(listed.out);
        std::set<std::string> expected;
        for (const auto& [name, group] : groups) {
            if (c.groups.contains(group)) {
                expected.insert(name);
            }
        }
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    }
    for (const char* name :
         {"sakura", "openbox", "imagemagick", "xdotool", "trayer", "libgtest-dev", "lintian"}) {
        EXPECT_TRUE(groups.contains(name) && (groups.at(name) == "test" || groups.at(name) == "session"))
            << name;
    }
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
    std::set<std::string> expected{"./usr/bin/quillet",
                                   "./usr/share/applications/org.quillet.Quillet.desktop",
                                   "./usr/share/icons/hicolor/scalable/apps/org.quillet.Quillet.svg",
                                   "./usr/share/metainfo/org.quillet.Quillet.metainfo.xml",
                                   "./usr/share/man/man1/quillet.1.gz",
                                   "./usr/share/doc/quillet/copyright",
                                   "./usr/share/doc/quillet/changelog.Debian.gz",
                                   "./usr/share/quillet/sounds/pop.wav",
                                   "./usr/share/quillet/sounds/tink.wav"};
    // The engines Debian lacks travel in the package, exactly those the program needs.
    for (const std::string& engine : engineFiles()) {
        expected.insert("./usr/lib/quillet/" + engine);
    }
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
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

    // Everything the program and the bundled engines load resolves, from the package itself or the
    // system, never from the tree it was built in.
    const fs::path bundle = root.path() / "usr" / "lib" / "quillet";
    std::vector<fs::path> objects = regularFiles(bundle);
    objects.insert(objects.begin(), program);
    for (const fs::path& object : objects) {
        EXPECT_EQ(libraryProblems(object, root.path()), std::vector<std::string>{});
    }

    // Every other library they link comes from a package the program depends on. A sanitizer build
    // links more (its instrumented code keeps libraries a release build drops as unneeded), so it is
    // judged by the release build alone.
#ifdef QUILLET_SANITIZED
    GTEST_SKIP() << "the libraries of a sanitizer build are not those of a release";
#endif
    int libraries = 0;
    for (const fs::path& object : objects) {
        SCOPED_TRACE(object.filename().string());
        expectLinkedFromDependsOrBundle(object, bundle, depends, libraries);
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
    for (const char* file :
         {"share/quillet/sounds/tink.wav", "share/quillet/sounds/pop.wav",
          "share/applications/org.quillet.Quillet.desktop", "org.quillet.Quillet.desktop",
          "share/icons/hicolor/scalable/apps/org.quillet.Quillet.svg", "share/doc/quillet/copyright"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    }
    // The engines travel in lib/quillet/; the program and they load nothing from the build's tree.
    std::set<std::string> engines;
    if (fs::is_directory(folder / "lib" / "quillet")) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder / "lib" / "quillet")) {
            engines.insert(entry.path().filename().string());
        }
    }
    EXPECT_EQ(engines, engineFiles());
    std::vector<fs::path> objects = regularFiles(folder / "lib" / "quillet");
    objects.insert(objects.begin(), folder / "bin" / "quillet");
    for (const fs::path& object : objects) {
        EXPECT_EQ(libraryProblems(object, folder), std::vector<std::string>{});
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

// The checks a distribution runs on a package: lintian on the .deb, and on the unpacked files the
// desktop entry's and the AppStream metadata's own validators. The copyright file carries each
// bundled engine's licence.
TEST(Package, LintianAndTheDesktopAndAppStreamValidatorsAcceptThePackage) {
    const std::unique_ptr<Packaged> packaged = package();
    ASSERT_TRUE(fs::exists(packaged->deb)) << packaged->deb;

    const Outcome lintian =
        run(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"),
                                        QStringLiteral("--no-tag-display-limit"), q(packaged->deb)});
    EXPECT_EQ(lintian.exitCode, 0) << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out.find("E: "), std::string::npos) << lintian.out;

    TemporaryDirectory root;
    ASSERT_EQ(run(QStringLiteral("dpkg"), {QStringLiteral("-x"), q(packaged->deb), q(root.path())}).exitCode,
              0);
    const Outcome desktop = run(QStringLiteral("desktop-file-validate"),
                                {q(root.path() / "usr/share/applications/org.quillet.Quillet.desktop")});
    EXPECT_EQ(desktop.exitCode, 0) << desktop.out << desktop.err;
    EXPECT_EQ(desktop.out + desktop.err, "");
    // validate-tree also checks that the metainfo's launchable is the desktop entry beside it.
    const Outcome appstream =
        run(QStringLiteral("appstreamcli"),
            {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), q(root.path())});
    EXPECT_EQ(appstream.exitCode, 0) << appstream.out << appstream.err;

    const std::string copyright = readFile(root.path() / "usr/share/doc/quillet/copyright");
    int licenses = 0;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(QUILLET_SOURCE_DIR "/build-deps/prefix/share/licenses")) {
        SCOPED_TRACE(entry.path().filename().string());
        for (const std::string& line : lines(readFile(entry.path()))) {
            EXPECT_NE(copyright.find("\n " + line + "\n"), std::string::npos) << line;
        }
        ++licenses;
    }
    EXPECT_GE(licenses, 2);
}

} // namespace
} // namespace quillet::test
