// Installing language assets: the speech asset manager and its installer against a scripted server on
// 127.0.0.1 (a test asset of two files), and once against the model hub itself.

#include <csignal>
#include <fstream>
#include <mutex>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "SpeechFakes.h"
#include "platform/linux/http/FileDownloaderQt.h"
#include "speech/LanguageAssetInstaller.h"
#include "speech/SpeechAssetManager.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;
using platform::FileDownloaderQt;
using platform::SpeechRecognizerChoice;
using namespace std::chrono_literals;

// Opens the message of the cancelled installation; the test compares the whole text, so this line
// and its final newline must match the product's wording exactly.
const std::string kFixedSentence = "音声認識モデルを導入できませんでした。ネット接続を確認してください。\n";

// Makes repeatable bytes in the range 0 to 250. The seed shifts each byte by 7 modulo 251, so
// seeds 1 and 2 give texts of equal size that differ at every position: byte 0 is 7 for the first
// and 14 for the second.
std::string content(std::size_t size, int seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 31 + seed * 7 + i / 97) % 251);
    return text;
}

// Gives the digest as 64 lowercase hex digits, the form in which the hub test pins its hashes.
std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Everything a file of the folder is named, relative to it.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    // A folder that does not exist sets this error instead of throwing; the loop is then skipped
    // and the set stays empty.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); ++it) {
        if (it->is_regular_file())
            names.insert(fs::relative(it->path(), folder).string());
    }
    return names;
}

