/*
 * Runs a private PulseAudio daemon for tests, prepares speech samples and scores recognized text.
 * Each source is a pipe module whose FIFO a FifoFeeder thread fills with queued samples or
 * silence; modules are loaded and queried through pactl, so sources need a running daemon and are
 * lost on a restart. Synthesized or recorded speech is converted to 16 kHz mono and paired with
 * its transcript, and the error rates compare such a transcript with a recognizer's output after
 * both have been normalized.
 */
#include "PulseTestServer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/AudioConverter.h"
#include "platform/linux/audio/AudioConverterSoxr.h"

extern char** environ;

namespace quillet::test {

namespace {

// Blocks until the command ends and returns what it printed. The exit status is dropped, so
// callers judge by the text; it is empty if no pipe could be opened.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> chunk;
        while (fgets(chunk.data(), int(chunk.size()), pipe))
            output += chunk.data();
        pclose(pipe);
    }
    return output;
}

} // namespace

// The thread starts during initialization and reads the other members at once, so m_thread must
// stay declared after all that run() uses.
FifoFeeder::FifoFeeder(std::filesystem::path fifo, int sampleRate, int channels, double speed)
    : m_fifo(std::move(fifo))
    , m_sampleRate(sampleRate)
    , m_channels(channels)
    , m_speed(speed)
    , m_thread([this] { run(); }) {}

// The lock is released before the join, because run() needs it to see the stop flag. Samples still
// queued are dropped.
FifoFeeder::~FifoFeeder() {
    {
        std::lock_guard guard(m_mutex);
        m_stop = true;
    }
    m_thread.join();
}

