/*
 * Splits a request target at its first "?" and turns the query into form-decoded name and value
 * pairs. query_value builds on parse_query, so it decodes the whole query before it compares any
 * names.
 */
#include "platform/http/url.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace zelvane::platform::http {

std::pair<std::string_view, std::string_view> split_target(std::string_view url) {
    auto q = url.find('?');
    // With no "?", the whole target is the path. For "a?b?c" the path is "a" and the query is
    // "b?c".
    if (q == std::string_view::npos) return {url, {}};
    return {url.substr(0, q), url.substr(q + 1)};
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto form_decode = [](std::string_view s) {
        std::string plus(s);
        // "+" becomes a space before percent decoding, so an escaped "%2B" still decodes to a
        // literal "+".
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return text::utf8_lossy(text::percent_decode(plus));
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        // Empty parts, as from "a=1&&b" or a trailing "&", are skipped.
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(form_decode(part), std::string());
            } else {
                pairs.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // Names are compared after decoding, so "a%20b" matches the name "a b". With duplicate names,
    // the first one's value is returned.
    for (auto& [k, v] : parse_query(query))
        if (k == name) return v;
    return std::nullopt;
}

}  // namespace zelvane::platform::http
