/*
 * Maps each refusal to its localized message; the switch has no default, so compilers can warn
 * about an enumerator left out.
 */
#include "insertion/PasteError.h"

#include "common/Localization.h"

namespace quillet {

std::string description(PasteError error) {
    switch (error) {
    case PasteError::notTrusted:
        return localized("アクセシビリティの許可が必要です。");
    case PasteError::secureField:
        return localized("パスワード欄には入力しません。");
    case PasteError::targetChanged:
        return localized("入力先が変わったため入力せず、クリップボードも変更していません。");
    }
    return {};
}

} // namespace quillet
