#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// One file of a language asset as the hub holds it at the asset's revision.
struct LanguageAssetFile {
    std::string path;      // inside the repository: "model.safetensors", "tokenizer.json"
    std::int64_t size = 0; // bytes; a download that grows past it is refused
    std::string sha256;    // lowercase hex of the whole file
};

// A model Quillet can download on request and run on this machine: a recognizer or a language model,
// named by hub repository and pinned revision, with every file it needs and what each must hash to.
// Catalogued entries are fixed at build time; the user's own folder is described by the same record
// with an empty repository.
struct LanguageAsset {
    enum class Kind { speechRecognizer, languageModel };

    std::string id; // stable, the form stored in the settings: "whisper-small"
    Kind kind = Kind::speechRecognizer;
    std::string displayName;                    // shown in the pickers
    std::vector<std::string> localeIdentifiers; // recognizers: the languages it serves ("ja_JP")
    std::string repository;                     // "openai/whisper-small"
    std::string revision;                       // the commit the sizes and hashes hold for
    std::vector<LanguageAssetFile> files;

    std::int64_t totalSize() const;
};

// The recognizer models offered, best first for each language (SpeechModelCatalog.cpp).
const std::vector<LanguageAsset>& speechRecognizerAssets();
// The language models offered for polishing, the default first (LanguageModelCatalog.cpp).
const std::vector<LanguageAsset>& languageModelAssets();
// The catalogued asset with this id, of either kind; nullptr when there is none.
const LanguageAsset* findLanguageAsset(std::string_view id);
// The catalogued language model with this id, or the default one (the catalogue's first) when the id
// names none; nullptr only when nothing is catalogued.
const LanguageAsset* languageModelAssetOrDefault(std::string_view id);

// Where an asset's verified files live once installed: <modelsRoot>/<id>/<revision>/, each file under
// its repository path. The installer writes "installed.json" there last, so a folder without it is a
// download in progress or an interrupted one. An engine that must derive its own form of the files
// (a converted model) writes it into the same folder under a name starting with "converted-", through
// a temporary file and a rename, so that a crash never leaves a half-written model under that name.
std::filesystem::path installedFolder(const LanguageAsset& asset, const std::filesystem::path& modelsRoot);

// $XDG_DATA_HOME/Quillet/models (XDG_DATA_HOME when set to an absolute path, else ~/.local/share).
std::filesystem::path defaultModelsRoot();

} // namespace quillet
