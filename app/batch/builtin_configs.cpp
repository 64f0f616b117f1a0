/*
 * Finds a configuration by catalogue id among the files embedded in the program, else reads it
 * from a file path, and answers it parsed with its triggers sorted by id. builtin_config_ids reads
 * the embedded "list" file; load_config checks those ids first, so a catalogue id wins over a file
 * of the same name. Both sources pass through with_sorted_triggers, which also refuses
 * configurations without a trigger list or with a trigger lacking a string id.
 */
#include "app/batch/builtin_configs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zelvane::app::batch {

using nlohmann::json;

namespace {

// Linear search by name; an unknown name answers an empty view, which the JSON parse then refuses.
std::string_view file_text(std::string_view name) {
    for (const auto& f : embedded_config_files())
        if (f.name == name) return f.text;
    return {};
}

// The page loads a configuration's triggers in the store's key order: by id.
Result<json> with_sorted_triggers(json config, const std::string& what) {
    if (!config.is_object()) return fail(what + " is not a configuration (no JSON object)");
    auto triggers = config.find("triggers");
    if (triggers == config.end() || !triggers->is_array()) return fail(what + " has no trigger list");
    for (const auto& t : *triggers)
        if (!t.is_object() || !t.contains("id") || !t["id"].is_string()) return fail(what + " has a trigger without id");
    // Compares id strings byte by byte; stable so triggers sharing an id keep their file order.
    std::stable_sort(triggers->begin(), triggers->end(),
                     [](const json& a, const json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
    return config;
}

}  // namespace

std::vector<std::string> builtin_config_ids() {
    std::vector<std::string> ids;
    // Parsed without exceptions: a damaged list answers no ids rather than failing.
    json list = json::parse(file_text("list"), nullptr, false);
    if (!list.is_array()) return ids;
    for (const auto& entry : list)
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) ids.push_back(entry["id"]);
    return ids;
}

Result<json> load_config(const std::string& id_or_path) {
    auto ids = builtin_config_ids();
    if (std::find(ids.begin(), ids.end(), id_or_path) != ids.end()) {
        json config = json::parse(file_text(id_or_path), nullptr, false);
        if (config.is_discarded()) return fail("the built-in configuration " + id_or_path + " is damaged");
        return with_sorted_triggers(std::move(config), "the built-in configuration " + id_or_path);
    }
    std::error_code ec;
    if (!std::filesystem::exists(id_or_path, ec)) {
        std::string known;
        // The error lists every catalogue id, comma separated, to show what could have been meant.
        for (const auto& id : ids) known += (known.empty() ? "" : ", ") + id;
        return fail("no built-in configuration " + id_or_path + " and no such file (built-in: " + known + ")");
    }
    // A directory passes exists(), so it is refused here with the EISDIR message before any stream
    // opens.
    if (std::filesystem::is_directory(id_or_path, ec))
        return fail("cannot read " + id_or_path + ": " + std::strerror(EISDIR));
    std::ifstream in(id_or_path, std::ios::binary);
    if (!in) return fail("cannot read " + id_or_path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json config = json::parse(text, nullptr, false);
    if (config.is_discarded()) return fail(id_or_path + " is not valid JSON");
    return with_sorted_triggers(std::move(config), id_or_path);
}

}  // namespace zelvane::app::batch
