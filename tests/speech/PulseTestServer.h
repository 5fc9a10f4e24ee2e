#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/TestSupport.h"

namespace quillet::test {

// Writes s16le audio into a pipe source's FIFO from a thread of its own: queued samples first, then
// silence, at `speed` times real time (a pipe source delivers nothing while nobody writes).
class FifoFeeder {
public:
    FifoFeeder(std::filesystem::path fifo, int sampleRate, int channels, double speed);
    ~FifoFeeder();

    // Queues interleaved samples in [-1, 1].
    void play(const std::vector<float>& samples);
    // Whether everything queued has been written.
    bool idle();

private:
    void run();

    std::filesystem::path m_fifo;
    int m_sampleRate;
    int m_channels;
    double m_speed;
    std::mutex m_mutex;
    std::deque<int16_t> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// A PulseAudio daemon of the test's own, with pipe sources as microphones and no other source, so
// that switching or removing its default source disturbs no other test.
class PulseTestServer {
public:
    PulseTestServer();
    ~PulseTestServer();

    bool running() const { return m_running; }
    // The server string for AudioEnginePulse.
    std::string server() const;
    // Adds a pipe source (fed with silence at `speed` × real time) and returns its feeder.
    FifoFeeder& addSource(const std::string& name, int sampleRate, int channels, double speed = 1.0);
    void removeSource(const std::string& name);
    void setDefaultSource(const std::string& name);
    // Stops the daemon and starts a fresh one on the same socket, without sources.
    void restart();
    FifoFeeder& feeder(const std::string& name) { return *m_sources.at(name).feeder; }

private:
    struct Source {
        int module = -1;
        std::unique_ptr<FifoFeeder> feeder;
    };
    std::string pactl(const std::string& arguments);
    void start();
    void stop();

    TemporaryDirectory m_directory;
    pid_t m_pid = -1;
    bool m_running = false;
    std::map<std::string, Source> m_sources;
};

// Mono float samples of a 16-bit WAV or headerless 16 kHz s16le file.
std::vector<float> readAudioFile(const std::filesystem::path& path, int* sampleRate = nullptr);
// Speech synthesized by flite (16 kHz voice), resampled to nothing: flite's own rate is returned.
std::vector<float> synthesize(const std::string& text, int* sampleRate);
// Word error rate of `hypothesis` against `reference`, both split on spaces, case-insensitive.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);
// Lower-cased words without punctuation.
std::string normalizedWords(const std::string& text);

} // namespace quillet::test
