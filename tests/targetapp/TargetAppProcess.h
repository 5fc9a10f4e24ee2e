#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace quillet::test {

// The project's target application, driven through its line commands. While waiting for an answer the
// caller's event loop keeps running, because the answer may need our own clipboard to be served.
class TargetAppProcess {
public:
    explicit TargetAppProcess(const QString& program, const QStringList& arguments = {});
    ~TargetAppProcess();

    bool isReady() const { return m_ready; }
    qint64 processIdentifier() const { return m_process.processId(); }

    // Sends one command and returns the answer's words after "ok", or nothing on "error"/timeout.
    std::optional<QList<QByteArray>> command(const QByteArray& line,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a command without waiting; its answer is read and dropped by the next command().
    void post(const QByteArray& line);

    bool focus(const char* field);
    bool setText(const char* field, const std::string& text);
    bool select(const char* field, int start, int length);
    std::optional<std::string> text(const char* field);
    // The CLIPBOARD selection, or the PRIMARY one.
    enum class Selection { clipboard, primary };
    bool setClipboard(const std::map<std::string, QByteArray>& data,
                      Selection selection = Selection::clipboard);
    std::optional<std::map<std::string, QByteArray>> clipboard(Selection selection = Selection::clipboard);

private:
    std::optional<QByteArray> nextLine(std::chrono::milliseconds timeout);

    QProcess m_process;
    QByteArray m_buffer;
    int m_unanswered = 0;
    bool m_ready = false;
};

} // namespace quillet::test
