#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include "UpdateTestKit.h"
#include "install/AppMover.h"
#include "install/InstallAlerts.h"
#include "storage/SettingsStore.h"
#include "support/TestSupport.h"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// Replaces a file that already exists. The unnamed stream closes at the end of its statement, so
// the text is on disk before the permissions are set, and setting them explicitly makes the mode
// independent of the umask.
void write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A portable folder as scripts/package lays it out, with the project's own desktop entry and icon.
void makeCopy(const fs::path& folder, const std::string& build) {
    write(folder / "AppRun", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/quillet\" \"$@\"\n", fs::perms(0755));
    // The build value is what the tests compare through AppMover::buildNumber; bin/quillet echoes
    // the same value, so copies of different builds also differ in content.
    write(folder / "build-info", "version=0.1.0\nbuild=" + build + "\n");
    write(folder / "bin" / "quillet", "#!/bin/sh\necho " + build + "\n", fs::perms(0755));
    write(folder / "share" / "quillet" / "sounds" / "tink.wav", "RIFF");
    write(folder / "share" / "applications" / "org.quillet.Quillet.desktop",
          read(fs::path(QUILLET_SOURCE_DIR) / "resources" / "desktop" / "org.quillet.Quillet.desktop"));
    write(folder / "share" / "icons" / "hicolor" / "scalable" / "apps" / "org.quillet.Quillet.svg",
          read(fs::path(QUILLET_SOURCE_DIR) / "resources" / "desktop" / "org.quillet.Quillet.svg"));
    // The link target is relative, so it still points inside the folder after the folder has
    // moved.
    fs::create_symlink("bin/quillet", folder / "quillet");
    // Comes last so that it describes the finished folder. Tests that add or remove a file after
    // this call get a folder that no longer counts as shipped; a test that wants its extra file
    // accepted has to call writeManifest again.
    writeManifest(folder);
}

// Answers every alert with the next scripted response (or "closed" once they run out) and keeps what
// it was shown.
class ScriptedAlerts final : public InstallAlerts {
public:
    std::vector<InstallAlert> shown;
    std::vector<InstallAlertResponse> responses;

    InstallAlertResponse run(const InstallAlert& alert) override {
        shown.push_back(alert);
        if (responses.empty()) {
            return {};
        }
        // Responses are used up from the front, so a test lists them in the order the alerts are
        // expected.
        InstallAlertResponse response = responses.front();
        responses.erase(responses.begin());
        return response;
    }
};

// The records of the install category while it lives.
class InstallLog {
public:
    // The list is published before the handler is installed, so the handler has somewhere to write
    // from its first message on. Only one InstallLog may live at a time: a second would take over
    // s_lines and set it to null when it ends.
    InstallLog() {
        s_lines = &lines;
        m_previous = qInstallMessageHandler(&InstallLog::handle);
    }
    ~InstallLog() {
        // Undone in the reverse order of the constructor, so the handler is out of use before its
        // list goes away.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    bool contains(const std::string& prefix) const {
        // rfind with position 0 matches only at the start of a record, so a test can name the
        // fixed beginning and leave out what follows.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    std::vector<std::string> lines;

private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
        // Records of other categories are dropped here and not passed on to the previous handler.
        // The handler is a plain function pointer without a context argument, which is why the
        // list is reached through a static member.
        if (s_lines && context.category &&
            std::string_view(context.category) == "org.quillet.Quillet.install") {
            s_lines->push_back(message.toStdString());
        }
    }
    static inline std::vector<std::string>* s_lines = nullptr;
    QtMessageHandler m_previous;
};

