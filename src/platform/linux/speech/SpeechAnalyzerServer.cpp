#include "platform/linux/speech/SpeechAnalyzerServer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include <QEventLoop>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include "common/Logging.h"

namespace quillet::platform {

namespace {

constexpr int kSampleRate = 16000;

QUrl endpoint(const std::string& base, const char* path) {
    QString url = QString::fromStdString(base);
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return QUrl(url + QLatin1String(path));
}

QHttpPart textPart(const char* name, const std::string& value) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(QLatin1String(name)));
    part.setBody(QByteArray::fromStdString(value));
    return part;
}

// The outcome of one blocking HTTP exchange.
struct Exchange {
    enum class Status { finished, aborted, timedOut, failed };
    Status status = Status::failed;
    int httpStatus = 0;
    QByteArray body;
    QString errorText;
};

// Sends a request on the calling thread, running a local event loop until the answer, the timeout, or
// `shouldAbort` (polled every 20 ms) turns true.
Exchange exchange(const std::function<QNetworkReply*(QNetworkAccessManager&)>& send,
                  std::chrono::milliseconds timeout, const std::function<bool()>& shouldAbort) {
    QNetworkAccessManager manager;
    QEventLoop loop;
    Exchange result;
    QNetworkReply* reply = send(manager);
    QTimer poll;
    poll.setInterval(20);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (shouldAbort && shouldAbort()) {
            result.status = Exchange::Status::aborted;
            loop.quit();
        }
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        result.status = Exchange::Status::timedOut;
        loop.quit();
    });
    poll.start();
    deadline.start(int(timeout.count()));
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
    } else {
        result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        if (reply->error() != QNetworkReply::NoError && result.httpStatus == 0) {
            result.status = Exchange::Status::failed;
            result.errorText = reply->errorString();
        } else {
            result.status = Exchange::Status::finished;
        }
    }
    delete reply;
    return result;
}

std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

} // namespace

SpeechAnalyzerServer::SpeechAnalyzerServer(Options options)
    : m_options(std::move(options)) {}

SpeechAnalyzerServer::~SpeechAnalyzerServer() = default;

std::string SpeechAnalyzerServer::wavFile(const std::vector<float>& samples, int sampleRate) {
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
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, 1); // mono
    put32(out, uint32_t(sampleRate));
    put32(out, uint32_t(sampleRate * 2));
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    for (float sample : samples)
        put16(out, uint16_t(int16_t(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f))));
    return out;
}

void SpeechAnalyzerServer::checkServer(const Options& options, std::chrono::milliseconds timeout) {
    const QUrl url = options.api == Api::whisperServer ? endpoint(options.serverUrl, "/health")
                                                       : endpoint(options.serverUrl, "/v1/models");
    const std::string where = options.serverUrl;
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        throw SpeechPlatformError("音声認識サーバーの URL が正しくありません: " + where);
    Exchange answer = exchange(
        [&](QNetworkAccessManager& manager) { return manager.get(QNetworkRequest(url)); }, timeout, {});
    if (answer.status != Exchange::Status::finished)
        throw SpeechPlatformError("音声認識サーバー（" + where + "）に接続できません。");
    if (options.api == Api::whisperServer) {
        // whisper-server answers 503 while it is still loading its model; servers without a health
        // endpoint (404) load the model before they listen.
        if (answer.httpStatus == 200 || answer.httpStatus == 404)
            return;
        throw SpeechPlatformError("音声認識サーバー（" + where + "）のモデルが読み込まれていません。");
    }
    const QJsonArray models =
        QJsonDocument::fromJson(answer.body).object().value(QLatin1String("data")).toArray();
    if (answer.httpStatus != 200 || models.isEmpty())
        throw SpeechPlatformError("音声認識サーバー（" + where + "）にモデルがありません。");
}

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

void SpeechAnalyzerServer::prepareToAnalyze(const AudioFormat& format) {
    if (!(format == AudioFormat{double(kSampleRate), 1}))
        throw SpeechPlatformError("音声認識サーバーには 16 kHz モノラルの音声しか送れません。");
}

