/*
 * Checks the path of an update from feed to installed folder: parsing feed text into items,
 * choosing one, permitting its address, verifying and unpacking its archive, swapping folders, and
 * the command line tool that signs archives. Feed tests build text with the small helpers here and
 * read it back through the parser. Archive tests build real archives in a temporary folder and
 * look at what is on disk afterwards. The last test joins both halves: it feeds the tool's printed
 * item to the parser and uses the parsed length and signature to verify the archive.
 */
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QProcess>

#include "UpdateTestKit.h"
#include "install/Appcast.h"
#include "install/UpdateArchive.h"
#include "support/TestSupport.h"

namespace quillet::test {
namespace {

// The base for relative addresses in a feed. Its last path segment is replaced, so "notes/43.html"
// becomes ".../quillet/notes/43.html". The tests pass it to the parser next to bytes already in
// memory, so nothing is downloaded.
const QUrl kFeedUrl(QStringLiteral("https://updates.example.org/quillet/appcast.xml"));
// 64 bytes of 'S' in base64: the right size and encoding for the parser, although no key made it.
// Parsing therefore does not check a signature against a key; verifyArchive does that later.
const std::string kSignature = QByteArray(64, 'S').toBase64().toStdString();

// Gives an item the parser accepts when the build is a plain number, so a test can spoil one field
// and know that field is the cause. The short version follows the build: item("43") has "0.43".
// The default address is relative on purpose, to exercise resolution against the feed's address.
FeedItem item(std::string build, std::string url = "Quillet-new.tar.gz") {
    return {build, "0." + build, url, "1000", kSignature, "", ""};
}

// For feeds that must parse as a whole. A refusal is recorded as a test failure before the empty
// list is returned, so a test that expects no items cannot pass merely because the feed was
// refused. Tests that expect a refusal call parseAppcast themselves.
std::vector<AppcastItem> parsed(const std::string& feed) {
    auto result = parseAppcast(QByteArray::fromStdString(feed), kFeedUrl);
    if (auto* error = std::get_if<AppcastParseError>(&result)) {
        ADD_FAILURE() << "refused: " << error->detail;
        return {};
    }
    return std::get<std::vector<AppcastItem>>(result);
}

TEST(Appcast, ReadsTheItemsOfAFeed) {
    FeedItem notes = item("43", "https://cdn.example.org/Quillet-43.tar.gz");
    notes.notes = "<p>Faster &amp; <script>alert(1)</script>better</p>";
    notes.notesLink = "notes/43.html";
    // Three items go in and two come out: the one without an enclosure is dropped and the feed
    // around it is still accepted. The result keeps feed order, so items[1] is the build 43 entry
    // by position.
    const std::vector<AppcastItem> items = parsed(
        feedXml({feedItemXml(item("41")), feedItemXml(notes), "<item><title>no enclosure</title></item>"}));
    ASSERT_EQ(items.size(), 2u);
    const AppcastItem& newest = items[1];
    EXPECT_EQ(newest.build, 43u);
    EXPECT_EQ(newest.shortVersion, "0.43");
    EXPECT_EQ(newest.archiveUrl.toString().toStdString(), "https://cdn.example.org/Quillet-43.tar.gz");
    EXPECT_EQ(newest.archiveLength, 1000);
    EXPECT_EQ(newest.signature, QByteArray(64, 'S'));
    EXPECT_EQ(newest.releaseNotes, notes.notes) << "markup is kept as text, to be shown as text";
    EXPECT_EQ(newest.releaseNotesLink.toString().toStdString(),
              "https://updates.example.org/quillet/notes/43.html");
    EXPECT_EQ(items[0].archiveUrl.toString().toStdString(),
              "https://updates.example.org/quillet/Quillet-new.tar.gz")
        << "a relative address is resolved against the feed's";

    // The item the signing tool prints reads back the same.
    const std::vector<AppcastItem> again = parsed(feedXml({formatAppcastItem(newest)}));
    // The addresses were already resolved to absolute ones, so the second parse must leave them
    // alone. The notes contain both markup and an entity, which come back unchanged only if the
    // formatter escapes exactly what the parser unescapes.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].build, newest.build);
    EXPECT_EQ(again[0].shortVersion, newest.shortVersion);
    EXPECT_EQ(again[0].archiveUrl, newest.archiveUrl);
    EXPECT_EQ(again[0].archiveLength, newest.archiveLength);
    EXPECT_EQ(again[0].signature, newest.signature);
    EXPECT_EQ(again[0].releaseNotes, newest.releaseNotes);
    EXPECT_EQ(again[0].releaseNotesLink, newest.releaseNotesLink);
}

TEST(Appcast, LeavesOutItemsItCannotUse) {
    struct Row {
        const char* what;
        FeedItem item;
    };
    // Each spoiled item below differs from a usable build 50 item in one field.
    FeedItem badLength = item("50");
    badLength.length = "-5";
    FeedItem hugeLength = item("50");
    // One byte more than the limit, the smallest length that must be turned down.
    hugeLength.length = std::to_string(kMaximumArchiveBytes + 1);
    FeedItem shortSignature = item("50");
    // Valid base64 that decodes to 32 bytes instead of 64, so the decoded size alone is what rules
    // it out.
    shortSignature.signature = QByteArray(32, 'S').toBase64().toStdString();
    FeedItem notBase64 = item("50");
    notBase64.signature = "!!!";
    const Row rows[] = {
        {"no build number", item("")},
        {"a build number that is not a number", item("1.2")},
        {"a plain-http archive off this machine", item("50", "http://cdn.example.org/a.tar.gz")},
        {"a file: archive", item("50", "file:///etc/passwd")},
        {"a negative length", badLength},
        {"a length above the bound", hugeLength},
        {"a signature of the wrong size", shortSignature},
        {"a signature that is not base64", notBase64},
    };
    for (const Row& row : rows) {
        // One bad item empties the list but does not refuse the feed; parsed() would report a
        // refusal as a failure of its own.
        EXPECT_TRUE(parsed(feedXml({feedItemXml(row.item)})).empty()) << row.what;
    }
    // A bad notes link costs the item its link and nothing else, unlike the fields above. This
    // also shows that a build 50 item is otherwise usable, so the rows above fail for the reason
    // they name.
    FeedItem script = item("50");
    script.notesLink = "javascript:alert(1)";
    const std::vector<AppcastItem> items = parsed(feedXml({feedItemXml(script)}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].releaseNotesLink.isEmpty()) << "only a web page is linked";
}

TEST(Appcast, RefusesFeedsThatAreNotWellFormedOrTooLarge) {
    std::string many;
    // The loop includes the limit itself, which makes one item more than allowed. Builds run from
    // 1 upwards, so each item is distinct and usable and the count is the sole reason to refuse.
    for (int i = 0; i <= kMaximumFeedItems; ++i) {
        many += feedItemXml(item(std::to_string(i + 1)));
    }
    const std::string whole = feedXml({feedItemXml(item("43"))});
    // The HTML row is well-formed XML, so it has to be refused for its root element. The entities
    // would expand to just 6 times 10, or 60, characters, so refusal cannot depend on the
    // expansion growing large. The oversized feed puts its bulk in a comment, which is legal XML,
    // leaving size as the reason.
    const struct {
        const char* what;
        std::string feed;
    } rows[] = {
        {"empty", ""},
        {"not XML", "{\"version\": 43}"},
        {"HTML", "<html><body>Not found</body></html>"},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"two roots", whole + "<rss/>"},
        {"an entity bomb", "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                           "\"&a;&a;&a;&a;&a;&a;\">]>"
                           "<rss version=\"2.0\"><channel><title>&b;</title></channel></rss>"},
        {"larger than the bound", feedXml({"<!--" + std::string(kMaximumFeedBytes, 'x') + "-->"})},
        {"too many items", feedXml({many})},
    };
    // A refusal is the expected result here, so the parser is called directly and its variant
    // inspected.
    for (const auto& row : rows) {
        EXPECT_TRUE(std::holds_alternative<AppcastParseError>(
            parseAppcast(QByteArray::fromStdString(row.feed), kFeedUrl)))
            << row.what;
    }
}

// Numbers the names so that no attribute repeats, since a repeated name would make the element
// malformed and hide the limit under test. Each one starts with a space, so the text can follow a
// tag name directly: two attributes of three bytes give a0="vvv" a1="vvv".
std::string manyAttributes(int count, std::size_t valueBytes = 0) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "=\"" + std::string(valueBytes, 'v') + "\"";
    }
    return text;
}

