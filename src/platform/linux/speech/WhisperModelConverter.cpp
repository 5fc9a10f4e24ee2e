/*
 * Converts a Whisper checkpoint in the transformers layout (configuration, vocabulary, safetensors
 * weights) into the single binary file whisper.cpp loads. ensureConverted takes a lock and returns
 * an existing result, or calls convert, which has writeModel fill a temporary file and renames it
 * once it is complete. The output has no index: header, filter bank, tokens and tensors are read
 * back by position, so the order and width of the writes are the format itself. Bad input and
 * failed writes go through fail, which throws SpeechPlatformError.
 */
#include "platform/linux/speech/WhisperModelConverter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <ggml.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/SpeechAnalyzer.h"

namespace quillet::platform::WhisperModelConverter {

namespace {

// A file of this name counts as a finished conversion. Changing it would leave earlier results
// unused and convert each model again.
constexpr const char* kConverted = "converted-ggml-model.bin";
// Goes out as a native 32-bit integer, so on a little-endian machine the bytes in the file are 6c
// 6d 67 67.
constexpr std::uint32_t kMagic = 0x67676d6c; // "ggml"
// whisper.cpp computes a 400-sample FFT at 16 kHz and expects the filter bank over its 201 bins.
constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
// A safetensors header is a few tens of kilobytes; anything past this is not one.
constexpr std::uint64_t kMaxHeader = 64ull << 20;

// Names only the last component of the folder. Being [[noreturn]], it lets callers such as
// hyperparameter end a branch with it and return nothing.
[[noreturn]] void fail(const std::filesystem::path& folder, const std::string& cause) {
    throw SpeechPlatformError("音声認識モデルを変換できません（" + folder.filename().string() +
                              "）: " + cause);
}

// A file that cannot be opened is reported as absent, whatever the cause. Valid JSON with an array
// at the top counts as broken, since the callers look values up by key.
QJsonObject readJsonObject(const std::filesystem::path& folder, const std::string& name) {
    QFile file(QString::fromStdString((folder / name).string()));
    if (!file.open(QIODevice::ReadOnly))
        fail(folder, name + " がありません。");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(folder, name + " が壊れています。");
    return document.object();
}

// The configuration's integer, which must be there and positive.
std::int32_t hyperparameter(const std::filesystem::path& folder, const QJsonObject& config, const char* key,
                            std::optional<std::int32_t> fallback = std::nullopt) {
    const QJsonValue value = config.value(QLatin1String(key));
    // An explicit null is treated like an absent key, so "max_length": null takes the fallback. A
    // value that is present but wrong does not fall back; it fails below.
    if (value.isUndefined() || value.isNull()) {
        if (fallback)
            return *fallback;
        fail(folder, std::string("config.json に ") + key + " がありません。");
    }
    const double number = value.toDouble(-1);
    // A string or other non-number became -1 above and fails with the negatives. The upper bound
    // keeps the cast within 32 bits. 1500 passes; 0, 1.5 and "80" do not.
    if (number <= 0 || number > 1e7 || number != std::floor(number))
        fail(folder, std::string("config.json の ") + key + " が不正です。");
    return std::int32_t(number);
}

// The mel filter bank Whisper was trained with: librosa's default filters.mel (Slaney's mel scale,
// area-normalized triangles) for 16 kHz, a 400-point FFT and `mels` bands, row by band.
std::vector<float> melFilters(int mels) {
    // The scale is linear up to 1000 Hz and logarithmic above. 1000 / (200 / 3) makes 1000 Hz mel
    // 15, and 27 log steps further, at 6400 Hz, it reaches 42. The two lambdas must stay exact
    // inverses, or the band edges shift.
    constexpr double minLogHz = 1000.0;
    constexpr double linearStep = 200.0 / 3.0;
    constexpr double minLogMel = minLogHz / linearStep;
    const double logStep = std::log(6.4) / 27.0;
    auto hzToMel = [&](double hz) {
        return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / linearStep;
    };
    auto melToHz = [&](double mel) {
        return mel >= minLogMel ? minLogHz * std::exp(logStep * (mel - minLogMel)) : mel * linearStep;
    };
    const int bins = kFftSize / 2 + 1;
    const double topMel = hzToMel(kSampleRate / 2.0);
    // Points evenly spaced in mel from 0 to 8000 Hz. Band m spans points m to m + 2 and peaks at m
    // + 1, so neighbours overlap by half and `mels` bands need two points more.
    std::vector<double> edges(std::size_t(mels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = melToHz(topMel * double(i) / double(mels + 1));
    std::vector<float> filters(std::size_t(mels) * std::size_t(bins));
    for (int m = 0; m < mels; ++m) {
        const double lower = edges[std::size_t(m)];
        const double centre = edges[std::size_t(m) + 1];
        const double upper = edges[std::size_t(m) + 2];
        // A triangle of this height has area 1, so the wide bands at high frequencies do not
        // outweigh the narrow low ones.
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const double hz = double(k) * kSampleRate / kFftSize;
            const double rising = (hz - lower) / (centre - lower);
            const double falling = (upper - hz) / (upper - centre);
            // The smaller slope is positive only between the edges, and the clamp zeroes the rest.
            // With 80 bands the first runs from 0 over about 37 to about 74 Hz. Bins lie 40 Hz
            // apart, so only bin 1 gets a weight there: about 0.93 * 0.027 = 0.025.
            filters[std::size_t(m) * std::size_t(bins) + std::size_t(k)] =
                float(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

// GPT-2's byte-level BPE writes every byte as a printable code point; the vocabulary stores tokens in
// that form, whisper.cpp wants their bytes.
std::map<char32_t, unsigned char> byteDecoder() {
    std::map<char32_t, unsigned char> decoder;
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        // Bytes that are not printable take the code points from 256 on, in byte order: 0 becomes
        // 256, a newline 266, a space 288. shifted advances only in that arm of the conditional,
        // so the numbering has no gaps.
        decoder[printable ? char32_t(b) : char32_t(256 + shifted++)] = static_cast<unsigned char>(b);
    }
    return decoder;
}

// The transformers name of a tensor -> whisper.cpp's; nothing for a tensor whisper.cpp does not take.
std::optional<std::string> whisperName(const std::string& name) {
    // Despite its name, final_layer_norm belongs to each block and becomes mlp_ln. The norm after
    // the last block is the layer_norm in the next table.
    static const std::map<std::string, std::string> inLayer = {
        {"self_attn.k_proj", "attn.key"},
        {"self_attn.q_proj", "attn.query"},
        {"self_attn.v_proj", "attn.value"},
        {"self_attn.out_proj", "attn.out"},
        {"self_attn_layer_norm", "attn_ln"},
        {"encoder_attn.k_proj", "cross_attn.key"},
        {"encoder_attn.q_proj", "cross_attn.query"},
        {"encoder_attn.v_proj", "cross_attn.value"},
        {"encoder_attn.out_proj", "cross_attn.out"},
        {"encoder_attn_layer_norm", "cross_attn_ln"},
        {"fc1", "mlp.0"},
        {"fc2", "mlp.2"},
        {"final_layer_norm", "mlp_ln"},
    };
    static const std::map<std::string, std::string> whole = {
        {"encoder.layer_norm.bias", "encoder.ln_post.bias"},
        {"encoder.layer_norm.weight", "encoder.ln_post.weight"},
        {"encoder.embed_positions.weight", "encoder.positional_embedding"},
        {"decoder.layer_norm.bias", "decoder.ln.bias"},
        {"decoder.layer_norm.weight", "decoder.ln.weight"},
        {"decoder.embed_positions.weight", "decoder.positional_embedding"},
        {"decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
    };
    // The output projection is the token embedding again (tied weights).
    if (name.rfind("model.", 0) != 0)
        return std::nullopt;
    const std::string rest = name.substr(6);
    std::vector<std::string> parts;
    // The piece after the last dot is stored before the loop ends, so parts has at least one
    // element.
    for (std::size_t at = 0;;) {
        const std::size_t dot = rest.find('.', at);
        parts.push_back(rest.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    // "encoder.layers.3.self_attn.k_proj.weight" -> "encoder.blocks.3.attn.key.weight"
    if (parts.size() >= 5 && parts[1] == "layers") {
        // Joins what lies between the layer number and the closing "weight" or "bias", here
        // "self_attn.k_proj". The shortest case has five parts: "encoder.layers.3.fc1.weight" has
        // the middle "fc1" and becomes "encoder.blocks.3.mlp.0.weight".
        std::string middle;
        for (std::size_t i = 3; i + 1 < parts.size(); ++i)
            middle += (middle.empty() ? "" : ".") + parts[i];
        const auto found = inLayer.find(middle);
        // An unknown member of a layer is dropped without an error; writeModel's final count shows
        // whether a needed tensor went missing.
        if (found == inLayer.end())
            return std::nullopt;
        return parts[0] + ".blocks." + parts[2] + "." + found->second + "." + parts.back();
    }
    if (const auto found = whole.find(rest); found != whole.end())
        return found->second;
    // Names such as "encoder.conv1.weight" are the same on both sides. An unknown name outside the
    // layers passes through here too and raises writeModel's count.
    return rest;
}

// begin and end are relative to the first byte after the header, so dataStart must be added to
// seek. shape keeps the file's order, outermost dimension first.
struct TensorEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Gives an empty vector for a type it does not know. writeModel refuses such a type earlier
// through dtypeSize, so the two must list the same types.
std::vector<float> toFloats(const std::vector<unsigned char>& bytes, const std::string& dtype) {
    std::vector<float> values;
    if (dtype == "F32") {
        values.resize(bytes.size() / 4);
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
    } else if (dtype == "F16") {
        values.resize(bytes.size() / 2);
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), values.data(),
                              std::int64_t(values.size()));
    } else if (dtype == "BF16") {
        values.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint32_t high = std::uint32_t(bytes[2 * i]) | (std::uint32_t(bytes[2 * i + 1]) << 8);
            // A BF16 value is the upper half of a single-precision float. The bytes 80 3F give
            // 0x3F80, shifted 0x3F800000, which is 1.0.
            const std::uint32_t bits = high << 16;
            std::memcpy(&values[i], &bits, 4);
        }
    }
    return values;
}

// Bytes per element; 0 marks a type that cannot be converted.
std::size_t dtypeSize(const std::string& dtype) {
    if (dtype == "F32")
        return 4;
    if (dtype == "F16" || dtype == "BF16")
        return 2;
    return 0;
}

// Leans on the stream's error state being sticky: after one failed write the later ones do
// nothing, so callers may write many values and ask good() or close() once.
class Writer {
public:
    explicit Writer(const std::filesystem::path& path)
        : m_out(path, std::ios::binary | std::ios::trunc) {}
    bool isOpen() const { return m_out.is_open(); }
    bool good() const { return bool(m_out); }
    void i32(std::int32_t value) { m_out.write(reinterpret_cast<const char*>(&value), 4); }
    void bytes(const void* data, std::size_t size) {
        m_out.write(static_cast<const char*>(data), std::streamsize(size));
    }
    bool close() {
        m_out.flush();
        // Read after the flush, because a full disk may show only when the buffered bytes are
        // written out.
        const bool ok = bool(m_out);
        m_out.close();
        return ok;
    }

private:
    std::ofstream m_out;
};

// Leaves a partial file behind when it throws; convert removes it. Both JSON files are read before
// the first write.
void writeModel(const std::filesystem::path& folder, Writer& out) {
    const QJsonObject config = readJsonObject(folder, "config.json");
    const QJsonObject vocabulary = readJsonObject(folder, "vocab.json");

    const std::int32_t vocabSize = hyperparameter(folder, config, "vocab_size");
    const std::int32_t audioContext = hyperparameter(folder, config, "max_source_positions");
    const std::int32_t width = hyperparameter(folder, config, "d_model");
    const std::int32_t audioHeads = hyperparameter(folder, config, "encoder_attention_heads");
    const std::int32_t audioLayers = hyperparameter(folder, config, "encoder_layers");
    const std::int32_t textPositions = hyperparameter(folder, config, "max_target_positions", 448);
    // Falls back in two steps: max_length, else max_target_positions, else 448. textPositions
    // therefore has to be read first.
    const std::int32_t textContext = hyperparameter(folder, config, "max_length", textPositions);
    const std::int32_t textHeads = hyperparameter(folder, config, "decoder_attention_heads");
    const std::int32_t textLayers = hyperparameter(folder, config, "decoder_layers");
    const std::int32_t mels = hyperparameter(folder, config, "num_mel_bins");
    // Tighter than hyperparameter's own bound, because this value sizes the filter bank: at most
    // 512 * 201 floats, about 400 KB.
    if (mels > 512)
        fail(folder, "config.json の num_mel_bins が不正です。");

    out.i32(std::int32_t(kMagic));
    // width stands twice because the format has separate fields for encoder and decoder while the
    // configuration has one d_model. The closing 1 says that the weights are mostly half
    // precision; each tensor still states its own type.
    for (std::int32_t value : {vocabSize, audioContext, width, audioHeads, audioLayers, textContext, width,
                               textHeads, textLayers, mels, std::int32_t(1) /* f16 */})
        out.i32(value);

    const std::vector<float> filters = melFilters(mels);
    out.i32(mels);
    out.i32(kFftSize / 2 + 1);
    out.bytes(filters.data(), filters.size() * sizeof(float));

    // Tokens by id; whisper.cpp numbers them in file order.
    std::map<std::int64_t, QString> tokens;
    for (auto it = vocabulary.begin(); it != vocabulary.end(); ++it) {
        const double id = it.value().toDouble(-1);
        // A non-number became -1 and is refused with the negatives and fractions.
        if (id < 0 || id >= vocabSize || id != std::floor(id))
            fail(folder, "vocab.json が不正です。");
        tokens[std::int64_t(id)] = it.key();
    }
    // The keys are distinct and start no lower than 0, so the last one equals the size minus one
    // only if no id is skipped. Ids 0, 1, 3 give size 3 and last id 3, and are refused. A gap
    // would shift the number of each later token.
    if (tokens.empty() || tokens.rbegin()->first != std::int64_t(tokens.size()) - 1)
        fail(folder, "vocab.json が不正です。");
    static const std::map<char32_t, unsigned char> decoder = byteDecoder();
    // This count may be lower than the vocab_size written above: the checks ask for an unbroken
    // run from 0, not for a full one.
    out.i32(std::int32_t(tokens.size()));
    for (const auto& [id, text] : tokens) {
        std::string bytes;
        for (char32_t c : text.toUcs4()) {
            const auto found = decoder.find(c);
            if (found == decoder.end())
                fail(folder, "vocab.json が不正です。");
            bytes += char(found->second);
        }
        // The length is in decoded bytes, not characters. A token stored as code point 288
        // followed by "the" goes out as length 4 and " the".
        out.i32(std::int32_t(bytes.size()));
        out.bytes(bytes.data(), bytes.size());
    }

    // The weights: an 8-byte header length, a JSON header naming each tensor's type, shape and byte
    // range, then the data.
    const std::filesystem::path weightsPath = folder / "model.safetensors";
    std::ifstream weights(weightsPath, std::ios::binary);
    if (!weights)
        fail(folder, "model.safetensors がありません。");
    std::error_code sizeError;
    const std::uint64_t fileSize = std::filesystem::file_size(weightsPath, sizeError);
    std::uint64_t headerSize = 0;
    weights.read(reinterpret_cast<char*>(&headerSize), 8);
    // The limit is tested before the sum, so 8 + headerSize cannot overflow, and before the
    // allocation below, so a damaged length cannot ask for a huge buffer.
    if (!weights || sizeError || headerSize == 0 || headerSize > kMaxHeader || 8 + headerSize > fileSize)
        fail(folder, "model.safetensors が壊れています。");
    QByteArray headerBytes(qsizetype(headerSize), Qt::Uninitialized);
    weights.read(headerBytes.data(), std::streamsize(headerSize));
    QJsonParseError parseError{};
    const QJsonDocument header = QJsonDocument::fromJson(headerBytes, &parseError);
    if (!weights || parseError.error != QJsonParseError::NoError || !header.isObject())
        fail(folder, "model.safetensors が壊れています。");
    const std::uint64_t dataStart = 8 + headerSize;

    std::vector<TensorEntry> entries;
    const QJsonObject table = header.object();
    for (auto it = table.begin(); it != table.end(); ++it) {
        // An optional block of free-form text in the safetensors format, with no type, shape or
        // range.
        if (it.key() == QLatin1String("__metadata__"))
            continue;
        const QJsonObject description = it.value().toObject();
        TensorEntry entry;
        entry.name = it.key().toStdString();
        entry.dtype = description.value(QLatin1String("dtype")).toString().toStdString();
        std::uint64_t elements = 1;
        for (const QJsonValue dimension : description.value(QLatin1String("shape")).toArray()) {
            const double d = dimension.toDouble(-1);
            if (d < 1 || d > 1e9)
                fail(folder, "model.safetensors が壊れています。");
            entry.shape.push_back(std::int64_t(d));
            elements *= std::uint64_t(d);
        }
        const QJsonArray range = description.value(QLatin1String("data_offsets")).toArray();
        if (range.size() != 2 || entry.shape.empty() || entry.shape.size() > 3)
            fail(folder, "model.safetensors が壊れています。");
        entry.begin = std::uint64_t(range[0].toDouble(-1));
        entry.end = std::uint64_t(range[1].toDouble(-1));
        const std::size_t unit = dtypeSize(entry.dtype);
        if (unit == 0)
            fail(folder, "model.safetensors の型 " + entry.dtype + " には対応していません。");
        // The range must span exactly what the shape asks for: [384, 384] in F16 is 147456
        // elements of 2 bytes, 294912 bytes. The tensor loop relies on this, since it writes the
        // dimensions from the shape but the data from the range.
        if (range[0].toDouble(-1) < 0 || entry.end < entry.begin ||
            entry.end - entry.begin != elements * unit)
            fail(folder, "model.safetensors が壊れています。");
        if (dataStart + entry.end > fileSize)
            fail(folder, "model.safetensors が途中で切れています。");
        entries.push_back(std::move(entry));
    }

    int written = 0;
    // Both buffers are reused and one tensor is held at a time, so memory follows the largest
    // tensor rather than the whole model.
    std::vector<unsigned char> raw;
    std::vector<ggml_fp16_t> halves;
    for (const TensorEntry& entry : entries) {
        const std::optional<std::string> name = whisperName(entry.name);
        if (!name)
            continue;
        // A copy, as the extra dimension concerns only the output. A bias of shape [384] becomes
        // [384, 1] and is written reversed, as 1, 384, with the same number of elements.
        std::vector<std::int64_t> shape = entry.shape;
        // whisper.cpp adds the convolution biases as [1, n] tensors.
        if (*name == "encoder.conv1.bias" || *name == "encoder.conv2.bias")
            shape.push_back(1);
        // Vectors, the convolution biases and the positional embeddings stay in single precision.
        const bool single = shape.size() < 2 || *name == "encoder.conv1.bias" ||
                            *name == "encoder.conv2.bias" || *name == "encoder.positional_embedding" ||
                            *name == "decoder.positional_embedding";

        raw.resize(entry.end - entry.begin);
        // Entries come in the order of the JSON object, which need not be that of the data, so
        // each read seeks to its absolute position.
        weights.seekg(std::streamoff(dataStart + entry.begin));
        weights.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
        if (!weights)
            fail(folder, "model.safetensors を読めません。");
        // Going through floats for each source type leaves two output paths, single and half,
        // whatever the checkpoint was stored in.
        const std::vector<float> values = toFloats(raw, entry.dtype);

        out.i32(std::int32_t(shape.size()));
        out.i32(std::int32_t(name->size()));
        // ggml's type code, 0 for F32 and 1 for F16. It must agree with the branch below, because
        // the reader works out the size of the data from it.
        out.i32(single ? 0 : 1);
        // ggml lists dimensions innermost first.
        for (auto d = shape.rbegin(); d != shape.rend(); ++d)
            out.i32(std::int32_t(*d));
        out.bytes(name->data(), name->size());
        if (single) {
            out.bytes(values.data(), values.size() * sizeof(float));
        } else {
            halves.resize(values.size());
            ggml_fp32_to_fp16_row(values.data(), halves.data(), std::int64_t(values.size()));
            out.bytes(halves.data(), halves.size() * sizeof(ggml_fp16_t));
        }
        // Stops at the first tensor that does not fit instead of reading on through the rest. The
        // sticky error also covers the header and tokens written before.
        if (!out.good())
            fail(folder, "変換したモデルを書き込めません（ディスクの空きを確認してください）。");
        ++written;
    }
    // Encoder: 2 convolutions, positional embedding, final norm; 15 per block. Decoder: embeddings
    // and norm; 24 per block. A checkpoint short of these is not a whole Whisper model.
    const int expected = 7 + 15 * audioLayers + 4 + 24 * textLayers;
    // With 4 encoder and 4 decoder layers this is 7 + 60 + 4 + 96 = 167. An encoder block has 15
    // because the key projection has no bias: 7 for attention and 2 each for two norms and two
    // linear layers. One tensor too many is refused like one too few.
    if (written != expected)
        fail(folder, "model.safetensors に Whisper のテンソルが揃っていません。");
}

// Created on first use, which C++ makes thread-safe. One mutex serves all folders, so conversions
// of different models also wait for each other.
std::mutex& conversionMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

const std::vector<std::string>& sourceFiles() {
    static const std::vector<std::string> files = {"config.json", "vocab.json", "model.safetensors"};
    return files;
}

std::filesystem::path convertedPath(const std::filesystem::path& folder) {
    return folder / kConverted;
}

// Looks only at presence; whether the contents are usable shows during the conversion.
bool hasSources(const std::filesystem::path& folder) {
    std::error_code error;
    for (const std::string& file : sourceFiles())
        if (!std::filesystem::is_regular_file(folder / file, error))
            return false;
    return true;
}

// The temporary file lies beside the output, so the rename stays within one file system. The
// process id separates two processes, but not two threads with the same output; ensureConverted's
// lock does that.
void convert(const std::filesystem::path& folder, const std::filesystem::path& output) {
    // Not named "converted-": a crash mid-way leaves nothing that looks like a finished model.
    const std::filesystem::path temporary =
        output.parent_path() / (".converting-" + output.filename().string() + "." + std::to_string(getpid()));
    auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };
    try {
        // Lives inside the try block, so the stream is closed before discard removes the file or
        // the rename below publishes it.
        Writer out(temporary);
        if (!out.isOpen())
            fail(folder, "変換したモデルを書き込めません（" + output.parent_path().string() + "）。");
        writeModel(folder, out);
        if (!out.close())
            fail(folder, "変換したモデルを書き込めません（ディスクの空きを確認してください）。");
    } catch (...) {
        // Covers any exception, running out of memory included, and passes it on unchanged.
        discard();
        throw;
    }
    std::error_code error;
    // Replaces an existing output in one step, so another reader meets the complete new file or
    // the state before, not a half-written model.
    std::filesystem::rename(temporary, output, error);
    if (error) {
        discard();
        fail(folder, "変換したモデルを保存できません: " + error.message());
    }
}

std::filesystem::path ensureConverted(const std::filesystem::path& folder) {
    const std::filesystem::path output = convertedPath(folder);
    // One conversion at a time: a prewarm and a recording's check may ask for the same model at once.
    std::lock_guard guard(conversionMutex());
    std::error_code error;
    // Tested under the lock, so a caller that waited finds the result and does not convert again.
    // Only presence counts: after the sources change, the old result must be deleted to get a new
    // one.
    if (std::filesystem::is_regular_file(output, error))
        return output;
    convert(folder, output);
    return output;
}

} // namespace quillet::platform::WhisperModelConverter
