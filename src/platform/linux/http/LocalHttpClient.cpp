#include "platform/linux/http/LocalHttpClient.h"

#include <future>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include "common/AppIdentity.h"
#include "common/Localization.h"
#include "common/Logging.h"

namespace quillet::platform {

namespace {

// What the network stack may hold of an answer beyond what has been read; with the size limit this
// bounds the memory one request takes, whatever the server sends.
constexpr qint64 readBufferBytes = 64 * 1024;

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool isPermittedUrl(const QUrl& url, const std::string& allowedHost) {
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    if (isLoopbackHost(url.host()))
        return true;
    // QUrl gives IPv6 hosts without brackets and lower-cases names; compare the same way.
    QString allowed = QString::fromStdString(allowedHost).trimmed();
    if (allowed.startsWith(QLatin1Char('[')) && allowed.endsWith(QLatin1Char(']')))
        allowed = allowed.mid(1, allowed.size() - 2);
    return !allowed.isEmpty() && url.host().compare(allowed, Qt::CaseInsensitive) == 0;
}

HttpResponse::Failure failureOf(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return HttpResponse::Failure::connectionRefused;
    case QNetworkReply::RemoteHostClosedError:
        return HttpResponse::Failure::connectionLost;
    case QNetworkReply::TimeoutError:
        return HttpResponse::Failure::timedOut;
    default:
        return HttpResponse::Failure::other;
    }
}

const char* failureName(HttpResponse::Failure failure) {
    switch (failure) {
    case HttpResponse::Failure::none:
        return "none";
    case HttpResponse::Failure::refusedAddress:
        return "refusedAddress";
    case HttpResponse::Failure::cancelled:
        return "cancelled";
    case HttpResponse::Failure::redirected:
        return "redirected";
    case HttpResponse::Failure::tooLarge:
        return "tooLarge";
    case HttpResponse::Failure::timedOut:
        return "timedOut";
    case HttpResponse::Failure::connectionRefused:
        return "connectionRefused";
    case HttpResponse::Failure::connectionLost:
        return "connectionLost";
    case HttpResponse::Failure::other:
        break;
    }
    return "other";
}

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

// One request from its start to its delivery. Created on the caller's thread; after that touched only
// on the network thread.
struct Exchange {
    HttpRequest request;
    std::stop_token stop;
    std::function<void(HttpResponse)> deliver;
    QPointer<QNetworkReply> reply;
    QByteArray body;
    int status = 0;
    // Set by the client itself before it aborts the reply, so that the abort reads as what caused it.
    HttpResponse::Failure forced = HttpResponse::Failure::none;
    bool delivered = false;
    std::optional<std::stop_callback<std::function<void()>>> stopCallback;
};

} // namespace

struct LocalHttpClient::Impl {
    QThread* thread = nullptr;
    QObject* context = nullptr;               // lives on `thread`; queued calls to the thread target it
    QNetworkAccessManager* manager = nullptr; // created on, and used only from, the network thread

    std::mutex mutex;
    bool closed = false;                                  // guarded by mutex
    std::unordered_set<std::shared_ptr<Exchange>> active; // guarded by mutex; not yet delivered

    QNetworkAccessManager& networkManager() {
        if (!manager) {
            manager = new QNetworkAccessManager(context);
            // The application talks to servers by address; a proxy from the environment would carry
            // the user's words to wherever it points.
            manager->setProxy(QNetworkProxy::NoProxy);
            manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        }
        return *manager;
    }

    // Network thread only, as is everything below.
    void begin(const std::shared_ptr<Exchange>& exchange) {
        if (exchange->delivered)
            return;
        const HttpRequest& request = exchange->request;
        if (!isPermittedUrl(request.url, request.allowedHost)) {
            qCWarning(lcHttp) << "request refused: the address is not on this machine and not allowed";
            finish(exchange, {HttpResponse::Failure::refusedAddress, 0, {}, {}});
            return;
        }
        if (exchange->stop.stop_requested()) {
            finish(exchange, {HttpResponse::Failure::cancelled, 0, {}, {}});
            return;
        }
        QNetworkRequest networkRequest(request.url);
        for (const auto& [name, value] : request.headers)
            networkRequest.setRawHeader(name, value);
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                    QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = request.method == HttpRequest::Method::post
                                   ? networkManager().post(networkRequest, request.body)
                                   : networkManager().get(networkRequest);
        exchange->request.body.clear(); // the network stack keeps its own copy until it is sent
        exchange->reply = reply;
        reply->setReadBufferSize(readBufferBytes);
        // Qt 6.4 drops a read buffer size given before a POST has started, and then reads an endless
        // answer as fast as the server sends it (measured: hundreds of MB before the abort lands,
        // against about 7 MB with the size in force). The start is queued on this thread: set the size
        // again right behind it, and once more when the answer's headers are in.
        QMetaObject::invokeMethod(
            reply, [reply] { reply->setReadBufferSize(readBufferBytes); }, Qt::QueuedConnection);

        std::weak_ptr<Exchange> weak = exchange;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [this, weak] {
            auto exchange = weak.lock();
            if (!exchange || !exchange->reply)
                return;
            exchange->reply->setReadBufferSize(readBufferBytes);
            const QVariant status = exchange->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            exchange->status = status.isValid() ? status.toInt() : 0;
            if (isRedirect(exchange->status)) {
                abort(exchange, HttpResponse::Failure::redirected);
                return;
            }
            const QVariant length = exchange->reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > exchange->request.maximumAnswerBytes)
                abort(exchange, HttpResponse::Failure::tooLarge);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, context, [this, weak] {
            auto exchange = weak.lock();
            if (!exchange || !exchange->reply || exchange->forced != HttpResponse::Failure::none)
                return;
            exchange->body += exchange->reply->readAll();
            if (exchange->body.size() > exchange->request.maximumAnswerBytes)
                abort(exchange, HttpResponse::Failure::tooLarge);
        });
        QObject::connect(reply, &QNetworkReply::finished, context, [this, exchange] { complete(exchange); });

