/*
 * Converts a Llama or Qwen2 checkpoint folder (config, tokenizer and one safetensors file) into a
 * single GGUF file for llama.cpp. The weights are memory-mapped and described by pointers into
 * that mapping, so the mapping has to outlive the tensor tables built from it. Names, shapes and
 * head counts are checked and the metadata assembled before the output is opened; tensor data is
 * then converted and written one tensor at a time, in the order the tensors were registered.
 * Problems travel as a thrown description up to the entry point, which deletes the partial file,
 * while success ends in a rename onto the target.
 */
#include "platform/linux/llm/GgufConverter.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ggml.h>
#include <gguf.h>
#include <nlohmann/json.hpp>

#include "common/Localization.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Raised inside the conversion with the description returned to the caller.
struct ConversionError {
    // Already localized, because the entry point returns it unchanged. The type does not derive
    // from std::exception, which is why the entry point needs a separate handler for it.
    std::string description;
};

// Takes one argument per %@ in the format. Being noreturn, it may stand as the last statement of a
// function that has to return a value, as in architectureOf.
[[noreturn]] void fail(std::string_view format, std::vector<std::string> arguments = {}) {
    throw ConversionError{localizedFormat(format, arguments)};
}

json readJson(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fail("%@ がありません。", {file.filename().string()});
    }
    // With exceptions off, malformed text gives a discarded value instead of a throw. Insisting on
    // an object matters to the callers: they look fields up with value(), which throws on any
    // other JSON type.
    json value = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) {
        fail("%@ を JSON として読めません。", {file.filename().string()});
    }
    return value;
}

