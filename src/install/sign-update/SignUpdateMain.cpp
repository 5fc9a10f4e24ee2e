// quillet-sign-update: makes the release key, signs an update archive with it and prints the archive's
// <item> for the update feed.
//
//   quillet-sign-update generate-key SECRET-KEY-FILE
//   quillet-sign-update public-key SECRET-KEY-FILE
//   quillet-sign-update sign SECRET-KEY-FILE ARCHIVE --url URL --build N --short-version X
//                       [--notes-link URL | --notes-file FILE] [--title TEXT]
//
// The secret key file holds the 64-byte Ed25519 secret key in base64 and is created readable by its
// owner only; the public key it prints is what QUILLET_UPDATE_PUBLIC_KEY takes.

#include <sodium.h>

#include <sys/stat.h>

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include "install/Appcast.h"
#include "install/UpdateArchive.h"

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "quillet-sign-update: %s\n", qUtf8Printable(message));
    return 1;
}

// A file that cannot be opened, invalid base64 and a wrong length all give nullopt, so callers
// report them alike. A result always has the full key length, which publicKeyOf and the signing
// call rely on.
std::optional<QByteArray> readSecretKey(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Trimming removes the newline that generateKey writes after the key; strict decoding would
    // reject it.
    const auto decoded =
        QByteArray::fromBase64Encoding(file.readAll().trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != crypto_sign_SECRETKEYBYTES) {
        return std::nullopt;
    }
    return decoded.decoded;
}

// A libsodium Ed25519 secret key carries its public key as the second half, so this copies it out.
// The input must be a full-length key; no length is checked here.
QByteArray publicKeyOf(const QByteArray& secretKey) {
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(publicKey.data()),
                                 reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return publicKey;
}