// A test asset of two files served from the loopback server at <server>/<repository>/resolve/<rev>/.
struct AssetRig {
    // First: the manager's download threads use it until the manager has gone.
    FileDownloaderQt downloader{FileDownloaderQt::Options{.allowLoopbackHttp = true}};
    const std::string config = "{\"model\": \"test\"}\n";
    // The size matters to two tests: half of it is the 200,000 in the expected Range header, and
    // it is well above the 100,000 byte limit that plays the full disk.
    const std::string weights = content(400'000, 1);
    LanguageAsset asset;
    TemporaryDirectory root;
    // A test may swap the reply while the server is answering, so both sides take this lock.
    std::mutex mutex;
    std::function<HttpServerReply(const HttpServerRequest&)> weightsReply; // guarded by mutex
    // Members are destroyed in reverse order. Declared after the contents, the mutex and the
    // scripted reply, the server goes before everything that answer() reads.
    LocalHttpServer server{[this](const HttpServerRequest& request) { return answer(request); }};
    FakeSpeechPlatform speech;
    std::unique_ptr<SpeechAssetManager> manager;

    // Fills in the asset before the manager that looks it up is built. The lambdas keep this rig's
    // address, so a rig has to stay where it was constructed.
    AssetRig() {
        asset.id = "test-recognizer";
        asset.kind = LanguageAsset::Kind::speechRecognizer;
        asset.displayName = "Test";
        asset.localeIdentifiers = {"ja_JP"};
        asset.repository = "tests/recognizer";
        asset.revision = "0123abcd";
        // Sizes and hashes come from the very bytes that are served, so the default answers
        // install cleanly and a failure case only has to replace the reply for the weights.
        asset.files = {{"config.json", std::int64_t(config.size()), sha256(config)},
                       {"weights/model.bin", std::int64_t(weights.size()), sha256(weights)}};
        auto installer = std::make_unique<LanguageAssetInstaller>(
            downloader, [this] { return server.address() + "/"; }, root.path());
        // The lookup hands out a pointer to the rig's own asset, which is why a test can compare
        // recognizerAsset() with &rig.asset. An id other than the rig's gives null.
        manager =
            std::make_unique<SpeechAssetManager>(speech, std::move(installer), [this](std::string_view id) {
                return id == asset.id ? &asset : nullptr;
            });
    }

    // Plays the hub's URL layout. The repository and revision in the path must agree with those
    // set in the constructor; a path that differs gets a 404 and the installation fails.
    HttpServerReply answer(const HttpServerRequest& request) {
        const std::string base = "/tests/recognizer/resolve/0123abcd/";
        if (request.path == base + "config.json")
            return HttpServerReply::file(config, request);
        if (request.path == base + "weights/model.bin") {
            // The lock is held while the scripted reply builds its answer, so such a function must
            // not call setWeightsReply() itself.
            std::lock_guard lock(mutex);
            return weightsReply ? weightsReply(request) : HttpServerReply::file(weights, request);
        }
        return HttpServerReply::raw("not found", 404);
    }

    // An empty function brings back the normal answer, as answer() then serves the weights
    // themselves.
    void setWeightsReply(std::function<HttpServerReply(const HttpServerRequest&)> reply) {
        std::lock_guard lock(mutex);
        weightsReply = std::move(reply);
    }

    // Counts what the server has recorded so far, repeated and resumed requests included; those
    // for config.json are left out.
    int weightRequests() {
        int count = 0;
        for (const HttpServerRequest& request : server.requests())
            count += request.path.ends_with("model.bin");
        return count;
    }

    // Folds three endings into one value: nullopt for success, the failure text, or "<hung>" when
    // the task has not ended after 60 seconds. A hang therefore passes neither a check for success
    // nor one for a particular cause.
    std::optional<std::string> install() {
        auto outcome = runTask(manager->ensureAssetInstalled(asset.id), 60s);
        EXPECT_TRUE(outcome) << "the installation did not end";
        return outcome.value_or("<hung>");
    }

    fs::path folder() const { return installedFolder(asset, root.path()); }
};

TEST(LanguageAssetInstall, InstallsEveryFileVerifiedAndTheMarkerLast) {
    AssetRig rig;
    // A second revision folder with a marker of its own, planted beside the one to be installed,
    // looks like an earlier finished installation.
    const fs::path olderRevision = rig.root.path() / rig.asset.id / "older";
    fs::create_directories(olderRevision);
    std::ofstream(olderRevision / "installed.json") << "{}";
    std::vector<AssetInstallationProgress> reports;
    std::mutex reportsMutex;
    rig.manager->setProgressHandler([&](const AssetInstallationProgress& progress) {
        // Reports are collected and read under the same lock, as the handler need not run on the
        // test's thread.
        std::lock_guard lock(reportsMutex);
        reports.push_back(progress);
    });
    EXPECT_EQ(rig.install(), std::nullopt);
    EXPECT_EQ(filesIn(rig.folder()),
              (std::set<std::string>{"config.json", "installed.json", "weights/model.bin"}));
    EXPECT_TRUE(rig.manager->isInstalled(rig.asset));
    EXPECT_FALSE(fs::exists(olderRevision)) << "an earlier revision is removed once the new one is complete";
    // Not an exact comparison, because the folder also holds the marker besides the two files.
    EXPECT_GE(rig.manager->bytesOnDisk(rig.asset), rig.asset.totalSize());
    {
        std::lock_guard lock(reportsMutex);
        ASSERT_FALSE(reports.empty());
        // Only the last report is pinned down: it has to say that the work is over and that every
        // byte is accounted for.
        EXPECT_FALSE(reports.back().running);
        EXPECT_EQ(reports.back().done, rig.asset.totalSize());
        EXPECT_EQ(reports.back().percent(), 100);
    }
    // Installed: nothing is fetched again.
    const std::size_t requests = rig.server.requests().size();
    EXPECT_EQ(rig.install(), std::nullopt);
    EXPECT_EQ(rig.server.requests().size(), requests);

    // Removal takes the folder of the asset's id, not only the revision inside it.
    EXPECT_TRUE(rig.manager->remove(rig.asset));
    EXPECT_FALSE(fs::exists(rig.root.path() / rig.asset.id));
    EXPECT_EQ(rig.manager->bytesOnDisk(rig.asset), 0);
}

// A single install() call has to survive the cut: the first answer breaks off halfway and the
// installer must ask again on its own.
TEST(LanguageAssetInstall, ACutTransferIsResumedFromThePartialFile) {
    AssetRig rig;
    std::atomic<int> served = 0;
    rig.setWeightsReply([&](const HttpServerRequest& request) {
        // Only the first request is cut. Later ones are answered according to the request, so a
        // Range header can be honoured.
        return served++ == 0 ? HttpServerReply::closeMidAnswer(rig.weights)
                             : HttpServerReply::file(rig.weights, request);
    });
    EXPECT_EQ(rig.install(), std::nullopt);
    const auto requests = rig.server.requests();
    // Qt may send a request again by itself when its connection closes early (seen under load), so
    // the count is at least two; the request that finishes the file asks only for what was missing.
    ASSERT_GE(rig.weightRequests(), 2);
    // The cut answer delivered bytes 0 to 199,999 of 400,000, so the open range starts at offset
    // 200,000. Starting again from zero would also install the file, and only this check would
    // notice.
    EXPECT_EQ(requests.back().header("Range"), "bytes=200000-");
    EXPECT_TRUE(rig.manager->isInstalled(rig.asset));
}

// Each failure names its cause and leaves no file under the model's own name and no marker.
TEST(LanguageAssetInstall, FailuresSayWhyAndLeaveNoFileNamedLikeTheModel) {
    // The reply receives the rig because each case runs with a new one. The cause is a part of the
    // expected message, not the whole of it.
    struct Case {
        const char* name;
        std::function<HttpServerReply(const AssetRig&, const HttpServerRequest&)> reply;
        std::string cause;
        bool limitFileSize = false;
    } cases[] = {
        {"a wrong hash",
         [](const AssetRig& rig, const HttpServerRequest& request) {
             // Same length but another seed, so the size check passes and only the hash can reveal
             // the difference.
             return HttpServerReply::file(content(rig.weights.size(), 2), request);
         },
         "SHA-256 が一致しません"},
        {"a truncated file",
         [](const AssetRig& rig, const HttpServerRequest&) {
             // Half of the bytes are given as the whole body, not as a broken transfer like the
             // one in the resume test; the shortage shows against the size stated in the asset.
             return HttpServerReply::raw(rig.weights.substr(0, rig.weights.size() / 2));
         },
         "途中で切れています"},
        {"a longer file than announced",
         [](const AssetRig& rig, const HttpServerRequest&) {
             // Two bytes too many: 400,002 arrive where the asset states 400,000.
             return HttpServerReply::raw(rig.weights + "xx");
         },
         "大きさを超えた"},
        {"a redirect to http",
         [](const AssetRig&, const HttpServerRequest&) {
             // The rig's downloader accepts plain http for loopback addresses only, so a redirect
             // to another host over http has to be refused.
             return HttpServerReply::redirect(302, "http://example.com/model.bin");
         },
         "https で取得できない"},
        {"an HTTP status",
         [](const AssetRig&, const HttpServerRequest&) { return HttpServerReply::raw("gone", 403); },
         "HTTP 403"},
        {"a full disk",
         [](const AssetRig& rig, const HttpServerRequest& request) {
             // The answer itself is correct here; the failure comes from the file size limit set
             // around the installation.
             return HttpServerReply::file(rig.weights, request);
         },
         "空き容量が足りない", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for every case gives an empty folder, so leftovers of one failure can neither
        // be resumed nor counted in the next.
        AssetRig rig;
        rig.setWeightsReply([&](const HttpServerRequest& request) { return c.reply(rig, request); });
        std::optional<std::string> failure;
        if (c.limitFileSize) {
            // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With
            // the signal ignored the write fails with an error instead, and that stands in for a
            // full disk.
            auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit previous{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
            rlimit small = previous;
            // Lowering just the soft limit lets the old value be restored without privileges. At
            // 100,000 bytes the small config.json still fits, while the 400,000 bytes of weights
            // do not.
            small.rlim_cur = 100'000;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            failure = rig.install();
            // The limit holds for the whole process, so it is lifted before the checks and the
            // next case write anything.
            setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        } else {
            failure = rig.install();
        }
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find(c.cause), std::string::npos) << *failure;
        EXPECT_NE(failure->find("weights/model.bin"), std::string::npos) << *failure;
        // Other files may remain, such as config.json or a partial download, but the loop below
        // requires each of them to hold some bytes.
        const auto files = filesIn(rig.folder());
        EXPECT_FALSE(files.contains("weights/model.bin"));
        EXPECT_FALSE(files.contains("installed.json"));
        EXPECT_FALSE(rig.manager->isInstalled(rig.asset));
        for (const std::string& name : files)
            EXPECT_GT(fs::file_size(rig.folder() / name), 0u) << "an empty leftover: " << name;
    }
}

// Both tasks are created before either is awaited, and the reply is held back for 500 ms to leave
// time for a second download to start. Two successes with a single request for the weights show
// that they shared it.
TEST(LanguageAssetInstall, TwoRequestsAtOnceShareOneDownload) {
    AssetRig rig;
    rig.setWeightsReply([&](const HttpServerRequest& request) {
        return HttpServerReply::file(rig.weights, request).after(500ms);
    });
    auto first = rig.manager->ensureAssetInstalled(rig.asset.id);
    auto second = rig.manager->ensureAssetInstalled(rig.asset.id);
    auto firstOutcome = runTask(std::move(first), 60s);
    auto secondOutcome = runTask(std::move(second), 60s);
    ASSERT_TRUE(firstOutcome && secondOutcome);
    EXPECT_EQ(*firstOutcome, std::nullopt);
    EXPECT_EQ(*secondOutcome, std::nullopt);
    EXPECT_EQ(rig.weightRequests(), 1);
}

// The recognizer of a language is installed before the engine is asked; a language switch cancels the
// other language's download, whose partial file stays for later.
TEST(LanguageAssetInstall, TheChosenRecognizerIsInstalledAndALanguageSwitchCancelsIt) {
    AssetRig rig;
    // The fake platform names the test asset as the embedded recognizer, which ties the locale to
    // the asset in the manager.
    rig.speech.choice = SpeechRecognizerChoice{.backend = SpeechRecognizerChoice::Backend::embedded,
                                               .serverUrl = {},
                                               .model = {},
                                               .allowedHost = {},
                                               .assetId = rig.asset.id,
                                               .modelFolder = {}};
    EXPECT_EQ(rig.manager->recognizerAsset("ja_JP"), &rig.asset);

    // An answer that never comes keeps the download open, so the cancellation cannot arrive too
    // late.
    rig.setWeightsReply([](const HttpServerRequest&) { return HttpServerReply::hang(); });
    auto installing = rig.manager->ensureInstalled("ja_JP");
    // Once the weights are requested, the cancellation is bound to hit that file, and the expected
    // message names it.
    ASSERT_TRUE(waitFor([&] { return rig.weightRequests() == 1; }, 20s));
    auto progress = rig.manager->progress(rig.asset.id);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->running);
    rig.manager->cancelRecognizerDownloadsExcept("en_US");
    auto outcome = runTask(std::move(installing), 20s);
    // Two levels of optional: the outer one says that the task ended in time, the inner one holds
    // the failure text.
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, kFixedSentence + "weights/model.bin のダウンロードを取り消しました。");
    EXPECT_EQ(rig.speech.assetChecks, 0) << "the engine is not asked about a model that is not there";

