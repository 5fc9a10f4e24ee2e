// Commands (one per line on stdin; every command is answered by one line on stdout that starts with
// "ok" or "error"). Texts and data travel as base64 so that any byte survives the line protocol.
//   focus line|editor|password|sink|other   activate the window of that field and focus it
//   settext line|editor <b64>               replace the field's text
//   select line|editor <start> <length>     set the selection (length 0: the caret)
//   text line|editor|sink|other             -> "ok <b64>"
//   title <b64>                             set the main window's title
//   lag <ms>                                be busy for <ms> before handling the next paste
//   clipafterpaste <type> <b64>             at the next paste, read the clipboard, write these data to
//                                           it, then insert what was read
//   setclip <type> <b64> [<type> <b64>...]  own the clipboard with these types
//   clip                                    -> "ok <type> <b64> ..." as read from the clipboard now
//   setprimary, primary                     the same for the primary selection
//   labels <count>                          add <count> labels, in a scrolled box before the password
//                                           field (a window with a large accessibility tree)
//   quit
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <map>

namespace {

// Accepts a paste like a text field but offers no text interface to accessibility.
class PasteSink final : public QWidget {
public:
    PasteSink() {
        setFocusPolicy(Qt::StrongFocus);
        setMinimumHeight(30);
    }
    QString content;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Paste)) {
            content += QGuiApplication::clipboard()->text();
            return;
        }
        QWidget::keyPressEvent(event);
    }
};

class LagFilter final : public QObject {
public:
    int lagMs = 0;
    std::function<void()> afterPaste;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Paste) && lagMs > 0) {
                QThread::msleep(static_cast<unsigned long>(std::exchange(lagMs, 0)));
            }
            if (key->matches(QKeySequence::Paste) && afterPaste) {
                // Read the clipboard, run the follow-up, and only then show the pasted text: whoever
                // watches our value for the paste sees it only after the follow-up happened.
                QWidget* focused = QApplication::focusWidget();
                const QString pasted = QGuiApplication::clipboard()->text();
                if (auto* lineEdit = qobject_cast<QLineEdit*>(focused)) {
                    std::exchange(afterPaste, nullptr)();
                    lineEdit->insert(pasted);
                } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focused)) {
                    std::exchange(afterPaste, nullptr)();
                    plain->insertPlainText(pasted);
                } else {
                    return QObject::eventFilter(watched, event);
                }
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