void SpeechAnalyzerServer::start(std::shared_ptr<AnalyzerInputStream> input) {
    if (!m_run.begin(input))
        return;
    auto cancelled = [this] { return m_run.isCancelled(); };

    // One decode of everything heard so far; the transcript, or an error text.
    auto decode = [&](const std::vector<float>& audio, const std::function<bool()>& shouldAbort,
                      std::string& error) -> std::optional<std::string> {
        const QByteArray wav = QByteArray::fromStdString(wavFile(audio, kSampleRate));
        Exchange answer = exchange(
            [&](QNetworkAccessManager& manager) {
                auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
                QHttpPart file;
                file.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("audio/wav"));
                file.setHeader(QNetworkRequest::ContentDispositionHeader,
                               QStringLiteral("form-data; name=\"file\"; filename=\"audio.wav\""));
                file.setBody(wav);
                multipart->append(file);
                const char* path = "/inference";
                if (m_options.api == Api::openAi) {
                    path = "/v1/audio/transcriptions";
                    multipart->append(textPart("model", m_options.model));
                }
                multipart->append(textPart("language", m_options.language));
                if (!m_prompt.empty())
                    multipart->append(textPart("prompt", m_prompt));
                multipart->append(textPart("temperature", "0"));
                multipart->append(textPart("response_format", "json"));
                QNetworkReply* reply =
                    manager.post(QNetworkRequest(endpoint(m_options.serverUrl, path)), multipart);
                multipart->setParent(reply);
                return reply;
            },
            m_options.requestTimeout, shouldAbort);
        switch (answer.status) {
        case Exchange::Status::aborted:
            return std::nullopt;
        case Exchange::Status::timedOut:
            error = "音声認識サーバーが時間内に応答しませんでした。";
            return std::nullopt;
        case Exchange::Status::failed:
            error = "音声認識サーバーに接続できません: " + answer.errorText.toStdString();
            return std::nullopt;
        case Exchange::Status::finished:
            break;
        }
        if (answer.httpStatus != 200) {
            error =
                "音声認識サーバーがエラーを返しました（HTTP " + std::to_string(answer.httpStatus) + "）。";
            return std::nullopt;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parseError);
        const QJsonValue text = document.object().value(QLatin1String("text"));
        if (parseError.error != QJsonParseError::NoError || !document.isObject() || !text.isString()) {
            error = "音声認識サーバーの応答を読み取れません。";
            return std::nullopt;
        }
        return trimmed(text.toString());
    };

    std::vector<float> audio;
    std::size_t decodedFrames = 0;
    auto lastRequest = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && !cancelled()) {
        for (const AudioPcmBufferPtr& buffer : input->drain(ended)) {
            if (const float* plane = buffer->floatChannelData(0))
                audio.insert(audio.end(), plane, plane + buffer->frameLength());
        }
        if (ended)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (audio.size() > decodedFrames && now - lastRequest >= m_options.partialInterval) {
            decodedFrames = audio.size();
            std::string error;
            // A partial decode gives way at once to the end of the input or a cancel.
            auto text = decode(
                audio, [&] { return cancelled() || input->isEnded(); }, error);
            lastRequest = std::chrono::steady_clock::now();
            if (text && !text->empty() && !cancelled())
                m_run.results()->publish({*text, false});
            else if (!error.empty())
                qCInfo(lcSpeech) << "partial decode failed:" << QString::fromStdString(error);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::exception_ptr failure;
    if (!cancelled() && !input->isCancelled() && !audio.empty()) {
        std::string error;
        auto text = decode(audio, cancelled, error);
        if (text && !text->empty())
            m_run.results()->publish({*text, true});
        else if (!error.empty())
            failure = std::make_exception_ptr(SpeechPlatformError(error));
    }
    m_run.end(failure);
}

void SpeechAnalyzerServer::finalizeAndFinishThroughEndOfInput() {
    m_run.waitUntilEnded();
}

void SpeechAnalyzerServer::cancelAndFinishNow() {
    m_run.cancelAndWait();
}

} // namespace quillet::platform