// A read-only mapping of the weights file, released with the converter.
class MappedFile {
public:
    explicit MappedFile(const fs::path& file) {
        m_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            fail("%@ がありません。", {file.filename().string()});
        }
        struct stat info {};
        // mmap rejects a length of zero, so an empty file is caught here and gets a description of
        // its own.
        if (::fstat(m_fd, &info) != 0 || info.st_size <= 0) {
            fail("%@ が空です。", {file.filename().string()});
        }
        m_size = static_cast<std::size_t>(info.st_size);
        void* data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (data == MAP_FAILED) {
            fail("%@ を読み込めません。", {file.filename().string()});
        }
        m_data = static_cast<const std::uint8_t*>(data);
    }
    ~MappedFile() {
        if (m_data) {
            ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // The destructor unmaps and closes, so a copy would release the same mapping and descriptor
    // twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    int m_fd = -1;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

enum class SourceType { f32, f16, bf16 };

// One tensor as it lies in the mapped file. The data pointer is borrowed from MappedFile and may
// have no particular alignment, since the data begins wherever the JSON header happens to end;
// values therefore have to be copied out with memcpy rather than read through a typed pointer.
struct SourceTensor {
    SourceType type = SourceType::f32;
    std::vector<std::int64_t> shape; // outermost first, as the checkpoint writes it
    const std::uint8_t* data = nullptr;

    std::int64_t elements() const {
        // Starting from 1 makes an empty shape count as a single element, a scalar.
        std::int64_t n = 1;
        for (std::int64_t d : shape) {
            n *= d;
        }
        return n;
    }
};

// The tensors of a safetensors file: an 8-byte little-endian header length, a JSON header naming each
// tensor's type, shape and byte range, then the data. Every range is checked against the file, so a
// truncated download is refused here rather than read past its end.
std::map<std::string, SourceTensor> readSafetensors(const MappedFile& file, const std::string& name) {
    // Has to come first: the copy below reads eight bytes, and the later size() - 8 would wrap
    // around for a shorter file.
    if (file.size() < 8) {
        fail("%@ は safetensors 形式ではありません。", {name});
    }
    std::uint64_t headerSize = 0;
    std::memcpy(&headerSize, file.data(), 8);
    // The shortest JSON object, {}, takes two bytes. The last bound caps the header at 100 MiB
    // (104,857,600 bytes), so a nonsensical length is not handed to the parser even when the file
    // is large enough to contain it.
    if (headerSize < 2 || headerSize > file.size() - 8 || headerSize > (100u << 20)) {
        fail("%@ は safetensors 形式ではないか、途中で切れています。", {name});
    }
    const char* headerText = reinterpret_cast<const char*>(file.data() + 8);
    json header = json::parse(headerText, headerText + headerSize, nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
        fail("%@ は safetensors 形式ではありません。", {name});
    }
    const std::uint8_t* base = file.data() + 8 + headerSize;
    const std::uint64_t dataSize = file.size() - 8 - headerSize;
    std::map<std::string, SourceTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        if (key == "__metadata__") {
            continue;
        }
        // A missing field becomes null and then fails the type checks below, so absent and
        // malformed fields end in the same description naming the tensor.
        const json dtype = entry.value("dtype", json());
        const json shape = entry.value("shape", json());
        const json offsets = entry.value("data_offsets", json());
        if (!dtype.is_string() || !shape.is_array() || !offsets.is_array() || offsets.size() != 2 ||
            !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
            fail("%@ のテンソル %@ の記述が壊れています。", {name, key});
        }
        SourceTensor tensor;
        std::uint64_t elementSize = 0;
        if (dtype == "F32") {
            tensor.type = SourceType::f32, elementSize = 4;
        } else if (dtype == "F16") {
            tensor.type = SourceType::f16, elementSize = 2;
        } else if (dtype == "BF16") {
            tensor.type = SourceType::bf16, elementSize = 2;
        } else {
            fail("%@ のテンソル %@ の型 %@ には対応していません。", {name, key, dtype.get<std::string>()});
        }
        // Zero dimensions are refused, which later allows the row width to be used as a divisor
        // when the row count for quantizing is worked out.
        for (const json& d : shape) {
            if (!d.is_number_unsigned() || d.get<std::uint64_t>() == 0 ||
                d.get<std::uint64_t>() > (1ull << 32)) {
                fail("%@ のテンソル %@ の形が壊れています。", {name, key});
            }
            tensor.shape.push_back(d.get<std::int64_t>());
        }
        const std::uint64_t begin = offsets[0].get<std::uint64_t>();
        const std::uint64_t end = offsets[1].get<std::uint64_t>();
        // Offsets count from the end of the header, not from the start of the file. Checking begin
        // > end here keeps the subtraction in the next check from wrapping.
        if (begin > end || end > dataSize) {
            fail("%@ が途中で切れています（テンソル %@ のデータが足りません）。", {name, key});
        }
        // The byte range must match the shape exactly: an F16 tensor of shape [2, 3] has 6
        // elements of 2 bytes, so offsets [0, 12] pass and [0, 10] do not. Tensors of more than
        // two dimensions are refused, as the writer below describes at most rows and columns.
        if (tensor.shape.size() > 2 || end - begin != std::uint64_t(tensor.elements()) * elementSize) {
            fail("%@ のテンソル %@ の大きさが形と合いません。", {name, key});
        }
        tensor.data = base + begin;
        tensors.emplace(key, std::move(tensor));
    }
    return tensors;
}

// The checkpoint's architecture as libllama names it.
struct Architecture {
    // Written as general.architecture and also used as the prefix of the model's metadata keys, as
    // in "llama.block_count".
    std::string name;       // "llama", "qwen2"
    bool permutesQK = true; // llama.cpp's Llama rope expects the query and key rows interleaved
    // Makes the query, key and value biases of each block required tensors.
    bool hasQKVBias = false;
};

// Decides by the first entry of "architectures" alone; a missing, empty or oddly typed list is
// reported as "?".
Architecture architectureOf(const json& config) {
    const json architectures = config.value("architectures", json::array());
    const std::string first =
        architectures.is_array() && !architectures.empty() && architectures[0].is_string()
            ? architectures[0].get<std::string>()
            : std::string();
    if (first == "LlamaForCausalLM") {
        // The reordering in convert covers query and key weights but not their biases, and
        // mappedName has no place for an output or MLP bias, so a Llama checkpoint that declares
        // biases is turned away here.
        if (config.value("attention_bias", false) || config.value("mlp_bias", false)) {
            fail("バイアスのある Llama 形式のモデルには対応していません。");
        }
        return {"llama", true, false};
    }
    if (first == "Qwen2ForCausalLM") {
        return {"qwen2", false, true};
    }
    fail("モデルの形式 %@ には対応していません（Llama と Qwen2 のみ）。", {first.empty() ? "?" : first});
}

// Absent, non-integer, zero and negative values all end in the same description. Callers rely on
// the result being positive: convert divides by the head count before it runs its own checks.
std::int64_t requiredInteger(const json& config, const char* key) {
    const json value = config.value(key, json());
    if (!value.is_number_integer() || value.get<std::int64_t>() <= 0) {
        fail("config.json に %@ がありません。", {key});
    }
    return value.get<std::int64_t>();
}

// A special token named in tokenizer_config.json, either as its text or as {"content": text}.
std::optional<std::int32_t> specialTokenId(const json& tokenizerConfig, const char* key,
                                           const std::map<std::string, std::int32_t>& ids) {
    // Nothing is returned both when the token is not named and when its text is not in the
    // vocabulary; setSpecial then tries the numeric id in config.json.
    json value = tokenizerConfig.value(key, json());
    if (value.is_object()) {
        value = value.value("content", json());
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto found = ids.find(value.get<std::string>());
    return found == ids.end() ? std::nullopt : std::optional<std::int32_t>(found->second);
}

// Tokens and types are parallel arrays indexed by token id, each exactly as long as the model's
// vocabulary. The ids map goes from text back to id and leaves out the invented padding names.
// Merges keep the order of the file, because in BPE an earlier merge has priority over a later
// one.
struct Vocabulary {
    std::vector<std::string> tokens;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    std::map<std::string, std::int32_t> ids;
};

// The token types of llama.cpp's vocabulary.
constexpr std::int32_t tokenNormal = 1, tokenControl = 3, tokenUserDefined = 4, tokenUnused = 5;

// Fills the arrays in three passes: the BPE vocabulary, then the added tokens, then names for the
// ids nobody claimed. The embedding matrix has a row for each id up to vocabularySize, so the
// arrays keep that length even when the tokenizer defines fewer tokens.
Vocabulary readVocabulary(const json& tokenizer, std::int64_t vocabularySize) {
    const json model = tokenizer.value("model", json::object());
    if (model.value("type", std::string()) != "BPE" || !model.value("vocab", json()).is_object()) {
        fail("tokenizer.json の語彙はバイト単位の BPE ではありません。");
    }
    Vocabulary vocabulary;
    vocabulary.tokens.resize(std::size_t(vocabularySize));
    vocabulary.types.assign(std::size_t(vocabularySize), tokenUnused);
    std::vector<bool> present(std::size_t(vocabularySize), false);
    auto place = [&](const std::string& text, const json& idValue, std::int32_t type) {
        if (!idValue.is_number_integer()) {
            fail("tokenizer.json の語彙が壊れています。");
        }
        const std::int64_t id = idValue.get<std::int64_t>();
        // Ids index the arrays directly, so one outside the range has to be refused before the
        // writes below.
        if (id < 0 || id >= vocabularySize) {
            fail("tokenizer.json の語彙がモデルの語彙数 %@ を超えています。",
                 {std::to_string(vocabularySize)});
        }
        vocabulary.tokens[std::size_t(id)] = text;
        vocabulary.types[std::size_t(id)] = type;
        present[std::size_t(id)] = true;
        vocabulary.ids[text] = std::int32_t(id);
    };
    for (const auto& [text, id] : model["vocab"].items()) {
        place(text, id, tokenNormal);
    }
    // Runs after the main vocabulary on purpose: place overwrites, so a token listed in both ends
    // up as control or user-defined instead of normal.
    for (const json& added : tokenizer.value("added_tokens", json::array())) {
        if (!added.is_object() || !added.value("content", json()).is_string()) {
            fail("tokenizer.json の追加トークンが壊れています。");
        }
        place(added["content"].get<std::string>(), added.value("id", json()),
              added.value("special", false) ? tokenControl : tokenUserDefined);
    }
    // Unclaimed ids stay typed as unused and get a distinct name made from the index. With a
    // vocabulary size of 10 and ids 0 to 7 defined, the last two become [PAD8] and [PAD9].
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (!present[i]) {
            vocabulary.tokens[i] = "[PAD" + std::to_string(i) + "]";
        }
    }
    // Merges are "a b" in older tokenizer files and ["a", "b"] in newer ones.
    for (const json& merge : model.value("merges", json::array())) {
        if (merge.is_string()) {
            vocabulary.merges.push_back(merge.get<std::string>());
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
            // Joined into the older one-string form, which is what GGUF stores. Byte-level BPE
            // writes a space inside a token as another character, so the separating space stays
            // unambiguous.
            vocabulary.merges.push_back(merge[0].get<std::string>() + " " + merge[1].get<std::string>());
        } else {
            fail("tokenizer.json の結合規則が壊れています。");
        }
    }
    if (vocabulary.merges.empty()) {
        fail("tokenizer.json に結合規則がありません。");
    }
    return vocabulary;
}

// llama.cpp chooses the pre-tokenizer (how text is split before BPE) by name. Its converter recognizes
// it by hashing a sample tokenization; the checkpoints accepted here are told apart by family.
std::string preTokenizerOf(const Architecture& architecture, std::int64_t vocabularySize) {
    if (architecture.name == "qwen2") {
        return "qwen2";
    }
    // SmolLM and Llama 3 checkpoints share the Llama architecture, so the vocabulary size has to
    // tell them apart. The match is exact: a Llama checkpoint extended to 128257 tokens falls
    // through to "default".
    if (vocabularySize == 49152) {
        return "smollm";
    }
    if (vocabularySize == 128256) {
        return "llama-bpe";
    }
    return "default";
}

// gguf takes an array of C strings and copies the text, so the borrowed pointers need to hold only
// for the duration of the call.
void setStrings(gguf_context* gguf, const char* key, const std::vector<std::string>& values) {
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const std::string& value : values) {
        pointers.push_back(value.c_str());
    }
    gguf_set_arr_str(gguf, key, pointers.data(), pointers.size());
}

