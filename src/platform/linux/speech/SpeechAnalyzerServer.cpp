/*
 * Transcribes recordings by posting them as WAV files to a speech recognition server over HTTP, in
 * one of two API styles. start() does the work on its caller's thread: it gathers buffers, sends
 * the current window at intervals for provisional text, then sends the whole recording once for
 * the final text. Two stop sources steer it from other threads: m_endOfPartials gives up live
 * requests only, while m_cancelled also gives up the final one. decode() puts the setContext()
 * phrases into each request, so the context belongs before start().
 */
#include "platform/linux/speech/SpeechAnalyzerServer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QUrl>

#include "common/Localization.h"
#include "common/Logging.h"

namespace quillet::platform {

namespace {

// Window lengths, the WAV header and the accepted input format all derive from this rate, so they
// stay in step when it changes.
constexpr int kSampleRate = 16000;
// The stretch of audio whose loudness decides where a live window is closed.
constexpr std::size_t kLoudnessFrame = kSampleRate / 10;

const std::string kServerName = "音声認識サーバー";

// Trailing slashes are stripped first, so a base ending in "/" and a path such as "/health" join
// with a single slash.
QUrl endpoint(const std::string& base, const char* path) {
    QString url = QString::fromStdString(base);
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return QUrl(url + QLatin1String(path));
}

// multipart/form-data, written out here so that the analyzer needs nothing of Qt's network module.
// The boundary is random: a recording's samples could contain any fixed one.
class FormData {
public:
    FormData()
        : m_boundary("quillet-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                     QByteArray::number(QRandomGenerator::global()->generate64(), 16)) {}

    void addField(const char* name, const std::string& value) {
        addPart(QByteArray("form-data; name=\"") + name + "\"", {}, QByteArray::fromStdString(value));
    }
    void addFile(const char* name, const char* fileName, const QByteArray& contentType,
                 const QByteArray& data) {
        addPart(QByteArray("form-data; name=\"") + name + "\"; filename=\"" + fileName + "\"", contentType,
                data);
    }

    QByteArray contentType() const { return "multipart/form-data; boundary=" + m_boundary; }
    // The closing delimiter goes on a copy; m_body itself stays open, so parts can still be added
    // after a call.
    QByteArray body() const { return m_body + "--" + m_boundary + "--\r\n"; }

private:
    // An empty contentType leaves that header out, as for plain fields. The blank line ends the
    // part's headers, and the line break after the data belongs to the next delimiter, not to the
    // data.
    void addPart(const QByteArray& disposition, const QByteArray& contentType, const QByteArray& data) {
        m_body += "--" + m_boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
        if (!contentType.isEmpty())
            m_body += "Content-Type: " + contentType + "\r\n";
        m_body += "\r\n" + data + "\r\n";
    }

    QByteArray m_boundary;
    QByteArray m_body;
};

// The server's text without surrounding space. Control characters are taken out where every
// recognizer's text enters the speech service.
std::string cleanTranscript(const QString& text) {
    return text.trimmed().toStdString();
}

// Durations under one second count as 1000 ms, so a window is never shorter than 16000 frames.
// Multiplying before dividing keeps odd milliseconds: 1234 ms gives 19744 frames.
std::size_t framesOf(std::chrono::milliseconds duration) {
    return std::size_t(std::max<std::int64_t>(duration.count(), 1000)) * kSampleRate / 1000;
}

// Where to close a live window between `from` and `to`: the middle of the quietest tenth of a second,
// so that the cut falls between words rather than inside one.
std::size_t quietestPoint(const std::vector<float>& audio, std::size_t from, std::size_t to) {
    to = std::min(to, audio.size());
    // Stays at the end of the range when not even one full loudness frame fits into it.
    std::size_t best = to;
    double bestEnergy = std::numeric_limits<double>::infinity();
    for (std::size_t start = from; start + kLoudnessFrame <= to; start += kLoudnessFrame) {
        double energy = 0;
        for (std::size_t i = start; i < start + kLoudnessFrame; ++i)
            energy += double(audio[i]) * audio[i];
        // The strict comparison keeps the earliest of equally quiet frames. In pure silence the
        // cut therefore lands 800 samples after `from`.
        if (energy < bestEnergy) {
            bestEnergy = energy;
            best = start + kLoudnessFrame / 2;
        }
    }
    return best;
}

} // namespace

// The outcome of one request: text on success, possibly empty; an error message on failure;
// neither when it was cancelled, so callers can pass over a cancelled request without reporting
// it.
struct SpeechAnalyzerServer::Decoded {
    std::optional<std::string> text;
    std::string error; // empty with no text: the request was given up
};

SpeechAnalyzerServer::SpeechAnalyzerServer(Options options, std::shared_ptr<LocalHttpClient> http)
    : m_options(std::move(options))
    , m_http(std::move(http)) {}

SpeechAnalyzerServer::~SpeechAnalyzerServer() = default;

// Writes a 44-byte header followed by 16-bit mono samples. The helpers emit the low byte first by
// shifting, so the result is little-endian, as WAV requires, whatever the host's byte order.
std::string SpeechAnalyzerServer::wavFile(std::span<const float> samples, int sampleRate) {
    auto put32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += char((v >> (8 * i)) & 0xff);
    };
    auto put16 = [](std::string& out, uint16_t v) {
        out += char(v & 0xff);
        out += char(v >> 8);
    };
    const uint32_t dataBytes = uint32_t(samples.size() * 2);
    std::string out;
    out.reserve(44 + dataBytes);
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, 1); // mono
    put32(out, uint32_t(sampleRate));
    // Bytes per second: at 16000 Hz with two bytes a sample this is 32000. The next two fields are
    // bytes per frame and bits per sample.
    put32(out, uint32_t(sampleRate * 2));
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    // Clamping comes before scaling, so an overdriven sample saturates at 32767 or -32767 instead
    // of wrapping round to the opposite sign. 0.5 becomes 16384.
    for (float sample : samples)
        put16(out, uint16_t(int16_t(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f))));
    return out;
}

