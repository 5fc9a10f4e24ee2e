#include "storage/WordloomHistory.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quillet {

using nlohmann::json;

void WordloomHistory::add(HistoryItem item, int64_t limit) {
    items.insert(items.begin(), std::move(item));
    const size_t cap = limit < 1 ? 1 : size_t(limit);
    if (items.size() > cap) {
        items.resize(cap);
    }
}

namespace {

std::optional<HistoryItem> readItem(const json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    auto text = [&](const char* key) -> const std::string* {
        auto it = element.find(key);
        return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* idText = text("id");
    const std::string* applicationName = text("applicationName");
    const std::string* rawText = text("rawText");
    const std::string* polishedText = text("polishedText");
    auto date = element.find("date");
    if (!idText || !applicationName || !rawText || !polishedText || date == element.end() || !date->is_number()) {
        return std::nullopt;
    }
    std::optional<Uuid> id = Uuid::parse(*idText);
    const double seconds = date->get<double>();
    if (!id || !std::isfinite(seconds)) {
        return std::nullopt;
    }
    return HistoryItem{*id, Date{seconds}, *applicationName, *rawText, *polishedText};
}

} // namespace

WordloomHistory WordloomHistory::load(const std::optional<Bytes>& data) {
    if (!data) {
        return {};
    }
    const json root = json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
        return {};
    }
    auto items = root.find("items");
    if (items == root.end() || !items->is_array()) {
        return {};
    }
    WordloomHistory history;
    history.items.reserve(items->size());
    for (const json& element : *items) {
        std::optional<HistoryItem> item = readItem(element);
        if (!item) {
            return {};
        }
        history.items.push_back(std::move(*item));
    }
    return history;
}

std::optional<Bytes> WordloomHistory::encoded() const {
    json array = json::array();
    array.get_ref<json::array_t&>().reserve(items.size());
    for (const HistoryItem& item : items) {
        array.push_back({{"id", item.id.toString()},
                         {"date", item.date.sinceReferenceDate},
                         {"applicationName", item.applicationName},
                         {"rawText", item.rawText},
                         {"polishedText", item.polishedText}});
    }
    const json root = {{"items", std::move(array)}};
    // Invalid UTF-8 in a text becomes U+FFFD instead of failing, so one bad transcript never costs
    // the whole stored history.
    try {
        return root.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quillet
