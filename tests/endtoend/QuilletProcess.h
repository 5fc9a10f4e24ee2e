#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QString>
#include <QVariant>

#include "support/TestSupport.h"

namespace quillet::test {

// The quillet binary, started with a home, configuration and data folder of its own and pointed at
// `pulseServer` for its microphone. Its log (standard error) is collected line by line.
class QuilletProcess {
public:
    struct Files {
        // More keys of the settings file ("languageModel/backend", ...).
        std::map<QString, QVariant> settings;
        // The history file's bytes before start-up, if any.
        std::optional<std::string> history;
    };
    // `settingsJson` is the stored settings record; first-run is marked done.
    QuilletProcess(const std::string& settingsJson, const std::string& pulseServer, const Files& files = {});
    ~QuilletProcess();

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 processId() const { return m_process.processId(); }
    // The settings file the program reads and writes ("settings", "onboardingCompleted", ...).
    std::filesystem::path settingsFile() const;
    std::filesystem::path historyFile() const;

    // Runs the event loop until a log line from `after` on contains `text`; gives that line's index.
    std::optional<size_t> waitForLog(const std::string& text, size_t after = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The log lines so far.
    const std::vector<std::string>& log();
    std::string logText();

    // The history file's items as (raw text, inserted text); empty when there is no file.
    std::vector<std::pair<std::string, std::string>> historyItems() const;

private:
    void readLog();

    TemporaryDirectory m_home;
    QProcess m_process;
    QByteArray m_pending;
    std::vector<std::string> m_log;
};

} // namespace quillet::test
