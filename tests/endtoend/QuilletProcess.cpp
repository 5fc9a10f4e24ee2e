/*
 * Runs the Quillet binary as a child process with its own home directory and lets tests follow its
 * log and read its history. The constructor writes the settings and an optional history file
 * before it starts the process. Output is split into lines that are kept for the object's
 * lifetime, so an index into the log can mark a point to search from. History is read from the
 * file on disk, not from the process.
 */
#include "QuilletProcess.h"

#include <fstream>
#include <iterator>

#include <QProcessEnvironment>
#include <QSettings>

#include "storage/WordloomHistory.h"

namespace quillet::test {

namespace {

// Used both for the files written here and for XDG_CONFIG_HOME, so the process looks where the
// tests write.
std::filesystem::path configHome(const std::filesystem::path& home) {
    return home / "config";
}
std::filesystem::path dataHome(const std::filesystem::path& home) {
    return home / "data";
}

} // namespace

QuilletProcess::QuilletProcess(const std::string& settingsJson, const std::string& pulseServer,
                               const Files& files) {
    const std::filesystem::path home = m_home.path();
    std::filesystem::create_directories(configHome(home) / "Quillet");
    std::filesystem::create_directories(dataHome(home));
    {
        // Written the way Quillet's own store writes it.
        QSettings settings(QString::fromStdString((configHome(home) / "Quillet" / "Quillet.conf").string()),
                           QSettings::IniFormat);
        // QSettings writes its values out at the latest when it is destroyed at the end of this
        // block, which is before the process starts.
        settings.setValue("settings", QByteArray::fromStdString(settingsJson));
        settings.setValue("onboardingCompleted", true);
        // Applied last, so an entry with the same key replaces a value set above.
        for (const auto& [key, value] : files.settings) {
            settings.setValue(key, value);
        }
    }
    if (files.history) {
        std::filesystem::create_directories(dataHome(home) / "Wordloom");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the process starts.
        std::ofstream(dataHome(home) / "Wordloom" / "history.json", std::ios::binary) << *files.history;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(configHome(home).string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(dataHome(home).string()));
    environment.insert("PULSE_SERVER", QString::fromStdString(pulseServer));
    // Turns on the info messages of these logging categories, which the tests can then wait for.
    environment.insert("QT_LOGGING_RULES", "org.quillet.*.info=true");
    environment.remove("QT_QPA_PLATFORM");
    m_process.setProcessEnvironment(environment);
    // Puts standard error into the same stream as standard output, so readAll gets both.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, [this] { readLog(); });
    m_process.start(QStringLiteral(QUILLET_BINARY), {});
    // A process that fails to start shows up later, when waitForLog finds it not running and
    // returns nullopt.
    m_process.waitForStarted(10000);
}

// Asks the process to end and kills it only if it is still running after 5 seconds.
QuilletProcess::~QuilletProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

// Keeps an unfinished line in m_pending until its newline arrives: the chunks "sta" and "te: x\n"
// become one entry, "state: x".
void QuilletProcess::readLog() {
    m_pending += m_process.readAll();
    for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
        m_log.push_back(m_pending.left(end).toStdString());
        m_pending.remove(0, end + 1);
    }
}

// Returns the index of the first line at or after the given position that contains the text. Lines
// already logged count too, even once the process has ended.
std::optional<size_t> QuilletProcess::waitForLog(const std::string& text, size_t after,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        readLog();
        for (size_t i = after; i < m_log.size(); ++i) {
            if (m_log[i].find(text) != std::string::npos) {
                return i;
            }
        }
        if (std::chrono::steady_clock::now() > deadline || m_process.state() == QProcess::NotRunning) {
            return std::nullopt;
        }
        // QProcess receives output through the Qt event loop, so the wait has to keep events
        // running.
        processEventsFor(std::chrono::milliseconds(50));
    }
}

const std::vector<std::string>& QuilletProcess::log() {
    readLog();
    return m_log;
}

std::string QuilletProcess::logText() {
    std::string text;
    for (const std::string& line : log()) {
        text += line + '\n';
    }
    return text;
}

std::filesystem::path QuilletProcess::settingsFile() const {
    return configHome(m_home.path()) / "Quillet" / "Quillet.conf";
}

std::filesystem::path QuilletProcess::historyFile() const {
    return dataHome(m_home.path()) / "Wordloom" / "history.json";
}

// Pairs hold the raw text first and the polished text second. A history file that does not exist
// gives an empty list.
std::vector<std::pair<std::string, std::string>> QuilletProcess::historyItems() const {
    std::ifstream in(historyFile(), std::ios::binary);
    if (!in) {
        return {};
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<std::string, std::string>> items;
    for (const HistoryItem& item : WordloomHistory::load(bytes).items) {
        items.emplace_back(item.rawText, item.polishedText);
    }
    return items;
}

} // namespace quillet::test
