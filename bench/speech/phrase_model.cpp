// The cost of a change of the user's word list for the embedded recognizer: the time setContext takes
// on the caller's path (prepareAnalyzer's background job), the time until the new phrase model is in
// use, and the process's resident memory (VmRSS) after each change, with the English model loaded,
// and its peak (VmHWM) at the end.
// Each change runs on a thread of its own, as the recording start's background jobs do.
//
//   bench_phrase_model [changes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/speech/SpeechAnalyzerPocketSphinx.h"

using quillet::platform::SpeechAnalyzerPocketSphinx;

namespace {

// VmRSS (resident now) or VmHWM (the most resident so far) of /proc/self/status.
long statusKilobytes(const char* field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    const std::size_t length = std::char_traits<char>::length(field);
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + length);
    return 0;
}

long residentKilobytes() {
    return statusKilobytes();
}

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 10;
    std::printf("start: %ld MB\n", residentKilobytes() / 1024);
    auto begin = std::chrono::steady_clock::now();
    SpeechAnalyzerPocketSphinx::preload(SpeechAnalyzerPocketSphinx::defaultModelDirectory());
    std::printf("model loaded in %.0f ms: %ld MB\n", milliseconds(std::chrono::steady_clock::now() - begin),
                residentKilobytes() / 1024);
    for (int change = 0; change <= changes; ++change) {
        // The same list twice at the end: nothing to rebuild.
        const int list = std::min(change, changes - 1);
        std::vector<std::string> phrases = {
            "Quillet",     "Wordloom", "quillet notes", "Kubernetes", "word" + std::to_string(list) + "loom",
            "Anya Petrova"};
        double callerMs = 0;
        double readyMs = 0;
        std::thread caller([&] {
            SpeechAnalyzerPocketSphinx analyzer;
            const auto start = std::chrono::steady_clock::now();
            analyzer.setContext(phrases);
            analyzer.prepareToAnalyze({16000, 1});
            const auto prepared = std::chrono::steady_clock::now();
            callerMs = milliseconds(prepared - start);
            analyzer.waitForBuild();
            readyMs = milliseconds(std::chrono::steady_clock::now() - prepared);
        });
        caller.join();
        std::printf("change %2d: caller %6.1f ms, phrase model ready %6.1f ms later, %ld MB\n", change,
                    callerMs, readyMs, residentKilobytes() / 1024);
    }
    std::printf("peak: %ld MB\n", statusKilobytes("VmHWM:") / 1024);
    return 0;
}
