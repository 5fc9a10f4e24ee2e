#pragma once

namespace quillet::PasteboardPolicy {

// The previous pasteboard contents go back only after a confirmed insertion, and only while the
// pasteboard still holds our dictation (nobody else wrote to it meanwhile).
bool shouldRestoreOriginal(bool insertionConfirmed, bool pasteboardStillContainsDictation);

} // namespace quillet::PasteboardPolicy
