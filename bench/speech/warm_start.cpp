// The first recording's recognizer preparation in a fresh process, with and without prewarm at start:
// prewarm runs (as the controller's start does) and the first preparation follows it. With --whisper
// and a model folder, both languages run on the embedded whisper.cpp recognizer with that model; the
// resident memory after a switch to the other language (whose prewarm frees the model) is printed too.
//
//   bench_warm_start [en_US|ja_JP] [--no-prewarm] [--whisper DIR]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <QCoreApplication>

#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"

using namespace quillet::platform;

namespace {

long residentMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    // The HTTP client's thread is stopped through the event loop when it is released.
    QCoreApplication app(argc, argv);
    const std::string locale = argc > 1 && argv[1][0] != '-' ? argv[1] : "en_US";
    bool prewarm = true;
    std::string whisperFolder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-prewarm") == 0)
            prewarm = false;
        else if (std::strcmp(argv[i], "--whisper") == 0 && i + 1 < argc)
            whisperFolder = argv[++i];
    }
    // English on the embedded recognizer, Japanese on a server (nothing to load here); with a Whisper
    // model, the given locale on it and the other on PocketSphinx.
    SpeechPlatformLinux platform(
        std::make_shared<quillet::platform::LocalHttpClient>(), [&](const std::string& l) {
            if (!whisperFolder.empty())
                return l == locale
                           ? SpeechRecognizerChoice{SpeechRecognizerChoice::Backend::embedded,
                                                    {},
                                                    {},
                                                    {},
                                                    {},
                                                    whisperFolder}
                           : SpeechRecognizerChoice{SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}};
            return l.starts_with("en")
                       ? SpeechRecognizerChoice{SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}}
                       : SpeechRecognizerChoice{
                             SpeechRecognizerChoice::Backend::whisperServer, "http://127.0.0.1:9", {}};
        });
    if (!whisperFolder.empty())
        platform.checkAssets(locale); // converts once; the installer's part, not the start's
    auto start = std::chrono::steady_clock::now();
    if (prewarm)
        platform.prewarm(locale);
    std::printf("%s prewarm: %.0f ms, %ld MB resident\n", locale.c_str(), since(start), residentMegabytes());
    if (!locale.starts_with("en") && whisperFolder.empty())
        return 0;
    start = std::chrono::steady_clock::now();
    {
        auto analyzer = platform.makeAnalyzer(locale);
        analyzer->setContext({});
        analyzer->prepareToAnalyze({16000, 1});
        std::printf("first preparation: %.0f ms, %ld MB resident\n", since(start), residentMegabytes());
        start = std::chrono::steady_clock::now();
        auto second = platform.makeAnalyzer(locale);
        second->setContext({"田中", "Quillet"});
        second->prepareToAnalyze({16000, 1});
        std::printf("second preparation: %.0f ms, %ld MB resident\n", since(start), residentMegabytes());
    }
    if (!whisperFolder.empty()) {
        // A switch to English (PocketSphinx here): its prewarm frees the Whisper model.
        platform.prewarm(locale == "en_US" ? "ja_JP" : "en_US");
        std::printf("after switching language: %ld MB resident\n", residentMegabytes());
    }
    return 0;
}