// A feed whose enclosure carries `count` more attributes of `valueBytes` bytes each.
std::string feedWithAttributes(int count, std::size_t valueBytes) {
    std::string xml = feedXml({feedItemXml(item("43"))});
    // "<enclosure" is 10 characters long, so the new attributes land right after the tag name and
    // before the enclosure's own.
    xml.insert(xml.find("<enclosure") + 10, manyAttributes(count, valueBytes));
    return xml;
}

// Qt's reader compares each attribute with every earlier one of its element: the attributes are
// bounded before it sees them.
TEST(Appcast, BoundsTheAttributesOfEachElement) {
    // Two limits are probed separately. Counting the enclosure's own four, 60 more make 64 and
    // pass while 61 make 65 and fail. A single long value stays far below that count, so its
    // refusal at 64 KiB comes from size, with 32 KiB still accepted. The last row shows that a ">"
    // inside quotes does not end a tag and that 100 attributes inside a comment are not counted.
    const struct {
        const char* what;
        std::string feed;
        bool accepted;
    } rows[] = {
        // The enclosure has four attributes of its own.
        {"64 attributes in all", feedWithAttributes(60, 8), true},
        {"65 attributes in all", feedWithAttributes(61, 8), false},
        {"a megabyte of attributes", feedWithAttributes(90000, 0), false},
        {"64 KiB of attributes in one", feedWithAttributes(1, 64 * 1024), false},
        {"32 KiB in one", feedWithAttributes(1, 32 * 1024), true},
        {"quoted \">\" and \"=\", and attributes in a comment",
         feedXml({"<!-- <x" + manyAttributes(100) + "> -->", "<item><title a=\"x>y=z\">t</title></item>",
                  feedItemXml(item("43"))}),
         true},
    };
    for (const auto& row : rows) {
        auto result = parseAppcast(QByteArray::fromStdString(row.feed), kFeedUrl);
        // A refused row that should pass prints the parser's own detail, which tells which limit
        // was hit.
        EXPECT_EQ(std::holds_alternative<std::vector<AppcastItem>>(result), row.accepted)
            << row.what << ": "
            << (std::holds_alternative<AppcastParseError>(result) ? std::get<AppcastParseError>(result).detail
                                                                  : "accepted");
    }
}

