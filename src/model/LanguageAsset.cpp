/*
 * Looks up catalogued models by id and works out where their files live on disk. Lookups return
 * pointers into the static catalogues, so callers don't own them.
 */
#include "model/LanguageAsset.h"

#include <algorithm>
#include <cstdlib>

namespace quillet {

std::int64_t LanguageAsset::totalSize() const {
    std::int64_t total = 0;
    for (const LanguageAssetFile& file : files)
        total += file.size;
    return total;
}

const LanguageAsset* findLanguageAsset(std::string_view id) {
    // Recognizers are searched first, so they would win if an id appeared in both lists.
    for (const auto* list : {&speechRecognizerAssets(), &languageModelAssets()}) {
        auto found = std::ranges::find(*list, id, &LanguageAsset::id);
        if (found != list->end())
            return &*found;
    }
    return nullptr;
}

const LanguageAsset* languageModelAssetOrDefault(std::string_view id) {
    const std::vector<LanguageAsset>& catalogue = languageModelAssets();
    if (auto found = std::ranges::find(catalogue, id, &LanguageAsset::id); found != catalogue.end())
        return &*found;
    return catalogue.empty() ? nullptr : &catalogue.front();
}

std::filesystem::path installedFolder(const LanguageAsset& asset, const std::filesystem::path& modelsRoot) {
    // With the revision in the path, a newly pinned revision gets its own folder and never mixes
    // with older files.
    return modelsRoot / asset.id / asset.revision;
}

std::filesystem::path defaultModelsRoot() {
    std::filesystem::path dataHome;
    // A relative or empty XDG_DATA_HOME is ignored and HOME is used instead.
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && *value == '/')
        dataHome = value;
    else if (const char* home = std::getenv("HOME"); home && *home)
        dataHome = std::filesystem::path(home) / ".local" / "share";
    return dataHome / "Quillet" / "models";
}

} // namespace quillet
