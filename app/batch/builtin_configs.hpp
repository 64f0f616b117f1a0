// The built-in configurations the page bundles (web/src/configs, listed by
// web/src/catalogue/list.json), stored in the program at build time
// (cmake/embed_configs.cmake), and configuration files the page exported.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zelvane::app::batch {

struct EmbeddedConfig {
    std::string_view name;  // file name without ".json"; "list" for the catalogue's list
    std::string_view text;
};

// Every stored file; read-only for the whole run, any thread.
std::span<const EmbeddedConfig> embedded_config_files();

// The ids of the built-in catalogue, in the list's order.
std::vector<std::string> builtin_config_ids();

// A configuration in the page's shape ({id, title, triggers: [...]}) with its triggers in
// the order the page loads them (by id): the built-in one of `id_or_path` when it is a
// catalogue id, else the configuration file at that path (as the page exports it).
Result<nlohmann::json> load_config(const std::string& id_or_path);

}  // namespace zelvane::app::batch