// One tensor of the output: its name in llama.cpp, the source, and how its rows are reordered.
struct OutputTensor {
    std::string name;
    // Points at a value inside the map returned by readSafetensors. Map nodes do not move, but the
    // map has to outlive the list of outputs.
    const SourceTensor* source = nullptr;
    ggml_type type = GGML_TYPE_F16;
    int permuteHeads = 0; // the head count of a query or key weight to interleave; 0: as is
};

// The names llama.cpp gives the tensors of a Llama-family checkpoint.
std::optional<std::string> mappedName(const std::string& name) {
    static const std::map<std::string, std::string> global = {
        {"model.embed_tokens.weight", "token_embd.weight"},
        {"model.norm.weight", "output_norm.weight"},
        {"lm_head.weight", "output.weight"},
    };
    // Keyed by what follows "model.layers.N.". A name absent from both tables gives nothing, and
    // the caller decides whether that is harmless or an error.
    static const std::map<std::string, std::string> block = {
        {"input_layernorm.weight", "attn_norm.weight"},
        {"self_attn.q_proj.weight", "attn_q.weight"},
        {"self_attn.k_proj.weight", "attn_k.weight"},
        {"self_attn.v_proj.weight", "attn_v.weight"},
        {"self_attn.q_proj.bias", "attn_q.bias"},
        {"self_attn.k_proj.bias", "attn_k.bias"},
        {"self_attn.v_proj.bias", "attn_v.bias"},
        {"self_attn.o_proj.weight", "attn_output.weight"},
        {"post_attention_layernorm.weight", "ffn_norm.weight"},
        {"mlp.gate_proj.weight", "ffn_gate.weight"},
        {"mlp.up_proj.weight", "ffn_up.weight"},
        {"mlp.down_proj.weight", "ffn_down.weight"},
    };
    if (const auto found = global.find(name); found != global.end()) {
        return found->second;
    }
    static const std::regex layer(R"(model\.layers\.(\d+)\.(.+))");
    std::smatch match;
    // The whole name has to match. For "model.layers.12.self_attn.q_proj.weight" the groups are
    // "12" and "self_attn.q_proj.weight", which gives "blk.12.attn_q.weight".
    if (std::regex_match(name, match, layer)) {
        if (const auto found = block.find(match[2].str()); found != block.end()) {
            return "blk." + match[1].str() + "." + found->second;
        }
    }
    return std::nullopt;
}