// A home directory, an "/opt" and a system data folder inside one temporary folder, with the running
// copy in ~/Downloads/Quillet. The trash is the real freedesktop trash of that home
// (~/.local/share/Trash); the relaunch is recorded instead of ending the test.
class MoverRig {
public:
    // Members are initialized in the order they are declared, not in the order of this list: the
    // root comes first, then the paths made from it, then the two environment variables, and the
    // store and services after those.
    MoverRig()
        : home(m_root.path() / "home" / "user")
        , opt(m_root.path() / "opt")
        , source(home / "Downloads" / "Quillet")
        , m_home("HOME", home.string())
        , m_dataHome("XDG_DATA_HOME", (home / ".local" / "share").string())
        , m_store(m_root.path() / "config" / "Quillet.conf") {
        fs::create_directories(opt);
        makeCopy(source, "121");
        // Fields not assigned below keep what forThisProcess supplied, so those parts run as they
        // do in the application.
        services = AppMover::Services::forThisProcess(m_store, alerts);
        services.running = {AppBundle::Form::portableFolder, source};
        services.currentBuild = "121";
        services.home = home;
        // userFolder is relative and is taken from the home folder, which makes the per-user copy
        // home/Applications/Quillet, as userCopy() has it.
        services.destinations = {.systemFolder = opt, .userFolder = "Applications", .appName = "Quillet"};
        services.userDataFolder = home / ".local" / "share";
        services.systemDataFolder = m_root.path() / "usr" / "local" / "share";
        // Reads optWritable when called, so a test can change it after the rig is built. It gives
        // that answer for whichever existing folder is asked about, not just opt. This lambda and
        // the next hold a pointer to the rig, so the rig must stay where it was constructed.
        services.isWritable = [this](const fs::path& folder) { return optWritable && fs::exists(folder); };
        services.relaunch = [this](const fs::path& folder) { relaunched.push_back(folder); };
    }

    fs::path systemCopy() const { return opt / "Quillet"; }
    fs::path userCopy() const { return home / "Applications" / "Quillet"; }
    fs::path trash() const { return home / ".local" / "share" / "Trash" / "files"; }
    std::vector<std::string> trashed() const {
        std::vector<std::string> names;
        std::error_code error;
        // With the error_code overload a trash folder that was never created simply yields no
        // names. The order of the entries is unspecified, so tests should rely on the count or on
        // emptiness.
        for (const auto& entry : fs::directory_iterator(trash(), error)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    bool flag(const char* key) { return m_store.boolValue(key); }
    void setFlag(const char* key) { m_store.setBool(key, true); }

private:
    // Stands ahead of the paths because they are built from it; the alternating public and private
    // sections exist to keep this order of initialization.
    TemporaryDirectory m_root;

public:
    const fs::path home;
    const fs::path opt;
    const fs::path source;

private:
    ScopedEnvironment m_home;
    ScopedEnvironment m_dataHome;
    SettingsStore m_store;

public:
    ScriptedAlerts alerts;
    AppMover::Services services;
    bool optWritable = true;
    std::vector<fs::path> relaunched;
};

// The button value is an index into the alert's buttons: in the offer to move, 0 is the button
// that moves and 1 the one that declines.
constexpr InstallAlertResponse kAccept{.button = 0, .suppressed = false};
constexpr InstallAlertResponse kDecline{.button = 1, .suppressed = false};

// Nothing but `folder` itself in its parent (no half-made copy left beside it).
void expectNoStagingBeside(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder.parent_path(), error)) {
        // Looks for .partial anywhere in the name, so the check does not depend on the rest of the
        // temporary name.
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
    }
}

