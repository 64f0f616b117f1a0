// The command line: option table, parsing rules, help and version answers; and the
// start-up values (the access token).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "app/cli.hpp"
#include "app/startup.hpp"

namespace zelvane::app {
namespace {

using nlohmann::json;

// Each case parses an argument list and compares the JSON form of the matches entry by entry. A
// flag that takes no value shows a null value with one occurrence, and an option that was never
// given must still appear with a null value and zero occurrences.
TEST(Cli, MatchesHoldEveryOptionWithItsValueAndCount) {
    struct Case {
        std::vector<std::string> args;
        json expected;  // only the entries that were given; all others must have 0 occurrences
    };
    const Case cases[] = {
        {{}, json::object()},
        {{"-i", "a.mp4", "b.mp4", "-o", "/tmp/out", "-s"},
         {{"input", {{"value", {"a.mp4", "b.mp4"}}, {"occurrences", 1}}},
          {"output", {{"value", "/tmp/out"}, {"occurrences", 1}}},
          {"auto-start", {{"value", nullptr}, {"occurrences", 1}}}}},
        {{"--input", "x.mkv", "--config=apex", "-eCm"},
         {{"input", {{"value", {"x.mkv"}}, {"occurrences", 1}}},
          {"config", {{"value", "apex"}, {"occurrences", 1}}},
          {"auto-export", {{"value", nullptr}, {"occurrences", 1}}},
          {"close-when-finished", {{"value", nullptr}, {"occurrences", 1}}},
          {"minimized", {{"value", nullptr}, {"occurrences", 1}}}}},
        {{"-o/out", "-c", "id with spaces", "--auto-start", "--close-when-finished"},
         {{"output", {{"value", "/out"}, {"occurrences", 1}}},
          {"config", {{"value", "id with spaces"}, {"occurrences", 1}}},
          {"auto-start", {{"value", nullptr}, {"occurrences", 1}}},
          {"close-when-finished", {{"value", nullptr}, {"occurrences", 1}}}}},
    };
    // These are the seven names the JSON form must hold, no more and no fewer, because the size
    // check below compares against the length of this list.
    const std::vector<std::string> names = {"input", "output", "config", "auto-start",
                                            "auto-export", "close-when-finished", "minimized"};
    for (const auto& c : cases) {
        // Short and long spellings, bundled flags such as -eCm, attached values such as -o/out and
        // --config=apex, and values containing spaces must all land on the same entries.
        auto parsed = parse_cli(c.args);
        ASSERT_TRUE(parsed) << parsed.error();
        json got = platform::cli::to_json(*parsed);
        EXPECT_EQ(got.size(), names.size());
        for (const auto& name : names) {
            if (c.expected.contains(name))
                EXPECT_EQ(got[name], c.expected[name]) << name;
            else
                EXPECT_EQ(got[name], json({{"value", nullptr}, {"occurrences", 0}})) << name;
        }
    }
}

// Each list must be refused with a non-empty message. The cases are: unknown options, a bare
// positional, a value-taking option with nothing after it or followed by another option, any
// option given twice, a value attached to a flag, and the double dash.
TEST(Cli, ParseErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--unknown"},
             {"-x"},
             {"stray.mp4"},
             {"-i"},
             {"-i", "-s"},
             {"-o"},
             {"-o", "--auto-start"},
             {"-o", "a", "-o", "b"},
             {"-s", "-s"},
             {"--auto-start=yes"},
             {"--", "a.mp4"},
             {"-i", "a.mp4", "-i", "b.mp4"}}) {
        auto parsed = parse_cli(args);
        // The first argument labels the failure; every list here has at least one element.
        ASSERT_FALSE(parsed) << args.front();
        EXPECT_FALSE(parsed.error().empty());
    }
}

// answer_cli returns true when it has written help or version text and the program should end. It
// writes nothing and returns false both for an ordinary parse and for a failed one, even when the
// failed list also asks for the version.
TEST(Cli, HelpAndVersionAnswerAndAskToEnd) {
    struct Case {
        std::vector<std::string> args;
        bool ends;
        std::string must_contain;
    };
    const Case cases[] = {
        {{"--version"}, true, std::string(kVersion) + "\n"},
        {{"-V"}, true, std::string(kVersion) + "\n"},
        {{"-s", "--version"}, true, std::string(kVersion) + "\n"},
        {{"--help"}, true, "  -C, --close-when-finished  Close the app window as soon as processing completes\n"},
        {{"-h"}, true, "  -i, --input <input>...     One or more paths to video files to process\n"},
        {{"--help"}, true, "  FFmpeg         the ffmpeg beside this program when there is one, else the one on PATH\n"},
        {{"-i", "a.mp4"}, false, ""},
        {{"--bogus", "--version"}, false, ""},  // the error comes first: silent, no exit
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The parse result goes in as it is, failure included, so answer_cli decides what to do
        // with an error.
        EXPECT_EQ(answer_cli(parse_cli(c.args), kVersion, out), c.ends) << c.args.front();
        if (c.ends)
            EXPECT_NE(out.str().find(c.must_contain), std::string::npos) << out.str();
        else
            EXPECT_EQ(out.str(), "");
    }
    // The help entry alone holds the help text; "\n" written as two characters is a line break.
    auto help = parse_cli({"--help"});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->size(), 1u);
    // A hand-built help entry whose value holds a backslash followed by n shows that answer_cli
    // turns those two characters into a real line break. It also ends the output with one newline
    // of its own.
    platform::cli::Matches literal{{"help", {"first\\nsecond", 1}}};
    std::ostringstream out;
    EXPECT_TRUE(answer_cli(literal, kVersion, out));
    EXPECT_EQ(out.str(), "first\nsecond\n");
}

// Two hundred tokens must each be 32 characters drawn only from the 62 letters and digits. They
// must also all differ: any repeat would leave fewer than 200 entries in the set.
TEST(Startup, AccessTokensAre32AlphanumericCharactersAndDiffer) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        auto token = make_access_token();
        // A failed generation stops the test at once, since the checks below would dereference it.
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9]{32}"))) << *token;
        seen.insert(*token);
        // Every character of every token is collected for the coverage check that follows the
        // loop.
        characters.insert(token->begin(), token->end());
    }
    EXPECT_EQ(seen.size(), 200u);
    // 6400 draws from 62 characters reach every one of them.
    EXPECT_EQ(characters.size(), 62u);
}

}  // namespace
}  // namespace zelvane::app