TEST(Appcast, OffersTheHighestNewerBuildAboveTheSkippedOne) {
    // The highest build sits in the middle, so taking the first or the last item of the feed would
    // give a wrong answer.
    std::vector<AppcastItem> items(3);
    items[0].build = 41;
    items[1].build = 44;
    items[2].build = 43;
    EXPECT_EQ(newestUpdate(items, 42, std::nullopt)->build, 44u);
    EXPECT_EQ(newestUpdate(items, 44, std::nullopt), std::nullopt) << "the same build is not an update";
    EXPECT_EQ(newestUpdate(items, 45, std::nullopt), std::nullopt) << "an older build is not an update";
    // Build 43 is newer than the running 42 but is still not offered. Skipping a build raises the
    // floor for everything at or below it, so the user is not led to an older release instead.
    EXPECT_EQ(newestUpdate(items, 42, 44u), std::nullopt) << "the skipped build, and nothing below it";
    EXPECT_EQ(newestUpdate(items, 42, 43u)->build, 44u) << "a build above the skipped one is offered";
}

TEST(Appcast, OnlyHttpsOrThisMachineMayBeFetched) {
    const struct {
        const char* url;
        bool permitted;
    } rows[] = {
        {"https://updates.example.org/appcast.xml", true},
        {"http://127.0.0.1:8080/appcast.xml", true},
        {"http://localhost/appcast.xml", true},
        {"http://[::1]:9/appcast.xml", true},
        {"http://updates.example.org/appcast.xml", false},
        {"ftp://updates.example.org/appcast.xml", false},
        {"file:///tmp/appcast.xml", false},
        {"https:///appcast.xml", false},
        {"http://127.0.0.1.example.org/appcast.xml", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isPermittedUpdateUrl(QUrl(QString::fromLatin1(row.url))), row.permitted) << row.url;
    }
}

