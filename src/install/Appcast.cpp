/*
 * Reads an update feed (RSS with appcast elements) into checked items, picks the newest one worth
 * offering, and writes an item back as feed markup. parseAppcast first bounds the raw bytes and
 * scans the tags, and only then lets the XML reader walk rss, channel and item. Each item is
 * gathered as plain strings and checked as a whole afterwards, so an unusable item is logged and
 * left out, while broken XML or an exceeded feed bound fails the entire feed. Signatures are
 * decoded and measured here, not verified against an archive. The functions share no mutable
 * state.
 */
#include "Appcast.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <QByteArrayView>
#include <QHostAddress>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "common/Logging.h"

namespace quillet {

namespace {

// The namespace the appcast form gives its own elements and attributes.
const QString kAppcastNamespace = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

// Both limits count QString's UTF-16 units, not bytes. A short version beyond its limit is
// replaced by the build number, while a title beyond its limit is cut.
constexpr int kMaximumShortVersionChars = 64;
constexpr int kMaximumTitleChars = 256;

// The ellipsis comes on top of the limit: with a limit of 256, a title of 300 units becomes 256
// units plus "…". Surrounding white space is removed first and does not count.
std::string bounded(const QString& text, int limit) {
    const QString trimmed = text.trimmed();
    if (trimmed.size() <= limit) {
        return trimmed.toStdString();
    }
    return (trimmed.left(limit) + QStringLiteral("…")).toStdString();
}

// Compares the namespace address, not the prefix, so a feed may bind any prefix to it.
bool isAppcast(const QXmlStreamReader& xml) {
    return xml.namespaceUri() == kAppcastNamespace;
}
// True only for names in no namespace, so that another vocabulary's "title" or "item" is not taken
// for the RSS one.
bool isPlain(const QXmlStreamReader& xml) {
    return xml.namespaceUri().isEmpty();
}

// The fields of one <item> as written, before they are checked.
struct RawItem {
    QString title;
    QString build;
    QString shortVersion;
    QString notesLink;
    QString notes;
    QString url;
    QString length;
    QString signature;
    // Tells a missing enclosure from one whose attributes are empty, which are refused for
    // different reasons.
    bool hasEnclosure = false;
};

// The reader must stand on the enclosure's start tag. With several enclosures in an item, the last
// one's address, length and signature win.
void readEnclosure(QXmlStreamReader& xml, RawItem& raw) {
    raw.hasEnclosure = true;
    const QXmlStreamAttributes attributes = xml.attributes();
    raw.url = attributes.value(QString(), QStringLiteral("url")).toString();
    raw.length = attributes.value(QString(), QStringLiteral("length")).toString();
    raw.signature = attributes.value(kAppcastNamespace, QStringLiteral("edSignature")).toString();
    // Older feeds put the versions on the enclosure; the item's own elements win.
    if (raw.build.isEmpty()) {
        // Fills a gap only. If the item's own version element comes after the enclosure, readItem
        // overwrites this value, so the order in the feed does not matter.
        raw.build = attributes.value(kAppcastNamespace, QStringLiteral("version")).toString();
    }
    if (raw.shortVersion.isEmpty()) {
        raw.shortVersion =
            attributes.value(kAppcastNamespace, QStringLiteral("shortVersionString")).toString();
    }
    // Moves on to the enclosure's end tag; readItem relies on this to find the next sibling.
    xml.skipCurrentElement();
}

// Starts on the item's start tag and stops at its end tag or at an XML error. After an error the
// fields may be half filled, so the caller has to check hasError() before using them.
RawItem readItem(QXmlStreamReader& xml) {
    RawItem raw;
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        // Nested markup inside a text field is skipped, not an error: release notes often carry HTML.
        const auto text = [&xml] { return xml.readElementText(QXmlStreamReader::SkipChildElements); };
        if (isPlain(xml) && name == u"title") {
            raw.title = text();
        } else if (isPlain(xml) && name == u"description") {
            raw.notes = text();
        } else if (isPlain(xml) && name == u"enclosure") {
            readEnclosure(xml, raw);
        } else if (isAppcast(xml) && name == u"version") {
            raw.build = text();
        } else if (isAppcast(xml) && name == u"shortVersionString") {
            raw.shortVersion = text();
        } else if (isAppcast(xml) && name == u"releaseNotesLink") {
            raw.notesLink = text();
        } else {
            // Every branch must consume its element to the end tag. Otherwise the loop would step
            // into the children and take the end of one of them for the end of the item.
            xml.skipCurrentElement();
        }
    }
    return raw;
}

// The whole trimmed text must be one positive decimal number. "12 MB" stops the conversion at the
// space and is refused, as are "0", "-5" and a number too large for 64 bits.
std::optional<std::int64_t> parseLength(const QString& text) {
    const std::string digits = text.trimmed().toStdString();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// The checked item, or why it is left out.
std::variant<AppcastItem, std::string> checkedItem(const RawItem& raw, const QUrl& feedUrl) {
    // Build, enclosure, address, length and signature are required, and the first that fails
    // decides the reason. The fields after them are optional: they are replaced, shortened or
    // dropped without losing the item.
    AppcastItem item;
    const std::optional<std::uint64_t> build = parseBuildNumber(raw.build.trimmed().toStdString());
    if (!build) {
        return std::string("no usable build number");
    }
    item.build = *build;
    if (!raw.hasEnclosure) {
        return std::string("no enclosure");
    }
    const QUrl url(raw.url.trimmed(), QUrl::StrictMode);
    // A relative address is resolved against the feed's: "a.tar.gz" in a feed under /updates/
    // becomes /updates/a.tar.gz.
    item.archiveUrl = feedUrl.resolved(url);
    // The address is judged after resolving, since a relative one has no scheme of its own. The
    // raw text is tested too, because an empty address would resolve to the feed itself.
    if (!url.isValid() || raw.url.trimmed().isEmpty() || !isPermittedUpdateUrl(item.archiveUrl)) {
        return std::string("archive address refused");
    }
    const std::optional<std::int64_t> length = parseLength(raw.length);
    if (!length || *length > kMaximumArchiveBytes) {
        return std::string("archive length missing or out of bounds");
    }
    item.archiveLength = *length;
    // Decoding is strict: a stray character inside the text fails it instead of being skipped.
    const auto signature = QByteArray::fromBase64Encoding(raw.signature.trimmed().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || signature.decoded.size() != 64) {
        return std::string("no well-formed signature");
    }
    item.signature = signature.decoded;
    const std::string shortVersion = raw.shortVersion.trimmed().toStdString();
    // The length is measured on the QString, not on the UTF-8 copy, so non-ASCII letters do not
    // use up the limit faster. An empty or overlong version on build 1234 is shown as "1234".
    item.shortVersion =
        !shortVersion.empty() && raw.shortVersion.trimmed().size() <= kMaximumShortVersionChars
            ? shortVersion
            : std::to_string(item.build);
    item.title = bounded(raw.title, kMaximumTitleChars);
    item.releaseNotes = bounded(raw.notes, kMaximumReleaseNotesChars);
    if (!raw.notesLink.trimmed().isEmpty()) {
        const QUrl link = feedUrl.resolved(QUrl(raw.notesLink.trimmed(), QUrl::StrictMode));
        // Only a web page is linked; any other scheme (file:, javascript:, …) is dropped.
        if (link.isValid() && isPermittedUpdateUrl(link)) {
            item.releaseNotesLink = link;
        }
    }
    return item;
}

// Why the markup of `feed` is refused before it is parsed: an element with more attributes, or a longer
// start tag, than the bounds allow, or a document type. A plain scan of the tags (comments, CDATA,
// processing instructions and quoted values skipped as such); whatever it cannot make sense of is
// left to the XML reader, which refuses it.
std::optional<std::string> markupProblem(const QByteArray& feed) {
    // Returns the position just after the terminator, or the feed's size when there is none, which
    // ends the scan.
    const auto skipPast = [&feed](qsizetype from, const char* end) {
        const qsizetype at = feed.indexOf(end, from);
        return at < 0 ? feed.size() : at + qsizetype(std::strlen(end));
    };
    qsizetype i = feed.indexOf('<');
    while (i >= 0 && i < feed.size()) {
        const QByteArrayView rest = QByteArrayView(feed).sliced(i);
        // The specific forms have to be tested before the general "<!" further down, which would
        // end a comment or CDATA section at its first ">".
        if (rest.startsWith("<!--")) {
            i = skipPast(i + 4, "-->");
        } else if (rest.startsWith("<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (rest.startsWith("<!DOCTYPE")) {
            return std::string("the feed declares a document type");
        } else if (rest.startsWith("<?")) {
            i = skipPast(i + 2, "?>");
        } else if (rest.startsWith("<!") || rest.startsWith("</")) {
            i = skipPast(i + 2, ">");
        } else {
            // Attributes are counted by the "=" outside quotes, namespace declarations included:
            // x="1=2" y="a>b" counts as two, and the quoted ">" does not end the tag.
            int attributes = 0;
            char quote = 0;
            qsizetype end = i + 1;
            for (; end < feed.size(); ++end) {
                const char c = feed[end];
                if (quote) {
                    // Only the same kind of quote closes a value, so an apostrophe within double
                    // quotes is plain text.
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    ++attributes;
                } else if (c == '>') {
                    break;
                }
                // Both bounds are tested at each character, so an oversized tag is given up early,
                // not read to its end. The byte count starts at the "<" and includes the element's
                // name.
                if (attributes > kMaximumAttributesPerElement) {
                    return "an element with more than " + std::to_string(kMaximumAttributesPerElement) +
                           " attributes";
                }
                if (end - i > kMaximumAttributeBytesPerElement) {
                    return "an element with more than " + std::to_string(kMaximumAttributeBytesPerElement) +
                           " bytes of attributes";
                }
            }
            i = end + 1;
        }
        // An unterminated tag leaves the position past the end of the feed; the test then ends the
        // loop.
        i = i < feed.size() ? feed.indexOf('<', i) : -1;
    }
    return std::nullopt;
}

} // namespace

// Allows https to any host, but http only to this machine. Used for both archive addresses and
// release notes links.
bool isPermittedUpdateUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https") {
        return true;
    }
    if (scheme != u"http") {
        return false;
    }
    const QString host = url.host().toLower();
    // A host name that is no numeric address gives a null QHostAddress, which is not loopback; no
    // name lookup takes place.
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

// Accepts digits only, so "1.2" and "+5" give nothing, while "0042" gives 42. At most 18 digits
// always fit in 64 bits, which is why the conversion's result needs no check.
std::optional<std::uint64_t> parseBuildNumber(std::string_view text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::variant<std::vector<AppcastItem>, AppcastParseError> parseAppcast(const QByteArray& feed,
                                                                       const QUrl& feedUrl) {
    if (feed.size() > kMaximumFeedBytes) {
        return AppcastParseError{"the feed is larger than " + std::to_string(kMaximumFeedBytes) + " bytes"};
    }
    // Has to come before the reader is used, so that an oversized tag never reaches it.
    if (std::optional<std::string> problem = markupProblem(feed)) {
        return AppcastParseError{std::move(*problem)};
    }
    QXmlStreamReader xml(feed);
    // A document type is refused outright: a feed has no use for one, and its entities are the way to
    // make a small document expand into a huge one.
    while (!xml.atEnd() && !xml.isStartElement()) {
        xml.readNext();
        if (xml.isDTD() || xml.isEntityReference()) {
            return AppcastParseError{"the feed declares a document type"};
        }
    }
    if (!xml.isStartElement() || xml.name() != u"rss" || !isPlain(xml)) {
        return AppcastParseError{xml.hasError() ? xml.errorString().toStdString() : "the feed is not RSS"};
    }
    std::vector<AppcastItem> items;
    int itemCount = 0;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"channel" || !isPlain(xml)) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() != u"item" || !isPlain(xml)) {
                xml.skipCurrentElement();
                continue;
            }
            // Counted across all channels and before checking, so items that are left out count
            // too. Going over the limit refuses the feed instead of shortening it.
            if (++itemCount > kMaximumFeedItems) {
                return AppcastParseError{"the feed has more than " + std::to_string(kMaximumFeedItems) +
                                         " items"};
            }
            const RawItem raw = readItem(xml);
            if (xml.hasError()) {
                // Leaves only the inner loop. With the error set, the outer loop and the draining
                // loop end as well, and the error is reported after them.
                break;
            }
            auto checked = checkedItem(raw, feedUrl);
            if (auto* item = std::get_if<AppcastItem>(&checked)) {
                items.push_back(std::move(*item));
            } else {
                qCWarning(lcInstall, "update feed: item \"%s\" left out: %s", qUtf8Printable(raw.title),
                          std::get<std::string>(checked).c_str());
            }
        }
    }
    // Anything after the root element (or a truncated document) shows up as an error here.
    while (!xml.atEnd()) {
        xml.readNext();
    }
    if (xml.hasError()) {
        return AppcastParseError{"line " + std::to_string(xml.lineNumber()) + ": " +
                                 xml.errorString().toStdString()};
    }
    // In feed order and possibly empty: a well-formed feed without a usable item is not an error.
    return items;
}

