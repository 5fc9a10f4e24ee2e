/*
 * Runs one bounded download and reduces every way it can end to a single outcome. start() issues
 * the request, and the reply's signals then drive the redirect check, the size checks and the
 * copying of chunks to the sink or the memory buffer. Success is settled in onFinished(),
 * everything else in fail(); both set m_finished, which later callbacks test first, so the first
 * outcome wins. Both also let go of the reply and queue the finished signal.
 */
#include "UpdateFetch.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "common/AppIdentity.h"
#include "common/Version.h"
#include "install/Appcast.h"

namespace quillet {

UpdateFetch::UpdateFetch(QUrl url, Limits limits, QIODevice* sink, QObject* parent)
    : QObject(parent)
    , m_url(std::move(url))
    , m_limits(limits)
    , m_sink(sink)
    , m_network(std::make_unique<QNetworkAccessManager>()) {
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        fail(Failure::timedOut, QStringLiteral("not finished within %1 ms").arg(m_limits.timeLimit.count()));
    });
}

UpdateFetch::~UpdateFetch() {
    // abort() emits finished synchronously, so the disconnect must come first or onFinished()
    // would run on an object being destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void UpdateFetch::start() {
    if (!isPermittedUpdateUrl(m_url)) {
        fail(Failure::refusedAddress, QStringLiteral("refused address %1").arg(m_url.toString()));
        return;
    }
    m_currentUrl = m_url;
    m_deadline.start(m_limits.timeLimit);
    QNetworkRequest request(m_url);
    // Only the application's name and version go with the request.
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("%1/%2").arg(QString::fromLatin1(kApplicationName),
                                                  QString::fromLatin1(kShortVersion)));
    // Asked for as stored: the bytes counted against the limit (and signed) are the bytes sent, never
    // a transfer encoding that expands on arrival.
    request.setRawHeader("Accept-Encoding", "identity");
    // Under this policy Qt holds each redirect until redirectAllowed is emitted, which gives the
    // handler below the chance to refuse the target before it is requested.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(m_limits.maximumRedirects);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(static_cast<int>(m_limits.stallLimit.count()));
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl& target) {
        // Judged against the address asked for last: the reply's own url() already names the target.
        const QUrl resolved = m_currentUrl.resolved(target);
        // The scheme must match exactly, so even a move from http to https is refused.
        if (resolved.scheme().toLower() != m_currentUrl.scheme().toLower() ||
            !isPermittedUpdateUrl(resolved)) {
            fail(Failure::refusedAddress, QStringLiteral("refused redirect to %1").arg(resolved.toString()));
            return;
        }
        m_currentUrl = resolved;
        emit m_reply->redirectAllowed();
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        // An announced length lets an oversized body be refused early; without one, the running
        // count in onReadyRead() enforces the limit.
        if (length.isValid() && length.toLongLong() > m_limits.maximumBytes) {
            fail(Failure::tooLarge, QStringLiteral("announced %1 bytes").arg(length.toLongLong()));
        }
    });
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateFetch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateFetch::onFinished);
}

void UpdateFetch::cancel() {
    fail(Failure::cancelled, QStringLiteral("cancelled"));
}

void UpdateFetch::onReadyRead() {
    // onFinished() also calls this after a transfer timeout, when the aborted reply is already
    // closed and cannot be read.
    if (m_finished || !m_reply->isOpen()) {
        return;
    }
    // A redirect's own body is not the answer.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400) {
        m_reply->readAll();
        return;
    }
    const QByteArray chunk = m_reply->readAll();
    m_received += chunk.size();
    // Counted before storing: with a limit of 100, chunks of 60 and 50 make 110, so the second is
    // dropped while the first 60 bytes are already stored. Exactly 100 passes.
    if (m_received > m_limits.maximumBytes) {
        fail(Failure::tooLarge, QStringLiteral("more than %1 bytes").arg(m_limits.maximumBytes));
        return;
    }
    if (m_sink) {
        // A short write counts as failure too, since the rest of the chunk would be lost.
        if (m_sink->write(chunk) != chunk.size()) {
            fail(Failure::writeFailed, m_sink->errorString());
            return;
        }
    } else {
        m_body.append(chunk);
    }
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    emit progress(m_received, length.isValid() ? length.toLongLong() : -1);
}

void UpdateFetch::onFinished() {
    if (m_finished) {
        return;
    }
    // Takes bytes still buffered in the reply. This can itself fail on size or on writing, hence
    // the second m_finished test.
    onReadyRead();
    if (m_finished) {
        return;
    }
    m_status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = m_reply->error();
    if (error == QNetworkReply::OperationCanceledError) {
        // What a transfer timeout looks like from here (the only abort not made by fail()).
        fail(Failure::timedOut, QStringLiteral("no data for %1 ms").arg(m_limits.stallLimit.count()));
        return;
    }
    if (error == QNetworkReply::TooManyRedirectsError || error == QNetworkReply::InsecureRedirectError) {
        fail(Failure::refusedAddress, m_reply->errorString());
        return;
    }
    // Tested before the general error because Qt also reports a status such as 404 as a network
    // error. Status 0 means no HTTP response arrived, which is left to the check below.
    if (m_status != 0 && (m_status < 200 || m_status >= 300)) {
        fail(Failure::httpStatus, QStringLiteral("HTTP status %1").arg(m_status));
        return;
    }
    if (error != QNetworkReply::NoError) {
        fail(Failure::connectionFailed, m_reply->errorString());
        return;
    }
    m_finished = true;
    m_deadline.stop();
    // Deleted later because this runs inside the reply's own signal; the null pointer keeps the
    // destructor from touching it.
    m_reply->deleteLater();
    m_reply = nullptr;
    announceFinished();
}

void UpdateFetch::fail(Failure failure, QString text) {
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_deadline.stop();
    m_failure = failure;
    m_errorText = std::move(text);
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        // Cleared and disconnected before abort(), whose synchronous finished signal would
        // otherwise re-enter onFinished().
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    announceFinished();
}

// Queued: the receiver may destroy this object (and with it the reply whose signal brought us here).
void UpdateFetch::announceFinished() {
    QMetaObject::invokeMethod(this, &UpdateFetch::finished, Qt::QueuedConnection);
}

} // namespace quillet
