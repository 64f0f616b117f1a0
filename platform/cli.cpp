/*
 * The parser walks the argument list once with a shared cursor and sends each argument to the
 * long-form or short-form handler. Both handlers end in take(), which records the option and may
 * move the cursor on to consume the values that follow. Matches start seeded with every declared
 * option, so options never given still appear with zero occurrences. A help or version request
 * stops parsing at once and returns its own map in place of the matches. help_text lays the
 * options out in aligned rows, and to_json turns the matches into a JSON object.
 */
#include "platform/cli.hpp"

#include <algorithm>

namespace zelvane::platform::cli {

namespace {

// Linear search by long name; the pointer refers into `options` and stays valid only while that
// vector does.
const OptionDef* find_long(const std::vector<OptionDef>& options, std::string_view name) {
    for (const auto& o : options)
        if (o.long_name == name) return &o;
    return nullptr;
}

// An option with short_name 0 has no short form, so the first test keeps it from matching a 0
// character.
const OptionDef* find_short(const std::vector<OptionDef>& options, char name) {
    for (const auto& o : options)
        if (o.short_name != 0 && o.short_name == name) return &o;
    return nullptr;
}

// Anything of the form "-x..." or "--x..." is an option; "-" alone and "--" are not values
// either ("--" ends the options, and nothing positional is accepted).
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

// Example for an option named "out": a switch renders "--out", a one-value option "--out <out>", a
// many-value option "--out <out>...". Both error texts and help rows use this form.
std::string display_name(const OptionDef& o) {
    std::string s = "--" + o.long_name;
    if (o.values == Values::One) s += " <" + o.long_name + ">";
    if (o.values == Values::Multiple) s += " <" + o.long_name + ">...";
    return s;
}

class Parser {
public:
    Parser(const std::vector<std::string>& args, const std::vector<OptionDef>& options,
           const ProgramInfo& program)
        : args_(args), options_(options), program_(program) {
        // Seeding every declared name gives each option an entry with a null value and 0
        // occurrences, even when it never appears.
        for (const auto& o : options) matches_[o.long_name] = Match{};
    }

    ParseResult run() {
        // take() also advances pos_ past the values it consumes, so this loop only ever sees
        // arguments that are still unread.
        while (pos_ < args_.size()) {
            const std::string& arg = args_[pos_++];
            std::expected<bool, std::string> step;
            // "--" ends the options; fail_positional then rejects whatever argument follows it.
            if (arg == "--")
                return fail_positional();
            else if (arg.starts_with("--"))
                step = long_option(std::string_view(arg).substr(2));
            else if (looks_like_option(arg))
                step = short_options(std::string_view(arg).substr(1));
            else
                return std::unexpected("unexpected argument '" + arg + "' found");
            if (!step) return std::unexpected(step.error());
            // The help or version map replaces the matches entirely, dropping any options parsed
            // before the request.
            if (*step) return std::move(request_);  // help or version
        }
        return std::move(matches_);
    }

private:
    // Runs after "--" was consumed: with nothing after it the matches so far are returned,
    // otherwise the next argument is reported as unexpected.
    ParseResult fail_positional() {
        if (pos_ < args_.size()) return std::unexpected("unexpected argument '" + args_[pos_] + "' found");
        return std::move(matches_);
    }

    // Returns true when the argument was the help or version request.
    std::expected<bool, std::string> long_option(std::string_view body) {
        std::string_view name = body;
        std::optional<std::string> inline_value;
        // Splits at the first '=', so "--out=a=b" gives name "out" and value "a=b"; "--out=" gives
        // an empty value, which still counts as supplied.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            inline_value = std::string(body.substr(eq + 1));
        }
        // These names are checked before the declared options, so a declared option called "help"
        // or "version" is never reached in long form.
        if (name == "help" || name == "version") {
            if (inline_value) return std::unexpected("unexpected value '" + *inline_value + "' for '--" + std::string(name) + "' found; no more were expected");
            return special(name == "help");
        }
        const OptionDef* option = find_long(options_, name);
        if (!option) return std::unexpected("unexpected argument '--" + std::string(name) + "' found");
        return take(*option, std::move(inline_value));
    }