void reply(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletTarget"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Quillet Target"));
    auto* line = new QLineEdit;
    auto* editor = new QPlainTextEdit;
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    auto* sink = new PasteSink;
    auto* labels = new QWidget;
    auto* labelsLayout = new QVBoxLayout(labels);
    auto* labelsScroller = new QScrollArea;
    labelsScroller->setWidgetResizable(true);
    labelsScroller->setWidget(labels);
    labelsScroller->setMaximumHeight(60);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(line);
    layout->addWidget(editor);
    layout->addWidget(labelsScroller);
    layout->addWidget(password);
    layout->addWidget(sink);
    window.resize(500, 400);
    window.show();

    QWidget otherWindow;
    otherWindow.setWindowTitle(QStringLiteral("Quillet Target Other"));
    auto* other = new QLineEdit;
    (new QVBoxLayout(&otherWindow))->addWidget(other);
    otherWindow.resize(300, 80);
    otherWindow.move(600, 0);
    otherWindow.show();

    const std::map<QByteArray, QWidget*> fields{
        {"line", line}, {"editor", editor}, {"password", password}, {"sink", sink}, {"other", other}};

    LagFilter lag;
    app.installEventFilter(&lag);

    auto textOf = [&](const QByteArray& name) -> std::optional<QString> {
        if (name == "line")
            return line->text();
        if (name == "editor")
            return editor->toPlainText();
        if (name == "sink")
            return sink->content;
        if (name == "other")
            return other->text();
        return std::nullopt;
    };

    auto run = [&](const QList<QByteArray>& words) -> QByteArray {
        const QByteArray& command = words.value(0);
        if (command == "focus" && fields.count(words.value(1))) {
            QWidget* field = fields.at(words.value(1));
            QWidget* top = field->window();
            top->raise();
            top->activateWindow();
            field->setFocus(Qt::OtherFocusReason);
            return "ok";
        }
        if (command == "settext" && words.size() == 3) {
            const QString text = QString::fromUtf8(QByteArray::fromBase64(words[2]));
            if (words[1] == "line")
                line->setText(text);
            else if (words[1] == "editor")
                editor->setPlainText(text);
            else
                return "error field";
            return "ok";
        }
        if (command == "select" && words.size() == 4) {
            const int start = words[2].toInt();
            const int length = words[3].toInt();
            if (words[1] == "line") {
                if (length > 0)
                    line->setSelection(start, length);
                else
                    line->setCursorPosition(start);
            } else if (words[1] == "editor") {
                QTextCursor cursor = editor->textCursor();
                cursor.setPosition(start);
                cursor.setPosition(start + length, QTextCursor::KeepAnchor);
                editor->setTextCursor(cursor);
            } else {
                return "error field";
            }
            return "ok";
        }
        if (command == "text") {
            if (auto text = textOf(words.value(1)))
                return "ok " + text->toUtf8().toBase64();
            return "error field";
        }
        if (command == "title" && words.size() >= 2) {
            window.setWindowTitle(QString::fromUtf8(QByteArray::fromBase64(words[1])));
            return "ok";
        }
        if (command == "lag" && words.size() == 2) {
            lag.lagMs = words[1].toInt();
            return "ok";
        }
        if (command == "clipafterpaste" && words.size() == 3) {
            lag.afterPaste = [type = QString::fromUtf8(words[1]), bytes = QByteArray::fromBase64(words[2])] {
                auto* data = new QMimeData;
                data->setData(type, bytes);
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            };
            return "ok";
        }
        const QClipboard::Mode selection =
            command == "setprimary" || command == "primary" ? QClipboard::Selection : QClipboard::Clipboard;
        if (command == "setclip" || command == "setprimary") {
            auto* data = new QMimeData;
            for (int i = 1; i + 1 < words.size(); i += 2) {
                data->setData(QString::fromUtf8(words[i]), QByteArray::fromBase64(words[i + 1]));
            }
            QGuiApplication::clipboard()->setMimeData(data, selection);
            return "ok";
        }
        if (command == "clip" || command == "primary") {
            QByteArray answer = "ok";
            if (const QMimeData* data = QGuiApplication::clipboard()->mimeData(selection)) {
                for (const QString& format : data->formats()) {
                    // The selection protocol's own targets and Qt's synthesized image form are not
                    // contents.
                    static const QStringList skipped{QStringLiteral("application/x-qt-image"),
                                                     QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"),
                                                     QStringLiteral("TIMESTAMP"),
                                                     QStringLiteral("SAVE_TARGETS")};
                    if (skipped.contains(format))
                        continue;
                    answer += ' ' + format.toUtf8() + ' ' + data->data(format).toBase64();
                }
            }
            return answer;
        }
        if (command == "labels" && words.size() == 2) {
            const int count = words[1].toInt();
            for (int i = 0; i < count; ++i) {
                labelsLayout->addWidget(new QLabel(QStringLiteral("label %1").arg(i)));
            }
            return "ok";
        }
        if (command == "quit") {
            QCoreApplication::quit();
            return "ok";
        }
        return "error command";
    };

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            QCoreApplication::quit(); // the test went away
            return;
        }
        pending.append(buffer, count);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QByteArray commandLine = pending.left(end);
            pending.remove(0, end + 1);
            reply(run(commandLine.split(' ')));
        }
    });
    reply("ready");
    return app.exec();
}
