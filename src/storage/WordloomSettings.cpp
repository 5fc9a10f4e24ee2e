#include "storage/WordloomSettings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "storage/TolerantJson.h"

namespace quillet {
namespace {

using nlohmann::json;

// Readers of one value each: nothing when the value is missing, null or of the wrong type, so that
// the caller keeps its default. None of them throws.

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> readString(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    return v->get_ref<const std::string&>();
}

std::optional<bool> readBool(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) {
        return std::nullopt;
    }
    return v->get<bool>();
}

// An integer field accepts a JSON integer that fits in 64 bits, or a number with no fraction that
// does; anything else (a string, 1.5, 1e30) is the wrong type.
std::optional<int64_t> readInt64(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) {
        return std::nullopt;
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        return v->get<int64_t>();
    }
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return int64_t(u);
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // 2^63 is exactly representable; values at or above it do not fit.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return int64_t(d);
    }
    return std::nullopt;
}

std::optional<double> readDouble(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_number()) {
        return std::nullopt;
    }
    const double d = v->get<double>();
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

std::optional<Uuid> readUuid(const json& object, const char* key) {
    const std::optional<std::string> text = readString(object, key);
    return text ? Uuid::parse(*text) : std::nullopt;
}

std::optional<DictionaryEntry> readDictionaryEntry(const json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> spoken = readString(element, "spoken");
    if (!spoken) {
        return std::nullopt;
    }
    DictionaryEntry entry;
    entry.id = readUuid(element, "id").value_or(Uuid::random());
    entry.spoken = std::move(*spoken);
    entry.replacement = readString(element, "replacement").value_or(std::string());
    return entry;
}

std::optional<ApplicationStyle> readApplicationStyle(const json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> bundleIdentifier = readString(element, "bundleIdentifier");
    if (!bundleIdentifier) {
        return std::nullopt;
    }
    ApplicationStyle style;
    style.id = readUuid(element, "id").value_or(Uuid::random());
    style.applicationName = readString(element, "applicationName").value_or(*bundleIdentifier);
    style.bundleIdentifier = std::move(*bundleIdentifier);
    style.instruction = readString(element, "instruction").value_or(std::string());
    style.skipsPolishing = readBool(element, "skipsPolishing").value_or(false);
    return style;
}

// An array is read element by element: one that cannot be read is skipped, the others are kept, and
// `readability` becomes partly.
template <typename T, typename Reader>
std::optional<std::vector<T>> readArray(const json& object, const char* key, Reader readElement,
                                        Readability& readability) {
    const json* v = member(object, key);
    if (!v || !v->is_array()) {
        return std::nullopt;
    }
    std::vector<T> out;
    out.reserve(v->size());
    for (const json& element : *v) {
        if (std::optional<T> item = readElement(element)) {
            out.push_back(std::move(*item));
        } else {
            readability = Readability::partly;
        }
    }
    return out;
}

template <typename T> void assignIf(T& field, std::optional<T> value) {
    if (value) {
        field = std::move(*value);
    }
}

} // namespace

WordloomSettings::WordloomSettings(const std::vector<std::string>& preferredLanguages)
    : language(RecognitionLanguage::preferredDefault(preferredLanguages)) {}

WordloomSettings WordloomSettings::load(const std::optional<Bytes>& data,
                                        const std::vector<std::string>& preferredLanguages,
                                        Readability* readabilityOut) {
    Readability ignored = Readability::whole;
    Readability& readability = readabilityOut ? *readabilityOut : ignored;
    readability = Readability::whole;
    WordloomSettings settings(preferredLanguages);
    if (!data) {
        return settings;
    }
    // The parse never throws: a syntax error is recovered from or gives a discarded value. Nothing
    // below throws either, since every access checks the type first.
    tolerant_json::Document document = tolerant_json::parse(*data);
    readability = document.readability;
    const json& root = document.value;
    if (root.is_discarded() || !root.is_object()) {
        readability = Readability::none;
        return settings;
    }

    if (auto raw = readString(root, "hotkey")) {
        assignIf(settings.hotkey, HotkeyChoice::fromRawValue(*raw));
    }
    assignIf(settings.dictionary,
             readArray<DictionaryEntry>(root, "dictionary", readDictionaryEntry, readability));
    assignIf(settings.customInstructions, readString(root, "customInstructions"));
    assignIf(settings.applicationStyles,
             readArray<ApplicationStyle>(root, "applicationStyles", readApplicationStyle, readability));
    assignIf(settings.deepContextEnabled, readBool(root, "deepContextEnabled"));
    if (auto raw = readString(root, "language")) {
        assignIf(settings.language, RecognitionLanguage::fromRawValue(*raw));
    }
    assignIf(settings.polishingEnabled, readBool(root, "polishingEnabled"));
    assignIf(settings.skipPolishingBelowCharacters, readInt64(root, "skipPolishingBelowCharacters"));
    assignIf(settings.polishingTimeoutSeconds, readDouble(root, "polishingTimeoutSeconds"));
    assignIf(settings.pasteboardRestoreDelaySeconds, readDouble(root, "pasteboardRestoreDelaySeconds"));
    assignIf(settings.historyEnabled, readBool(root, "historyEnabled"));
    assignIf(settings.historyLimit, readInt64(root, "historyLimit"));
    assignIf(settings.launchAtLogin, readBool(root, "launchAtLogin"));
    assignIf(settings.playSounds, readBool(root, "playSounds"));
    assignIf(settings.spokenPunctuationEnabled, readBool(root, "spokenPunctuationEnabled"));
    assignIf(settings.microphone, readString(root, "microphone"));
    return settings.sanitized();
}

