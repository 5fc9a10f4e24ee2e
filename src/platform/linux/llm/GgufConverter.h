#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillet::platform {

// Turns a Hugging Face checkpoint (config.json, model.safetensors, tokenizer.json and
// tokenizer_config.json in one folder) of the Llama or Qwen2 architecture into the GGUF file libllama
// loads: the same tensors under llama.cpp's names, the byte-level BPE tokenizer and the
// chat template as metadata. A format change only; no weight is computed.
//
// The file is written next to `target` under a temporary name and renamed onto `target` once complete,
// so that `target` is either absent or whole. Returns nothing on success, otherwise a description of
// what is wrong with the checkpoint (a missing or truncated file, an unsupported architecture) and
// leaves no file behind. Runs on the calling thread for as long as the copy takes (seconds).
//
// `weights` chooses how the matrices are stored: 16-bit floats as the checkpoint has them, or 8-bit
// blocks with a scale each (Q8_0: half the memory and faster generation, with answers that differ
// from the 16-bit ones only rarely). Norms and biases stay 32-bit either way.
enum class GgufWeights { f16, q8_0 };

std::optional<std::string> convertCheckpointToGguf(const std::filesystem::path& checkpointFolder,
                                                   const std::filesystem::path& target,
                                                   GgufWeights weights = GgufWeights::f16);

} // namespace quillet::platform
