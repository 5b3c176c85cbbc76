#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Command words and the command-line grammar the input method's tools use when they start us.
namespace glyphor::app {

// Splits a whole command line into tokens. Blanks, tabs, CR and LF separate tokens outside
// double quotes (a run of them is one separator); a double quote toggles quoting and is dropped;
// a backslash right before a double quote stands for a literal double quote; "" is an empty
// token.
std::vector<std::string> tokenizeCommandLine(std::string_view line);

// Joins arguments into one command line that tokenizeCommandLine splits back into the same list.
std::string quoteCommandLine(std::span<const std::string> arguments);

struct CommandLine {
    std::map<std::string, std::string> options; // name -> value (later one wins)
    std::vector<std::string> words;             // positional words

    bool has(std::string_view option) const {
        return options.find(std::string(option)) != options.end();
    }
    bool empty() const { return options.empty() && words.empty(); }
};

// Reads options and words from tokens; token 0, the program, is skipped. "--name=value",
// "--name value" (when the next token does not begin with '-'), "-abc" (single-letter options,
// the last of which may take a value the same way), "--" ends the options, a lone "-" is dropped.
CommandLine parseArguments(std::span<const std::string> tokens);

// The command words.
constexpr std::string_view kQuitWord = "quit";
constexpr std::string_view kInstallWord = "install";
constexpr std::string_view kShowWord = "show";
constexpr std::string_view kHelpWord = "help";
constexpr std::string_view kVersionWord = "version";
// Long text is shared on the local network (see CMainDlg::SetShareOnLan).
constexpr std::string_view kLanWord = "lan";

} // namespace glyphor::app