int generateKey(const QString& path) {
    // QSaveFile would replace an existing file on commit, and losing a release key cannot be
    // undone.
    if (QFile::exists(path)) {
        return fail(QStringLiteral("%1 exists; it is not overwritten").arg(path));
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
    // The mask has to be in place when the file is created: mode 0666 becomes 0600. It applies to
    // the whole process, so it is put back right after.
    const mode_t previous = ::umask(077);
    QSaveFile file(path);
    // The steps stop at the first failure, and the key appears under its name only on commit(), so
    // a failed write leaves no partial key file.
    const bool written =
        file.open(QIODevice::WriteOnly) && file.write(secretKey.toBase64() + '\n') > 0 && file.commit();
    ::umask(previous);
    sodium_memzero(secretKey.data(), secretKey.size());
    if (!written) {
        return fail(QStringLiteral("cannot write %1").arg(path));
    }
    // Printed only once the secret key is stored, so no public key is given out whose secret half
    // was lost.
    std::printf("%s\n", publicKey.toBase64().constData());
    return 0;
}

// Signs first and checks the feed options afterwards, but prints only at the very end: standard
// output gets a complete item or nothing.
int sign(const QCommandLineParser& options, const QString& keyPath, const QString& archivePath) {
    std::optional<QByteArray> secretKey = readSecretKey(keyPath);
    if (!secretKey) {
        return fail(QStringLiteral("%1 holds no secret key").arg(keyPath));
    }
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("cannot read %1").arg(archivePath));
    }
    // The same ceiling as the updater's, so an archive it would refuse for its size is never
    // signed. The lower bound also keeps an empty file away from map().
    const qint64 length = archive.size();
    if (length <= 0 || length > quillet::kMaximumArchiveBytes) {
        return fail(QStringLiteral("%1 is empty or larger than the updater accepts").arg(archivePath));
    }
    // Mapping lets the signature cover the whole archive without copying it into a buffer. The
    // pointer is valid only until unmap().
    const uchar* data = archive.map(0, length);
    if (!data) {
        return fail(QStringLiteral("cannot map %1").arg(archivePath));
    }
    quillet::AppcastItem item;
    item.signature = QByteArray(crypto_sign_BYTES, '\0');
    // The signature length is fixed, so the output for it is null.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(item.signature.data()), nullptr, data,
                         static_cast<unsigned long long>(length),
                         reinterpret_cast<const unsigned char*>(secretKey->constData()));
    archive.unmap(const_cast<uchar*>(data));
    // Has to come before the key is wiped on the next line; the check below needs the public half.
    const QByteArray publicKey = publicKeyOf(*secretKey);
    sodium_memzero(secretKey->data(), secretKey->size());
    // What the updater will do with it, before the item is printed.
    if (quillet::verifyArchive(archivePath.toStdString(), length, item.signature, publicKey) !=
        quillet::ArchiveCheck::valid) {
        return fail(QStringLiteral("the new signature does not verify"));
    }

    const std::optional<std::uint64_t> build =
        quillet::parseBuildNumber(options.value("build").toStdString());
    if (!build) {
        return fail(QStringLiteral("--build takes a decimal build number"));
    }
    item.build = *build;
    item.shortVersion = options.value("short-version").toStdString();
    if (item.shortVersion.empty()) {
        return fail(QStringLiteral("--short-version is required"));
    }
    // Strict parsing makes a malformed address invalid instead of repairing it, so a typing error
    // is not silently turned into another address.
    item.archiveUrl = QUrl(options.value("url"), QUrl::StrictMode);
    if (!quillet::isPermittedUpdateUrl(item.archiveUrl)) {
        return fail(QStringLiteral("--url must be an https:// address"));
    }
    item.archiveLength = length;
    // Without --title, a short version of 1.4 gives "Quillet 1.4". A title given as empty text
    // stays empty.
    item.title =
        options.isSet("title") ? options.value("title").toStdString() : "Quillet " + item.shortVersion;
    if (options.isSet("notes-link")) {
        item.releaseNotesLink = QUrl(options.value("notes-link"), QUrl::StrictMode);
        if (!quillet::isPermittedUpdateUrl(item.releaseNotesLink)) {
            return fail(QStringLiteral("--notes-link must be an https:// address"));
        }
    }
    if (options.isSet("notes-file")) {
        QFile notes(options.value("notes-file"));
        if (!notes.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("cannot read %1").arg(notes.fileName()));
        }
        // Decoding and encoding again replaces malformed bytes, so the notes enter the item as
        // valid UTF-8.
        item.releaseNotes = QString::fromUtf8(notes.readAll()).toStdString();
    }
    std::fputs(quillet::formatAppcastItem(item).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Signs Quillet update archives and prints their feed items."));
    options.addHelpOption();
    options.addPositionalArgument(QStringLiteral("command"),
                                  QStringLiteral("generate-key, public-key or sign"));
    options.addOptions({
        {QStringLiteral("url"), QStringLiteral("Address the archive is published at."),
         QStringLiteral("url")},
        {QStringLiteral("build"), QStringLiteral("Build number of the archive's copy."),
         QStringLiteral("number")},
        {QStringLiteral("short-version"), QStringLiteral("Version shown to users."),
         QStringLiteral("version")},
        {QStringLiteral("notes-link"), QStringLiteral("Address of the release notes."),
         QStringLiteral("url")},
        {QStringLiteral("notes-file"), QStringLiteral("Plain-text release notes."), QStringLiteral("file")},
        {QStringLiteral("title"), QStringLiteral("Item title."), QStringLiteral("text")},
    });
    // Handles --help and unknown options by ending the process itself, so the code below sees only
    // well-formed options.
    options.process(application);
    // Must succeed before any key is made or used. A result of 1 only means it was already
    // initialized, so just negative values are failures.
    if (sodium_init() < 0) {
        return fail(QStringLiteral("libsodium cannot start"));
    }
    const QStringList arguments = options.positionalArguments();
    // value(0) gives an empty string when there are no arguments, which matches no command and
    // ends at the help text.
    const QString command = arguments.value(0);
    if (command == u"generate-key" && arguments.size() == 2) {
        return generateKey(arguments[1]);
    }
    if (command == u"public-key" && arguments.size() == 2) {
        const std::optional<QByteArray> secretKey = readSecretKey(arguments[1]);
        if (!secretKey) {
            return fail(QStringLiteral("%1 holds no secret key").arg(arguments[1]));
        }
        std::printf("%s\n", publicKeyOf(*secretKey).toBase64().constData());
        return 0;
    }
    // The count includes the command itself: "sign", the key file and the archive make 3.
    if (command == u"sign" && arguments.size() == 3) {
        return sign(options, arguments[1], arguments[2]);
    }
    // Reached for an unknown command or a wrong number of arguments, such as "sign" with a key
    // file but no archive. showHelp ends the process with code 2, apart from the 1 that fail()
    // returns, so no return follows.
    options.showHelp(2);
}
