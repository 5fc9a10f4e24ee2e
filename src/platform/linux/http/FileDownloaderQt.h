#pragma once

#include <memory>

#include "platform/FileDownloader.h"

namespace quillet::platform {

// The model downloads over Qt Network. The bounds are those of the updater's fetch (a size limit on
// what is announced and what arrives, a stall limit, redirects judged hop by hop and never away from
// https), for files of hundreds of megabytes: the body goes to the file as it arrives, resumed with a
// range request.
//
// Threads: one network thread of its own, on which every transfer and its file writes run; `download`
// may be called from any other thread and blocks until its transfer has ended. Destroying the
// downloader cancels what is still running and stops the thread.
class FileDownloaderQt final : public FileDownloader {
public:
    struct Options {
        // Tests only: plain http to this machine (the loopback test server has no TLS). Every other
        // address, and every redirect away from this machine, still needs https.
        bool allowLoopbackHttp = false;
    };

    FileDownloaderQt();
    explicit FileDownloaderQt(Options options);
    ~FileDownloaderQt() override;

    FileDownloaderQt(const FileDownloaderQt&) = delete;
    FileDownloaderQt& operator=(const FileDownloaderQt&) = delete;

    FileDownloadResult download(const FileDownloadRequest& request, std::stop_token stop) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
