// What the executable does when a part of the desktop is missing: without a display it cannot work
// at all and says so in one line; without an audio server or a session bus it runs with that
// facility's stand-in and says once what is missing.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "support/TestSupport.h"

namespace {

using quillet::test::TemporaryDirectory;

// The executable with the session's environment, changed as given, and a settings file of its own.
class Executable {
public:
    // `stderrPipe`: when set, the descriptor the process writes its stderr to instead of this object.
    explicit Executable(const std::vector<std::pair<QString, std::optional<QString>>>& changes,
                        int stderrPipe = -1) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(m_config.path().string()));
        environment.insert("QT_LOGGING_RULES", "org.quillet.Quillet.*=true");
        for (const auto& [name, value] : changes) {
            if (value) {
                environment.insert(name, *value);
            } else {
                environment.remove(name);
            }
        }
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(QStringLiteral(QUILLET_EXECUTABLE));
        if (stderrPipe >= 0) {
            m_process.setChildProcessModifier([stderrPipe] { ::dup2(stderrPipe, STDERR_FILENO); });
        }
        m_process.start();
    }
    ~Executable() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10'000);
        }
    }

    QProcess& process() { return m_process; }

    // Everything written to stderr so far, line by line.
    QStringList errorLines() {
        m_errors += QString::fromUtf8(m_process.readAllStandardError());
        return m_errors.split('\n', Qt::SkipEmptyParts);
    }

    // Waits (generously) until a line of stderr contains `text`, or the process ends.
    bool waitForErrorLine(const QString& text) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60'000) {
            if (errorLines().filter(text).size() > 0) {
                return true;
            }
            if (m_process.state() == QProcess::NotRunning) {
                return errorLines().filter(text).size() > 0;
            }
            m_process.waitForReadyRead(1000);
        }
        return false;
    }

private:
    TemporaryDirectory m_config;
    QProcess m_process;
    QString m_errors;
};

TEST(Startup, WithoutADisplayEndsWithOneLineSayingSo) {
    struct Case {
        const char* name;
        std::optional<QString> display;
        QString line;
    };
    const Case cases[] = {
        {"unset", std::nullopt, "Quillet: X ディスプレイがありません（DISPLAY が設定されていません）。"},
        {"empty", QString(), "Quillet: X ディスプレイがありません（DISPLAY が設定されていません）。"},
        {"no server there", ":7391", "Quillet: X ディスプレイ :7391 に接続できません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Executable quillet({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", std::nullopt}});
        ASSERT_TRUE(quillet.process().waitForFinished(60'000)) << "still running without a display";
        EXPECT_EQ(quillet.process().exitStatus(), QProcess::NormalExit) << "it crashed or aborted";
        EXPECT_EQ(quillet.process().exitCode(), 1);
        EXPECT_EQ(quillet.errorLines(), QStringList{c.line});
    }
}

TEST(Startup, WithoutAudioServerOrSessionBusRunsAndSaysWhatIsMissing) {
    QUILLET_REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        const char* variable;
        const char* unreachable;
        QString missing;
    };
    const Case cases[] = {
        {"no PulseAudio", "PULSE_SERVER", "unix:/nonexistent/pulse/native", "マイクを使用できません。"},
        {"no D-Bus", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus",
         "D-Bus のセッションバスに接続できません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Executable quillet({{c.variable, QString::fromLatin1(c.unreachable)}});
        ASSERT_TRUE(quillet.waitForErrorLine("Quillet is running"))
            << quillet.errorLines().join('\n').toStdString();
        EXPECT_EQ(quillet.process().state(), QProcess::Running);
        EXPECT_EQ(quillet.errorLines().filter(c.missing).size(), 1)
            << quillet.errorLines().join('\n').toStdString();
    }
}