// The source's values as 32-bit floats, rows reordered for llama.cpp's rope when `permuteHeads` is set:
// each head's rows [first half, second half] become [r0, r(h/2), r1, r(h/2+1), ...].
std::vector<float> sourceFloats(const SourceTensor& source, int permuteHeads) {
    // Whatever the source type, values pass through 32-bit floats, so the reordering and the three
    // output encodings each need a single implementation. The price is a full float copy of the
    // tensor in memory, plus a second one while rows are being permuted.
    const std::int64_t n = source.elements();
    std::vector<float> values(static_cast<std::size_t>(n));
    switch (source.type) {
    case SourceType::f32:
        std::memcpy(values.data(), source.data, std::size_t(n) * 4);
        break;
    case SourceType::f16: {
        std::vector<ggml_fp16_t> halves(static_cast<std::size_t>(n));
        std::memcpy(halves.data(), source.data, std::size_t(n) * 2);
        ggml_fp16_to_fp32_row(halves.data(), values.data(), n);
        break;
    }
    case SourceType::bf16: {
        std::vector<ggml_bf16_t> halves(static_cast<std::size_t>(n));
        std::memcpy(halves.data(), source.data, std::size_t(n) * 2);
        ggml_bf16_to_fp32_row(halves.data(), values.data(), n);
        break;
    }
    }
    if (permuteHeads > 0) {
        const std::int64_t rows = source.shape[0];
        const std::int64_t columns = source.shape.size() > 1 ? source.shape[1] : 1;
        // convert has checked that rows equals permuteHeads times an even head dimension. Without
        // that, the halves below would not cover the rows, and the uncovered ones would stay zero
        // in the result.
        const std::int64_t headRows = rows / permuteHeads;
        std::vector<float> permuted(values.size());
        for (std::int64_t h = 0; h < permuteHeads; ++h) {
            for (std::int64_t i = 0; i < headRows / 2; ++i) {
                for (std::int64_t j = 0; j < 2; ++j) {
                    // i walks half a head and j picks the half. With 4 rows per head, the first
                    // head's target rows 0, 1, 2, 3 come from source rows 0, 2, 1, 3; the next
                    // head does the same starting at row 4.
                    const std::int64_t to = h * headRows + i * 2 + j;
                    const std::int64_t from = h * headRows + j * (headRows / 2) + i;
                    std::memcpy(&permuted[std::size_t(to * columns)], &values[std::size_t(from * columns)],
                                std::size_t(columns) * sizeof(float));
                }
            }
        }
        values = std::move(permuted);
    }
    return values;
}