WordloomSettings WordloomSettings::sanitized() const {
    WordloomSettings out = *this;
    out.skipPolishingBelowCharacters = std::clamp<int64_t>(out.skipPolishingBelowCharacters, 0, 10000);
    out.historyLimit = out.historyLimit < 2 ? 1 : std::min<int64_t>(out.historyLimit, 10000);
    // NaN is in no range and compares false with both bounds, so it would pass the clamps unchanged
    // (and later turn into an undefined integer of milliseconds): it takes the field's default.
    // The infinities are out of range like any large value and clamp.
    const WordloomSettings defaults(std::vector<std::string>{});
    if (std::isnan(out.polishingTimeoutSeconds)) {
        out.polishingTimeoutSeconds = defaults.polishingTimeoutSeconds;
    }
    if (std::isnan(out.pasteboardRestoreDelaySeconds)) {
        out.pasteboardRestoreDelaySeconds = defaults.pasteboardRestoreDelaySeconds;
    }
    out.polishingTimeoutSeconds = std::max(std::min(out.polishingTimeoutSeconds, 60.0), 0.25);
    out.pasteboardRestoreDelaySeconds = std::max(std::min(out.pasteboardRestoreDelaySeconds, 10.0), 0.5);
    return out;
}

std::optional<Bytes> WordloomSettings::encoded() const {
    json dictionaryArray = json::array();
    for (const DictionaryEntry& entry : dictionary) {
        dictionaryArray.push_back(
            {{"id", entry.id.toString()}, {"spoken", entry.spoken}, {"replacement", entry.replacement}});
    }
    json stylesArray = json::array();
    for (const ApplicationStyle& style : applicationStyles) {
        stylesArray.push_back({{"id", style.id.toString()},
                               {"bundleIdentifier", style.bundleIdentifier},
                               {"applicationName", style.applicationName},
                               {"instruction", style.instruction},
                               {"skipsPolishing", style.skipsPolishing}});
    }
    const json root = {
        {"hotkey", std::string(hotkey.rawValue())},
        {"dictionary", std::move(dictionaryArray)},
        {"customInstructions", customInstructions},
        {"applicationStyles", std::move(stylesArray)},
        {"deepContextEnabled", deepContextEnabled},
        {"language", std::string(language.rawValue())},
        {"polishingEnabled", polishingEnabled},
        {"skipPolishingBelowCharacters", skipPolishingBelowCharacters},
        {"polishingTimeoutSeconds", polishingTimeoutSeconds},
        {"pasteboardRestoreDelaySeconds", pasteboardRestoreDelaySeconds},
        {"historyEnabled", historyEnabled},
        {"historyLimit", historyLimit},
        {"launchAtLogin", launchAtLogin},
        {"playSounds", playSounds},
        {"spokenPunctuationEnabled", spokenPunctuationEnabled},
        {"microphone", microphone},
    };
    // A text holding invalid UTF-8 is written with U+FFFD in its place rather than failing the whole
    // record: a failed encoding would remove the stored settings altogether. Non-finite numbers are
    // written as null by the library and so read back as the field's default.
    try {
        return root.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ApplicationStyle>
WordloomSettings::style(const std::optional<std::string>& bundleIdentifier) const {
    if (!bundleIdentifier) {
        return std::nullopt;
    }
    for (const ApplicationStyle& s : applicationStyles) {
        if (s.bundleIdentifier == *bundleIdentifier) {
            return s;
        }
    }
    return std::nullopt;
}

} // namespace quillet