TEST(AppMover, MovesOrReplacesTheCopyAndReopensItFromTheApplicationsFolder) {
    enum class Existing { none, userOld, systemUnidentifiable };
    struct Case {
        const char* name;
        Existing existing;
        bool optWritable;
        bool toSystem;
        // Whether an installed copy has to make way; it decides how many items the trash should
        // hold.
        bool replacing;
    } cases[] = {
        {"no copy, /opt writable", Existing::none, true, true, false},
        {"no copy, /opt not writable: per-user", Existing::none, false, false, false},
        {"older per-user copy", Existing::userOld, true, false, true},
        {"a copy in /opt is always the destination", Existing::systemUnidentifiable, false, true, true},
    };
    // Traced for the older per-user copy: /opt is writable, yet the destination is the per-user
    // folder because a copy is already there. Build 120 is below the running 121, so it is
    // replaced, and the trash ends with two folders, the old copy and the downloaded one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoverRig rig;
        InstallLog log;
        rig.optWritable = c.optWritable;
        if (c.existing == Existing::userOld) {
            makeCopy(rig.userCopy(), "120");
        } else if (c.existing == Existing::systemUnidentifiable) {
            // A dotted build, not a plain number like 121. The row expects such a copy to be
            // replaced, not opened, even though /opt is reported as not writable.
            makeCopy(rig.systemCopy(), "1.2.0");
        }
        const fs::path dest = c.toSystem ? rig.systemCopy() : rig.userCopy();
        rig.alerts.responses = {kAccept};

        EXPECT_TRUE(AppMover::offerMoveIfNeeded(rig.services));

        // A move that succeeds shows the offer and nothing after it.
        ASSERT_EQ(rig.alerts.shown.size(), 1u);
        const InstallAlert& offer = rig.alerts.shown[0];
        EXPECT_EQ(offer.title, "Quillet をアプリケーションフォルダに移しますか？");
        EXPECT_NE(offer.text.find("移すと「" + dest.parent_path().string() + "」に入れて"), std::string::npos)
            << offer.text;
        EXPECT_EQ(offer.buttons, (std::vector<std::string>{"移す", "移さない"}));
        EXPECT_EQ(offer.suppressionTitle, "今後は聞かない");

        EXPECT_EQ(rig.relaunched, std::vector<fs::path>{dest});
        EXPECT_EQ(AppMover::buildNumber(dest), "121");
        EXPECT_EQ(fs::status(dest / "AppRun").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        // The link has to arrive as a link with its relative target, not as a second copy of the
        // program it points to.
        EXPECT_TRUE(fs::is_symlink(dest / "quillet"));
        EXPECT_EQ(fs::read_symlink(dest / "quillet"), "bin/quillet");
        EXPECT_FALSE(fs::exists(rig.source)) << "the downloaded copy goes to the trash";
        const std::vector<std::string> trashed = rig.trashed();
        EXPECT_EQ(trashed.size(), c.replacing ? 2u : 1u);
        expectNoStagingBeside(dest);
        // Stored only when a move has succeeded; the tests for opening, declining, refusing and
        // failing expect it to stay unset.
        EXPECT_TRUE(rig.flag("reregisterLoginItemAfterMove"));
        EXPECT_FALSE(rig.flag("installLocationPromptSuppressed"));

        // The menu entry and icon go to the data folder that matches the destination: the system
        // one for a copy in opt, the user's own for a copy in the home folder.
        const fs::path data = c.toSystem ? rig.services.systemDataFolder : rig.services.userDataFolder;
        const std::string entry = read(data / "applications" / "org.quillet.Quillet.desktop");
        // Exec must hold the absolute path of the new AppRun in double quotes. The newlines on
        // both sides make the match cover the whole line.
        EXPECT_NE(entry.find("\nExec=\"" + (dest / "AppRun").string() + "\"\n"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("TryExec="), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nIcon=org.quillet.Quillet\n"), std::string::npos) << entry;
        EXPECT_TRUE(fs::exists(data / "icons" / "hicolor" / "scalable" / "apps" / "org.quillet.Quillet.svg"));

        EXPECT_TRUE(log.contains("launched outside Applications translocated=0"));
        EXPECT_FALSE(log.contains("move failed"));
    }
}

// The mover never takes the user's files along or replaces them: only the folder as shipped moves,
// and only a copy of Quillet at the destination is opened or trashed. Otherwise the user is asked to
// move it by hand, and told why.
TEST(AppMover, MovesOnlyTheFolderAsShippedAndReplacesOnlyACopy) {
    struct Case {
        const char* name;
        // Runs on a finished rig, after the normal source folder exists, and changes only what the
        // case is about.
        std::function<void(MoverRig&)> arrange;
        bool sourceIsDownloads; // the copy unpacked loose into ~/Downloads itself
        const char* textNames;  // "source" or "dest": the folder the alert names first
    } cases[] = {
        {"a copy unpacked loose into Downloads",
         [](MoverRig& r) {
             // The normal copy is removed and its content laid out directly in Downloads. The
             // photo and the letter are written after the manifest, so they are not part of what
             // was shipped.
             fs::remove_all(r.source);
             makeCopy(r.home / "Downloads", "121");
             write(r.home / "Downloads" / "photo.jpg", "JFIF");
             write(r.home / "Downloads" / "documents" / "letter.txt", "Dear");
         },
         true, "source"},
        {"a file of the user's put in the copy",
         [](MoverRig& r) { write(r.source / "share" / "notes.txt", "mine"); }, false, "source"},
        {"a copy missing a shipped file",
         [](MoverRig& r) { fs::remove(r.source / "share" / "quillet" / "sounds" / "tink.wav"); }, false,
         "source"},
        {"an unrelated folder of that name at the destination",
         [](MoverRig& r) {
             // Turning /opt off steers the destination to the per-user folder, where this case
             // puts its obstacle.
             r.optWritable = false;
             write(r.userCopy() / "mine.txt", "mine");
         },
         false, "dest"},
        {"an unrelated file of that name at the destination",
         [](MoverRig& r) {
             r.optWritable = false;
             write(r.userCopy(), "mine");
         },
         false, "dest"},
        {"a folder claiming a newer build at the destination",
         [](MoverRig& r) {
             r.optWritable = false;
             // A build of 999 is above the running 121, and a real copy of build 122 would be
             // offered for opening. The number alone must not be enough for that.
             write(r.userCopy() / "build-info", "build=999\n");
             write(r.userCopy() / "AppRun", "#!/bin/sh\n", fs::perms(0755));
             write(r.userCopy() / "mine.txt", "mine");
         },
         false, "dest"},
        {"a copy of Quillet at the destination with a file of the user's added",
         [](MoverRig& r) {
             r.optWritable = false;
             // A genuine older copy, which would be replaced if it were not for the file added
             // after its manifest was written.
             makeCopy(r.userCopy(), "120");
             write(r.userCopy() / "mine.txt", "mine");
         },
         false, "dest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoverRig rig;
        InstallLog log;
        c.arrange(rig);
        const fs::path source = c.sourceIsDownloads ? rig.home / "Downloads" : rig.source;
        // Set for every case because the loose copy runs from Downloads itself and not from the
        // rig's usual source.
        rig.services.running = {AppBundle::Form::portableFolder, source};
        // symlink_status looks at the entry itself, so even a link that leads nowhere would count
        // as existing.
        const bool destExisted = fs::exists(fs::symlink_status(rig.userCopy()));
        // Acceptance is scripted although no offer is expected: if one were shown, the move would
        // go ahead and the checks below would notice it.
        rig.alerts.responses = {kAccept};

        EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services));

        ASSERT_EQ(rig.alerts.shown.size(), 1u) << "no offer to move, only the request to move by hand";
        EXPECT_EQ(rig.alerts.shown[0].title, "Quillet をアプリケーションフォルダに入れてください");
        const fs::path named = std::string(c.textNames) == "source" ? source : rig.userCopy();
        // The text has to open with the folder that stands in the way, so the user sees whether
        // the source or the destination is the problem.
        EXPECT_EQ(rig.alerts.shown[0].text.rfind("「" + named.string() + "」", 0), 0u)
            << rig.alerts.shown[0].text;
        EXPECT_NE(rig.alerts.shown[0].text.find("ファイルマネージャで Quillet フォルダを"),
                  std::string::npos);
        EXPECT_TRUE(rig.relaunched.empty());
        EXPECT_TRUE(rig.trashed().empty());
        EXPECT_TRUE(fs::exists(source / "AppRun"));
        EXPECT_EQ(fs::exists(fs::symlink_status(rig.userCopy())), destExisted);
        EXPECT_FALSE(fs::exists(rig.systemCopy()));
        if (c.sourceIsDownloads) {
            EXPECT_EQ(read(rig.home / "Downloads" / "documents" / "letter.txt"), "Dear");
        }
        // Covers both shapes of obstacle, a folder holding mine.txt and a plain file in the
        // folder's place. Cases without either skip the check.
        if (fs::is_regular_file(rig.userCopy() / "mine.txt") || fs::is_regular_file(rig.userCopy())) {
            EXPECT_EQ(read(fs::is_directory(rig.userCopy()) ? rig.userCopy() / "mine.txt" : rig.userCopy()),
                      "mine");
        }
        EXPECT_FALSE(rig.flag("reregisterLoginItemAfterMove"));
    }

    // install() itself refuses the same.
    MoverRig rig;
    write(rig.userCopy() / "mine.txt", "mine");
    // install returns an empty optional on success, so a value here means it refused. The source
    // is still as shipped in these two calls, which leaves the destination as the reason,
    // whichever way the third argument is set.
    EXPECT_TRUE(AppMover::install(rig.source, rig.userCopy(), true, rig.services));
    EXPECT_TRUE(AppMover::install(rig.source, rig.userCopy(), false, rig.services));
    write(rig.source / "notes.txt", "mine");
    // Now the reverse: nothing stands at the system destination, so the refusal comes from the
    // file just added to the source.
    EXPECT_TRUE(AppMover::install(rig.source, rig.systemCopy(), false, rig.services));
    EXPECT_EQ(read(rig.userCopy() / "mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(rig.systemCopy()));
    EXPECT_TRUE(rig.trashed().empty());
}

TEST(AppMover, OpensAnInstalledCopyOfTheSameOrANewerBuild) {
    // The running copy is build 121, so these are the equal and the newer case. An older installed
    // copy is replaced instead, as the first test shows.
    for (const char* build : {"121", "122"}) {
        SCOPED_TRACE(build);
        MoverRig rig;
        makeCopy(rig.systemCopy(), build);
        rig.alerts.responses = {kAccept};

        // True although nothing was moved: the result says that another copy is being started, not
        // that files changed place.
        EXPECT_TRUE(AppMover::offerMoveIfNeeded(rig.services));

        ASSERT_EQ(rig.alerts.shown.size(), 1u);
        EXPECT_EQ(rig.alerts.shown[0].title, "アプリケーションフォルダの Quillet を開きますか？");
        EXPECT_EQ(rig.alerts.shown[0].text.rfind("「" + rig.opt.string() + "」に同じか新しい版", 0), 0u)
            << rig.alerts.shown[0].text;
        EXPECT_EQ(rig.alerts.shown[0].buttons,
                  (std::vector<std::string>{"アプリケーションフォルダの方を開く", "移さない"}));
        EXPECT_EQ(rig.relaunched, std::vector<fs::path>{rig.systemCopy()});
        EXPECT_EQ(AppMover::buildNumber(rig.systemCopy()), build) << "the installed copy is left alone";
        EXPECT_TRUE(fs::exists(rig.source / "AppRun")) << "and so is the running one";
        EXPECT_TRUE(rig.trashed().empty());
        EXPECT_FALSE(rig.flag("reregisterLoginItemAfterMove"));
    }
}

TEST(AppMover, DecliningMovesNothingAndTheCheckBoxEndsTheOffers) {
    MoverRig rig;
    // Both answers decline; only the second ticks the box. The first therefore leaves the offer
    // active, and the third call returns without using a response.
    rig.alerts.responses = {kDecline, {.button = 1, .suppressed = true}};

    EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services));
    EXPECT_FALSE(rig.flag("installLocationPromptSuppressed"));
    EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services)) << "asked again at the next launch";
    EXPECT_TRUE(rig.flag("installLocationPromptSuppressed"));
    EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services));

    // Three calls but two alerts, since the third stops at the stored flag.
    EXPECT_EQ(rig.alerts.shown.size(), 2u) << "never shown once the box was ticked";
    EXPECT_TRUE(rig.relaunched.empty());
    EXPECT_TRUE(fs::exists(rig.source / "AppRun"));
    EXPECT_FALSE(fs::exists(rig.systemCopy()));
    EXPECT_FALSE(rig.flag("reregisterLoginItemAfterMove"));
}

