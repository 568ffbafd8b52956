#include "driver/command_line.h"

#include <algorithm>
#include <cstring>

#include "platform/wildcards.h"

namespace {

// The state of the split as it reads the text from left to right.
struct Splitter {
    std::vector<Argument> arguments;
    bool open = false;     // an argument is being collected
    bool quoting = false;  // inside double quotes

    void append(char character, std::size_t count = 1) {
        if (!open) arguments.push_back({});
        open = true;
        arguments.back().text.append(count, character);
    }

    // A run of backslashes from `at`: before a double quote, half of them
    // stay and the quote is a character (odd) or switches quoting (even);
    // elsewhere all stay. Returns where the text goes on.
    std::size_t take_backslashes(const std::string& text, std::size_t at) {
        std::size_t run = text.find_first_not_of('\\', at);
        if (run == std::string::npos) run = text.size();
        std::size_t backslashes = run - at;
        if (run == text.size() || text[run] != '"') {
            append('\\', backslashes);
            return run;
        }
        append('\\', backslashes / 2);
        if (backslashes % 2 == 1) {
            append('"');
        } else {
            quoting = !quoting;
        }
        return run + 1;
    }
};

}  // namespace

std::vector<Argument> split_command_line(const std::string& program_name, const std::string& argument_text) {
    Splitter split;
    split.arguments.push_back({program_name, false});
    std::size_t at = 0;
    while (at < argument_text.size()) {
        char character = argument_text[at];
        if ((character == ' ' || character == '\t') && !split.quoting) {
            split.open = false;
            ++at;
        } else if (character == '"') {
            // A quote that opens an argument marks it as quoted.
            if (!split.open) split.arguments.push_back({"", true});
            split.open = true;
            split.quoting = !split.quoting;
            ++at;
        } else if (character == '\\') {
            at = split.take_backslashes(argument_text, at);
        } else {
            split.append(character);
            ++at;
        }
    }
    return split.arguments;
}

namespace {

bool is_pattern(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

}  // namespace

void ArgumentList::add(const char* text, bool matched, bool known_regular, bool deferred) {
    starts_.push_back(static_cast<std::uint32_t>(texts_.size()));
    texts_.append(text, std::strlen(text) + 1);
    matched_.push_back(matched);
    known_regular_.push_back(known_regular);
    deferred_.push_back(deferred);
}

void ArgumentList::reserve(std::size_t count, std::size_t more_bytes) {
    starts_.reserve(count);
    matched_.reserve(count);
    known_regular_.reserve(count);
    deferred_.reserve(count);
    texts_.reserve(texts_.size() + more_bytes);
}

ArgumentList expand_wildcards(const std::vector<Argument>& arguments, bool defer_folder_patterns) {
    ArgumentList expanded;
    expanded.reserve(arguments.size());
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const Argument& argument = arguments[index];
        // The program's own name is never expanded.
        bool literal = index == 0 || (argument.quoted && !quoted_patterns_expand());
        if (literal || !is_pattern(argument.text)) {
            expanded.add(argument.text.c_str(), false);
            continue;
        }
        // The last argument is expanded here: its last match is the limit.
        bool last = index + 1 == arguments.size();
        if (defer_folder_patterns && !last && !names_pattern_of(argument.text).empty()) {
            expanded.add(argument.text.c_str(), false, false, true);
            continue;
        }
        MatchedArguments matches(expanded, arguments.size() - index - 1);
        if (!add_matching_files(argument.text, matches)) {
            expanded.add(argument.text.c_str(), false);
        }
    }
    return expanded;
}

std::int32_t parse_generation_limit(const char* text) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    while (*at == ' ' || (*at >= 9 && *at <= 13)) ++at;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    // Saturating, not wrapping: "4294967297" must not become a limit of 1,
    // nor "-4294967295" a positive one.
    constexpr std::int64_t LARGEST = INT32_MAX;
    std::int64_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        value = std::min(LARGEST + 1, value * 10 + (*at - '0'));
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(LARGEST, value));
}

namespace {

char fold_case(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool equals_ignoring_case(const char* text, const char* expected) {
    for (; *text != '\0' && *expected != '\0'; ++text, ++expected) {
        if (fold_case(*text) != fold_case(*expected)) return false;
    }
    return *text == '\0' && *expected == '\0';
}

}  // namespace

bool is_verbose_switch(const char* text) {
    return equals_ignoring_case(text, "/V") || equals_ignoring_case(text, "-V");
}
