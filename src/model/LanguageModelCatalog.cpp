#include "model/LanguageAsset.h"

namespace quillet {

const std::vector<LanguageAsset>& languageModelAssets() {
    static const std::vector<LanguageAsset> assets;
    return assets;
}

} // namespace quillet
