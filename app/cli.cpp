/*
 * Declares the program's command-line options and program info once, parses arguments with them
 * and answers help and version requests. parse_cli appends the file-location notes to the parser's
 * help text; answer_cli prints whichever of help or version the parse holds; handle_cli ends the
 * process once either was printed.
 */
#include "app/cli.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

namespace zelvane::app {

using platform::cli::OptionDef;
using platform::cli::Values;

const std::vector<OptionDef>& cli_options() {
    // Built on first call; the returned reference stays valid for the program's life.
    static const std::vector<OptionDef> options = {
        {"input", 'i', Values::Multiple, "One or more paths to video files to process"},
        {"output", 'o', Values::One, "The folder path for outputted clips"},
        {"config", 'c', Values::One, "the id of the config to select"},
        {"auto-start", 's', Values::None, "Begin processing immediately"},
        {"auto-export", 'e', Values::None, "Export clips as soon as processing finishes"},
        {"close-when-finished", 'C', Values::None, "Close the app window as soon as processing completes"},
        {"minimized", 'm', Values::None, "Starts the program minimized"},
    };
    return options;
}

const platform::cli::ProgramInfo& cli_program() {
    static const platform::cli::ProgramInfo program{std::string(kProductName), "zelvane", std::string(kVersion),
                                                    std::string(kDescription)};
    return program;
}

platform::cli::ParseResult parse_cli(const std::vector<std::string>& args) {
    auto result = platform::cli::parse(args, cli_options(), cli_program());
    if (result) {
        auto help = result->find("help");
        // Only a string help value gets the notes appended; any other form is left as the parser
        // made it.
        if (help != result->end() && help->second.value.is_string())
            help->second.value = help->second.value.get<std::string>() + std::string(kHelpFiles);
    }
    return result;
}

bool answer_cli(const platform::cli::ParseResult& result, std::string_view version, std::ostream& out) {
    // Parse errors stay silent: the program starts normally and the page meets the error.
    if (!result) return false;
    bool end = false;
    // Every entry is visited, so help and version given together both print, in the order the
    // result yields them.
    for (const auto& [name, match] : *result) {
        if (name == "version") {
            out << version << '\n';
            end = true;
        } else if (name == "help") {
            std::string text = match.value.is_string() ? match.value.get<std::string>() : std::string();
            std::string shown;
            shown.reserve(text.size());
            for (size_t i = 0; i < text.size(); ++i) {
                // The i + 1 check keeps a backslash at the very end as it is: "a\nb" (backslash,
                // n) prints a, a line break, then b.
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
                    shown.push_back('\n');
                    ++i;
                } else {
                    shown.push_back(text[i]);
                }
            }
            out << shown << '\n';
            end = true;
        }
    }
    // Flushed here so everything is written before handle_cli ends the process.
    out.flush();
    return end;
}

void handle_cli(const platform::cli::ParseResult& result, std::string_view version) {
    // Nothing returns from here when help or version was printed; otherwise the program goes on
    // starting.
    if (answer_cli(result, version, std::cout)) std::exit(0);
}

}  // namespace zelvane::app
