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
    // Adds an output that plays nowhere; its monitor source is "<name>.monitor".
    void addSink(const std::string& name);
    // The names of the sources that record streams are connected to now.
    std::vector<std::string> recordingSources();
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
    std::vector<int> m_sinkModules;
};

// Mono float samples of a 16-bit WAV or headerless 16 kHz s16le file.
std::vector<float> readAudioFile(const std::filesystem::path& path, int* sampleRate = nullptr);
// Speech synthesized by flite (16 kHz voice), resampled to nothing: flite's own rate is returned.
std::vector<float> synthesize(const std::string& text, int* sampleRate);
// The same with one of flite's voices ("kal" speaks at 8 kHz, "kal16", "awb", "rms", "slt" at 16 kHz).
std::vector<float> synthesize(const std::string& text, const std::string& voice, int* sampleRate);

// Mono samples at `fromRate` as a source of `toRate` Hz and `toChannels` channels would deliver them
// (interleaved), through the capture path's converter in 1024-frame buffers.
std::vector<float> convertAudio(const std::vector<float>& samples, int fromRate, int fromChannels, int toRate,
                                int toChannels);

// One recording of the recognition set: what was said, and the audio as the recognizer receives it
// from capture (16 kHz mono), after the source format the speaker's microphone would have.
struct RecognitionSample {
    std::string name;  // "s3/kal", "librivox/0880"
    std::string group; // "kal", "kal commands", "librivox"
    std::string transcript;
    std::vector<float> speech;
};

// Dictation sentences and 1-2 s commands of the set, in that order.
const std::vector<std::string>& dictationSentences();
const std::vector<std::string>& dictationCommands();
// Sentences and commands of the same kind that no setting of the recognizer was chosen on: a setting
// that only helps the set above shows here as no better.
const std::vector<std::string>& heldOutSentences();
const std::vector<std::string>& heldOutCommands();
// flite's voices in the set.
const std::vector<std::string>& recognitionVoices();
// The sentence or command spoken by `voice` as the recognizer gets it: the 8 kHz voice from an 8 kHz
// mono source, the 16 kHz voices from a 48 kHz stereo one.
RecognitionSample synthesizedSample(const std::string& text, const std::string& voice, bool command);
// A recorded clip of pocketsphinx-testdata, captured from a 44.1 kHz stereo source.
RecognitionSample recordedSample(const std::filesystem::path& file, const std::string& transcript);
// The recorded clips with their transcripts (file name, words).
const std::vector<std::pair<std::string, std::string>>& recordedClips();
const std::filesystem::path& recordedClipDirectory();
// Word error rate of `hypothesis` against `reference`, both split on spaces, case-insensitive; a title
// counts the same spoken or abbreviated ("mister" and "mr"), as the recognizer's dictionary writes it.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);
// Lower-cased words without punctuation.
std::string normalizedWords(const std::string& text);

// Japanese dictation sentences (numbers, katakana words, names), written as a recognizer that writes
// numbers in digits gives them.
const std::vector<std::string>& japaneseSentences();
// A Japanese sentence read by Open JTalk (its male voice, 48 kHz), as the recognizer gets it from a
// 48 kHz stereo source.
RecognitionSample japaneseSample(const std::string& text);
// Character error rate of `hypothesis` against `reference`, punctuation and spaces ignored, full-width
// letters and digits taken as their ASCII forms.
double characterErrorRate(const std::string& reference, const std::string& hypothesis);
// The characters the rate counts.
std::u32string normalizedCharacters(const std::string& text);

} // namespace quillet::test
