#include "model/LanguageAsset.h"

namespace quillet {

const std::vector<LanguageAsset>& speechRecognizerAssets() {
    static const std::vector<LanguageAsset> assets;
    return assets;
}

} // namespace quillet
