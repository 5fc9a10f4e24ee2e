/*
 * Both conditions must hold: a secure element overrides the user's setting.
 */
#include "insertion/ContextCapturePolicy.h"

namespace quillet::ContextCapturePolicy {

bool shouldReadText(bool deepContextEnabled, bool isSecure) {
    return deepContextEnabled && !isSecure;
}

} // namespace quillet::ContextCapturePolicy
