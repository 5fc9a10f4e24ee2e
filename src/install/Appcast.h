#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QUrl>

namespace quillet {

// One published version in the update feed: an RSS 2.0 <item> in the common appcast form, with the
// build number, the version shown to the user, the release notes (a link or plain text) and the
// archive (an <enclosure> with its address, its exact length and an Ed25519 signature over it).
struct AppcastItem {
    std::uint64_t build = 0;
    std::string shortVersion; // "0.2.0"; the build number when the feed gives none
    std::string title;
    QUrl releaseNotesLink;    // empty when the feed gives none
    std::string releaseNotes; // plain text; markup in the feed is shown as text, never rendered
    QUrl archiveUrl;          // resolved against the feed's address
    std::int64_t archiveLength = 0;
    QByteArray signature; // 64 raw bytes
};

// The feed is outside input: it is read with a real XML reader, within these bounds.
inline constexpr std::int64_t kMaximumFeedBytes = 1024 * 1024;
inline constexpr std::int64_t kMaximumArchiveBytes = 512LL * 1024 * 1024;
inline constexpr int kMaximumFeedItems = 500;
inline constexpr int kMaximumReleaseNotesChars = 64 * 1024;
// Per element, checked before the XML reader sees the element: Qt's reader compares each attribute
// with every earlier one, so thousands of them take seconds.
inline constexpr int kMaximumAttributesPerElement = 64;
inline constexpr int kMaximumAttributeBytesPerElement = 64 * 1024;

// Whether the updater may fetch `url`: https with a host, or plain http to this machine (127.0.0.0/8,
// ::1, "localhost"), which only a test server uses.
bool isPermittedUpdateUrl(const QUrl& url);

struct AppcastParseError {
    std::string detail; // for the log; the user sees a general message
};

// The usable items of `feed`, fetched from `feedUrl`. Items that lack a build number, an archive
// address the updater may fetch, a length within bounds or a well-formed signature are left out (and
// logged); a document that is not well-formed RSS, too large, with too many items or an element with
// too many attributes (or too many bytes of them) is an error. Blocking: call it off the main thread.
std::variant<std::vector<AppcastItem>, AppcastParseError> parseAppcast(const QByteArray& feed,
                                                                       const QUrl& feedUrl);

// The item to offer to a copy at build `currentBuild`: the highest build above it, and above
// `skippedBuild` when one is given. Nothing when no item is newer.
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, std::uint64_t currentBuild,
                                        std::optional<std::uint64_t> skippedBuild);

// A build number as the feed and the build-information file write it: 1 to 18 decimal digits.
std::optional<std::uint64_t> parseBuildNumber(std::string_view text);

// The <item> element for `item`, as the signing tool prints it for the feed.
std::string formatAppcastItem(const AppcastItem& item);

} // namespace quillet
