#pragma once

#include <QObject>

namespace quillet {

// One Quillet per user session: two would both own the hotkey and both write the history, the last
// writer winning. The first process owns the name org.quillet.Quillet on the session bus; a later
// start asks it, through that name, to show itself and ends. Without a session bus there is nobody
// to ask and the process runs on its own.
class SingleInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quillet.Quillet")

public:
    enum class Claim {
        owned,          // this process is the one instance
        alreadyRunning, // another process owns the name and was asked to show itself
        noBus,          // no session bus: nothing to check against
    };

    // Main thread, once, before the platform is loaded.
    Claim claim();

public Q_SLOTS:
    // Called over the bus by a later start.
    Q_SCRIPTABLE void Activate();

Q_SIGNALS:
    // A later start asked this instance to show itself.
    void activated();
};

} // namespace quillet
