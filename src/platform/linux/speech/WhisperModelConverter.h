#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillet::platform {

// The hub publishes Whisper as a transformers checkpoint (safetensors weights, JSON configuration and
// vocabulary); whisper.cpp reads its own single-file format. This turns the one into the other once,
// on the user's machine: the hyperparameters, the mel filter bank, the byte-level vocabulary and every
// tensor under whisper.cpp's name, large matrices in half precision. No inference happens here.
namespace WhisperModelConverter {

// What the conversion reads from a model folder.
const std::vector<std::string>& sourceFiles();
// The converted model inside a folder ("converted-ggml-model.bin").
std::filesystem::path convertedPath(const std::filesystem::path& folder);
// Whether every source file is in the folder.
bool hasSources(const std::filesystem::path& folder);

// Writes the converted model of `folder` to `output` through a temporary file beside it and a rename,
// so that `output` is either absent or whole. Throws SpeechPlatformError with a text for the user
// when a source file is missing, truncated or not what a Whisper checkpoint holds, or when the disk
// refuses the output; nothing half-written stays behind.
void convert(const std::filesystem::path& folder, const std::filesystem::path& output);

// The converted model of `folder`, converted first when it is not there yet. Takes seconds for the
// larger models: call it off the main thread.
std::filesystem::path ensureConverted(const std::filesystem::path& folder);

} // namespace WhisperModelConverter

} // namespace quillet::platform