TEST(AppMover, NothingIsOfferedToACopyInPlaceOrOneThePackageManagerOwns) {
    struct Case {
        const char* name;
        AppBundle::Form form;
        std::function<fs::path(const MoverRig&)> location;
    } cases[] = {
        {"installed by apt", AppBundle::Form::packageManager,
         [](const MoverRig&) { return fs::path("/usr/bin"); }},
        {"a build tree", AppBundle::Form::buildTree,
         [](const MoverRig& r) { return r.home / "src" / "build"; }},
        {"the system copy", AppBundle::Form::portableFolder,
         [](const MoverRig& r) { return r.systemCopy(); }},
        {"a subfolder of /opt", AppBundle::Form::portableFolder,
         [](const MoverRig& r) { return r.opt / "Tools" / "Quillet"; }},
        {"the per-user copy", AppBundle::Form::portableFolder,
         [](const MoverRig& r) { return r.userCopy(); }},
    };
    // Only the recorded form and location change. The rig creates nothing at these paths, so the
    // decision has to come from those two values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoverRig rig;
        InstallLog log;
        rig.services.running = {c.form, c.location(rig)};
        EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services));
        EXPECT_TRUE(rig.alerts.shown.empty());
        // The record is absent too, which shows that these locations are ruled out before the
        // launch is logged as outside the applications folders.
        EXPECT_FALSE(log.contains("launched outside Applications"));
    }
}