    rig.setWeightsReply({});
    // The same call succeeds after a cancellation, so cancelling does not block later attempts.
    // Now that the model is there, the engine is asked exactly once.
    auto again = runTask(rig.manager->ensureInstalled("ja_JP"), 60s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(rig.speech.assetChecks, 1);
    EXPECT_TRUE(rig.manager->isInstalled(rig.asset));
}

// The real hub over HTTPS: whisper-tiny's configuration and weights (151 MB) at a pinned revision.
TEST(LanguageAssetInstall, DownloadsAModelFromTheHub) {
    LanguageAsset asset;
    asset.id = "whisper-tiny-test";
    asset.repository = "openai/whisper-tiny";
    asset.revision = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af";
    asset.files = {
        {"config.json", 1983, "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98"},
        {"model.safetensors", 151061672, "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"}};
    TemporaryDirectory root;
    // Created with default options, unlike the rig's downloader, which is told to accept http on
    // loopback.
    FileDownloaderQt downloader;
    LanguageAssetInstaller installer(
        downloader, [] { return std::string(); }, root.path());
    std::int64_t done = 0;
    // The installer is called directly here, without manager or task, and returns when the work is
    // done. Each report overwrites the one before, so the last one is left in done.
    const std::optional<std::string> failure = installer.install(
        asset, {}, [&](LanguageAssetInstaller::Progress progress) { done = progress.done; });
    // The streamed text is evaluated only if the assertion fails, which is when failure holds a
    // value.
    ASSERT_EQ(failure, std::nullopt) << *failure;
    EXPECT_EQ(done, asset.totalSize());
    EXPECT_TRUE(installer.isInstalled(asset));
    EXPECT_EQ(fs::file_size(installedFolder(asset, root.path()) / "model.safetensors"), 151061672u);
}

} // namespace
} // namespace quillet::test
