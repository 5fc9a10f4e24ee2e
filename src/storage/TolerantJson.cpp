#include "storage/TolerantJson.h"

#include <string>
#include <vector>

namespace quillet::tolerant_json {
namespace {

using nlohmann::json;

// Drops each comma that, outside strings, is followed by nothing but white space and then ] or }.
std::string withoutTrailingCommas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == ',') {
            size_t next = i + 1;
            while (next < text.size() &&
                   (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) {
                ++next;
            }
            if (next < text.size() && (text[next] == ']' || text[next] == '}')) {
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Deeper than any stored record goes; the tree's own copy, comparison and output are recursive, so a
// hostile nesting must not reach them.
constexpr size_t kMaximumDepth = 128;

// Builds the tree from the parser's events and stops at the first error, or at a container nested
// deeper than kMaximumDepth, keeping what was built.
// Only the innermost open container ever grows, so the pointers to the open ones stay valid (a
// vector's reallocation moves only closed elements; object members are map nodes).
class PrefixBuilder final : public nlohmann::json_sax<json> {
public:
    json root = json(json::value_t::discarded);

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return put(nullptr); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override {
        m_member = &(*m_open.back())[name];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    json* place(json&& value) {
        if (m_open.empty()) {
            root = std::move(value);
            return &root;
        }
        json& container = *m_open.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *m_member = std::move(value);
        return m_member;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        if (m_open.size() >= kMaximumDepth) {
            return false;
        }
        m_open.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        m_open.pop_back();
        return true;
    }

    std::vector<json*> m_open;
    json* m_member = nullptr;
};

} // namespace

Document parse(std::string_view text) {
    // The parser reports errors to the builder, which stops it; it throws for nothing else but memory.
    const auto build = [](std::string_view input, PrefixBuilder& builder) {
        try {
            return json::sax_parse(input, &builder);
        } catch (const std::exception&) {
            return false;
        }
    };
    PrefixBuilder strict;
    if (build(text, strict)) {
        return {std::move(strict.root), Readability::whole};
    }
    const std::string repaired = withoutTrailingCommas(text);
    PrefixBuilder prefix;
    build(repaired, prefix);
    if (prefix.root.is_discarded()) {
        return {};
    }
    return {std::move(prefix.root), Readability::partly};
}

} // namespace quillet::tolerant_json
