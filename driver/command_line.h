// The command line: splitting, wildcard expansion, and the two kinds of
// argument the run tells apart (the verbose switch and the generation limit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Argument {
    std::string text;
    bool quoted = false;   // opened by a double quote: never expanded
    bool matched = false;  // a name that a wildcard found: never the switch
};

// Splits an argument text the way a platform that hands the program one
// command line needs: blanks and tabs separate, double quotes group (and
// mark an argument they open), backslashes escape only before a quote.
// The program name becomes argument 0 unchanged.
std::vector<Argument> split_command_line(const std::string& program_name, const std::string& argument_text);

// The glob(3) pattern that matches what `pattern` means here: only '*' and
// '?' are wildcards, so brackets and backslashes are escaped.
std::string glob_pattern_for(const std::string& pattern);

// Replaces every unquoted argument holding '*' or '?' by the regular files
// it matches, sorted byte-wise and marked as matched; a pattern that
// matches nothing stays as typed. Hidden files match only a pattern whose
// last part starts with '.', and keepgen's own temporary files never.
// Throws std::bad_alloc when memory runs out.
std::vector<Argument> expand_wildcards(const std::vector<Argument>& arguments);

// Leading white space, an optional sign, then decimal digits up to the
// first non-digit; no digit gives 0. A value too large to hold saturates at
// the largest (or, after '-', the smallest) 32-bit integer.
std::int32_t parse_generation_limit(const char* text);

// "/V" or "-V", the letter in either case, and nothing more.
bool is_verbose_switch(const char* text);
