// The model downloader against a scripted server on 127.0.0.1: the addresses and redirects it refuses,
// resuming a partial file, the size bound, a full file system, cancellation. Plain http to the loopback
// server is allowed through the test option only; the same downloader without it refuses it.

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/linux/http/FileDownloaderQt.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

namespace quillet::test {
namespace {

using platform::FileDownloaderQt;
using platform::FileDownloadRequest;
using platform::FileDownloadResult;
using Failure = FileDownloadResult::Failure;
using namespace std::chrono_literals;

// The letters follow a pattern that repeats only after 169 positions, so bytes written at a wrong
// offset show up in a comparison. The i / 13 term shifts each block of thirteen: position 13 gives
// (91 + 1) % 26 = 14, an "o", where i * 7 alone would give "n".
std::string content(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// must compare with content that is not empty.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    std::stringstream bytes;
    bytes << input.rdbuf();
    return bytes.str();
}

// The stream is a temporary, so it is flushed and closed before the function returns and the
// downloader finds all the bytes on disk. An existing file is truncated first.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The path is joined to the server's address as it stands and so needs its leading slash. The size
// is the one the caller announces, which may differ from what the server sends; the redirect limit
// keeps its default.
FileDownloadRequest requestFor(const LocalHttpServer& server, const std::filesystem::path& file,
                               std::int64_t size, const std::string& path = "/file") {
    FileDownloadRequest request;
    request.url = server.address() + path;
    request.file = file;
    request.expectedSize = size;
    request.stallLimit = 10s;
    return request;
}

FileDownloaderQt::Options loopbackHttp() {
    return {.allowLoopbackHttp = true};
}

TEST(FileDownloader, RefusesAnythingButHttpsAndRedirectsThatLeaveIt) {
    const std::string body = content(1000);
    // Every /hop/N answers with a redirect to /hop/N+1, so the chain has no end and only the
    // downloader's own limit can stop it.
    LocalHttpServer server([&](const HttpServerRequest& request) {
        if (request.path.rfind("/hop/", 0) == 0)
            return HttpServerReply::redirect(302,
                                             "/hop/" + std::to_string(std::stoi(request.path.substr(5)) + 1));
        if (request.path == "/to-http")
            return HttpServerReply::redirect(302, "http://example.com/file");
        return HttpServerReply::file(body, request);
    });
    TemporaryDirectory folder;
    // With one redirect allowed, /hop/0 and /hop/1 may be asked but /hop/2 may not. The bound of 4
    // leaves room for each of the two being sent twice, so neverAsked is what pins the limit
    // exactly.
    struct Case {
        const char* name;
        bool testOption;
        std::string path;
        int mostRequestsReachingServer; // Qt may send a request again on a fresh connection
        int maximumRedirects = 5;
        const char* neverAsked = nullptr;
    } cases[] = {
        {"plain http without the test option", false, "/file", 0},
        {"an ftp address", true, "ftp://127.0.0.1/file", 0},
        {"a redirect to plain http off this machine", true, "/to-http", 1},
        {"more redirects than allowed", true, "/hop/0", 4, 1, "/hop/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases and its list of requests keeps growing, so each case
        // counts only what was added since this point.
        const std::size_t before = server.requests().size();
        FileDownloaderQt downloader(c.testOption ? loopbackHttp() : FileDownloaderQt::Options{});
        const auto file = folder.path() / "refused.partial";
        FileDownloadRequest request = requestFor(server, file, 1000, c.path);
        request.maximumRedirects = c.maximumRedirects;
        // A case that carries a whole address replaces the one requestFor built, which would
        // otherwise have the server's address in front of it.
        if (c.path.find("://") != std::string::npos)
            request.url = c.path;
        const FileDownloadResult result = downloader.download(request, {});
        EXPECT_EQ(result.failure, Failure::refusedAddress) << result.errorText;
        EXPECT_LE(server.requests().size() - before, std::size_t(c.mostRequestsReachingServer));
        if (c.neverAsked) {
            for (const HttpServerRequest& asked : server.requests())
                EXPECT_NE(asked.path, c.neverAsked);
        }
        // The file may be missing or empty, but must hold no byte of a redirect's answer. The
        // check for existence comes first because file_size throws for a missing file.
        EXPECT_LE(std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0, 0u);
    }
}

// A partial file is continued with a range request; a server that ignores the range sends the whole
// file, which replaces what was there.
TEST(FileDownloader, ResumesAPartialFileAndStartsOverWhenTheRangeIsIgnored) {
    const std::string body = content(300'000);
    // The handler captures this by reference, so the loop can change how the same server answers
    // before it starts the next download.
    bool honourRange = true;
    LocalHttpServer server([&](const HttpServerRequest& request) {
        return honourRange ? HttpServerReply::file(body, request) : HttpServerReply::raw(body);
    });
    TemporaryDirectory folder;
    FileDownloaderQt downloader(loopbackHttp());
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour ? "range honoured" : "range ignored");
        honourRange = honour;
        const auto file = folder.path() / (honour ? "a.partial" : "b.partial");
        writeFile(file, body.substr(0, 120'000));
        // Starts at zero so that a download that never reports progress fails the check below.
        std::int64_t lastProgress = 0;
        FileDownloadRequest request = requestFor(server, file, std::int64_t(body.size()));
        request.progress = [&](std::int64_t inFile) { lastProgress = inFile; };
        const FileDownloadResult result = downloader.download(request, {});
        EXPECT_TRUE(result.succeeded()) << result.errorText;
        EXPECT_EQ(result.fileSize, std::int64_t(body.size()));
        // Progress counts what the file holds, including the part that was there before: the last
        // report is 300,000, not the 180,000 bytes a resumed transfer fetches.
        EXPECT_EQ(lastProgress, std::int64_t(body.size()));
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 300,000
        // characters.
        EXPECT_TRUE(readFile(file) == body);
        // Both rounds must have asked for the rest from byte 120,000 on; in the second one it is
        // the server that disregards the header.
        EXPECT_EQ(server.requests().back().header("Range"), "bytes=120000-");
    }
}

// The server sends 5,000 bytes where 4,000 were announced. What was written before the stop may
// stay in the file, but never more than the announced size.
TEST(FileDownloader, StopsAtTheAnnouncedSize) {
    const std::string body = content(5000);
    LocalHttpServer server([&](const HttpServerRequest&) { return HttpServerReply::raw(body); });
    TemporaryDirectory folder;
    FileDownloaderQt downloader(loopbackHttp());
    const auto file = folder.path() / "big.partial";
    const FileDownloadResult result = downloader.download(requestFor(server, file, 4000), {});
    EXPECT_EQ(result.failure, Failure::tooLarge);
    EXPECT_LE(std::filesystem::file_size(file), 4000u);
}

// A file size limit makes the file system refuse writes the way a full disk does (EFBIG, with the
// signal ignored); the transfer ends with the cause instead of writing on.
TEST(FileDownloader, ReportsAFullFileSystem) {
    const std::string body = content(2'000'000);
    LocalHttpServer server(
        [&](const HttpServerRequest& request) { return HttpServerReply::file(body, request); });
    TemporaryDirectory folder;
    FileDownloaderQt downloader(loopbackHttp());
    const auto file = folder.path() / "full.partial";

    // The default action of SIGXFSZ ends the process, so it has to be ignored before the limit is
    // lowered; only then does a write past the limit return an error.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Only the soft limit is lowered. The hard one keeps its value, which lets an unprivileged
    // process raise the soft limit again afterwards.
    rlimit small = previous;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const FileDownloadResult result =
        downloader.download(requestFor(server, file, std::int64_t(body.size())), {});
    // The limit holds for every file the process writes, so it is lifted before the checks report
    // anything. The handler comes back second: restored under the low limit, it could let a write
    // end the test run.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result.failure, Failure::diskFull) << result.errorText;
    EXPECT_LE(std::filesystem::file_size(file), 256u * 1024u);
}

TEST(FileDownloader, ACancelledDownloadEndsAtOnce) {
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::hang(); });
    TemporaryDirectory folder;
    FileDownloaderQt downloader(loopbackHttp());
    std::stop_source stop;
    // The download blocks, so it runs on its own thread. The future is declared last and its
    // destructor waits for that thread, which keeps the server, folder, downloader and stop source
    // alive for as long as the lambda uses them.
    auto running = std::async(std::launch::async, [&] {
        return downloader.download(requestFor(server, folder.path() / "hang.partial", 1000),
                                   stop.get_token());
    });
    // Waits for the request to arrive, so that the stop meets a transfer under way and not one
    // that has yet to begin.
    ASSERT_TRUE(server.waitUntil([&] { return !server.requests().empty(); }, 20s));
    stop.request_stop();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    // The wait above is longer than the 10 s stall limit, so a download that merely stalled out
    // could also end in time; the failure kind tells the two apart.
    EXPECT_EQ(running.get().failure, Failure::cancelled);
}

TEST(FileDownloader, ReportsTheHttpStatus) {
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::raw("missing", 404); });
    TemporaryDirectory folder;
    FileDownloaderQt downloader(loopbackHttp());
    const auto file = folder.path() / "missing.partial";
    const FileDownloadResult result = downloader.download(requestFor(server, file, 1000), {});
    EXPECT_EQ(result.failure, Failure::httpStatus);
    EXPECT_EQ(result.status, 404);
    // file_size throws for a missing file, so this also requires that the file was created, with
    // none of the seven bytes of "missing" in it.
    EXPECT_EQ(std::filesystem::file_size(file), 0u) << "an error page is not the file";
}

} // namespace
} // namespace quillet::test