TEST(UpdateArchive, OnlyTheSignedArchiveOfTheAnnouncedLengthIsValid) {
    TemporaryDirectory home;
    writePortableFolder(home.path() / "src" / "Quillet", 43);
    const std::filesystem::path archive = home.path() / "update.tar.gz";
    const QByteArray bytes = makeArchive(archive, home.path() / "src", {"Quillet"});
    const TestKey key = TestKey::make();
    // The signature covers the bytes of the compressed archive as they lie on disk, so it can be
    // checked before anything is unpacked.
    const QByteArray signature = key.sign(bytes);
    EXPECT_EQ(verifyArchive(archive, bytes.size(), signature, key.publicKey), ArchiveCheck::valid);
    // The file and its signature match here, yet the answer is wrongLength: a length that differs
    // from the announced one is reported as such even when the signature is good.
    EXPECT_EQ(verifyArchive(archive, bytes.size() + 1, signature, key.publicKey), ArchiveCheck::wrongLength);
    EXPECT_EQ(verifyArchive(archive, bytes.size(), signature, TestKey::make().publicKey),
              ArchiveCheck::badSignature);
    QByteArray flipped = signature;
    // Changes a single bit of one byte in a copy of the signature; its size stays right, so the
    // check itself has to notice.
    flipped[10] = char(flipped[10] ^ 1);
    EXPECT_EQ(verifyArchive(archive, bytes.size(), flipped, key.publicKey), ArchiveCheck::badSignature);
    // An empty key has its own result, which lets a caller tell a copy built without a key from a
    // bad archive.
    EXPECT_EQ(verifyArchive(archive, bytes.size(), signature, QByteArray()), ArchiveCheck::noKey);
    // The file is cut in half and the announced length is halved with it. The length check then
    // passes, and the signature is what must catch the damage.
    writeText(archive, bytes.left(bytes.size() / 2).toStdString());
    EXPECT_EQ(verifyArchive(archive, bytes.size() / 2, signature, key.publicKey), ArchiveCheck::badSignature)
        << "a truncated archive does not match the signature of the whole";
}

TEST(UpdateArchive, UnpacksOnlyArchivesWithOneFolderAndSafeNames) {
    TemporaryDirectory home;
    const std::filesystem::path source = home.path() / "src";
    writePortableFolder(source / "Quillet", 43);
    writeText(source / "stray", "x");
    // The extra arguments go to tar and produce names that a plain run would not store. The
    // transform renames Quillet/payload to ../payload, and -P keeps the leading slash that tar
    // would otherwise strip.
    const struct {
        const char* what;
        std::vector<std::string> members;
        std::vector<std::string> extra;
        bool unpacks;
    } rows[] = {
        {"one folder", {"Quillet"}, {}, true},
        {"one folder, written with ./", {"./Quillet"}, {}, true},
        {"two top-level entries", {"Quillet", "stray"}, {}, false},
        {"a member above the folder", {"Quillet"}, {"--transform=s,^Quillet/payload,../payload,"}, false},
        {"an absolute member", {(source / "stray").string()}, {"-P"}, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        // Every row gets its own archive and target folder, so leftovers from one row cannot
        // affect the emptiness check of another. The counter moves on after the second name, so
        // both carry the same number.
        const std::filesystem::path archive = home.path() / ("a" + std::to_string(n) + ".tar.gz");
        const std::filesystem::path into = home.path() / ("into" + std::to_string(n++));
        std::filesystem::create_directory(into);
        makeArchive(archive, source, row.members, row.extra);
        auto result = unpackArchive(archive, into);
        EXPECT_EQ(std::holds_alternative<std::filesystem::path>(result), row.unpacks) << row.what;
        if (row.unpacks) {
            // The returned path is the single top-level folder inside the target, and it is the
            // same whether the archive wrote it as "Quillet" or "./Quillet".
            EXPECT_EQ(std::get<std::filesystem::path>(result), into / "Quillet") << row.what;
            EXPECT_EQ(readText(into / "Quillet" / "payload"), "build 43\n") << row.what;
        } else {
            // A refused archive must leave the target empty even when acceptable members come
            // along with the bad one, so the names have to be judged before extraction leaves
            // anything behind.
            EXPECT_TRUE(std::filesystem::is_empty(into)) << row.what << ": nothing is extracted";
        }
    }
    // This is where "../payload" would have landed from any of the target folders, outside the
    // folder the emptiness check looks at.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "payload"));

    // The unpacked folder must be a portable copy of a newer build.
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(checkReplacementFolder(source / "Quillet", 42)));
    // A number in the result means the folder is accepted and a string means it is refused. The
    // folder holds build 43, so it may replace 42 but not another 43.
    EXPECT_TRUE(std::holds_alternative<std::string>(checkReplacementFolder(source / "Quillet", 43)));
    // With the program gone, the folder is refused against build 42 too, so a newer build number
    // is not enough by itself.
    std::filesystem::remove(source / "Quillet" / "bin" / "quillet");
    EXPECT_TRUE(std::holds_alternative<std::string>(checkReplacementFolder(source / "Quillet", 42)));
}

