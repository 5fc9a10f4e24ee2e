/*
 * Downloads one file at a time per caller, blocking that caller while a network thread does the
 * work. download wraps the request in a Transfer, queues begin on the thread and waits on a
 * future. begin opens the file, resumes at its current length and sends the request; Qt's signals
 * then lead to judgeHeaders for the headers, take for the body and complete for the end. Whatever
 * ends a transfer passes through finish, which closes the file and fulfils the promise. Failures
 * found while a reply is running go through abort, which records the cause before closing the
 * connection.
 */
#include "platform/linux/http/FileDownloaderQt.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include "common/AppIdentity.h"
#include "common/Logging.h"
#include "common/Version.h"

namespace quillet::platform {

namespace {

using Failure = FileDownloadResult::Failure;

// What the network stack may hold of an answer beyond what has been written to the file.
constexpr qint64 readBufferBytes = 256 * 1024;

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// An address carrying a user name or password is refused even over https, as is one without a
// host. Used for the first address and again for each redirect target.
bool isPermittedUrl(const QUrl& url, bool allowLoopbackHttp) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") ||
           (allowLoopbackHttp && scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

// Sorts Qt's errors for replies that ended by themselves. When the downloader aborted the reply,
// complete takes the recorded cause instead, so a cancelled download does not come out as timedOut
// here.
Failure failureOf(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return Failure::connectionLost;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // what a transfer timeout looks like from here
        return Failure::timedOut;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return Failure::refusedAddress;
    default:
        return Failure::connectionFailed;
    }
}

// A used-up quota and a file size limit are reported like a full disk.
bool isDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// One download from its start to its delivery; touched only on the network thread after the start.
struct Transfer {
    FileDownloadRequest request;
    std::stop_token stop;
    // Set once, in finish; a second set_value would throw, which is what `delivered` guards
    // against.
    std::promise<FileDownloadResult> answer;
    // Does not own the reply. Null before the request goes out and again once complete has run, so
    // late signals and stop requests can tell that there is nothing left to act on.
    QPointer<QNetworkReply> reply;
    QUrl currentUrl; // the last address asked for, after the redirects followed so far
    int redirects = 0;
    int fd = -1;
    std::int64_t offset = 0;   // bytes in the file when the request went out
    std::int64_t written = 0;  // bytes in the file now
    bool bodyStarted = false;  // the final answer's headers are in and judged
    FileDownloadResult forced; // set before the downloader aborts the reply itself
    bool delivered = false;
    std::optional<std::stop_callback<std::function<void()>>> stopCallback;
};

std::optional<std::int64_t> contentRangeStart(const QByteArray& header) {
    static const QRegularExpression form(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(header).trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

} // namespace

// `closed` and `active` are shared with calling threads under the mutex. A transfer stays in
// `active` from download until finish or shutDown takes it out, so shutDown can reach those whose
// begin has not run yet.
struct FileDownloaderQt::Impl {
    Options options;
    QThread* thread = nullptr;
    QObject* context = nullptr; // lives on `thread`
    QNetworkAccessManager* manager = nullptr;

    std::mutex mutex;
    bool closed = false;                                  // guarded by mutex
    std::unordered_set<std::shared_ptr<Transfer>> active; // guarded by mutex

    QNetworkAccessManager& networkManager() {
        // Created on first use because a QObject must be made on the thread of its parent, and
        // `context` lives on the network thread.
        if (!manager) {
            manager = new QNetworkAccessManager(context);
            // The hub is reached by its address; a proxy from the environment is not consulted.
            manager->setProxy(QNetworkProxy::NoProxy);
        }
        return *manager;
    }

    // Network thread only, as is everything below.
    void begin(const std::shared_ptr<Transfer>& transfer) {
        const FileDownloadRequest& request = transfer->request;
        // Strict mode makes a malformed address invalid instead of letting Qt repair it into a
        // different one.
        const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
        if (!isPermittedUrl(url, options.allowLoopbackHttp)) {
            finish(transfer, {Failure::refusedAddress, 0, "not an https address: " + request.url, 0});
            return;
        }
        // Checked before the open, so a download cancelled in the queue leaves no empty file
        // behind.
        if (transfer->stop.stop_requested()) {
            finish(transfer, {Failure::cancelled, 0, {}, 0});
            return;
        }
        // No O_TRUNC: bytes from an earlier attempt are kept and decide where this one resumes. If
        // fstat fails after a successful open, finish still closes the descriptor.
        transfer->fd = ::open(request.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        struct stat status {};
        if (transfer->fd < 0 || ::fstat(transfer->fd, &status) != 0) {
            const int error = errno;
            finish(transfer, {isDiskFull(error) ? Failure::diskFull : Failure::writeFailed, 0,
                              std::strerror(error), 0});
            return;
        }
        transfer->offset = status.st_size;
        transfer->written = status.st_size;
        // A partial file longer than the expected size cannot be a beginning of it, so it is
        // refused before anything is sent.
        if (transfer->offset > request.expectedSize) {
            finish(transfer, {Failure::tooLarge, 0, "the partial file is longer than the whole", 0});
            return;
        }
        ::lseek(transfer->fd, transfer->offset, SEEK_SET);

        transfer->currentUrl = url;
        QNetworkRequest networkRequest(url);
        // Only the application's name and version go with the request.
        networkRequest.setHeader(QNetworkRequest::UserAgentHeader,
                                 QStringLiteral("%1/%2").arg(QString::fromLatin1(kApplicationName),
                                                             QString::fromLatin1(kShortVersion)));
        // The bytes counted against the limit and hashed are the bytes sent, never an encoding that
        // expands on arrival.
        networkRequest.setRawHeader("Accept-Encoding", "identity");
        // With 1000 bytes on disk this sends "bytes=1000-", everything from offset 1000 to the
        // end. An empty file sends no range and expects a plain answer.
        if (transfer->offset > 0)
            networkRequest.setRawHeader("Range", "bytes=" + QByteArray::number(transfer->offset) + "-");
        // With this policy the reply waits at each redirect until redirectAllowed is emitted,
        // which gives the handler below its chance to refuse before the next address is contacted.
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                    QNetworkRequest::UserVerifiedRedirectPolicy);
        networkRequest.setMaximumRedirectsAllowed(request.maximumRedirects);
        networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        // Limits the time without any bytes moving, not the whole download, so a slow but steady
        // transfer of a large file is not cut off.
        networkRequest.setTransferTimeout(static_cast<int>(request.stallLimit.count()));

        QNetworkReply* reply = networkManager().get(networkRequest);
        transfer->reply = reply;
        reply->setReadBufferSize(readBufferBytes);

        // These handlers hold the transfer weakly; the finished handler holds it strongly and
        // keeps it alive while the reply runs. The transfer does not own the reply, so this makes
        // no cycle.
        std::weak_ptr<Transfer> weak = transfer;
        QObject::connect(reply, &QNetworkReply::redirected, context, [this, weak](const QUrl& target) {
            auto transfer = weak.lock();
            if (!transfer || !transfer->reply)
                return;
            // Judged against the address asked for last: each hop on its own.
            const QUrl resolved = transfer->currentUrl.resolved(target);
            const bool leavesLoopback = !isLoopbackHost(resolved.host());
            // A hop is counted only once its address has passed. With a maximum of 3, the third
            // redirect is followed and the fourth is refused.
            if (!isPermittedUrl(resolved, options.allowLoopbackHttp && !leavesLoopback) ||
                ++transfer->redirects > transfer->request.maximumRedirects) {
                abort(transfer, {Failure::refusedAddress, 0,
                                 "refused redirect to " + resolved.toString().toStdString(), 0});
                return;
            }
            // Updated before the hop is allowed, so that a relative target in the next redirect
            // resolves against this address.
            transfer->currentUrl = resolved;
            emit transfer->reply->redirectAllowed();
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [this, weak] {
            if (auto transfer = weak.lock())
                judgeHeaders(transfer);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, context, [this, weak] {
            if (auto transfer = weak.lock())
                take(transfer);
        });
        QObject::connect(reply, &QNetworkReply::finished, context, [this, transfer] { complete(transfer); });

        watchStop(transfer);
    }

    void watchStop(const std::shared_ptr<Transfer>& transfer) {
        std::weak_ptr<Transfer> weak = transfer;
        // Registered last, so that the callback is the only thing another thread touches: it queues the
        // abort behind the start. A token stopped already calls it at once, which queues the same way.
        transfer->stopCallback.emplace(transfer->stop, [this, weak] {
            QMetaObject::invokeMethod(
                context,
                [this, weak] {
                    // The transfer may have ended while this call was queued. Then it is either
                    // gone or already delivered, and abort ignores it.
                    if (auto transfer = weak.lock())
                        abort(transfer, {Failure::cancelled, 0, {}, 0});
                },
                Qt::QueuedConnection);
        });
    }

    // 0 while no status line has arrived; judgeHeaders treats that like an interim answer and
    // waits.
    int statusOf(const std::shared_ptr<Transfer>& transfer) const {
        const QVariant status = transfer->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() ? status.toInt() : 0;
    }

    // The final answer's status line and headers, before its body is taken.
    void judgeHeaders(const std::shared_ptr<Transfer>& transfer) {
        if (!transfer->reply || transfer->bodyStarted || transfer->forced.failure != Failure::none)
            return;
        const int status = statusOf(transfer);
        if (status < 200 || (status >= 300 && status < 400))
            return; // an interim answer or a redirect, judged on its own
        // From here on the headers are not judged again, and take writes body bytes only once this
        // is set. Without it an error page or a redirect's body could end up in the file.
        transfer->bodyStarted = true;
        if (status < 200 || status >= 300) {
            abort(transfer, {Failure::httpStatus, status, {}, transfer->written});
            return;
        }
        const std::int64_t expected = transfer->request.expectedSize;
        // A 206 must start exactly where the file ends, or appending would leave a gap or an
        // overlap. A download from the start has offset 0 and skips both branches.
        if (transfer->offset > 0 && status == 206) {
            const auto start = contentRangeStart(transfer->reply->rawHeader("Content-Range"));
            if (start != transfer->offset) {
                abort(transfer,
                      {Failure::connectionFailed, status,
                       "the server sent another part of the file than asked for", transfer->written});
                return;
            }
        } else if (transfer->offset > 0) {
            // The server ignored the range: what it sends is the whole file, from its first byte.
            if (::ftruncate(transfer->fd, 0) != 0 || ::lseek(transfer->fd, 0, SEEK_SET) != 0) {
                const int error = errno;
                abort(transfer, {Failure::writeFailed, status, std::strerror(error), transfer->written});
                return;
            }
            // The counts start over with the file, so the length check below measures the whole
            // answer and reported progress may drop back from its resumed value.
            transfer->offset = 0;
            transfer->written = 0;
        }
        const QVariant length = transfer->reply->header(QNetworkRequest::ContentLengthHeader);
        // For a resumed download the length covers only the rest: offset 1000 plus an announced
        // 4000 fits an expected 5000, while 4001 is refused before any body is written. Without a
        // length, take's own check is what holds.
        if (length.isValid() && transfer->offset + length.toLongLong() > expected) {
            abort(transfer, {Failure::tooLarge, status,
                             "announced " + std::to_string(transfer->offset + length.toLongLong()) + " bytes",
                             transfer->written});
        }
    }

    void take(const std::shared_ptr<Transfer>& transfer) {
        if (!transfer->reply || transfer->forced.failure != Failure::none || transfer->delivered)
            return;
        judgeHeaders(transfer);
        // judgeHeaders may have aborted, and abort runs complete and finish before it returns. The
        // reply is then null and the descriptor closed, so nothing more may be touched.
        if (!transfer->reply || transfer->forced.failure != Failure::none)
            return;
        if (!transfer->bodyStarted) {
            transfer->reply->readAll(); // a redirect's own body is not the answer
            return;
        }
        const QByteArray chunk = transfer->reply->readAll();
        if (chunk.isEmpty())
            return;
        // Checked before writing, so the excess does not reach the disk. With 4900 of 5000 bytes
        // written, a chunk of 200 is refused whole and the file stays at 4900.
        if (transfer->written + chunk.size() > transfer->request.expectedSize) {
            abort(transfer,
                  {Failure::tooLarge, statusOf(transfer), "more bytes than the file has", transfer->written});
            return;
        }
        const char* data = chunk.constData();
        qsizetype left = chunk.size();
        // write may accept only part of the chunk. `written` grows with each accepted part, so
        // after a failure it still matches the file, and a later download can resume from there.
        while (left > 0) {
            const ssize_t done = ::write(transfer->fd, data, static_cast<size_t>(left));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0) {
                // A write that takes nothing sets no errno; it is reported as a full disk rather
                // than retried forever.
                const int error = done < 0 ? errno : ENOSPC;
                abort(transfer, {isDiskFull(error) ? Failure::diskFull : Failure::writeFailed,
                                 statusOf(transfer), std::strerror(error), transfer->written});
                return;
            }
            data += done;
            left -= done;
            transfer->written += done;
        }
        // Called on the network thread with the total in the file, resumed bytes included. A slow
        // callback holds up every other download of this downloader.
        if (transfer->request.progress)
            transfer->request.progress(transfer->written);
    }

    void complete(const std::shared_ptr<Transfer>& transfer) {
        QNetworkReply* reply = transfer->reply;
        if (!reply)
            return;
        // Stores what is still buffered when the reply ends. This can itself fail and set
        // `forced`, so `forced` is tested again below.
        if (transfer->forced.failure == Failure::none)
            take(transfer);
        // Runs inside the reply's own signal, so the deletion is deferred to the event loop; the
        // local pointer stays usable to the end of this method.
        reply->deleteLater();
        transfer->reply = nullptr;
        if (transfer->forced.failure != Failure::none) {
            FileDownloadResult result = transfer->forced;
            // The recorded size may be a placeholder, as for a cancellation, so the real count
            // replaces it.
            result.fileSize = transfer->written;
            finish(transfer, std::move(result));
            return;
        }
        FileDownloadResult result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.fileSize = transfer->written;
        const QNetworkReply::NetworkError error = reply->error();
        // The order matters: Qt also reports an error for a status such as 404, and the status
        // says more, so it is tested before the general errors. A 200 whose connection broke
        // passes the status test and is sorted by failureOf.
        if (error == QNetworkReply::TooManyRedirectsError || error == QNetworkReply::InsecureRedirectError) {
            result.failure = Failure::refusedAddress;
            result.errorText = reply->errorString().toStdString();
        } else if (result.status != 0 && (result.status < 200 || result.status >= 300)) {
            result.failure = Failure::httpStatus;
        } else if (error != QNetworkReply::NoError) {
            result.failure = failureOf(error);
            result.errorText = reply->errorString().toStdString();
        }
        finish(transfer, std::move(result));
    }

    void abort(const std::shared_ptr<Transfer>& transfer, FileDownloadResult failure) {
        if (transfer->delivered || transfer->forced.failure != Failure::none)
            return;
        // Must be set before the reply is aborted, because complete runs inside that call and
        // reads it. The first cause wins; later ones return above.
        transfer->forced = std::move(failure);
        if (transfer->reply)
            transfer->reply->abort(); // closes the connection; finished follows synchronously
        else
            finish(transfer, transfer->forced);
    }

    void finish(const std::shared_ptr<Transfer>& transfer, FileDownloadResult result) {
        if (transfer->delivered)
            return;
        transfer->delivered = true;
        // Destroying the callback waits for one that is running on another thread, so no new abort
        // can be queued afterwards. That wait is short, since the callback only posts an event.
        transfer->stopCallback.reset();
        if (transfer->fd >= 0) {
            // Some file systems report a failed write only at close, so a success can still turn
            // into a failure here. An earlier failure is kept, as it is nearer the cause.
            if (::close(transfer->fd) != 0 && result.succeeded()) {
                const int error = errno;
                result = {isDiskFull(error) ? Failure::diskFull : Failure::writeFailed, result.status,
                          std::strerror(error), transfer->written};
            }
            transfer->fd = -1;
        }
        {
            std::lock_guard guard(mutex);
            active.erase(transfer);
        }
        qCDebug(lcHttp) << "download ended: status" << result.status << "failure"
                        << static_cast<int>(result.failure) << "bytes in file" << result.fileSize;
        // Comes last, since it wakes the caller blocked in download and moves the result away.
        transfer->answer.set_value(std::move(result));
    }

    void shutDown() {
        std::unordered_set<std::shared_ptr<Transfer>> running;
        {
            std::lock_guard guard(mutex);
            closed = true;
            // Taken out under the lock and aborted after its release: finish locks the same mutex,
            // which is not recursive, and erases from `active`, which would disturb a loop over
            // it.
            running.swap(active);
        }
        // A transfer with a running reply ends through complete; one whose begin has not run is
        // delivered directly by abort. Either way its caller is released before the thread stops.
        for (const auto& transfer : running)
            abort(transfer, {Failure::cancelled, 0, {}, 0});
        // Deleted here because it belongs to this thread, and while the event loop still exists.
        delete manager;
        manager = nullptr;
        thread->quit();
    }
};

FileDownloaderQt::FileDownloaderQt()
    : FileDownloaderQt(Options{}) {}

FileDownloaderQt::FileDownloaderQt(Options options)
    : d(std::make_unique<Impl>()) {
    d->options = options;
    d->thread = new QThread;
    d->thread->setObjectName(QString::fromUtf8(kBundleIdentifier) + QStringLiteral(".downloads"));
    // Has no parent, as moveToThread requires. It runs nothing of its own; calls queued to it
    // execute on the network thread.
    d->context = new QObject;
    d->context->moveToThread(d->thread);
    d->thread->start();
}

FileDownloaderQt::~FileDownloaderQt() {
    Impl* impl = d.get();
    // Queued, so the cancellations and the manager's deletion happen on the network thread. The
    // wait must come before the deletes, because queued calls use both `context` and Impl.
    QMetaObject::invokeMethod(
        impl->context, [impl] { impl->shutDown(); }, Qt::QueuedConnection);
    impl->thread->wait();
    delete impl->context;
    delete impl->thread;
}

FileDownloadResult FileDownloaderQt::download(const FileDownloadRequest& request, std::stop_token stop) {
    // Waiting here would block the very event loop that has to run begin, and the answer would not
    // come.
    if (QThread::currentThread() == d->thread)
        return {Failure::writeFailed, 0, "blocking download on the network thread", 0};
    auto transfer = std::make_shared<Transfer>();
    transfer->request = request;
    transfer->stop = std::move(stop);
    std::future<FileDownloadResult> answer = transfer->answer.get_future();
    {
        std::lock_guard guard(d->mutex);
        // The test, the insertion and the queuing share one lock with shutDown: a download is
        // either refused here or is in `active` for shutDown to cancel, so no caller is left
        // waiting.
        if (d->closed)
            return {Failure::cancelled, 0, {}, 0};
        d->active.insert(transfer);
        Impl* impl = d.get();
        QMetaObject::invokeMethod(
            impl->context, [impl, transfer] { impl->begin(transfer); }, Qt::QueuedConnection);
    }
    return answer.get();
}

} // namespace quillet::platform