TEST(AppMover, ATranslocatedCopyIsAskedToBeMovedByHand) {
    MoverRig rig;
    InstallLog log;
    // The AppTranslocation path component is what marks the copy as translocated. The folder does
    // not exist in the rig, and the request is shown all the same.
    rig.services.running.location = rig.home / "AppTranslocation" / "X" / "Quillet";
    // The tick has to be stored with the default button as well, not only when an offer is
    // declined.
    rig.alerts.responses = {{.button = 0, .suppressed = true}};

    EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services));

    ASSERT_EQ(rig.alerts.shown.size(), 1u);
    EXPECT_EQ(rig.alerts.shown[0].title, "Quillet をアプリケーションフォルダに入れてください");
    EXPECT_NE(rig.alerts.shown[0].text.find("ファイルマネージャで Quillet フォルダを"), std::string::npos);
    EXPECT_TRUE(rig.alerts.shown[0].buttons.empty()) << "only the default button";
    EXPECT_EQ(rig.alerts.shown[0].suppressionTitle, "今後は聞かない");
    EXPECT_TRUE(rig.flag("installLocationPromptSuppressed"));
    EXPECT_TRUE(log.contains("launched outside Applications translocated=1"));
    EXPECT_TRUE(rig.relaunched.empty());
}

TEST(AppMover, ACopyThatFailsPartWayLeavesBothCopiesUsable) {
    MoverRig rig;
    InstallLog log;
    makeCopy(rig.userCopy(), "120");
    rig.optWritable = false;
    // A named pipe cannot be copied: the copy stops there, after whatever came before it.
    ASSERT_EQ(::mkfifo((rig.source / "share" / "pipe").c_str(), 0600), 0);
    // Rewritten so that the pipe counts as shipped. Without this the folder would be turned away
    // before any copying, and the failure part way through would not be reached.
    writeManifest(rig.source);
    rig.alerts.responses = {kAccept};

    EXPECT_FALSE(AppMover::offerMoveIfNeeded(rig.services));

    // The accepted offer comes first and the failure second. Only one response is scripted, so the
    // failure alert gets the empty default.
    ASSERT_EQ(rig.alerts.shown.size(), 2u);
    const InstallAlert& failure = rig.alerts.shown[1];
    EXPECT_EQ(failure.title, "アプリケーションフォルダに移せませんでした");
    EXPECT_EQ(failure.text.rfind("ファイルマネージャで Quillet フォルダを", 0), 0u) << failure.text;
    EXPECT_NE(failure.detail.find(rig.userCopy().string()), std::string::npos) << failure.detail;
    EXPECT_TRUE(log.contains("move failed " + failure.detail)) << "the log holds the same description";

    EXPECT_EQ(AppMover::buildNumber(rig.userCopy()), "120") << "the installed copy is untouched";
    EXPECT_TRUE(fs::exists(rig.userCopy() / "bin" / "quillet"));
    EXPECT_TRUE(fs::exists(rig.userCopy() / "share" / "quillet" / "sounds" / "tink.wav"));
    EXPECT_EQ(AppMover::buildNumber(rig.source), "121") << "and so is the running one";
    EXPECT_TRUE(fs::exists(rig.source / "bin" / "quillet"));
    // The old copy may go to the trash only once the new one is complete, and the source only
    // after that; a copy that stops early must leave the trash empty.
    EXPECT_TRUE(rig.trashed().empty());
    expectNoStagingBeside(rig.userCopy());
    EXPECT_TRUE(rig.relaunched.empty());
    EXPECT_FALSE(rig.flag("reregisterLoginItemAfterMove"));
}

