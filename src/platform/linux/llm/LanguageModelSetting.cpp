#include "platform/linux/llm/LanguageModelSetting.h"

#include <QHostAddress>
#include <QString>
#include <QUrl>

namespace quillet::platform {
namespace {

bool isLoopbackHost(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) {
        return true;
    }
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

} // namespace

bool isPermittedAddress(const std::string& address, const std::string& allowedHost) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty()) {
        return false;
    }
    if (isLoopbackHost(url.host())) {
        return true;
    }
    // QUrl gives IPv6 hosts without brackets and lower-cases names; compare the same way.
    QString allowed = QString::fromStdString(allowedHost).trimmed();
    if (allowed.startsWith('[') && allowed.endsWith(']')) {
        allowed = allowed.mid(1, allowed.size() - 2);
    }
    return !allowed.isEmpty() && url.host().compare(allowed, Qt::CaseInsensitive) == 0;
}

} // namespace quillet::platform
