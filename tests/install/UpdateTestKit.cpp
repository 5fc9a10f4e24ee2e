/*
 * Makes the parts of a signed update for tests: a key pair, a small portable folder of a chosen
 * build, a tarball of it and the appcast XML that offers it. A folder comes from
 * writePortableFolder, makeArchive packs it and returns the bytes, and TestKey::sign signs them.
 * The caller puts the signature, in base64, and the length into a FeedItem, then passes the item's
 * XML to feedXml. The functions share no state beyond the files on disk.
 */
#include "UpdateTestKit.h"

#include <sodium.h>

#include <fstream>
#include <sstream>

#include <QProcess>
#include <QStringList>

namespace quillet::test {

TestKey TestKey::make() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and each test can make its own key. On failure both keys stay empty.
    if (sodium_init() < 0) {
        return {};
    }
    TestKey key;
    // libsodium writes through raw pointers and never resizes, so both arrays must have their full
    // length first.
    key.publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    key.secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(key.publicKey.data()),
                        reinterpret_cast<unsigned char*>(key.secretKey.data()));
    return key;
}

// Returns the raw signature bytes, apart from the data. The key must come from a successful
// make(), since libsodium reads its full fixed length whatever the array's size.
QByteArray TestKey::sign(const QByteArray& data) const {
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.constData()),
                         static_cast<unsigned long long>(data.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return signature;
}

// A file that cannot be opened reads as an empty string.
std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

QByteArray readBytes(const std::filesystem::path& path) {
    return QByteArray::fromStdString(readText(path));
}

void writeText(const std::filesystem::path& path, const std::string& text, bool executable) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // permissions change.
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }
}

void writePortableFolder(const std::filesystem::path& folder, std::uint64_t build) {
    writeText(folder / "AppRun", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/quillet\" \"$@\"\n", true);
    writeText(folder / "bin" / "quillet", "#!/bin/sh\n", true);
    writeText(folder / "build-info",
              "version=0." + std::to_string(build) + "\nbuild=" + std::to_string(build) + "\n");
    writeText(folder / "payload", "build " + std::to_string(build) + "\n");
    // Comes last because the manifest lists what is on disk at that moment; a test that adds or
    // removes files afterwards has to call writeManifest again.
    writeManifest(folder);
}

void writeManifest(const std::filesystem::path& folder) {
    // The manifest names itself. It is put in by hand because it may not exist yet, and skipped in
    // the walk so that a rewrite does not list it twice.
    std::string text = "manifest\n";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        if (relative != "manifest") {
            // Folders end in a slash, as in "bin/" beside "bin/quillet". is_directory() follows
            // links, so a link to a folder needs the second check to be listed as a plain entry.
            text += relative + (entry.is_directory() && !entry.is_symlink() ? "/\n" : "\n");
        }
    }
    writeText(folder / "manifest", text);
}

QByteArray makeArchive(const std::filesystem::path& archive, const std::filesystem::path& parent,
                       const std::vector<std::string>& members, const std::vector<std::string>& extra) {
    QStringList arguments{QStringLiteral("-czf"), QString::fromStdString(archive.string()),
                          QStringLiteral("-C"), QString::fromStdString(parent.string())};
    for (const std::string& argument : extra) {
        arguments << QString::fromStdString(argument);
    }
    for (const std::string& member : members) {
        arguments << QString::fromStdString(member);
    }
    QProcess tar;
    tar.start(QStringLiteral("/bin/tar"), arguments);
    tar.waitForFinished(60000);
    return readBytes(archive);
}

// Empty fields leave their element out, while the title and the enclosure are always written.
// Values go in unescaped, so they must already be valid XML where they land; only the notes may
// hold markup, thanks to CDATA.
std::string feedItemXml(const FeedItem& item) {
    std::string xml = "<item><title>Quillet " + item.shortVersion + "</title>";
    if (!item.build.empty()) {
        xml += "<sparkle:version>" + item.build + "</sparkle:version>";
    }
    if (!item.shortVersion.empty()) {
        xml += "<sparkle:shortVersionString>" + item.shortVersion + "</sparkle:shortVersionString>";
    }
    if (!item.notesLink.empty()) {
        xml += "<sparkle:releaseNotesLink>" + item.notesLink + "</sparkle:releaseNotesLink>";
    }
    if (!item.notes.empty()) {
        xml += "<description><![CDATA[" + item.notes + "]]></description>";
    }
    xml += "<enclosure url=\"" + item.url + "\" length=\"" + item.length +
           "\" type=\"application/gzip\" sparkle:edSignature=\"" + item.signature + "\"/></item>";
    return xml;
}

// Items keep the order given, and an empty list gives a channel without items. The sparkle prefix
// is declared here, so an item's XML only parses as part of a feed.
std::string feedXml(const std::vector<std::string>& items) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                      "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
                      "<channel><title>Quillet</title>";
    for (const std::string& item : items) {
        xml += item;
    }
    return xml + "</channel></rss>\n";
}

} // namespace quillet::test