TEST(AppMover, InstallingOntoItselfCopiesAndTrashesNothing) {
    MoverRig rig;
    fs::create_directories(rig.home / "Applications");
    // Makes the per-user destination a link to the running copy, so two different paths lead to
    // the same folder.
    fs::create_symlink(rig.source, rig.userCopy());
    // Three ways to name the source: a trailing dot, a detour through the parent folder and a
    // symbolic link. Comparing the paths as text would miss them all, and replacing the
    // destination would then put the running copy in the trash.
    for (const fs::path& dest :
         {rig.source / ".", rig.home / "Downloads" / ".." / "Downloads" / "Quillet", rig.userCopy()}) {
        SCOPED_TRACE(dest.string());
        EXPECT_EQ(AppMover::install(rig.source, dest, true, rig.services), std::nullopt);
        EXPECT_EQ(AppMover::buildNumber(rig.source), "121");
        EXPECT_TRUE(rig.trashed().empty());
    }
}

TEST(AppMover, TheRelaunchWaitsForTheProcessToEndThenStartsAppRun) {
    TemporaryDirectory root;
    // A name the shell would expand if it were ever read as script.
    const fs::path folder = root.path() / "Quillet $(touch injected) `x`";
    const fs::path started = root.path() / "started";
    // Leaves its mark beside the folder, found from its own path, so the file appears only if
    // AppRun was started by a path that resolves correctly.
    write(folder / "AppRun", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../started\"\n", fs::perms(0755));

    // Plays the application that is about to quit; the relaunch script is given its process id.
    QProcess running;
    running.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(running.waitForStarted());
    QProcess relaunch;
    // With sh -c, the argument after the script becomes $0 and the folder becomes $1. The folder
    // name thus reaches the shell as data and is not parsed as part of the script.
    relaunch.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QString::fromStdString(relaunchScript(running.processId())),
                    QStringLiteral("sh"), QString::fromStdString(folder.string())});
    ASSERT_TRUE(relaunch.waitForStarted());
    // The script polls while the process lives: it must still be waiting after a few rounds.
    EXPECT_FALSE(relaunch.waitForFinished(1000));
    EXPECT_FALSE(fs::exists(started));

    running.kill();
    // Also collects the ended child. Until that happens its process id stays in use, and something
    // polling that id could still take it for running.
    running.waitForFinished();
    ASSERT_TRUE(relaunch.waitForFinished(20000));
    EXPECT_EQ(relaunch.exitCode(), 0);
    EXPECT_TRUE(fs::exists(started));
    EXPECT_FALSE(fs::exists(root.path() / "injected"));
}

} // namespace
} // namespace quillet::test