        // Parented to the reply, so that it goes with it.
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        deadline->setTimerType(Qt::PreciseTimer);
        QObject::connect(deadline, &QTimer::timeout, context, [this, weak] {
            if (auto exchange = weak.lock())
                abort(exchange, HttpResponse::Failure::timedOut);
        });
        deadline->start(request.timeLimit);

        // Registered here, so that the callback is the only thing another thread touches: it queues the
        // abort behind the start. A token stopped already calls it at once, which queues the same way.
        exchange->stopCallback.emplace(exchange->stop, [this, weak] {
            QMetaObject::invokeMethod(
                context,
                [this, weak] {
                    if (auto exchange = weak.lock())
                        abort(exchange, HttpResponse::Failure::cancelled);
                },
                Qt::QueuedConnection);
        });
    }

    void complete(const std::shared_ptr<Exchange>& exchange) {
        QNetworkReply* reply = exchange->reply;
        if (!reply)
            return;
        reply->deleteLater();
        HttpResponse response;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        response.status = status.isValid() ? status.toInt() : exchange->status;
        if (exchange->forced != HttpResponse::Failure::none) {
            response.failure = exchange->forced;
        } else if (isRedirect(response.status)) {
            response.failure = HttpResponse::Failure::redirected;
        } else {
            exchange->body += reply->readAll();
            const QNetworkReply::NetworkError error = reply->error();
            // An HTTP error status still carries the server's own error body, which says more than the
            // status; a broken transfer does not, whatever the status line said.
            const bool whole = error == QNetworkReply::NoError || (response.status >= 400 && error >= 200);
            if (exchange->body.size() > exchange->request.maximumAnswerBytes) {
                response.failure = HttpResponse::Failure::tooLarge;
            } else if (!whole) {
                response.failure = failureOf(error);
                response.errorText = reply->errorString().toStdString();
            } else {
                response.body = std::move(exchange->body);
            }
        }
        exchange->body.clear();
        finish(exchange, std::move(response));
    }

    void abort(const std::shared_ptr<Exchange>& exchange, HttpResponse::Failure failure) {
        if (exchange->delivered || exchange->forced != HttpResponse::Failure::none)
            return;
        exchange->forced = failure;
        if (exchange->reply)
            exchange->reply->abort(); // closes the connection; finished follows synchronously
        else
            finish(exchange, {failure, 0, {}, {}});
    }

    void finish(const std::shared_ptr<Exchange>& exchange, HttpResponse response) {
        if (exchange->delivered)
            return;
        exchange->delivered = true;
        exchange->stopCallback.reset();
        {
            std::lock_guard guard(mutex);
            active.erase(exchange);
        }
        qCDebug(lcHttp) << "request ended: status" << response.status << "failure"
                        << failureName(response.failure) << "bytes" << response.body.size();
        auto deliver = std::move(exchange->deliver);
        deliver(std::move(response));
    }

    // Ends every request still running as cancelled, then the thread's event loop.
    void shutDown() {
        std::unordered_set<std::shared_ptr<Exchange>> running;
        {
            std::lock_guard guard(mutex);
            closed = true;
            running.swap(active);
        }
        for (const auto& exchange : running)
            abort(exchange, HttpResponse::Failure::cancelled);
        delete manager;
        manager = nullptr;
        thread->quit();
    }
};

bool isPermittedAddress(const std::string& address, const std::string& allowedHost) {
    return isPermittedUrl(QUrl(QString::fromStdString(address), QUrl::StrictMode), allowedHost);
}

