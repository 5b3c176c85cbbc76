/*
 * Splits a command line into tokens, joins arguments back into such a line, and sorts tokens into
 * options and positional words. quoteCommandLine quotes an argument only when needsQuotes says
 * tokenizeCommandLine would otherwise split it or lose it. parseArguments takes tokens such as
 * argv or tokenizeCommandLine's result.
 */
#include "glyphor/app/command_line.h"

namespace glyphor::app {
namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An unquoted empty argument would vanish between two separators, so it is written as "".
bool needsQuotes(const std::string& argument) {
    if (argument.empty()) {
        return true;
    }
    for (char c : argument) {
        if (isSeparator(c) || c == '"') {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> tokenizeCommandLine(std::string_view line) {
    std::vector<std::string> tokens;
    std::string token;
    bool inToken = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Checked before the plain quote, so \" neither toggles quoting nor ends a token: a\"b
        // gives a"b. A backslash before any other character is kept as it is.
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            token += '"';
            inToken = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Set even for a bare pair of quotes, so "" still yields one empty token.
            inToken = true;
        } else if (isSeparator(c) && !quoted) {
            if (inToken) {
                tokens.push_back(std::move(token));
                token.clear();
                inToken = false;
            }
        } else {
            token += c;
            inToken = true;
        }
    }
    if (inToken) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::string quoteCommandLine(std::span<const std::string> arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        if (!needsQuotes(argument)) {
            line += argument;
            continue;
        }
        // A backslash that ends the argument would escape the closing quote, so trailing
        // backslashes go after it, where they are read literally.
        std::size_t end = argument.size();
        while (end > 0 && argument[end - 1] == '\\') {
            --end;
        }
        line += '"';
        for (std::size_t i = 0; i < end; ++i) {
            if (argument[i] == '"') {
                line += "\\\"";
            } else {
                line += argument[i];
            }
        }
        line += '"';
        line.append(argument, end, std::string::npos);
    }
    return line;
}

CommandLine parseArguments(std::span<const std::string> tokens) {
    CommandLine result;
    auto valueAfter = [&tokens](std::size_t& i) -> std::string {
        // Only a following token that does not begin with '-' is taken, and i is advanced past it.
        // So "--name -x" leaves name empty and reads -x as an option of its own.
        if (i + 1 < tokens.size() && !tokens[i + 1].starts_with('-')) {
            return tokens[++i];
        }
        return {};
    };
    bool onlyWords = false;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (onlyWords || !token.starts_with('-')) {
            result.words.push_back(token);
        } else if (token == "--") {
            onlyWords = true;
        } else if (token.starts_with("--")) {
            const std::size_t equals = token.find('=');
            if (equals != std::string::npos) {
                // "--size=10" gives size = "10"; only the first '=' splits, so later ones stay in
                // the value.
                result.options[token.substr(2, equals - 2)] = token.substr(equals + 1);
            } else {
                const std::string name = token.substr(2);
                result.options[name] = valueAfter(i);
            }
        } else if (token.size() > 1) {
            // "-abc v" gives a and b empty values and c the value "v".
            for (std::size_t k = 1; k + 1 < token.size(); ++k) {
                result.options[std::string(1, token[k])] = std::string();
            }
            result.options[std::string(1, token.back())] = valueAfter(i);
        }
    }
    return result;
}

} // namespace glyphor::app