// Only regular files, folders and links that stay inside the folder are unpacked, and no mode that lets
// another user write or gains anyone's rights.
TEST(UpdateArchive, UnpacksOnlyFilesFoldersAndLinksThatStayInside) {
    namespace fs = std::filesystem;
    const struct {
        const char* what;
        // Returns nothing because an ASSERT macro leaves its function with a plain return. A
        // failed ASSERT inside the lambda therefore ends the lambda, not the test.
        std::function<void(const fs::path& folder)> arrange;
        std::vector<std::string> extra; // tar arguments after the folder
        bool unpacks;
    } rows[] = {
        {"a link to a file inside",
         [](const fs::path& f) { fs::create_symlink("bin/quillet", f / "quillet"); },
         {},
         true},
        {"a link that leaves and comes back",
         [](const fs::path& f) { fs::create_symlink("../Quillet/bin", f / "tools"); },
         {},
         true},
        {"an absolute link", [](const fs::path& f) { fs::create_symlink("/etc", f / "etc"); }, {}, false},
        {"a link above the folder",
         [](const fs::path& f) { fs::create_symlink("../../home", f / "up"); },
         {},
         false},
        {"a link above the folder through another link",
         [](const fs::path& f) {
             // The target "here/../.." has to be judged as the file system would follow it. Since
             // "here" is the folder itself, the two steps up end two levels above it, whereas
             // shortening the text first would give only one. Both places are outside.
             fs::create_symlink(".", f / "here");
             fs::create_symlink("here/../..", f / "out");
         },
         {},
         false},
        {"a file beneath a link",
         [](const fs::path& f) {
             // Renaming "real" to "link" while archiving yields a symbolic link and a file beneath
             // the same name, a pair that cannot exist on disk. Extracting it would write the file
             // through the link.
             fs::create_symlink("bin", f / "link");
             writeText(f / "real" / "file", "x");
         },
         {"--transform=s,^Quillet/real,Quillet/link,"},
         false},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0644), 0); }, {}, false},
        {"a device",
         [](const fs::path&) {},
         {"-C", "/", "--transform=s,^dev/null,Quillet/null,", "dev/null"},
         false},
        {"a hard link",
         [](const fs::path& f) { fs::create_hard_link(f / "payload", f / "again"); },
         {},
         false},
    };
    TemporaryDirectory home;
    int n = 0;
    for (const auto& row : rows) {
        const fs::path source = home.path() / ("src" + std::to_string(n));
        writePortableFolder(source / "Quillet", 43);
        // Runs after the portable folder is written, because some rows link to files that must
        // already be there.
        row.arrange(source / "Quillet");
        const fs::path archive = home.path() / ("a" + std::to_string(n) + ".tar.gz");
        const fs::path into = home.path() / ("into" + std::to_string(n++));
        fs::create_directory(into);
        // The folder is passed with the extra arguments instead of as a member so that it comes
        // first. Tar applies -C to the names after it, and the device row uses "-C /" to pick up
        // dev/null; placed earlier, it would make tar look for Quillet under the root.
        std::vector<std::string> extra{"Quillet"};
        extra.insert(extra.end(), row.extra.begin(), row.extra.end());
        makeArchive(archive, source, {}, extra);
        auto result = unpackArchive(archive, into);
        EXPECT_EQ(std::holds_alternative<fs::path>(result), row.unpacks)
            << row.what << ": "
            << (std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "unpacked");
        if (!row.unpacks) {
            EXPECT_TRUE(fs::is_empty(into)) << row.what << ": nothing is extracted";
        }
    }

    // Modes as the archive gives them, unpacked with no umask to help: no set-user-ID, set-group-ID or
    // world-write bit survives.
    const fs::path source = home.path() / "modes";
    writePortableFolder(source / "Quillet", 43);
    // 06777 is set-user-ID (04000) plus set-group-ID (02000) plus 0777. Unpacking must give 0775:
    // both special bits and the write bit for others go, while group write stays.
    fs::permissions(source / "Quillet" / "bin" / "quillet", fs::perms(06777));
    fs::permissions(source / "Quillet" / "bin", fs::perms(0777));
    const fs::path archive = home.path() / "modes.tar.gz";
    makeArchive(archive, source, {"Quillet"});
    const fs::path into = home.path() / "modes-into";
    fs::create_directory(into);
    // The umask belongs to the whole process, so it is put back straight after the call and before
    // the ASSERT below, which could return early and leave it at zero for later tests.
    const mode_t previous = ::umask(0);
    auto result = unpackArchive(archive, into);
    ::umask(previous);
    // The message is evaluated only when the assertion fails, and then the result holds the
    // string, so the std::get cannot throw on success.
    ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
    EXPECT_EQ(fs::status(into / "Quillet" / "bin" / "quillet").permissions(), fs::perms(0775));
    EXPECT_EQ(fs::status(into / "Quillet" / "bin").permissions(), fs::perms(0775));
}