// Skipping a build also hides those below it: with build 120 running and 125 skipped, 123 and 125
// are passed over and 127 is offered. Of two items with the same build, the first in the list
// wins.
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, std::uint64_t currentBuild,
                                        std::optional<std::uint64_t> skippedBuild) {
    const std::uint64_t floor = std::max(currentBuild, skippedBuild.value_or(0));
    const AppcastItem* best = nullptr;
    for (const AppcastItem& item : items) {
        if (item.build > floor && (!best || item.build > best->build)) {
            best = &item;
        }
    }
    return best ? std::optional<AppcastItem>(*best) : std::nullopt;
}

std::string formatAppcastItem(const AppcastItem& item) {
    QString text;
    QXmlStreamWriter xml(&text);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    // Declared before the start element so that it lands on the item, which makes the fragment
    // readable on its own.
    xml.writeNamespace(kAppcastNamespace, QStringLiteral("sparkle"));
    xml.writeStartElement(QStringLiteral("item"));
    xml.writeTextElement(QStringLiteral("title"), QString::fromStdString(item.title));
    xml.writeTextElement(kAppcastNamespace, QStringLiteral("version"), QString::number(item.build));
    xml.writeTextElement(kAppcastNamespace, QStringLiteral("shortVersionString"),
                         QString::fromStdString(item.shortVersion));
    if (!item.releaseNotesLink.isEmpty()) {
        // Fully encoded, as checkedItem parses addresses in strict mode when the item is read
        // back.
        xml.writeTextElement(kAppcastNamespace, QStringLiteral("releaseNotesLink"),
                             item.releaseNotesLink.toString(QUrl::FullyEncoded));
    }
    if (!item.releaseNotes.empty()) {
        xml.writeTextElement(QStringLiteral("description"), QString::fromStdString(item.releaseNotes));
    }
    xml.writeEmptyElement(QStringLiteral("enclosure"));
    xml.writeAttribute(QStringLiteral("url"), item.archiveUrl.toString(QUrl::FullyEncoded));
    xml.writeAttribute(QStringLiteral("length"), QString::number(item.archiveLength));
    xml.writeAttribute(QStringLiteral("type"), QStringLiteral("application/gzip"));
    xml.writeAttribute(kAppcastNamespace, QStringLiteral("edSignature"),
                       QString::fromLatin1(item.signature.toBase64()));
    xml.writeEndElement();
    // Automatic formatting may put line breaks around the item; trimming leaves exactly one, at
    // the end.
    return text.trimmed().toStdString() + "\n";
}

} // namespace quillet
