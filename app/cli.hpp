// The program's command line: the seven options the page acts on, plus the parser's own
// help and version requests, which the native side answers before any window exists.
#pragma once

#include <iosfwd>
#include <string_view>
#include <vector>

#include "app/version.hpp"  // kVersion, generated from the build's project version
#include "platform/cli.hpp"

namespace zelvane::app {

// The package information the shell shows and the version option prints.
inline constexpr std::string_view kProductName = "Zelvane Beta";
inline constexpr std::string_view kDescription = "Automatic highlight clips with GPU-accelerated computer vision";
// The end of the help text: where the program finds the tools and data it runs with.
inline constexpr std::string_view kHelpFiles =
    "\n\nFiles:\n"
    "  FFmpeg         the ffmpeg beside this program when there is one, else the one on PATH\n"
    "  language data  ZELVANE_TESSDATA_DIR; else \"data\\tessdata\" beside this program (build tree);\n"
    "                 else ../share/zelvane/tessdata, the system's tesseract-ocr data, and\n"
    "                 $XDG_CACHE_HOME/zelvane/tessdata (where missing data is downloaded)";

// The declared options, in order: input (-i, one or more values), output (-o), config
// (-c), auto-start (-s), auto-export (-e), close-when-finished (-C), minimized (-m).
const std::vector<platform::cli::OptionDef>& cli_options();
const platform::cli::ProgramInfo& cli_program();

// Parses the program's arguments (without argv[0]) with the options above.
platform::cli::ParseResult parse_cli(const std::vector<std::string>& args);

// Acts on a parse result: a parse error is ignored; the version entry writes `version`
// and a line feed to `out`; the help entry writes its text (each two-character "\n"
// written as a line break) and a line feed. Returns true when the process must now end
// with status 0 (help or version was given). Any thread.
bool answer_cli(const platform::cli::ParseResult& result, std::string_view version, std::ostream& out);

// answer_cli on standard output, then ends the process with status 0 when it says so.
// Called once by the shell's set-up step, before the local server starts.
void handle_cli(const platform::cli::ParseResult& result, std::string_view version);

}  // namespace zelvane::app