TEST(UpdateArchive, SwapsByRenameAndPutsTheOldCopyBackOnFailure) {
    TemporaryDirectory home;
    const std::filesystem::path running = home.path() / "Quillet";
    writePortableFolder(running, 42);
    writePortableFolder(home.path() / "new" / "Quillet", 43);
    // Takes the first name the swap would use for build 42, so the old copy has to go to the next
    // free one, with "-2" at the end.
    std::filesystem::create_directory(home.path() / "Quillet.old-42");

    auto swapped = swapFolders(running, home.path() / "new" / "Quillet", 42);
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(swapped));
    EXPECT_EQ(std::get<std::filesystem::path>(swapped), home.path() / "Quillet.old-42-2")
        << "an earlier old copy is left alone";
    EXPECT_EQ(readText(running / "payload"), "build 43\n");
    EXPECT_EQ(readText(home.path() / "Quillet.old-42-2" / "payload"), "build 42\n");

    // The new folder does not exist, so the swap cannot complete. The running copy must end up
    // under its own name again, with no Quillet.old-43 left beside it. The number passed is now
    // 43, the build put in place by the first swap.
    auto failed = swapFolders(running, home.path() / "missing" / "Quillet", 43);
    EXPECT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(readText(running / "payload"), "build 43\n") << "the running copy is back in place";
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quillet.old-43"));

    // Once the new copy runs, the copies set aside go; anything else beside it stays.
    std::filesystem::create_directory(home.path() / "Quillet.old-notes");
    writeText(home.path() / "Quillet.old-7.txt", "x");
    // The count covers the empty Quillet.old-42 made above and the real old copy in
    // Quillet.old-42-2. The two decoys share the prefix but stay: one has no build number after
    // it, the other is a file whose number is followed by ".txt".
    EXPECT_EQ(removeOldCopies(running), 2);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quillet.old-42"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quillet.old-42-2"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Quillet.old-notes"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Quillet.old-7.txt"));
    EXPECT_EQ(readText(running / "payload"), "build 43\n");
}

