#include "SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>

#include "common/AppIdentity.h"
#include "common/Logging.h"

namespace quillet {

namespace {

const QString kObjectPath = QStringLiteral("/org/quillet/Quillet");

// $XDG_RUNTIME_DIR is the user's for as long as a session of theirs runs; it counts only when it
// is an absolute path to a folder of this user.
bool usableRuntimeFolder(const char* path) {
    struct stat st {};
    return path && *path == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

SingleInstance::~SingleInstance() {
    if (m_lock >= 0) {
        ::close(m_lock);
    }
}

std::filesystem::path SingleInstance::lockFile() {
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); usableRuntimeFolder(runtime)) {
        base = runtime;
    } else if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : QDir::homePath().toStdString()) / ".config";
    }
    return base / kApplicationName / "instance.lock";
}

SingleInstance::Lock SingleInstance::takeLock() {
    const std::filesystem::path file = lockFile();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // Not through a link, and never blocking on whatever else is found at the path.
    const int descriptor =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    struct stat st {};
    if (descriptor < 0 || ::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        qCWarning(
            lcApp,
            "no instance lock at %s: another Quillet started without a session bus would not be noticed",
            file.c_str());
        return Lock::unavailable;
    }
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(descriptor);
        if (!taken) {
            qCWarning(lcApp, "the instance lock %s cannot be taken", file.c_str());
            return Lock::unavailable;
        }
        return Lock::heldByAnother;
    }
    m_lock = descriptor;
    return Lock::held;
}

SingleInstance::Claim SingleInstance::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        return takeLock() == Lock::heldByAnother ? Claim::alreadyRunning : Claim::noBus;
    }
    const QString name = QString::fromLatin1(kBundleIdentifier);
    // The object first, so that whoever sees the name can already call it.
    bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots);
    // Not queued and not replaceable: the bus hands the name to one process only, so two starts at
    // the same moment cannot both win.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        // The name is ours; the lock tells whether one started without the bus runs already.
        if (takeLock() != Lock::heldByAnother) {
            return Claim::owned;
        }
        bus.interface()->unregisterService(name);
        bus.unregisterObject(kObjectPath);
        qCInfo(lcApp, "a Quillet started without the session bus holds the instance lock");
        return Claim::alreadyRunning;
    }
    bus.unregisterObject(kObjectPath);
    QDBusMessage call = QDBusMessage::createMethodCall(name, kObjectPath, name, QStringLiteral("Activate"));
    // Bounded: a running instance that hangs must not hang this start too.
    bus.call(call, QDBus::Block, 2000);
    return Claim::alreadyRunning;
}

void SingleInstance::Activate() {
    emit activated();
}

} // namespace quillet