    std::expected<bool, std::string> short_options(std::string_view body) {
        for (size_t i = 0; i < body.size(); ++i) {
            char c = body[i];
            // The request applies even mid-cluster: in "-vh", v is taken first and then help is
            // answered. A declared short 'h' or 'V' is shadowed.
            if (c == 'h' || c == 'V') return special(c == 'h');
            const OptionDef* option = find_short(options_, c);
            if (!option) return std::unexpected("unexpected argument '-" + std::string(1, c) + "' found");
            // Switches let the cluster go on, so "-ab" sets both a and b when both are switches.
            if (option->values == Values::None) {
                auto r = take(*option, std::nullopt);
                if (!r) return r;
                continue;
            }
            // The rest of a cluster is the value: "-o/tmp" or "-o=/tmp".
            std::optional<std::string> inline_value;
            // Example: "-o/tmp" and "-o=/tmp" both give "/tmp"; a bare "-o" gives no inline value,
            // so take() reads the next argument instead.
            std::string_view rest = body.substr(i + 1);
            if (!rest.empty()) inline_value = std::string(rest.starts_with('=') ? rest.substr(1) : rest);
            return take(*option, std::move(inline_value));
        }
        // Reached only when every letter in the cluster was a switch.
        return false;
    }

    std::expected<bool, std::string> take(const OptionDef& option, std::optional<std::string> inline_value) {
        Match& m = matches_[option.long_name];
        // The entry is keyed by long name, so "-o x --out y" is also rejected as a repeat.
        if (m.occurrences > 0)
            return std::unexpected("the argument '" + display_name(option) + "' cannot be used multiple times");
        m.occurrences = 1;
        switch (option.values) {
            case Values::None:
                if (inline_value)
                    return std::unexpected("unexpected value '" + *inline_value + "' for '--" + option.long_name + "' found; no more were expected");
                m.value = nullptr;
                break;
            case Values::One:
                if (!inline_value) {
                    // A following argument that looks like an option is refused, so "--out -x" is
                    // an error. A lone "-" is accepted as a value, because looks_like_option needs
                    // two characters.
                    if (pos_ >= args_.size() || looks_like_option(args_[pos_]))
                        return std::unexpected("a value is required for '" + display_name(option) + "' but none was supplied");
                    inline_value = args_[pos_++];
                }
                m.value = *inline_value;
                break;
            case Values::Multiple: {
                // Takes greedily up to the next option-like argument or the end, with the inline
                // value first: "--in=a b c -v" gives ["a", "b", "c"].
                nlohmann::json list = nlohmann::json::array();
                if (inline_value) list.push_back(*inline_value);
                while (pos_ < args_.size() && !looks_like_option(args_[pos_])) list.push_back(args_[pos_++]);
                if (list.empty())
                    return std::unexpected("a value is required for '" + display_name(option) + "' but none was supplied");
                m.value = std::move(list);
                break;
            }
        }
        return false;
    }

    // Stores the help text or the version string with one occurrence. It returns true so that
    // run() stops and returns this map.
    bool special(bool help) {
        Matches only;
        if (help)
            only["help"] = Match{help_text(options_, program_), 1};
        else
            only["version"] = Match{program_.version, 1};
        request_ = std::move(only);
        return true;
    }

    const std::vector<std::string>& args_;
    const std::vector<OptionDef>& options_;
    const ProgramInfo& program_;
    size_t pos_ = 0;
    Matches matches_;
    Matches request_;
};

}  // namespace

ParseResult parse(const std::vector<std::string>& args, const std::vector<OptionDef>& options,
                  const ProgramInfo& program) {
    return Parser(args, options, program).run();
}

std::string help_text(const std::vector<OptionDef>& options, const ProgramInfo& program) {
    struct Row {
        std::string left, help;
    };
    std::vector<Row> rows;
    for (const auto& o : options) {
        // Rows without a short form are indented four spaces, so their long names line up under
        // "-x, ".
        std::string left = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
        left += display_name(o);
        rows.push_back({std::move(left), o.help});
    }
    rows.push_back({"-h, --help", "Print help"});
    rows.push_back({"-V, --version", "Print version"});
    // width is the longest left column. Each help text starts two spaces past it: with widths 12
    // and 16, the 12-wide row gets 6 spaces of padding.
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());

    std::string text = program.name + " " + program.version + "\n";
    if (!program.description.empty()) text += program.description + "\n";
    text += "\nUsage: " + program.command + " [OPTIONS]\n\nOptions:\n";
    for (const auto& r : rows) text += "  " + r.left + std::string(width - r.left.size() + 2, ' ') + r.help + "\n";
    // Drops the final newline. The help and version rows are always appended, so the text always
    // ends with '\n' here.
    text.pop_back();
    return text;
}

nlohmann::json to_json(const Matches& matches) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, m] : matches) out[name] = {{"value", m.value}, {"occurrences", m.occurrences}};
    return out;
}

}  // namespace zelvane::platform::cli