// A size of zero is a no-op, which the padding code relies on when tensors already meet. Output is
// buffered, so a full disk may show up only at the final flush, which is checked separately.
void writeAll(std::FILE* out, const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, out) != size) {
        fail("変換したモデルを書き込めません（ディスクの空きを確認してください）。");
    }
}

// Writes a complete GGUF file to `temporary` or throws. Checks on the inputs come before the file
// is opened; a failure during writing leaves a partial file behind for the caller to remove.
void convert(const fs::path& folder, const fs::path& temporary, GgufWeights storage) {
    const json config = readJson(folder / "config.json");
    const Architecture architecture = architectureOf(config);
    const json tokenizer = readJson(folder / "tokenizer.json");
    const json tokenizerConfig = readJson(folder / "tokenizer_config.json");

    const std::int64_t hidden = requiredInteger(config, "hidden_size");
    const std::int64_t layers = requiredInteger(config, "num_hidden_layers");
    const std::int64_t heads = requiredInteger(config, "num_attention_heads");
    // Without this key each query head has its own key and value head. When it is smaller, heads
    // share them: 9 heads with 3 key/value heads.
    const std::int64_t kvHeads = config.value("num_key_value_heads", heads);
    const std::int64_t feedForward = requiredInteger(config, "intermediate_size");
    const std::int64_t vocabularySize = requiredInteger(config, "vocab_size");
    const std::int64_t contextLength = config.value("max_position_embeddings", std::int64_t(4096));
    const std::int64_t headDim = config.value("head_dim", hidden / heads);
    // The test for kvHeads <= 0 has to stay first, since the next one divides by it. An odd head
    // dimension is refused because the permutation splits each head's rows into two equal halves.
    if (kvHeads <= 0 || heads % kvHeads != 0 || headDim % 2 != 0 || hidden % heads != 0) {
        fail("config.json の頭数が壊れています。");
    }

    const fs::path weightsFile = folder / "model.safetensors";
    // Declared before the tables that point into it, so it is destroyed after them.
    const MappedFile weights(weightsFile);
    const std::map<std::string, SourceTensor> sources = readSafetensors(weights, "model.safetensors");

    std::vector<OutputTensor> outputs;
    std::map<std::string, bool> seen;
    for (const auto& [name, source] : sources) {
        const std::optional<std::string> mapped = mappedName(name);
        if (!mapped) {
            // Rotary frequency tables and the like are recomputed by the engine.
            if (name.find("rotary_emb") != std::string::npos) {
                continue;
            }
            // An unknown tensor stops the conversion instead of being skipped, since dropping a
            // weight would quietly change what the model computes.
            fail("model.safetensors のテンソル %@ の置き場所が分かりません。", {name});
        }
        OutputTensor output;
        output.name = *mapped;
        output.source = &source;
        // Norms and biases stay 32-bit, as llama.cpp's converter keeps one-dimensional tensors.
        output.type = source.shape.size() == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // Q8_0 packs a row into blocks of 32 values, so the row width must be a multiple of that:
        // 576 columns make 18 blocks, while a width of 100 stays F16 even when Q8_0 was asked for.
        if (output.type == GGML_TYPE_F16 && storage == GgufWeights::q8_0 &&
            source.shape.back() % ggml_blck_size(GGML_TYPE_Q8_0) == 0) {
            output.type = GGML_TYPE_Q8_0;
        }
        if (architecture.permutesQK && name.ends_with("self_attn.q_proj.weight")) {
            output.permuteHeads = int(heads);
        } else if (architecture.permutesQK && name.ends_with("self_attn.k_proj.weight")) {
            // Key rows are grouped by key/value head, of which there may be fewer than query
            // heads, so using `heads` here would scramble them.
            output.permuteHeads = int(kvHeads);
        }
        seen[output.name] = true;
        outputs.push_back(std::move(output));
    }
    // A checkpoint missing a weight the engine needs is refused before anything is written.
    std::vector<std::string> required = {"token_embd.weight", "output_norm.weight"};
    // output.weight is deliberately not required: a checkpoint that ties its output to the
    // embeddings has no lm_head.weight, and llama.cpp then uses token_embd.weight.
    for (std::int64_t b = 0; b < layers; ++b) {
        for (const char* part :
             {"attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight",
              "ffn_norm.weight", "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) {
            required.push_back("blk." + std::to_string(b) + "." + part);
        }
        if (architecture.hasQKVBias) {
            for (const char* part : {"attn_q.bias", "attn_k.bias", "attn_v.bias"}) {
                required.push_back("blk." + std::to_string(b) + "." + part);
            }
        }
    }
    for (const std::string& name : required) {
        if (!seen.count(name)) {
            fail("model.safetensors にテンソル %@ がありません。", {name});
        }
    }
    // With 9 heads, 3 key/value heads and a head dimension of 64, the query weight needs 576 rows
    // and the key weight 192. sourceFloats depends on this equality when it permutes.
    for (const OutputTensor& output : outputs) {
        if (output.permuteHeads > 0 && output.source->shape[0] != output.permuteHeads * headDim) {
            fail("model.safetensors の %@ の大きさが頭数と合いません。", {output.name});
        }
    }
    // The lookup cannot miss: token_embd.weight was just required, and this is the one source name
    // that maps to it.
    const std::int64_t embeddingRows = sources.at("model.embed_tokens.weight").shape[0];
    if (embeddingRows != vocabularySize) {
        fail("埋め込みの行数が語彙数 %@ と合いません。", {std::to_string(vocabularySize)});
    }

    const Vocabulary vocabulary = readVocabulary(tokenizer, vocabularySize);

    const std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_empty(), gguf_free);
    gguf_context* g = gguf.get();
    const std::string arch = architecture.name;
    // Returns a string by value; the temporary lives until the end of the full statement, so
    // taking c_str() inside the call is valid.
    auto key = [&arch](const char* suffix) { return arch + "." + suffix; };
    gguf_set_val_str(g, "general.architecture", arch.c_str());
    gguf_set_val_str(g, "general.name", folder.filename().c_str());
    gguf_set_val_u32(g, "general.file_type", storage == GgufWeights::q8_0 ? 7 : 1); // mostly Q8_0 / F16
    gguf_set_val_u32(g, key("context_length").c_str(), std::uint32_t(contextLength));
    gguf_set_val_u32(g, key("embedding_length").c_str(), std::uint32_t(hidden));
    gguf_set_val_u32(g, key("feed_forward_length").c_str(), std::uint32_t(feedForward));
    gguf_set_val_u32(g, key("block_count").c_str(), std::uint32_t(layers));
    gguf_set_val_u32(g, key("attention.head_count").c_str(), std::uint32_t(heads));
    gguf_set_val_u32(g, key("attention.head_count_kv").c_str(), std::uint32_t(kvHeads));
    gguf_set_val_f32(g, key("attention.layer_norm_rms_epsilon").c_str(), config.value("rms_norm_eps", 1e-6f));
    gguf_set_val_f32(g, key("rope.freq_base").c_str(), config.value("rope_theta", 10000.0f));
    gguf_set_val_u32(g, key("rope.dimension_count").c_str(), std::uint32_t(headDim));
    gguf_set_val_u32(g, key("vocab_size").c_str(), std::uint32_t(vocabularySize));

    // llama.cpp's name for byte-level BPE, the kind of vocabulary readVocabulary accepts. The
    // separate "pre" key selects how text is split beforehand.
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(g, "tokenizer.ggml.pre", preTokenizerOf(architecture, vocabularySize).c_str());
    setStrings(g, "tokenizer.ggml.tokens", vocabulary.tokens);
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocabulary.types.data(),
                      vocabulary.types.size());
    setStrings(g, "tokenizer.ggml.merges", vocabulary.merges);
    // The token text in tokenizer_config.json wins over the numeric id in config.json. A list of
    // ids is not an integer and is ignored, and an id outside the vocabulary is left out of the
    // file instead of failing the conversion.
    auto setSpecial = [&](const char* ggufKey, const char* tokenizerKey, const char* configKey) {
        std::optional<std::int32_t> id = specialTokenId(tokenizerConfig, tokenizerKey, vocabulary.ids);
        if (!id && configKey && config.value(configKey, json()).is_number_integer()) {
            id = config[configKey].get<std::int32_t>();
        }
        if (id && *id >= 0 && *id < vocabularySize) {
            gguf_set_val_u32(g, ggufKey, std::uint32_t(*id));
        }
    };
    setSpecial("tokenizer.ggml.bos_token_id", "bos_token", "bos_token_id");
    setSpecial("tokenizer.ggml.eos_token_id", "eos_token", "eos_token_id");
    setSpecial("tokenizer.ggml.padding_token_id", "pad_token", "pad_token_id");
    setSpecial("tokenizer.ggml.unknown_token_id", "unk_token", nullptr);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", tokenizerConfig.value("add_bos_token", false));
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", tokenizerConfig.value("add_eos_token", false));
    // Some tokenizer files hold a list of named templates here; those are passed over, and the key
    // is written just for a single string.
    if (const json chatTemplate = tokenizerConfig.value("chat_template", json()); chatTemplate.is_string()) {
        gguf_set_val_str(g, "tokenizer.chat_template", chatTemplate.get<std::string>().c_str());
    }

    // Tensor descriptions only: the data is streamed into the file one tensor at a time below.
    ggml_init_params params{};
    // Room for the tensor headers plus one spare. With no_alloc set, ggml reserves nothing for the
    // data, so this stays small whatever the size of the model.
    params.mem_size = ggml_tensor_overhead() * (outputs.size() + 1);
    params.no_alloc = true;
    const std::unique_ptr<ggml_context, decltype(&ggml_free)> described(ggml_init(params), ggml_free);
    for (const OutputTensor& output : outputs) {
        // ggml lists dimensions innermost first, the checkpoint outermost first.
        std::int64_t ne[2] = {output.source->shape.back(),
                              output.source->shape.size() > 1 ? output.source->shape[0] : 1};
        // An embedding of shape [49152, 576] is described as ne = {576, 49152}. One-dimensional
        // tensors pass a dimension count of 1, so the second entry goes unused.
        ggml_tensor* tensor =
            ggml_new_tensor(described.get(), output.type, int(output.source->shape.size()), ne);
        // The name has to be set before the tensor is added, because gguf records it then,
        // together with an offset computed from the tensor's type and shape. The data loop below
        // has to produce exactly that many bytes.
        ggml_set_name(tensor, output.name.c_str());
        gguf_add_tensor(g, tensor);
    }

    const std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(temporary.c_str(), "wb"),
                                                                 std::fclose);
    if (!out) {
        fail("変換したモデルを %@ に書き込めません。", {temporary.parent_path().string()});
    }
    // Taken after the last key and tensor were added, as both change the size of the metadata.
    std::vector<std::uint8_t> meta(gguf_get_meta_size(g));
    gguf_get_meta_data(g, meta.data());
    writeAll(out.get(), meta.data(), meta.size());
    // The data starts at the first aligned offset after the metadata (which the writer pads to it).
    const std::size_t alignment = gguf_get_alignment(g);
    const std::size_t dataStart = GGML_PAD(meta.size(), alignment);
    // The absolute position in the file, advanced by hand after each write and compared with the
    // offsets gguf planned.
    std::size_t written = meta.size();
    const std::vector<std::uint8_t> zeros(alignment, 0);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Index i names the same tensor in both places because the tensors were added in the order
        // of `outputs`. gguf's offsets are relative to the start of the data.
        const std::size_t offset = dataStart + gguf_get_tensor_offset(g, std::int64_t(i));
        // The gap between tensors is alignment padding. With an alignment of 32, a first tensor of
        // 100 bytes is followed by 28 zeros and the next starts at 128. A position past the
        // planned offset, or a gap larger than the zero buffer, means the bytes written and the
        // described layout disagree.
        if (offset < written || offset - written > zeros.size()) {
            fail("変換したモデルの配置が壊れました。");
        }
        writeAll(out.get(), zeros.data(), offset - written);
        written = offset;
        const std::vector<float> values = sourceFloats(*outputs[i].source, outputs[i].permuteHeads);
        if (outputs[i].type == GGML_TYPE_F32) {
            writeAll(out.get(), values.data(), values.size() * sizeof(float));
            written += values.size() * sizeof(float);
        } else if (outputs[i].type == GGML_TYPE_Q8_0) {
            const std::int64_t columns = outputs[i].source->shape.back();
            // Exact, because the element count is rows times columns. Q8_0 was chosen only for
            // widths that fill whole blocks, so each row also encodes to a whole number of them.
            const std::int64_t rows = std::int64_t(values.size()) / columns;
            std::vector<std::uint8_t> blocks(ggml_row_size(GGML_TYPE_Q8_0, columns) * std::size_t(rows));
            const std::size_t size =
                ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), blocks.data(), 0, rows, columns, nullptr);
            writeAll(out.get(), blocks.data(), size);
            written += size;
        } else {
            std::vector<ggml_fp16_t> halves(values.size());
            ggml_fp32_to_fp16_row(values.data(), halves.data(), std::int64_t(values.size()));
            writeAll(out.get(), halves.data(), halves.size() * sizeof(ggml_fp16_t));
            written += halves.size() * sizeof(ggml_fp16_t);
        }
    }
    // fflush hands the buffered bytes to the kernel and fsync waits for them to reach the disk.
    // Both have to succeed before the caller renames the file; otherwise a crash could leave the
    // target name on incomplete data.
    if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0) {
        fail("変換したモデルを書き込めません（ディスクの空きを確認してください）。");
    }
}

} // namespace

