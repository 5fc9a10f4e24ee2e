#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillet::platform {

// Turns a Hugging Face checkpoint (config.json, model.safetensors, tokenizer.json and
// tokenizer_config.json in one folder) of the Llama or Qwen2 architecture into the GGUF file libllama
// loads: the same tensors under llama.cpp's names, 16-bit weights, the byte-level BPE tokenizer and the
// chat template as metadata. A format change only; no weight is computed.
//
// The file is written next to `target` under a temporary name and renamed onto `target` once complete,
// so that `target` is either absent or whole. Returns nothing on success, otherwise a description of
// what is wrong with the checkpoint (a missing or truncated file, an unsupported architecture) and
// leaves no file behind. Runs on the calling thread for as long as the copy takes (seconds).
std::optional<std::string> convertCheckpointToGguf(const std::filesystem::path& checkpointFolder,
                                                   const std::filesystem::path& target);

} // namespace quillet::platform
