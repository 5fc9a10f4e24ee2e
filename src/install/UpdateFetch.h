#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace quillet {

// One GET of the update feed or an update archive, with the bounds that outside input needs: the
// address rule of isPermittedUpdateUrl on the request and on every redirect (which must also keep the
// scheme), a size limit checked against the announced length and against what arrives, and a limit
// on how long the transfer may stall and on how long it may take as a whole. The body is kept in
// memory or written to a device as it arrives.
//
// Main thread; it owns its network access manager, so it finishes (and emits `finished` once) whatever
// happens to the object that started it.
class UpdateFetch final : public QObject {
    Q_OBJECT

public:
    enum class Failure {
        none,
        refusedAddress,   // the address (or a redirect's) is outside the rule; nothing more was fetched
        tooLarge,         // more than the limit was announced or sent
        timedOut,         // nothing arrived for the stall limit, or the whole took longer than allowed
        httpStatus,       // the server answered with a status other than 2xx
        connectionFailed, // refused, unreachable, closed early, TLS failure, …
        writeFailed,      // the device did not take the bytes
        cancelled,        // cancel() was called
    };

    struct Limits {
        std::int64_t maximumBytes = 0;
        std::chrono::milliseconds stallLimit = std::chrono::seconds(30);
        // For the whole transfer, from start(): a server that drips a byte now and then never stalls.
        std::chrono::milliseconds timeLimit = std::chrono::minutes(5);
        int maximumRedirects = 5;
    };

    // `sink` (not owned, outlives the fetch) receives the body; without one it is kept in body().
    UpdateFetch(QUrl url, Limits limits, QIODevice* sink = nullptr, QObject* parent = nullptr);
    ~UpdateFetch() override;

    // Starts the request. `finished` is always emitted later from the event loop; isFinished() says
    // whether the outcome is already known (a refused address is known at once).
    void start();
    bool isFinished() const { return m_finished; }
    // Stops the transfer; it finishes as cancelled (unless it had already finished).
    void cancel();

    Failure failure() const { return m_failure; }
    int status() const { return m_status; }
    QString errorText() const { return m_errorText; }
    const QByteArray& body() const { return m_body; }
    std::int64_t received() const { return m_received; }

signals:
    void progress(qint64 received, qint64 total);
    void finished();

private:
    void onReadyRead();
    void onFinished();
    void fail(Failure failure, QString text);
    void announceFinished();

    QUrl m_url;
    QUrl m_currentUrl; // the last address asked for, after the redirects followed so far
    Limits m_limits;
    QIODevice* m_sink;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QTimer m_deadline;
    QNetworkReply* m_reply = nullptr; // owned by m_network
    Failure m_failure = Failure::none;
    int m_status = 0;
    QString m_errorText;
    QByteArray m_body;
    std::int64_t m_received = 0;
    bool m_finished = false;
};

} // namespace quillet