TEST(Startup, ASecondStartAsksTheRunningOneToShowItselfAndEnds) {
    QUILLET_REQUIRE_DISPLAY();
    Executable first({});
    ASSERT_TRUE(first.waitForErrorLine("Quillet is running")) << first.errorLines().join('\n').toStdString();

    Executable second({});
    ASSERT_TRUE(second.process().waitForFinished(60'000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(second.errorLines().filter("Quillet is running").size(), 0) << "the second one ran";
    EXPECT_EQ(second.errorLines(), QStringList{"Quillet: Quillet は既に起動しています。"});
    EXPECT_TRUE(first.waitForErrorLine("another start of Quillet asked this one to show itself"));
    EXPECT_EQ(first.process().state(), QProcess::Running);

    // Once the first has ended, the next start is the one instance again.
    first.process().kill();
    ASSERT_TRUE(first.process().waitForFinished(10'000));
    Executable third({});
    EXPECT_TRUE(third.waitForErrorLine("Quillet is running")) << third.errorLines().join('\n').toStdString();
}

TEST(Startup, ATerminationSignalQuitsInOrder) {
    QUILLET_REQUIRE_DISPLAY();
    Executable quillet({});
    ASSERT_TRUE(quillet.waitForErrorLine("Quillet is running"))
        << quillet.errorLines().join('\n').toStdString();
    quillet.process().terminate(); // SIGTERM, as at the end of a session
    ASSERT_TRUE(quillet.process().waitForFinished(30'000));
    EXPECT_EQ(quillet.process().exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
    EXPECT_EQ(quillet.process().exitCode(), 0);
    EXPECT_EQ(quillet.errorLines().filter("quitting on a termination signal").size(), 1);
}

// Without a session bus there is nobody to ask, but a second start still finds the first through
// the instance lock and ends; so does a start with the bus that comes after one without.
TEST(Startup, WithoutASessionBusTheLockKeepsItToOneInstance) {
    QUILLET_REQUIRE_DISPLAY();
    const std::pair<QString, std::optional<QString>> noBus{"DBUS_SESSION_BUS_ADDRESS",
                                                           QStringLiteral("unix:path=/nonexistent/bus")};
    for (const bool secondHasBus : {false, true}) {
        SCOPED_TRACE(secondHasBus ? "second with the bus" : "second without the bus");
        TemporaryDirectory runtime;
        const std::pair<QString, std::optional<QString>> runtimeFolder{
            "XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string())};
        Executable first({noBus, runtimeFolder});
        ASSERT_TRUE(first.waitForErrorLine("Quillet is running"))
            << first.errorLines().join('\n').toStdString();

        Executable second(secondHasBus ? std::vector{runtimeFolder} : std::vector{noBus, runtimeFolder});
        ASSERT_TRUE(second.process().waitForFinished(60'000)) << "a second instance runs";
        EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.process().exitCode(), 0);
        EXPECT_EQ(second.errorLines().filter("Quillet is running").size(), 0) << "the second one ran";
        EXPECT_EQ(second.errorLines().filter("Quillet は既に起動しています。").size(), 1)
            << second.errorLines().join('\n').toStdString();
        EXPECT_EQ(first.process().state(), QProcess::Running);

        // The lock goes with the process, however it ends.
        first.process().kill();
        ASSERT_TRUE(first.process().waitForFinished(10'000));
        Executable third({noBus, runtimeFolder});
        EXPECT_TRUE(third.waitForErrorLine("Quillet is running"))
            << third.errorLines().join('\n').toStdString();
    }
}

// stderr is a pipe whose reader has gone (a pager that was closed, a log collector that ended): the
// writes fail and Quillet goes on; its last line at the quit does not end it by a signal either.
TEST(Startup, ALostReaderOfStderrDoesNotEndIt) {
    QUILLET_REQUIRE_DISPLAY();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    Executable quillet({}, pipe[1]);
    ::close(pipe[1]);
    std::string seen;
    QElapsedTimer clock;
    clock.start();
    while (seen.find("Quillet is running") == std::string::npos && clock.elapsed() < 60'000) {
        pollfd ready{pipe[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            seen.append(buffer, size_t(n));
        }
    }
    ASSERT_NE(seen.find("Quillet is running"), std::string::npos) << seen;
    ::close(pipe[0]);

    quillet.process().terminate(); // it logs that it quits, into the pipe nobody reads
    ASSERT_TRUE(quillet.process().waitForFinished(30'000));
    EXPECT_EQ(quillet.process().exitStatus(), QProcess::NormalExit) << "ended by a signal; it wrote:\n"
                                                                    << seen;
    EXPECT_EQ(quillet.process().exitCode(), 0);
}

// The command line is answered before the display is looked at: --help and --version anywhere, and
// an unknown option or argument is refused with the usage; Qt's own options pass through.
TEST(Startup, TheCommandLineGivesUsageAndVersionAndRefusesWhatItDoesNotKnow) {
    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        QString out; // the beginning of standard output
        QString err; // a part of standard error
    };
    const QString usage = QStringLiteral("使い方: quillet [オプション]\n");
    const Case cases[] = {
        {"help", {"--help"}, 0, usage, {}},
        {"short help", {"-h"}, 0, usage, {}},
        {"version", {"--version"}, 0, "Quillet 0.", {}},
        {"a Qt option with its value", {"-style", "Fusion", "--version"}, 0, "Quillet 0.", {}},
        {"an unknown option", {"--verbose"}, 2, {}, "Quillet: 不明なオプションです: --verbose\n\n" + usage},
        {"an argument", {"notes.txt"}, 2, {}, "Quillet: 不明な引数です: notes.txt\n\n" + usage},
        {"a Qt option without its value", {"-platform"}, 2, {}, "オプション -platform には値が必要です"},
        {"an unknown option beside help", {"--help", "--verbose"}, 2, {}, "不明なオプションです: --verbose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUILLET_EXECUTABLE), c.arguments);
        ASSERT_TRUE(process.waitForFinished(60'000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.exitCode) << err.toStdString();
        if (c.out.isEmpty()) {
            EXPECT_EQ(out, QString());
        } else {
            EXPECT_TRUE(out.startsWith(c.out)) << out.toStdString();
            EXPECT_EQ(err, QString());
        }
        EXPECT_TRUE(err.contains(c.err)) << err.toStdString();
    }
}

} // namespace
