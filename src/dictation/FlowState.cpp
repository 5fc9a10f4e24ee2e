/*
 * Maps a state to its menu text, localizing the fixed texts on each call rather than storing them.
 */
#include "dictation/FlowState.h"

#include "common/Localization.h"

namespace quillet {

std::string FlowState::label() const {
    switch (kind) {
    case Kind::idle:
        return localized("待機中");
    case Kind::starting:
        return localized("録音を開始中");
    case Kind::recording:
        return localized("録音中");
    case Kind::locked:
        return localized("固定録音中");
    case Kind::processing:
        return localized("確定処理中");
    case Kind::preparing:
        return localized("準備中");
    case Kind::success:
    case Kind::failure:
        return message;
    }
    // Reached only if kind holds no named value, since each case above returns.
    return message;
}

} // namespace quillet
