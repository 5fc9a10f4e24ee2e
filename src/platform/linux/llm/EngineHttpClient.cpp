/*
 * Sends JSON by HTTP POST from one dedicated network thread and turns each outcome into a future,
 * with helpers that put failures into Japanese for the user. A call to post() packs the request
 * into a shared PendingRequest and queues start() on the network thread. The reply's signals then
 * gather the body there, and finish() classifies the result and completes the promise. A stop
 * request takes the same queue to cancel(), so the request's flags need no lock. The single client
 * comes from shared(), and its thread is stopped when the application object goes.
 */
#include "platform/linux/llm/EngineHttpClient.h"

#include <functional>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QStringDecoder>
#include <QThread>

#include "common/AppIdentity.h"
#include "common/Localization.h"
#include "common/Logging.h"

namespace quillet::platform {

namespace {

// One request in flight. Shared between the network thread (which alone touches `reply`, `body` and
// the flags) and the caller's stop callback (which only posts an abort to the network thread).
struct PendingRequest {
    QUrl url;
    QByteArray json;
    std::chrono::milliseconds transferTimeout{};
    QPromise<HttpExchange> promise;
    QPointer<QNetworkReply> reply;
    QByteArray body;
    // Both flags record why this code aborted the reply. Qt reports such an abort as
    // OperationCanceledError, which by itself cannot be told from a transfer timeout.
    bool cancelled = false;
    bool tooLarge = false;
    bool delivered = false;
    // Optional because a stop_callback can be neither default-constructed nor moved: post() builds
    // it in place once the shared pointer it refers to exists. Destroying the request deregisters
    // it.
    std::optional<std::stop_callback<std::function<void()>>> stopCallback;

    // Completes the future at most once. The result must be added before finish(), since a
    // finished promise accepts no more results.
    void deliver(HttpExchange exchange) {
        if (delivered) {
            return;
        }
        delivered = true;
        promise.addResult(std::move(exchange));
        promise.finish();
    }
};

// Meaningful only after finish() has ruled out the client's own aborts: a cancelled request passed
// in here would come out as timedOut. Errors not listed, such as an unknown host name, become
// other.
HttpExchange::Failure failureOf(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return HttpExchange::Failure::connectionRefused;
    case QNetworkReply::RemoteHostClosedError:
        return HttpExchange::Failure::connectionLost;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // what a transfer timeout reports
        return HttpExchange::Failure::timedOut;
    default:
        return HttpExchange::Failure::other;
    }
}

const char* failureName(HttpExchange::Failure failure) {
    switch (failure) {
    case HttpExchange::Failure::none:
        return "none";
    case HttpExchange::Failure::cancelled:
        return "cancelled";
    case HttpExchange::Failure::tooLarge:
        return "tooLarge";
    case HttpExchange::Failure::connectionRefused:
        return "connectionRefused";
    case HttpExchange::Failure::connectionLost:
        return "connectionLost";
    case HttpExchange::Failure::timedOut:
        return "timedOut";
    case HttpExchange::Failure::other:
        break;
    }
    return "other";
}

} // namespace

struct EngineHttpClient::Impl {
    QThread thread;
    QObject context; // moved to `thread`; queued calls to the network thread target it
    QNetworkAccessManager* manager = nullptr; // created on, and used only from, the network thread

    // Creates the manager on first use, because a QObject must live on its parent's thread and
    // `context` belongs to the network thread. With the manual policy a redirect is not followed;
    // its 3xx status is handed back like any other answer.
    QNetworkAccessManager& networkManager() {
        if (!manager) {
            manager = new QNetworkAccessManager(&context);
            manager->setProxy(QNetworkProxy::NoProxy);
            manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        }
        return *manager;
    }

    void start(const std::shared_ptr<PendingRequest>& pending) {
        if (pending->cancelled) {
            pending->deliver({HttpExchange::Failure::cancelled, 0, {}, {}});
            return;
        }
        QNetworkRequest request(pending->url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("Accept", "application/json");
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Qt measures this as time without any bytes moving, not as the length of the whole
        // exchange, so a slow answer that keeps arriving is not cut off. Zero turns the timeout
        // off.
        request.setTransferTimeout(int(pending->transferTimeout.count()));
        QNetworkReply* reply = networkManager().post(request, pending->json);
        pending->json.clear();
        pending->reply = reply;

        // Serves both the announced length and the bytes gathered so far; exactly
        // maximumAnswerBytes still passes. The flag has to be set before abort(), which emits
        // finished synchronously and so runs finish() inside this call. The captured `pending`
        // keeps the request alive for as long as the reply's connections exist.
        auto abortIfTooLarge = [pending, reply](qint64 announcedOrReceived) {
            if (announcedOrReceived > maximumAnswerBytes && !pending->tooLarge) {
                pending->tooLarge = true;
                reply->abort();
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, [reply, abortIfTooLarge] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid()) {
                abortIfTooLarge(length.toLongLong());
            }
        });
        QObject::connect(reply, &QNetworkReply::readyRead, &context, [pending, reply, abortIfTooLarge] {
            if (pending->tooLarge || pending->cancelled) {
                return;
            }
            pending->body += reply->readAll();
            abortIfTooLarge(pending->body.size());
        });
        QObject::connect(reply, &QNetworkReply::finished, &context,
                         [pending, reply] { finish(pending, reply); });
    }

