/*
 * Checks the command-line helpers against tables of inputs: how tokenizeCommandLine splits a line,
 * how parseArguments reads options and words from those tokens, and whether quoteCommandLine
 * builds a line that tokenizes back to the same arguments. Each table case is traced by its input
 * line, so a failed expectation names its case.
 */
#include "glyphor/app/command_line.h"

#include <gtest/gtest.h>
#include <random>

namespace glyphor::app {
namespace {

using Tokens = std::vector<std::string>;

TEST(CommandLine, SplitsTokensLikeTheInputMethodTools) {
    struct Case {
        const char* line;
        Tokens tokens;
    };
    // Space, tab, CR and LF all separate tokens; a quote toggles quoting without ending the token;
    // a backslash escapes only a quote; an unterminated quote runs to the end of the line.
    const Case cases[] = {
        {"", {}},
        {"  \t\r\n ", {}},
        {"glyphor", {"glyphor"}},
        {"glyphor  --quit\t--x", {"glyphor", "--quit", "--x"}},
        {"\"/opt/zenku pinyin/glyphor\" --show", {"/opt/zenku pinyin/glyphor", "--show"}},
        {"a\"b c\"d", {"ab cd"}},                            // quotes toggle inside a token
        {"a \"\" b", {"a", "", "b"}},                        // an empty token
        {"say \\\"hi\\\"", {"say", "\"hi\""}},               // escaped quotes are literal
        {"\"x \\\" y\"", {"x \" y"}},                        // also inside quotes
        {"c:\\dir\\file \\\\x", {"c:\\dir\\file", "\\\\x"}}, // other backslashes stay
        {"\"unterminated quote", {"unterminated quote"}},
        {"line\none", {"line", "one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tokenizeCommandLine(c.line), c.tokens);
    }
}

TEST(CommandLine, ReadsOptionsAndWords) {
    using Options = std::map<std::string, std::string>;
    struct Case {
        const char* line;
        Options options;
        Tokens words;
    };
    // The first token is never reported. Option names split at the first '=' only. An option
    // without '=' takes the next token as its value unless that token starts with a dash. In a
    // short cluster, only the last letter can take a value. "--" makes every later token a word.
    const Case cases[] = {
        {"glyphor", {}, {}},
        {"glyphor --quit", {{"quit", ""}}, {}},
        {"glyphor --quit=now", {{"quit", "now"}}, {}},
        {"glyphor --install --show", {{"install", ""}, {"show", ""}}, {}},
        {"glyphor --install show", {{"install", "show"}}, {}}, // show becomes the value
        {"glyphor quit", {}, {"quit"}},                        // a word, not an option
        {"glyphor --a=b=c", {{"a", "b=c"}}, {}},
        {"glyphor -abc value", {{"a", ""}, {"b", ""}, {"c", "value"}}, {}},
        {"glyphor -ab -c", {{"a", ""}, {"b", ""}, {"c", ""}}, {}},
        {"glyphor - x", {}, {"x"}}, // a lone dash is dropped
        {"glyphor -- --quit -x", {}, {"--quit", "-x"}},
        {"glyphor --show 1 --show 2", {{"show", "2"}}, {}}, // the later value wins
        {"glyphor w1 --k v w2", {{"k", "v"}}, {"w1", "w2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Tokenizing first means these cases also depend on the splitting rules tested above.
        const CommandLine parsed = parseArguments(tokenizeCommandLine(c.line));
        EXPECT_EQ(parsed.options, c.options);
        EXPECT_EQ(parsed.words, c.words);
    }
}

TEST(CommandLine, QuotingRoundTripsAnyArguments) {
    const Tokens fixed = {"",      " ",    "plain",  "two words", "q\"uote",    "trail\\",
                          "a b\\", "\\\"", "\\\\\"", "tab\there", "二维码 文本"};
    EXPECT_EQ(tokenizeCommandLine(quoteCommandLine(fixed)), fixed);

    // The fixed seed keeps all 2000 rounds reproducible. The alphabet holds the characters quoting
    // has to survive: space, tab, quote, backslash, dash, '=' and newline.
    std::mt19937 random(7);
    const std::string alphabet = "ab \t\"\\-=\n";
    for (int round = 0; round < 2000; ++round) {
        // Between 1 and 4 arguments of 0 to 6 characters each, so empty arguments and trailing
        // backslashes come up often.
        Tokens arguments(1 + random() % 4);
        for (auto& argument : arguments) {
            const std::size_t length = random() % 7;
            for (std::size_t k = 0; k < length; ++k) {
                argument += alphabet[random() % alphabet.size()];
            }
        }
        // ASSERT stops at the first mismatch and prints the quoted line that failed to round-trip.
        ASSERT_EQ(tokenizeCommandLine(quoteCommandLine(arguments)), arguments)
            << quoteCommandLine(arguments);
    }
}

} // namespace
} // namespace glyphor::app
