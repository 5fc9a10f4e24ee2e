#include "storage/WordloomHistory.h"

#include <cmath>

#include <simdjson.h>

#include "storage/JsonText.h"
#include "storage/TolerantJson.h"

namespace quillet {

void WordloomHistory::add(HistoryItem item, int64_t limit) {
    items.insert(items.begin(), std::move(item));
    const size_t cap = limit < 1 ? 1 : size_t(limit);
    if (items.size() > cap) {
        items.resize(cap);
    }
}

namespace {

// The file is read with simdjson: it validates the whole document (UTF-8 included) and is fast
// enough for a 10,000-item history at start-up. Every lookup below returns an error code instead of
// throwing, so no input can make the read fail other than by skipping what it cannot use.
std::optional<HistoryItem> readItem(simdjson::dom::element element) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::string_view idText;
    std::string_view applicationName;
    std::string_view rawText;
    std::string_view polishedText;
    double seconds = 0;
    if (object["id"].get_string().get(idText) != simdjson::SUCCESS ||
        object["date"].get_double().get(seconds) != simdjson::SUCCESS ||
        object["applicationName"].get_string().get(applicationName) != simdjson::SUCCESS ||
        object["rawText"].get_string().get(rawText) != simdjson::SUCCESS ||
        object["polishedText"].get_string().get(polishedText) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::optional<Uuid> id = Uuid::parse(idText);
    if (!id || !std::isfinite(seconds)) {
        return std::nullopt;
    }
    return HistoryItem{*id, Date{seconds}, std::string(applicationName), std::string(rawText),
                       std::string(polishedText)};
}

WordloomHistory itemsOf(simdjson::dom::element root, Readability& readability) {
    simdjson::dom::array items;
    if (root.get_object()["items"].get_array().get(items) != simdjson::SUCCESS) {
        readability = Readability::none;
        return {};
    }
    WordloomHistory history;
    history.items.reserve(items.size());
    for (simdjson::dom::element element : items) {
        if (std::optional<HistoryItem> item = readItem(element)) {
            history.items.push_back(std::move(*item));
        } else {
            readability = Readability::partly;
        }
    }
    return history;
}

} // namespace

WordloomHistory WordloomHistory::load(const std::optional<Bytes>& data, Readability* readabilityOut) {
    Readability ignored = Readability::whole;
    Readability& readability = readabilityOut ? *readabilityOut : ignored;
    readability = Readability::whole;
    if (!data) {
        return {};
    }
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The reader leaves room for simdjson's padding after the bytes, which saves copying the file.
    const simdjson::padded_string_view view(data->data(), data->size(), data->capacity());
    const auto parsed = view.padding() >= simdjson::SIMDJSON_PADDING
                            ? parser.parse(view)
                            : parser.parse(simdjson::padded_string(*data));
    if (parsed.get(root) == simdjson::SUCCESS) {
        return itemsOf(root, readability);
    }
    // The slow way, only for a file with a syntax error: what the tolerant parse recovered, written
    // out again as valid JSON for the same item reader.
    tolerant_json::Document document = tolerant_json::parse(*data);
    if (document.value.is_discarded()) {
        readability = Readability::none;
        return {};
    }
    const std::string recovered =
        document.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    document = {};
    if (parser.parse(simdjson::padded_string(recovered)).get(root) != simdjson::SUCCESS) {
        readability = Readability::none;
        return {};
    }
    WordloomHistory history = itemsOf(root, readability);
    if (readability == Readability::whole) {
        readability = Readability::partly;
    }
    return history;
}

std::optional<Bytes> WordloomHistory::encoded() const {
    // Written directly rather than through a document tree: this runs on every change of the list.
    Bytes out;
    size_t estimate = 16;
    for (const HistoryItem& item : items) {
        estimate += 130 + item.applicationName.size() + item.rawText.size() + item.polishedText.size();
    }
    out.reserve(estimate);
    out += "{\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        const HistoryItem& item = items[i];
        if (i > 0) {
            out += ',';
        }
        out += "{\"id\":\"";
        out += item.id.toString();
        out += "\",\"date\":";
        json_text::appendNumber(out, item.date.sinceReferenceDate);
        out += ",\"applicationName\":";
        json_text::appendString(out, item.applicationName);
        out += ",\"rawText\":";
        json_text::appendString(out, item.rawText);
        out += ",\"polishedText\":";
        json_text::appendString(out, item.polishedText);
        out += '}';
    }
    out += "]}";
    return out;
}

} // namespace quillet
