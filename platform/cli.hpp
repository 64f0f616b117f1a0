// A small command-line parser: named options only (long "--name" and short "-n" forms),
// each a switch, a one-value option or a many-value option, plus the parser's own
// "--help"/"-h" and "--version"/"-V" requests.
//
// Pure functions of their inputs; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include <nlohmann/json.hpp>

namespace zelvane::platform::cli {

enum class Values {
    None,      // a switch
    One,       // exactly one value: "--name value", "--name=value", "-n value", "-nvalue"
    Multiple,  // one or more values: every following argument up to the next option
};

struct OptionDef {
    std::string long_name;  // without the dashes
    char short_name = 0;    // 0 for none
    Values values = Values::None;
    std::string help;
};

struct ProgramInfo {
    std::string name;         // shown in the help's first line
    std::string command;      // the program's file name, shown in the usage line
    std::string version;      // printed by the version request
    std::string description;  // the help's second line
};

// One entry of the matches. `value` is a string (one value), an array of strings (many
// values), the help or version text for those requests, and null for a switch or an
// option that was not given. `occurrences` is 0 for an option not given.
struct Match {
    nlohmann::json value;
    int occurrences = 0;
};

// Option name -> entry. A normal parse holds every declared option (given or not); a
// help request holds only "help" (value: the help text) and a version request only
// "version" (value: the version text).
using Matches = std::map<std::string, Match>;

// The parse result: matches, or the parser's error text.
using ParseResult = std::expected<Matches, std::string>;

// Parses `args` (without the program name). Errors: an unknown option, a missing value,
// a value given to a switch, an option given twice, a positional argument.
ParseResult parse(const std::vector<std::string>& args, const std::vector<OptionDef>& options,
                  const ProgramInfo& program);

// The help text that the help request answers: description, usage and one line per option.
std::string help_text(const std::vector<OptionDef>& options, const ProgramInfo& program);

// The matches as JSON: {name: {"value": ..., "occurrences": n}}.
nlohmann::json to_json(const Matches& matches);

}  // namespace zelvane::platform::cli
