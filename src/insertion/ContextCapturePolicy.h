#pragma once

namespace quillet::ContextCapturePolicy {

// Whether the text of the focused element may be read into the context: only when the user switched
// deep context on and the element is not a password field.
bool shouldReadText(bool deepContextEnabled, bool isSecure);

} // namespace quillet::ContextCapturePolicy