void SpeechAnalyzerServer::checkAddress(const Options& options) {
    if (isPermittedAddress(options.serverUrl, options.allowedHost))
        return;
    throw SpeechPlatformError(localizedFormat(
        "音声認識サーバーのアドレス %@ はこのコンピューターの外を指しているか正しくないため、使用しません。"
        "このコンピューター上のサーバーの http:// の URL を指定するか、外のホストを使う場合は許可するホスト"
        "（allowedHost）に明示してください。",
        {options.serverUrl}));
}

// Throws unless the server answers and has a model ready. The address is checked first, so nothing
// is sent to a host that is not permitted.
void SpeechAnalyzerServer::checkServer(const Options& options, LocalHttpClient& http,
                                       std::chrono::milliseconds timeout) {
    checkAddress(options);
    HttpRequest request;
    request.url = options.api == Api::whisperServer ? endpoint(options.serverUrl, "/health")
                                                    : endpoint(options.serverUrl, "/v1/models");
    request.allowedHost = options.allowedHost;
    request.timeLimit = timeout;
    const std::string where = options.serverUrl;
    const HttpResponse answer = http.exchangeAndWait(std::move(request));
    if (answer.failure != HttpResponse::Failure::none)
        throw SpeechPlatformError(describeHttpFailure(answer, kServerName, where));
    if (options.api == Api::whisperServer) {
        // whisper-server answers 503 while it is still loading its model; servers without a health
        // endpoint (404) load the model before they listen.
        if (answer.status == 200 || answer.status == 404)
            return;
        throw SpeechPlatformError("音声認識サーバー（" + where + "）のモデルが読み込まれていません。");
    }
    // A body that is not the expected JSON also yields an empty array here, and so ends in the
    // same error as an empty model list.
    const QJsonArray models =
        QJsonDocument::fromJson(answer.body).object().value(QLatin1String("data")).toArray();
    if (answer.status != 200 || models.isEmpty())
        throw SpeechPlatformError("音声認識サーバー（" + where + "）にモデルがありません。");
}