void FifoFeeder::play(const std::vector<float>& samples) {
    std::lock_guard guard(m_mutex);
    for (float s : samples)
        m_queue.push_back(int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
}

// An empty queue means that the last samples have been taken, not that the daemon has read them;
// the final 10 ms chunk may still be on its way.
bool FifoFeeder::idle() {
    std::lock_guard guard(m_mutex);
    return m_queue.empty();
}

void FifoFeeder::run() {
    // Non-blocking open fails until the daemon has opened its reading end; retry.
    int fd = -1;
    // Tries for about two seconds, 200 times 10 ms. The stop flag is checked on each round so that
    // the destructor need not wait that long; if the open has just succeeded, the main loop sees
    // the flag and the descriptor is still closed.
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard guard(m_mutex);
        if (m_stop)
            break;
    }
    if (fd < 0)
        return;
    ::signal(SIGPIPE, SIG_IGN);
    // At 48000 Hz and two channels a chunk is 480 frames, that is 960 samples or 1920 bytes.
    const int chunkFrames = m_sampleRate / 100; // 10 ms
    // The speed shortens the pause, not the chunk: at 2.0 the same 10 ms of sound goes out every 5
    // ms.
    const auto period = std::chrono::duration<double>(0.01 / m_speed);
    auto next = std::chrono::steady_clock::now();
    std::vector<int16_t> chunk(std::size_t(chunkFrames * m_channels));
    for (;;) {
        {
            std::lock_guard guard(m_mutex);
            if (m_stop)
                break;
            // When the queue runs dry the rest of the chunk is silence, so the source keeps
            // delivering like an open microphone.
            for (auto& sample : chunk) {
                if (m_queue.empty()) {
                    sample = 0;
                } else {
                    sample = m_queue.front();
                    m_queue.pop_front();
                }
            }
        }
        // Non-blocking, so that a stop is seen even when the daemon has stopped reading.
        const char* bytes = reinterpret_cast<const char*>(chunk.data());
        std::size_t left = chunk.size() * sizeof(int16_t);
        bool stopped = false;
        // A write may take only part of the chunk. The rest has to follow, or the sample
        // boundaries in the stream would shift.
        while (left > 0 && !stopped) {
            const ssize_t written = ::write(fd, bytes, left);
            if (written > 0) {
                bytes += written;
                left -= std::size_t(written);
            } else if (written < 0 && errno == EAGAIN) {
                // The pipe is full because the daemon reads more slowly. The lock is not held
                // while sleeping, so play() and the destructor can go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::lock_guard guard(m_mutex);
                stopped = m_stop;
            } else {
                // Any other result ends the thread, such as EPIPE after the reader has gone;
                // SIGPIPE is ignored above so that this arrives as an error and does not kill the
                // test.
                stopped = true;
            }
        }
        if (stopped)
            break;
        // Deadlines are added up from the first one rather than from the current time, so small
        // delays do not accumulate. After a stall the deadlines lie in the past and the chunks
        // follow without pause until the feeder has caught up.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

PulseTestServer::PulseTestServer() {
    start();
}

// Writes a minimal configuration, spawns the daemon and waits until it answers. Failure is not
// thrown: m_running stays false, and the test has to look at running().
void PulseTestServer::start() {
    const auto dir = m_directory.path();
    m_running = false;
    std::filesystem::create_directories(dir / "xdg");
    std::filesystem::create_directories(dir / "home");
    // A runtime directory is meant to be accessible to its owner alone.
    std::filesystem::permissions(dir / "xdg", std::filesystem::perms::owner_all);
    {
        // The block closes the file, so its contents are written out before the daemon reads it.
        // Anonymous access lets clients connect without sharing a cookie.
        std::ofstream config(dir / "server.pa");
        config << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << (dir / "native").string() << "\n";
    }
    const std::string xdg = (dir / "xdg").string();
    const std::string home = (dir / "home").string();
    const std::string configPath = (dir / "server.pa").string();
    const std::string log = "file:" + (dir / "pulse.log").string();
    // posix_spawn rather than fork: the test process has threads, and a forked child may only call
    // async-signal-safe functions before exec.
    std::vector<std::string> environment;
    // The runtime directory and home are left out here because they are added again below with the
    // test's own paths; a second entry of the same name would leave it open which one counts.
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        // Without a session bus: a daemon that finds another one's name on the bus refuses to start,
        // and the tests run in parallel.
        if (variable.starts_with("XDG_RUNTIME_DIR=") || variable.starts_with("HOME=") ||
            variable.starts_with("PULSE_SERVER=") || variable.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
            variable.starts_with("DISPLAY="))
            continue;
        environment.emplace_back(variable);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + xdg);
    environment.push_back("HOME=" + home);
    // These pointers lead into the strings of environment, which must not grow or change from here
    // until the spawn. The same holds for argv and arguments, and both lists need the closing
    // null.
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Without daemonizing, m_pid is the daemon itself and stop() can wait for it. It stays up with
    // no clients, refuses their requests to exit, and loads only the configuration written above
    // instead of the default script.
    std::vector<std::string> arguments = {
        "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
        "-F",         configPath,       "--log-target=" + log};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The call returns an error number rather than -1. Setting m_pid to -1 makes stop() leave the
    // process functions alone.
    if (posix_spawnp(&m_pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    // Waits 250 times 20 ms, at least five seconds in all. The socket can exist before the daemon
    // answers, so pactl must also get a reply; looking for the file first avoids starting pactl in
    // vain.
    for (int i = 0; i < 250; ++i) {
        if (std::filesystem::exists(dir / "native") &&
            pactl("info").find("Server Name") != std::string::npos) {
            m_running = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PulseTestServer::stop() {
    // The check matters: kill() with -1 would signal every process the user is allowed to signal.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Reaps the child, so that no zombie is left and the daemon has really gone before a
        // restart uses the same directory. Resetting m_pid then makes a second stop() harmless.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    m_running = false;
}

// The new daemon has the same address but no sources or sinks, as the old module numbers ended
// with the old process. Clearing m_sources joins the feeders, so references returned by
// addSource() are no longer valid afterwards.
void PulseTestServer::restart() {
    stop();
    m_sources.clear();
    m_sinkModules.clear();
    start();
}

PulseTestServer::~PulseTestServer() {
    stop();
    // Joins the feeder threads while the directory with their FIFOs still exists.
    m_sources.clear();
}

std::string PulseTestServer::server() const {
    return "unix:" + (m_directory.path() / "native").string();
}

// The server is named explicitly because pactl runs in the test's own environment, which may point
// to another one. Error output is merged in, so a failure comes back as text.
std::string PulseTestServer::pactl(const std::string& arguments) {
    return run("pactl -s " + server() + " " + arguments + " 2>&1");
}

// The returned feeder stays valid until the source is removed or replaced under the same name, or
// the server restarts or is destroyed. It lives on the heap, so moving the entry into the map does
// not move it.
FifoFeeder& PulseTestServer::addSource(const std::string& name, int sampleRate, int channels, double speed) {
    const auto fifo = m_directory.path() / (name + ".fifo");
    std::ostringstream arguments;
    arguments << "load-module module-pipe-source source_name=" << name << " file=" << fifo.string()
              << " format=s16le rate=" << sampleRate << " channels=" << channels;
    Source source;
    // On success pactl prints the number of the loaded module, which removeSource() needs; an
    // error message without a leading number becomes 0.
    source.module = std::atoi(pactl(arguments.str()).c_str());
    // Created after the module, which opens the reading end; the feeder's own retries cover the
    // time until that has happened.
    source.feeder = std::make_unique<FifoFeeder>(fifo, sampleRate, channels, speed);
    auto& feeder = *source.feeder;
    m_sources[name] = std::move(source);
    return feeder;
}

// An unknown name is ignored. The module is unloaded first, then erasing the entry stops and joins
// the feeder.
void PulseTestServer::removeSource(const std::string& name) {
    auto found = m_sources.find(name);
    if (found == m_sources.end())
        return;
    pactl("unload-module " + std::to_string(found->second.module));
    m_sources.erase(found);
}

void PulseTestServer::setDefaultSource(const std::string& name) {
    pactl("set-default-source " + name);
}

// PulseAudio gives each sink a monitor source called <name>.monitor, so this also adds an entry to
// the list of sources that is not a microphone.
void PulseTestServer::addSink(const std::string& name) {
    m_sinkModules.push_back(std::atoi(pactl("load-module module-null-sink sink_name=" + name).c_str()));
}

// Joins two listings by source index: with source "1 mic" and record stream "5 1" the result is
// "mic". A source recorded by two streams appears twice, and the result is empty when nothing
// records.
std::vector<std::string> PulseTestServer::recordingSources() {
    // "index name driver spec state" per source; "index source client driver spec" per record stream.
    std::map<std::string, std::string> names;
    std::istringstream sources(pactl("list short sources"));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name)
            names[index] = name;
    }
    std::vector<std::string> result;
    std::istringstream outputs(pactl("list short source-outputs"));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string index, source;
        // An index missing from the first listing is returned as it is, so a stream whose source
        // appeared or vanished between the two calls still shows up.
        if (fields >> index >> source)
            result.push_back(names.count(source) ? names[source] : source);
    }
    return result;
}

// Reads 16-bit samples from a WAV file, or from headerless data taken as 16 kHz mono. A file that
// cannot be opened gives no samples and a rate of 16000, so callers must look at the samples to
// notice. The rate pointer may be null.
std::vector<float> readAudioFile(const std::filesystem::path& path, int* sampleRate) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t offset = 0;
    int rate = 16000;
    int channels = 1;
    if (bytes.size() > 44 && bytes.compare(0, 4, "RIFF") == 0) {
        // Walk the chunks to "fmt " and "data".
        std::size_t at = 12;
        while (at + 8 <= bytes.size()) {
            uint32_t size;
            std::memcpy(&size, bytes.data() + at + 4, 4);
            if (bytes.compare(at, 4, "fmt ") == 0) {
                uint16_t ch;
                uint32_t r;
                // In the format chunk the channel count follows the 8-byte chunk header and a
                // 2-byte format tag, hence offset 10; the rate is next, at 12.
                std::memcpy(&ch, bytes.data() + at + 10, 2);
                std::memcpy(&r, bytes.data() + at + 12, 4);
                channels = ch;
                rate = int(r);
            } else if (bytes.compare(at, 4, "data") == 0) {
                offset = at + 8;
                // Cuts off whatever follows the sound, so that it is not read as samples. The
                // minimum covers a header that states more data than the file holds.
                bytes.resize(std::min<std::size_t>(bytes.size(), offset + size));
                break;
            }
            // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
    }
    std::vector<float> samples;
    // Steps over whole frames and keeps the first channel only; for stereo that is 2 bytes read
    // out of every 4. An incomplete frame at the end is dropped.
    for (std::size_t i = offset; i + 2 * channels <= bytes.size(); i += 2 * channels) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        samples.push_back(float(s) / 32768.0f);
    }
    if (sampleRate)
        *sampleRate = rate;
    return samples;
}

std::vector<float> synthesize(const std::string& text, int* sampleRate) {
    return synthesize(text, "kal16", sampleRate);
}

// The text reaches flite through a file, so apostrophes and other special characters never pass
// through the shell. If no WAV file is written, the result is empty.
std::vector<float> synthesize(const std::string& text, const std::string& voice, int* sampleRate) {
    TemporaryDirectory dir;
    const auto wav = dir.path() / "speech.wav";
    const auto textFile = dir.path() / "text.txt";
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before the command runs.
    std::ofstream(textFile) << text;
    run("flite -voice " + voice + " -f " + textFile.string() + " -o " + wav.string() + " 2>&1");
    return readAudioFile(wav, sampleRate);
}

// Takes and returns interleaved samples and changes rate and channel count together. The result is
// empty if no converter can be made for the two formats.
std::vector<float> convertAudio(const std::vector<float>& samples, int fromRate, int fromChannels, int toRate,
                                int toChannels) {
    using namespace quillet::platform;
    const AudioFormat from{double(fromRate), uint32_t(fromChannels)};
    const AudioFormat to{double(toRate), uint32_t(toChannels)};
    auto converter = AudioConverterSoxr::create(from, to);
    if (!converter)
        return {};
    std::vector<float> out;
    const std::size_t frames = samples.size() / std::size_t(fromChannels);
    // The comparison includes frames itself so that there is always a last round to signal the
    // end. With 2048 frames the rounds at 0 and 1024 are full and the one at 2048 is empty; with
    // 2500 the last one carries 452.
    for (std::size_t at = 0; at <= frames; at += 1024) {
        const bool last = at + 1024 > frames;
        const auto count = uint32_t(std::min<std::size_t>(1024, frames - at));
        // An empty last round still gets a buffer of one frame, with its length set to 0.
        AudioPcmBuffer input(from, std::max<uint32_t>(count, 1));
        input.setFrameLength(count);
        // The buffer keeps each channel separately, so the interleaved input is taken apart here
        // and put together again on output.
        for (uint32_t c = 0; c < from.channelCount; ++c)
            for (uint32_t f = 0; f < count; ++f)
                input.floatChannelData(c)[f] = samples[(at + f) * std::size_t(fromChannels) + c];
        // As capture does: the converter is asked again until it took the chunk and gave all it had.
        bool given = count == 0;
        for (bool full = true; full || !given;) {
            // Leaves ample room for the round: 1024 frames from 16000 to 48000 Hz give 1088 * 3 +
            // 1024 = 4288. An output that is filled completely may mean that more is waiting, so
            // the loop asks again.
            AudioPcmBuffer output(to, uint32_t(std::ceil(double(count + 64) * toRate / fromRate)) + 1024);
            const auto status =
                converter->convert(output, [&](AudioConverterInputStatus& status) -> const AudioPcmBuffer* {
                    // The chunk is offered exactly once. After that the converter hears either
                    // that more will follow or, in the last round, that the stream has ended,
                    // which lets it give out the samples it still holds back.
                    if (!given) {
                        given = true;
                        status = AudioConverterInputStatus::haveData;
                        return &input;
                    }
                    status =
                        last ? AudioConverterInputStatus::endOfStream : AudioConverterInputStatus::noDataNow;
                    return nullptr;
                });
            for (uint32_t f = 0; f < output.frameLength(); ++f)
                for (uint32_t c = 0; c < to.channelCount; ++c)
                    out.push_back(output.floatChannelData(c)[f]);
            full = output.frameLength() == output.frameCapacity();
            if (status != AudioConverterOutputStatus::haveData &&
                status != AudioConverterOutputStatus::inputRanDry)
                break;
        }
    }
    return out;
}

const std::vector<std::string>& dictationSentences() {
    static const std::vector<std::string> sentences = {
        "the weather will be cold and windy all week", "please call me back when you get home tonight",
        "we need to buy bread milk and eggs",          "the train to the city leaves at half past seven",
        "i will send you the report before lunch",     "my brother lives in a small house near the river",
        "can you turn off the lights in the kitchen",  "the children played in the park until dark",
        "she wrote a long letter to her old friend",
    };
    return sentences;
}

const std::vector<std::string>& dictationCommands() {
    static const std::vector<std::string> commands = {
        "open the window", "new paragraph", "send the message now", "thank you very much", "delete that",
    };
    return commands;
}

// No sentence here occurs in dictationSentences(); copying one across would make the two sets
// overlap.
const std::vector<std::string>& heldOutSentences() {
    static const std::vector<std::string> sentences = {
        "the meeting has been moved to thursday afternoon",
        "we should paint the fence before the rain comes",
        "my sister bought a new car last month",
        "the doctor said i need more sleep",
        "there is a coffee shop around the corner",
        "he forgot his keys at the office again",
        "the museum opens at nine in the morning",
        "please bring a warm coat for the trip",
        "our neighbors have two dogs and a cat",
    };
    return sentences;
}

const std::vector<std::string>& heldOutCommands() {
    static const std::vector<std::string> commands = {
        "close the door", "select all", "go back", "good morning", "stop recording",
    };
    return commands;
}

const std::vector<std::string>& recognitionVoices() {
    static const std::vector<std::string> voices = {"kal", "kal16", "awb", "rms", "slt"};
    return voices;
}

// Speech at 8000 Hz goes straight to 16000 Hz. Any other rate takes a detour through 48 kHz
// stereo, so the sample carries the effect of resampling and mixing down. Commands get a group of
// their own, such as "slt commands" beside "slt".
RecognitionSample synthesizedSample(const std::string& text, const std::string& voice, bool command) {
    int rate = 0;
    const auto speech = synthesize(text, voice, &rate);
    RecognitionSample sample;
    sample.name = voice + ": " + text;
    sample.group = command ? voice + " commands" : voice;
    sample.transcript = text;
    if (rate == 8000) {
        sample.speech = convertAudio(speech, rate, 1, 16000, 1);
    } else {
        const auto stereo = convertAudio(speech, rate, 1, 48000, 2);
        sample.speech = convertAudio(stereo, 48000, 2, 16000, 1);
    }
    return sample;
}

// Goes through 44.1 kHz stereo, a rate that is no whole multiple of 16000, unlike the 48 kHz used
// for synthesized speech.
RecognitionSample recordedSample(const std::filesystem::path& file, const std::string& transcript) {
    int rate = 0;
    const auto speech = readAudioFile(file, &rate);
    RecognitionSample sample;
    sample.name = file.filename().string();
    sample.group = "librivox";
    sample.transcript = transcript;
    const auto stereo = convertAudio(speech, rate, 1, 44100, 2);
    sample.speech = convertAudio(stereo, 44100, 2, 16000, 1);
    return sample;
}

// Belongs to an installed package and is returned without checking that it exists; that is left to
// the caller.
const std::filesystem::path& recordedClipDirectory() {
    static const std::filesystem::path directory = "/usr/share/pocketsphinx/test/data/librivox";
    return directory;
}

const std::vector<std::pair<std::string, std::string>>& recordedClips() {
    static const std::vector<std::pair<std::string, std::string>> clips = {
        {"sense_and_sensibility_01_austen_64kb-0870.wav",
         "and mister john dashwood had then leisure to consider how much there might be prudently in his "
         "power to do for them"},
        {"sense_and_sensibility_01_austen_64kb-0880.wav", "he was not an ill disposed young man"},
        {"sense_and_sensibility_01_austen_64kb-0890.wav",
         "unless to be rather cold hearted and rather selfish is to be ill disposed"},
        {"sense_and_sensibility_01_austen_64kb-0920.wav",
         "had he married a more a amiable woman he might have been made still more respectable than he was"},
        {"sense_and_sensibility_01_austen_64kb-0930.wav", "he might even have been made amiable himself"},
    };
    return clips;
}

// Reduces text to lowercase words with single spaces: "Please, call ME!" becomes "please call me".
// Apostrophes stay, so "don't" remains one word, while a hyphen separates two.
std::string normalizedWords(const std::string& text) {
    std::string out;
    // Starting as if after a space keeps leading punctuation from producing a blank.
    bool space = true;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '\'') {
            out += char(std::tolower(c));
            space = false;
        } else if (!space) {
            out += ' ';
            space = true;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Counts the fewest word insertions, deletions and substitutions that turn the reference into the
// hypothesis, divided by the number of reference words. "open the window" heard as "open window
// now" needs 2 edits, giving 2/3. Many extra words can push it above 1, and swapping the arguments
// changes the divisor.
double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
    auto split = [](const std::string& text) {
        std::vector<std::string> words;
        std::istringstream in(normalizedWords(text));
        // The dictionary writes the titles abbreviated; either form is the same word.
        static const std::map<std::string, std::string> titles = {
            {"mister", "mr"}, {"missus", "mrs"}, {"doctor", "dr"}};
        for (std::string w; in >> w;) {
            const auto title = titles.find(w);
            words.push_back(title != titles.end() ? title->second : w);
        }
        return words;
    };
    const auto ref = split(reference);
    const auto hyp = split(hypothesis);
    // Cell d[i][j] holds the edits between the first i reference words and the first j hypothesis
    // words. The first column is all deletions and the first row all insertions.
    std::vector<std::vector<std::size_t>> d(ref.size() + 1, std::vector<std::size_t>(hyp.size() + 1));
    for (std::size_t i = 0; i <= ref.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        d[0][j] = j;
    // Each cell needs its neighbours above, to the left and diagonally before it, so the rows are
    // filled in order. A diagonal step is free when the words are equal.
    for (std::size_t i = 1; i <= ref.size(); ++i)
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    // An empty reference would divide by zero: it scores 0 if nothing was recognized either, and 1
    // otherwise.
    return ref.empty() ? (hyp.empty() ? 0.0 : 1.0) : double(d[ref.size()][hyp.size()]) / double(ref.size());
}

// The closing 。 is ignored in scoring, but the way numbers are written is not: 三 in place of 3
// counts as an error.
const std::vector<std::string>& japaneseSentences() {
    static const std::vector<std::string> sentences = {
        "明日の会議は午後3時から始まります。",
        "田中さんに資料を送ってください。",
        "新しいプロジェクトの予算は500万円です。",
        "来週の月曜日に大阪へ出張します。",
        "このアプリはキーボードだけで操作できます。",
        "佐藤部長から電話がありました。",
        "駅前のコーヒーショップで待ち合わせをしましょう。",
        "今日は朝から雨が降っています。",
        "会議室の予約を2時間延長してください。",
        "メールの返信が遅れて申し訳ありません。",
        "東京の人口はおよそ1400万人です。",
        "山本さんは来月から新しいチームに入ります。",
        "パスワードを変更したらログインできなくなりました。",
        "資料は共有フォルダに保存してあります。",
        "次のバスは10分後に来ます。",
        "お客様からの問い合わせに回答しました。",
        "ソフトウェアの更新は今夜行います。",
        "鈴木さんの誕生日は5月20日です。",
        "このレストランのカレーはとても美味しいです。",
        "売上は先月より15パーセント増えました。",
        "プリンターのインクが切れています。",
        "京都の旅行は3泊4日の予定です。",
        "新しいスマートフォンを買いました。",
        "明日までに報告書を書き終えます。",
        "高橋さんと一緒にランチに行きました。",
        "データベースのバックアップを毎日取っています。",
        "週末は家族と公園に出かけます。",
        "駐車場は建物の裏にあります。",
        "インターネットの接続が不安定です。",
        "よろしくお願いいたします。",
    };
    return sentences;
}

// Works like synthesize() with Open JTalk: the text goes through a file and the rate is read from
// the WAV. The dictionary and voice are expected at fixed system paths; if no sound is written,
// the speech comes from an empty input.
RecognitionSample japaneseSample(const std::string& text) {
    TemporaryDirectory dir;
    const auto wav = dir.path() / "speech.wav";
    const auto textFile = dir.path() / "text.txt";
    std::ofstream(textFile) << text;
    run("open_jtalk -x /var/lib/mecab/dic/open-jtalk/naist-jdic -m "
        "/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice -ow " +
        wav.string() + " " + textFile.string() + " 2>&1");
    int rate = 0;
    const auto speech = readAudioFile(wav, &rate);
    RecognitionSample sample;
    sample.name = "jtalk: " + text;
    sample.group = "jtalk";
    sample.transcript = text;
    const auto stereo = convertAudio(speech, rate, 1, 48000, 2);
    sample.speech = convertAudio(stereo, 48000, 2, 16000, 1);
    return sample;
}

// Decodes UTF-8 into code points and keeps what counts for scoring, so that width, letter case,
// spaces and punctuation do not matter.
std::u32string normalizedCharacters(const std::string& text) {
    std::u32string decoded;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and the mask in the next line strips its length bits.
        // For あ, bytes E3 81 82, the length is 3 and the value grows from 3 to C1 to 3042 in
        // hexadecimal.
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? c : c & (0xFF >> (length + 1));
        // The bound on the text size keeps a character cut off at the end from being read past the
        // string.
        for (int k = 1; k < length && i + std::size_t(k) < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
        i += std::size_t(length);
        // Full-width forms lie at a fixed distance from ASCII: Ａ, U+FF21, becomes U+0041 and then
        // "a" below. This must come before the ASCII test, which also drops full-width punctuation
        // once it is mapped.
        if (point >= 0xFF01 && point <= 0xFF5E)
            point -= 0xFEE0;
        if (point < 0x80) {
            if (!std::isalnum(static_cast<int>(point)))
                continue;
            point = char32_t(std::tolower(static_cast<int>(point)));
        }
        // Ideographic space and punctuation, brackets, the middle dot, the long vowel mark's wave form.
        static const std::u32string skipped = U"\u3000、。，．・「」『』（）！？〜…";
        // The long vowel mark ー itself is not in the list and does count, as it distinguishes
        // words.
        if (skipped.find(point) != std::u32string::npos)
            continue;
        decoded += point;
    }
    return decoded;
}

// The same edit distance as wordErrorRate(), over characters, since Japanese is written without
// spaces between words. "3時" heard as "三時" is one edit in two characters, or 0.5.
double characterErrorRate(const std::string& reference, const std::string& hypothesis) {
    const std::u32string ref = normalizedCharacters(reference);
    const std::u32string hyp = normalizedCharacters(hypothesis);
    // Each row depends only on the one before it, so two rows take the place of the full table.
    std::vector<std::size_t> previous(hyp.size() + 1), current(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            current[j] = std::min(
                {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        // After the swap the finished row is in previous, which is why the result is read from
        // there and not from current.
        std::swap(previous, current);
    }
    return ref.empty() ? (hyp.empty() ? 0.0 : 1.0) : double(previous[hyp.size()]) / double(ref.size());
}

} // namespace quillet::test