// Returns nothing on success and a localized description on failure; exceptions derived from
// std::exception are turned into one as well. An existing target stays untouched until the final
// rename.
std::optional<std::string> convertCheckpointToGguf(const fs::path& checkpointFolder, const fs::path& target,
                                                   GgufWeights weights) {
    // A name of this process's own: two programs converting the same checkpoint at once each write
    // their own file, and the second rename replaces a whole file with another whole one.
    static std::atomic<int> counter = 0;
    // Placed beside the target so that the rename stays within one file system, where it replaces
    // the target in a single step. The process id separates programs and the counter separates
    // calls within one, giving names such as "model.gguf.part-4321-1".
    const fs::path temporary =
        target.parent_path() / (target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                                std::to_string(++counter));
    std::error_code ignored;
    try {
        convert(checkpointFolder, temporary, weights);
    } catch (const ConversionError& error) {
        // convert has closed the file by the time the exception arrives here. Removing a file that
        // was never created is not an error, and the error_code overload keeps a failed removal
        // from hiding the real description.
        fs::remove(temporary, ignored);
        return error.description;
    } catch (const std::exception& error) {
        // Allocation failures and JSON values of unexpected types.
        fs::remove(temporary, ignored);
        return localizedFormat("モデルを変換できませんでした: %@", {error.what()});
    }
    std::error_code renamed;
    fs::rename(temporary, target, renamed);
    if (renamed) {
        fs::remove(temporary, ignored);
        return localizedFormat("変換したモデルを %@ に置けません。", {target.string()});
    }
    return std::nullopt;
}

} // namespace quillet::platform
