#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace quillet::platform {

// One file to fetch over HTTPS into a file on this machine.
struct FileDownloadRequest {
    std::string url; // https only
    // Appended to from its current length: a partial file left by a broken download is resumed with a
    // range request (and started over when the server ignores the range). Created when missing.
    std::filesystem::path file;
    // The length the whole file must have; a server that announces or sends more is cut off there.
    std::int64_t expectedSize = 0;
    // The file's length after each write, called on the downloader's own thread; must be short.
    std::function<void(std::int64_t bytesInFile)> progress;
    // How long the transfer may stall before it counts as broken.
    std::chrono::milliseconds stallLimit = std::chrono::seconds(30);
    int maximumRedirects = 5;
};

struct FileDownloadResult {
    enum class Failure {
        none,             // the server's answer ended cleanly; `fileSize` says how much the file holds
        refusedAddress,   // the address or a redirect's is not https (or went past the redirect limit)
        httpStatus,       // the server answered with a status outside 2xx; `status` says which
        tooLarge,         // more than `expectedSize` was announced or sent; nothing past it was written
        timedOut,         // nothing arrived for the stall limit
        connectionLost,   // the server closed the connection before the end of its answer
        connectionFailed, // no network, no such host, refused, TLS failure; `errorText` says which
        diskFull,         // the file system (or a file size limit) took no more bytes
        writeFailed,      // the file could not be opened or written for another reason
        cancelled,        // the caller's stop token ended the download
    };

    Failure failure = Failure::none;
    int status = 0;
    std::string errorText; // the network stack's or file system's own words, for the log and messages
    std::int64_t fileSize = 0;

    bool succeeded() const { return failure == Failure::none; }
};

// Fetches files of language assets from the model hub (or the mirror the user named). Requests go
// out with the application's name and version only, never through a proxy the environment names,
// and follow at most `maximumRedirects` redirects, each judged on its own: every hop must stay on
// https. Thread-safe; `download` blocks and is for background threads of their own, never the main
// thread.
class FileDownloader {
public:
    virtual ~FileDownloader() = default;

    virtual FileDownloadResult download(const FileDownloadRequest& request, std::stop_token stop) = 0;
};

} // namespace quillet::platform
