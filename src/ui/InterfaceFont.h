#pragma once

namespace quillet::InterfaceFont {

// Makes the interface's font proportional where the desktop's default is not. Under a Japanese locale
// fontconfig gives IPAGothic for sans-serif (fonts-ipafont-gothic), whose Latin letters are all one
// width: "Quillet" and "Deep Context" then read like code. Its proportional sibling IPAPGothic, from
// the same package, then takes its place; behind a proportional default it is the fallback for
// Japanese. Call once, after the application object is made and before any window.
void useProportionalFont();

} // namespace quillet::InterfaceFont
