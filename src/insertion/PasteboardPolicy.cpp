/*
 * Joins the two conditions for a restore; either one being false prevents it.
 */
#include "insertion/PasteboardPolicy.h"

namespace quillet::PasteboardPolicy {

bool shouldRestoreOriginal(bool insertionConfirmed, bool pasteboardStillContainsDictation) {
    return insertionConfirmed && pasteboardStillContainsDictation;
}

} // namespace quillet::PasteboardPolicy
