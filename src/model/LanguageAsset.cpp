#include "model/LanguageAsset.h"

#include <algorithm>

namespace quillet {

std::int64_t LanguageAsset::totalSize() const {
    std::int64_t total = 0;
    for (const LanguageAssetFile& file : files)
        total += file.size;
    return total;
}

const LanguageAsset* findLanguageAsset(std::string_view id) {
    for (const auto* list : {&speechRecognizerAssets(), &languageModelAssets()}) {
        auto found = std::ranges::find(*list, id, &LanguageAsset::id);
        if (found != list->end())
            return &*found;
    }
    return nullptr;
}

std::filesystem::path installedFolder(const LanguageAsset& asset, const std::filesystem::path& modelsRoot) {
    return modelsRoot / asset.id / asset.revision;
}

} // namespace quillet
