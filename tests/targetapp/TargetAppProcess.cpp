/*
 * Runs the target application as a child process and talks to it in lines: one command goes to its
 * standard input, one answer comes back on its standard output. All output lands in one buffer
 * from which nextLine() cuts lines, so answers are matched to commands by order alone. post()
 * therefore counts the answers it leaves behind, and command() reads that many away before it
 * sends. Free text and clipboard bytes travel as base64, so that spaces and line breaks in them
 * cannot split a command.
 */
#include "targetapp/TargetAppProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace quillet::test {

TargetAppProcess::TargetAppProcess(const QString& program, const QStringList& arguments) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, arguments);
    if (m_process.waitForStarted(5000)) {
        const auto line = nextLine(std::chrono::seconds(10));
        m_ready = line && *line == "ready";
    }
}

TargetAppProcess::~TargetAppProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        // End of input lets the child leave by itself; it is killed only if it is still running
        // two seconds later.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
}

std::optional<QByteArray> TargetAppProcess::nextLine(std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n');
        if (end >= 0) {
            QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            return line;
        }
        // Checked after the buffer, so a complete line that has already been read is still
        // returned when the time is up or the child has exited.
        if (clock.elapsed() >= timeout.count() || m_process.state() == QProcess::NotRunning) {
            return std::nullopt;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        m_process.waitForReadyRead(5);
        m_buffer += m_process.readAllStandardOutput();
    }
}

void TargetAppProcess::post(const QByteArray& line) {
    m_process.write(line + '\n');
    m_process.waitForBytesWritten(1000);
    ++m_unanswered;
}

std::optional<QList<QByteArray>> TargetAppProcess::command(const QByteArray& line,
                                                           std::chrono::milliseconds timeout) {
    while (m_unanswered > 0) {
        // Each outstanding answer gets the full timeout; one that does not come stays counted for
        // the next call.
        if (!nextLine(timeout)) {
            return std::nullopt;
        }
        --m_unanswered;
    }
    m_process.write(line + '\n');
    m_process.waitForBytesWritten(1000);
    const auto answer = nextLine(timeout);
    if (!answer || !answer->startsWith("ok")) {
        return std::nullopt;
    }
    // "ok a b" gives {"a", "b"}; a bare "ok" gives an empty list, which still counts as success.
    QList<QByteArray> words = answer->split(' ');
    words.removeFirst();
    return words;
}

bool TargetAppProcess::focus(const char* field) {
    return command(QByteArray("focus ") + field).has_value();
}

bool TargetAppProcess::setText(const char* field, const std::string& text) {
    return command(QByteArray("settext ") + field + ' ' + QByteArray::fromStdString(text).toBase64())
        .has_value();
}

bool TargetAppProcess::select(const char* field, int start, int length) {
    return command(QByteArray("select ") + field + ' ' + QByteArray::number(start) + ' ' +
                   QByteArray::number(length))
        .has_value();
}

std::optional<std::string> TargetAppProcess::text(const char* field) {
    const auto words = command(QByteArray("text ") + field);
    if (!words) {
        return std::nullopt;
    }
    // value(0) is empty when no word follows "ok", so an empty field reads as an empty string.
    return QByteArray::fromBase64(words->value(0)).toStdString();
}

bool TargetAppProcess::setClipboard(const std::map<std::string, QByteArray>& data, Selection selection) {
    QByteArray line = selection == Selection::primary ? "setprimary" : "setclip";
    for (const auto& [type, bytes] : data) {
        line += ' ' + QByteArray::fromStdString(type) + ' ' + bytes.toBase64();
    }
    return command(line).has_value();
}

std::optional<std::map<std::string, QByteArray>> TargetAppProcess::clipboard(Selection selection) {
    const auto words = command(selection == Selection::primary ? "primary" : "clip");
    if (!words) {
        return std::nullopt;
    }
    std::map<std::string, QByteArray> data;
    // Words come in pairs of type and base64 data; a last word without a partner is ignored.
    for (qsizetype i = 0; i + 1 < words->size(); i += 2) {
        data[words->at(i).toStdString()] = QByteArray::fromBase64(words->at(i + 1));
    }
    return data;
}

} // namespace quillet::test