    static void finish(const std::shared_ptr<PendingRequest>& pending, QNetworkReply* reply) {
        // Deferred because this runs inside one of the reply's own signals, sometimes beneath an
        // abort() made from another handler. Deleting the reply also drops the connections and the
        // references to `pending` they hold.
        reply->deleteLater();
        HttpExchange exchange;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        exchange.status = status.isValid() ? status.toInt() : 0;
        // The client's own reasons come before the reply's error, and both leave the body empty.
        if (pending->cancelled) {
            exchange.failure = HttpExchange::Failure::cancelled;
        } else if (pending->tooLarge) {
            exchange.failure = HttpExchange::Failure::tooLarge;
        } else {
            pending->body += reply->readAll();
            const QNetworkReply::NetworkError error = reply->error();
            // An HTTP error status still carries the engine's own error body, which says more than the
            // status; a broken transfer does not, whatever the status line said.
            const bool complete = error == QNetworkReply::NoError || (exchange.status >= 300 && error >= 200);
            if (!complete) {
                exchange.failure = failureOf(error);
                exchange.errorText = reply->errorString().toStdString();
            }
            exchange.body = std::move(pending->body);
        }
        qCDebug(lcLanguageModel) << "request finished: status" << exchange.status << "failure"
                                 << failureName(exchange.failure) << "bytes" << exchange.body.size();
        pending->deliver(std::move(exchange));
    }

    // Runs on the network thread. Once a result has been delivered it stands, and a late stop
    // changes nothing. `cancelled` is set ahead of abort() because finish() reads it during that
    // call.
    static void cancel(const std::shared_ptr<PendingRequest>& pending) {
        if (pending->delivered || pending->cancelled) {
            return;
        }
        pending->cancelled = true;
        if (pending->reply) {
            pending->reply->abort(); // closes the connection; finished follows synchronously
        }
    }
};

EngineHttpClient::EngineHttpClient()
    : d(new Impl) {
    d->thread.setObjectName(QString::fromUtf8(kBundleIdentifier) + ".llm-network");
    d->context.moveToThread(&d->thread);
    d->thread.start();
    // The client lives as long as the process; stop its thread with the application object so that no
    // event loop is left running while the process tears down.
    qAddPostRoutine([] {
        EngineHttpClient& client = shared();
        client.d->thread.quit();
        client.d->thread.wait(2000);
    });
}

EngineHttpClient& EngineHttpClient::shared() {
    static EngineHttpClient* const instance = new EngineHttpClient; // never destroyed: see the post routine
    return *instance;
}

QFuture<HttpExchange> EngineHttpClient::post(const QUrl& url, QByteArray json, std::stop_token stop,
                                             std::chrono::milliseconds transferTimeout) {
    auto pending = std::make_shared<PendingRequest>();
    pending->url = url;
    pending->json = std::move(json);
    pending->transferTimeout = transferTimeout;
    pending->promise.start();
    QFuture<HttpExchange> future = pending->promise.future();
    Impl* impl = d;
    QMetaObject::invokeMethod(
        &impl->context, [impl, pending] { impl->start(pending); }, Qt::QueuedConnection);
    // Registered after the start was queued, so that an abort always reaches the network thread after
    // the request it aborts. The callback holds the request weakly: once delivered it may go.
    std::weak_ptr<PendingRequest> weak = pending;
    // If the token is already stopped, the callback runs right here on the calling thread. It
    // still only queues the cancel, which lands behind start() and finds a reply to abort.
    pending->stopCallback.emplace(std::move(stop), [impl, weak] {
        QMetaObject::invokeMethod(
            &impl->context,
            [weak] {
                if (auto request = weak.lock()) {
                    Impl::cancel(request);
                }
            },
            Qt::QueuedConnection);
    });
    return future;
}

// Failure none falls through to the HTTP status texts, so even a 200 would be described as an
// error: call this only for an exchange already judged unsuccessful. With status 500, the engine's
// message is appended if there is one; otherwise the text ends at the status.
std::string describeExchangeFailure(const HttpExchange& exchange, const std::string& engine,
                                    const std::string& address, const std::string& engineMessage) {
    switch (exchange.failure) {
    case HttpExchange::Failure::cancelled:
        return localized("言語モデルへの要求を取り消しました。");
    case HttpExchange::Failure::tooLarge:
        return localizedFormat("%@ の応答が大きすぎるため、使用しませんでした。", {engine});
    case HttpExchange::Failure::connectionRefused:
        return localizedFormat("%1$@ に接続できません（%2$@）。サーバーが起動しているか確認してください。",
                               {engine, address});
    case HttpExchange::Failure::connectionLost:
        return localizedFormat("%@ が応答の途中で接続を切りました。サーバーのログを確認してください。",
                               {engine});
    case HttpExchange::Failure::timedOut:
        return localizedFormat("%@ から応答がありません。サーバーの状態を確認してください。", {engine});
    case HttpExchange::Failure::other:
        return localizedFormat("%1$@ と通信できません：%2$@", {engine, exchange.errorText});
    case HttpExchange::Failure::none:
        break;
    }
    if (!engineMessage.empty()) {
        return localizedFormat("%1$@ がエラーを返しました（HTTP %2$@）：%3$@",
                               {engine, std::to_string(exchange.status), engineMessage});
    }
    return localizedFormat("%1$@ がエラーを返しました（HTTP %2$@）。",
                           {engine, std::to_string(exchange.status)});
}

std::string describeUnreadableAnswer(const std::string& engine) {
    return localizedFormat("%@ の応答を読み取れませんでした。対応している版のサーバーか確認してください。",
                           {engine});
}

bool isValidUtf8(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // decode() returns a lazy proxy, and the bytes are examined only on conversion to QString.
    // Without this otherwise unused variable hasError() would have nothing to report. A byte such
    // as 0xFF sets the error; empty input is valid.
    const QString decoded = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    Q_UNUSED(decoded);
    return !decoder.hasError();
}

} // namespace quillet::platform
