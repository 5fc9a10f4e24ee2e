#pragma once

#include <filesystem>

#include <QObject>

namespace quillet {

// One Quillet per user session: two would both own the hotkey and both write the history, the last
// writer winning. The first process owns the name org.quillet.Quillet on the session bus; a later
// start asks it, through that name, to show itself and ends. Every instance also holds a lock on
// "Quillet/instance.lock" in $XDG_RUNTIME_DIR (else in the config folder), so that one started
// without a session bus still finds the one that runs, and is found by later starts with or
// without a bus; those can only end, since without the bus nobody can be asked to show itself.
// The lock is an flock on an open descriptor: it goes with the process, also when it is killed.
class SingleInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quillet.Quillet")

public:
    enum class Claim {
        owned,          // this process is the one instance
        alreadyRunning, // another process owns the name or holds the lock
        noBus,          // no session bus: this process holds the lock (or none could be made)
    };

    SingleInstance() = default;
    ~SingleInstance() override;

    // Main thread, once, before the platform is loaded.
    Claim claim();

    // Where the lock is kept for this environment.
    static std::filesystem::path lockFile();

public Q_SLOTS:
    // Called over the bus by a later start.
    Q_SCRIPTABLE void Activate();

Q_SIGNALS:
    // A later start asked this instance to show itself.
    void activated();

private:
    enum class Lock { held, heldByAnother, unavailable };
    Lock takeLock();

    int m_lock = -1;
};

} // namespace quillet