struct ToolRun {
    // Stays at -1 for a tool that did not exit normally, which keeps such a run from passing as
    // success.
    int exitCode = -1;
    std::string output;
};

ToolRun runSignTool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(QUILLET_SIGN_UPDATE_TOOL), arguments);
    // Blocks without needing an event loop and gives the tool up to a minute. Output is read
    // afterwards, and standard output alone, so messages on standard error do not mix with the key
    // or item that the tests parse.
    tool.waitForFinished(60000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput().toStdString()};
}

TEST(SignUpdateTool, SignsAnArchiveIntoAFeedItemTheUpdaterAccepts) {
    TemporaryDirectory home;
    const QString keyFile = QString::fromStdString((home.path() / "release.key").string());
    const ToolRun generated = runSignTool({QStringLiteral("generate-key"), keyFile});
    ASSERT_EQ(generated.exitCode, 0);
    // The tool prints the public key as base64 text; trimming removes the line end before
    // decoding, and 32 bytes must remain.
    const QByteArray publicKey =
        QByteArray::fromBase64(QByteArray::fromStdString(generated.output).trimmed());
    ASSERT_EQ(publicKey.size(), 32);
    EXPECT_EQ(
        (std::filesystem::status(keyFile.toStdString()).permissions() & std::filesystem::perms::group_read),
        std::filesystem::perms::none)
        << "the secret key is the owner's alone";
    // The key file already exists from the first run. The comparison that follows also proves the
    // refused run left it unchanged, since the public key read from it is still the one first
    // printed.
    EXPECT_NE(runSignTool({QStringLiteral("generate-key"), keyFile}).exitCode, 0)
        << "a key is never overwritten";
    EXPECT_EQ(runSignTool({QStringLiteral("public-key"), keyFile}).output, generated.output);

    writePortableFolder(home.path() / "src" / "Quillet", 43);
    const std::filesystem::path archive = home.path() / "Quillet-0.43.tar.gz";
    const QByteArray bytes = makeArchive(archive, home.path() / "src", {"Quillet"});
    // The text has characters that XML reserves, so the tool must escape them for the feed to
    // parse. The final line end is not part of the expected notes.
    writeText(home.path() / "notes.txt", "Faster & <smaller>.\n");
    // Arguments shared by both signing runs. Each run appends its own address to a copy, so the
    // address is the one thing that differs between success and refusal.
    const QStringList sign{QStringLiteral("sign"),
                           keyFile,
                           QString::fromStdString(archive.string()),
                           QStringLiteral("--build"),
                           QStringLiteral("43"),
                           QStringLiteral("--short-version"),
                           QStringLiteral("0.43"),
                           QStringLiteral("--notes-file"),
                           QString::fromStdString((home.path() / "notes.txt").string())};
    const ToolRun signedItem =
        runSignTool(QStringList(sign) << QStringLiteral("--url")
                                      << QStringLiteral("https://updates.example.org/Quillet-0.43.tar.gz"));
    ASSERT_EQ(signedItem.exitCode, 0);

    const std::vector<AppcastItem> items = parsed(feedXml({signedItem.output}));
    ASSERT_EQ(items.size(), 1u) << signedItem.output;
    EXPECT_EQ(items[0].build, 43u);
    EXPECT_EQ(items[0].shortVersion, "0.43");
    EXPECT_EQ(items[0].releaseNotes, "Faster & <smaller>.");
    EXPECT_EQ(items[0].archiveLength, bytes.size());
    // Length and signature come from the parsed item and the key from the tool's first output, so
    // this passes only if tool, feed format and verifier agree.
    EXPECT_EQ(verifyArchive(archive, items[0].archiveLength, items[0].signature, publicKey),
              ArchiveCheck::valid);

    EXPECT_NE(runSignTool(QStringList(sign)
                          << QStringLiteral("--url")
                          << QStringLiteral("http://updates.example.org/Quillet-0.43.tar.gz"))
                  .exitCode,
              0)
        << "an archive address that the updater would refuse";
}

} // namespace
} // namespace quillet::test