// Replaces the earlier phrases and joins the new ones with commas, skipping empty ones: "a", "",
// "b" becomes "a, b".
void SpeechAnalyzerServer::setContext(const std::vector<std::string>& contextualStrings) {
    m_prompt.clear();
    for (const std::string& phrase : contextualStrings) {
        if (phrase.empty())
            continue;
        if (!m_prompt.empty())
            m_prompt += ", ";
        m_prompt += phrase;
    }
}

std::optional<AudioFormat> SpeechAnalyzerServer::bestAvailableAudioFormat(const AudioFormat&) {
    return AudioFormat{double(kSampleRate), 1};
}

// start() appends samples as they come, without resampling, so any other format has to be refused
// here.
void SpeechAnalyzerServer::prepareToAnalyze(const AudioFormat& format) {
    if (!(format == AudioFormat{double(kSampleRate), 1}))
        throw SpeechPlatformError("音声認識サーバーには 16 kHz モノラルの音声しか送れません。");
}

// Blocks until the server answers, the time limit passes or `stop` is triggered. Failures come
// back in the result, leaving the caller to decide whether they matter.
SpeechAnalyzerServer::Decoded SpeechAnalyzerServer::decode(std::span<const float> audio,
                                                           std::stop_token stop) const {
    FormData form;
    form.addFile("file", "audio.wav", "audio/wav", QByteArray::fromStdString(wavFile(audio, kSampleRate)));
    const char* path = "/inference";
    if (m_options.api == Api::openAi) {
        path = "/v1/audio/transcriptions";
        form.addField("model", m_options.model);
    }
    form.addField("language", m_options.language);
    if (!m_prompt.empty())
        form.addField("prompt", m_prompt);
    form.addField("temperature", "0");
    form.addField("response_format", "json");

    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = endpoint(m_options.serverUrl, path);
    request.allowedHost = m_options.allowedHost;
    request.headers = {{"Content-Type", form.contentType()}, {"Accept", "application/json"}};
    request.body = form.body();
    request.timeLimit = m_options.requestTimeout;
    const HttpResponse answer = m_http->exchangeAndWait(std::move(request), std::move(stop));
    if (answer.failure == HttpResponse::Failure::cancelled)
        return {};
    if (!answer.succeeded())
        return {std::nullopt, describeHttpFailure(answer, kServerName, m_options.serverUrl)};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parseError);
    const QJsonValue text = document.object().value(QLatin1String("text"));
    // An empty string is a valid answer; only a missing or non-string "text" counts as unreadable.
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !text.isString())
        return {std::nullopt, "音声認識サーバーの応答を読み取れません。"};
    return {cleanTranscript(text.toString()), {}};
}

