/*
 * Decides which paste keystroke a target needs, from its application identifier and from what
 * accessibility reported. Both queries lower the identifier's case and look for the whole name in
 * a fixed table, sharing no changing state. PasteService::paste gives pastesPrimarySelection
 * precedence: when it holds and a primary selection was supplied, Shift+Insert is sent whatever
 * usesTerminalPaste says.
 */
#include "insertion/PasteShortcutPolicy.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quillet::PasteShortcutPolicy {

namespace {

// WM_CLASS classes and desktop ids of terminal emulators in Debian's archive.
constexpr std::array<std::string_view, 30> kTerminals{"xterm",
                                                      "uxterm",
                                                      "urxvt",
                                                      "rxvt",
                                                      "konsole",
                                                      "org.kde.konsole",
                                                      "gnome-terminal",
                                                      "gnome-terminal-server",
                                                      "org.gnome.terminal",
                                                      "xfce4-terminal",
                                                      "terminator",
                                                      "tilix",
                                                      "com.gexperts.tilix",
                                                      "sakura",
                                                      "lxterminal",
                                                      "mate-terminal",
                                                      "alacritty",
                                                      "kitty",
                                                      "st",
                                                      "st-256color",
                                                      "terminology",
                                                      "qterminal",
                                                      "guake",
                                                      "tilda",
                                                      "foot",
                                                      "footclient",
                                                      "wezterm",
                                                      "org.wezfurlong.wezterm",
                                                      "x-terminal-emulator",
                                                      "cool-retro-term"};

std::string lowered(std::string_view text) {
    std::string result(text);
    // Bytes go through unsigned char because std::tolower is undefined for negative values, which
    // a non-ASCII byte would be where char is signed.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// WM_CLASS classes of the terminal emulators above whose only paste key is Shift+Insert.
constexpr std::array<std::string_view, 5> kPrimaryOnlyTerminals{"xterm", "uxterm", "urxvt", "rxvt",
                                                                "urxvt-unicode"};

} // namespace

bool pastesPrimarySelection(const std::optional<std::string>& bundleIdentifier) {
    // Without an identifier the answer is no, so paste() stays with the clipboard and its
    // Control+V shortcuts.
    if (!bundleIdentifier) {
        return false;
    }
    // Only the identifier is lowered, so table entries must be written in lower case: "XTerm"
    // becomes "xterm" and is found, while an entry spelled "XTerm" could never match.
    const std::string name = lowered(*bundleIdentifier);
    return std::find(kPrimaryOnlyTerminals.begin(), kPrimaryOnlyTerminals.end(), name) !=
           kPrimaryOnlyTerminals.end();
}

bool usesTerminalPaste(bool isTerminal, const std::optional<std::string>& bundleIdentifier) {
    // A yes from accessibility is enough by itself, so a terminal that is absent from the table,
    // or has no identifier, still gets the added Shift.
    if (isTerminal) {
        return true;
    }
    if (!bundleIdentifier) {
        return false;
    }
    const std::string name = lowered(*bundleIdentifier);
    // The comparison takes the whole name, which keeps short entries such as "st" from matching
    // every identifier that merely contains those letters.
    return std::find(kTerminals.begin(), kTerminals.end(), name) != kTerminals.end();
}

} // namespace quillet::PasteShortcutPolicy
