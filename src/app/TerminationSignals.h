#pragma once

#include <memory>

#include <QObject>

class QSocketNotifier;

namespace quillet {

// Turns SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C in a terminal) into an orderly quit of
// the event loop, so that everything the application object owns is torn down as on 終了: the
// clipboard Quillet owns after a restore is offered to a clipboard manager, the accessibility and
// audio connections are closed. The handler only writes a byte into a pipe; the main thread reads
// it. SIGPIPE is ignored from then on: a lost reader of stderr must not end Quillet. One per
// process, created on the main thread after the application object.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    TerminationSignals();
    ~TerminationSignals() override;

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace quillet