LocalHttpClient::LocalHttpClient()
    : d(std::make_unique<Impl>()) {
    d->thread = new QThread;
    d->thread->setObjectName(QString::fromUtf8(kBundleIdentifier) + QStringLiteral(".http"));
    d->context = new QObject;
    d->context->moveToThread(d->thread);
    d->thread->start();
}

LocalHttpClient::~LocalHttpClient() {
    Impl* impl = d.get();
    if (QThread::currentThread() == impl->thread) {
        // Joining the thread from itself cannot work; stop it and leave its state to the process.
        qCCritical(lcHttp) << "the HTTP client was destroyed on its own network thread";
        impl->shutDown();
        (void)d.release();
        return;
    }
    QMetaObject::invokeMethod(
        impl->context, [impl] { impl->shutDown(); }, Qt::QueuedConnection);
    impl->thread->wait();
    delete impl->context; // its thread has ended: nothing runs on it any more
    delete impl->thread;
}

void LocalHttpClient::start(HttpRequest request, std::stop_token stop,
                            std::function<void(HttpResponse)> deliver) {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    exchange->stop = std::move(stop);
    exchange->deliver = std::move(deliver);
    {
        std::lock_guard guard(d->mutex);
        if (!d->closed) {
            d->active.insert(exchange);
            Impl* impl = d.get();
            QMetaObject::invokeMethod(
                impl->context, [impl, exchange] { impl->begin(exchange); }, Qt::QueuedConnection);
            return;
        }
    }
    auto deliverNow = std::move(exchange->deliver);
    deliverNow({HttpResponse::Failure::cancelled, 0, {}, {}});
}

QFuture<HttpResponse> LocalHttpClient::send(HttpRequest request, std::stop_token stop) {
    auto promise = std::make_shared<QPromise<HttpResponse>>();
    promise->start();
    QFuture<HttpResponse> future = promise->future();
    start(std::move(request), std::move(stop), [promise](HttpResponse response) {
        promise->addResult(std::move(response));
        promise->finish();
    });
    return future;
}

QCoro::Task<HttpResponse> LocalHttpClient::exchange(HttpRequest request, std::stop_token stop) {
    QFuture<HttpResponse> future = send(std::move(request), std::move(stop));
    HttpResponse response = co_await future; // bound to a local: see common/Async.h
    co_return response;
}

HttpResponse LocalHttpClient::exchangeAndWait(HttpRequest request, std::stop_token stop) {
    if (QThread::currentThread() == d->thread) {
        qCCritical(lcHttp) << "a blocking request on the network thread would never end";
        return {HttpResponse::Failure::other, 0, {}, "blocking request on the network thread"};
    }
    auto promise = std::make_shared<std::promise<HttpResponse>>();
    std::future<HttpResponse> answer = promise->get_future();
    start(std::move(request), std::move(stop),
          [promise](HttpResponse response) { promise->set_value(std::move(response)); });
    return answer.get();
}

std::string describeHttpFailure(const HttpResponse& response, const std::string& server,
                                const std::string& address, const std::string& serverMessage) {
    switch (response.failure) {
    case HttpResponse::Failure::refusedAddress:
        return localizedFormat(
            "%1$@ のアドレス %2$@ はこのコンピューターの外を指しているため、送信しませんでした。",
            {server, address});
    case HttpResponse::Failure::cancelled:
        return localizedFormat("%@ への要求を取り消しました。", {server});
    case HttpResponse::Failure::redirected:
        return localizedFormat(
            "%1$@ が別のアドレスへの転送（HTTP %2$@）を返しました。転送先には送信しません。"
            "アドレス %3$@ を確認してください。",
            {server, std::to_string(response.status), address});
    case HttpResponse::Failure::tooLarge:
        return localizedFormat("%@ の応答が大きすぎるため、使用しませんでした。", {server});
    case HttpResponse::Failure::timedOut:
        return localizedFormat("%@ から時間内に応答がありません。サーバーの状態を確認してください。",
                               {server});
    case HttpResponse::Failure::connectionRefused:
        return localizedFormat("%1$@ に接続できません（%2$@）。サーバーが起動しているか確認してください。",
                               {server, address});
    case HttpResponse::Failure::connectionLost:
        return localizedFormat("%@ が応答の途中で接続を切りました。サーバーのログを確認してください。",
                               {server});
    case HttpResponse::Failure::other:
        return localizedFormat("%1$@ と通信できません：%2$@", {server, response.errorText});
    case HttpResponse::Failure::none:
        break;
    }
    if (!serverMessage.empty()) {
        return localizedFormat("%1$@ がエラーを返しました（HTTP %2$@）：%3$@",
                               {server, std::to_string(response.status), serverMessage});
    }
    return localizedFormat("%1$@ がエラーを返しました（HTTP %2$@）。",
                           {server, std::to_string(response.status)});
}

} // namespace quillet::platform