void SpeechAnalyzerServer::start(std::shared_ptr<AnalyzerInputStream> input) {
    if (!m_run.begin(input))
        return;
    // m_endOfPartials is left out on purpose: ending the live requests must not skip the final
    // decode.
    auto cancelled = [this] { return m_run.isCancelled() || m_cancelled.stop_requested(); };
    // Texts of consecutive windows: Japanese and Chinese are written without spaces between them.
    const bool spaced = m_options.language != "ja" && m_options.language != "zh";
    auto joined = [spaced](const std::string& before, const std::string& after) {
        if (before.empty() || after.empty())
            return before + after;
        return spaced ? before + " " + after : before + after;
    };

    const std::size_t windowLimit = framesOf(m_options.partialWindow);
    std::vector<float> audio;
    // Never passes audio.size(), because quietestPoint() limits its range to the audio present;
    // the subtraction below cannot wrap.
    std::size_t windowStart = 0;   // the live decodes cover audio from here on
    std::string closedWindowsText; // the text of the audio before windowStart
    std::size_t decodedFrames = 0;
    auto lastRequest = std::chrono::steady_clock::now();
    auto append = [&audio](const AudioPcmBufferPtr& buffer) {
        if (const float* plane = buffer->floatChannelData(0))
            audio.insert(audio.end(), plane, plane + buffer->frameLength());
    };
    bool ended = false;
    while (!ended && !cancelled()) {
        AudioPcmBufferPtr first = input->next(); // nothing once the input has ended or was cancelled
        if (!first)
            break;
        append(first);
        // Takes in whatever queued up during the last request, so one decode catches up with it
        // all. If the input has ended, the loop leaves for the final decode without another live
        // one.
        for (const AudioPcmBufferPtr& buffer : input->drain(ended))
            append(buffer);
        if (ended)
            break;
        if (audio.size() <= decodedFrames ||
            std::chrono::steady_clock::now() - lastRequest < m_options.partialInterval)
            continue;
        // Noted before the request, so a failed decode is not repeated until new audio arrives.
        decodedFrames = audio.size();
        std::optional<std::string> volatileText;
        if (audio.size() - windowStart > windowLimit) {
            // The cut is sought in the last third of the window: with a 15 s limit, between 10 s
            // and 15 s after windowStart. Audio behind the cut is left for the next round, so this
            // round's text covers closed windows only.
            const std::size_t cut =
                quietestPoint(audio, windowStart + windowLimit * 2 / 3, windowStart + windowLimit);
            Decoded closing =
                decode(std::span(audio).subspan(windowStart, cut - windowStart), m_endOfPartials.get_token());
            // Moved on even when the decode failed, so that the live requests stay bounded; the final
            // decode covers everything anyway.
            windowStart = cut;
            if (closing.text && !closing.text->empty()) {
                closedWindowsText = joined(closedWindowsText, *closing.text);
                volatileText = closedWindowsText;
            } else if (!closing.error.empty()) {
                qCInfo(lcSpeech) << "partial decode failed:" << QString::fromStdString(closing.error);
            }
        } else {
            Decoded live = decode(std::span(audio).subspan(windowStart), m_endOfPartials.get_token());
            if (live.text && !live.text->empty())
                volatileText = joined(closedWindowsText, *live.text);
            else if (!live.error.empty())
                qCInfo(lcSpeech) << "partial decode failed:" << QString::fromStdString(live.error);
        }
        // Counted from the end of the request, so a slow server still gets the full interval
        // between two live decodes.
        lastRequest = std::chrono::steady_clock::now();
        if (volatileText && !cancelled())
            m_run.results()->publish({*volatileText, false});
    }

    std::exception_ptr failure;
    if (!cancelled() && !input->isCancelled() && !audio.empty()) {
        // Uses m_cancelled's token, since finalizeAndFinishThroughEndOfInput() has usually stopped
        // m_endOfPartials by now. The whole recording is decoded again, so window cuts and failed
        // live decodes leave no trace in the final text.
        Decoded whole = decode(audio, m_cancelled.get_token());
        if (whole.text && !whole.text->empty())
            m_run.results()->publish({*whole.text, true});
        else if (!whole.error.empty())
            failure = std::make_exception_ptr(SpeechPlatformError(whole.error));
    }
    m_run.end(failure);
}

// Call it from another thread than start(), which has to run on to its end for the wait to finish.
void SpeechAnalyzerServer::finalizeAndFinishThroughEndOfInput() {
    // The input has ended: a live decode still in flight would only delay the final one.
    m_endOfPartials.request_stop();
    m_run.waitUntilEnded();
}

// Both stops are requested before waiting; otherwise the wait could last as long as the request in
// flight.
void SpeechAnalyzerServer::cancelAndFinishNow() {
    m_cancelled.request_stop();
    m_endOfPartials.request_stop();
    m_run.cancelAndWait();
}

} // namespace quillet::platform
