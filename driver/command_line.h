// The command line: splitting, wildcard expansion, and the two kinds of
// argument the run tells apart (the verbose switch and the generation limit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wildcards.h"

struct Argument {
    std::string text;
    bool quoted = false;  // opened by a double quote: expanded only where quoted_patterns_expand
};

// Splits an argument text the way a platform that hands the program one
// command line needs: blanks and tabs separate, double quotes group (and
// mark an argument they open), backslashes escape only before a quote.
// The program name becomes argument 0 unchanged.
std::vector<Argument> split_command_line(const std::string& program_name, const std::string& argument_text);

// The argument vector after expansion, held compactly: a run over 10,000
// files keeps 10,000 names, each here as its bytes and a NUL.
class ArgumentList {
public:
    void add(const char* text, bool matched, bool known_regular = false, bool deferred = false);
    // Room for `count` arguments in all and `more_bytes` more of their text.
    void reserve(std::size_t count, std::size_t more_bytes = 0);
    std::size_t size() const { return starts_.size(); }
    const char* text(std::size_t index) const { return texts_.c_str() + starts_[index]; }
    // Found by a wildcard: a file's name, never the switch.
    bool matched(std::size_t index) const { return matched_[index]; }
    // Found by a wildcard in a reading that said it is a regular file itself.
    bool known_regular(std::size_t index) const { return known_regular_[index]; }
    // A pattern left for the run to expand from its folder's reading (see
    // expand_wildcards).
    bool deferred(std::size_t index) const { return deferred_[index]; }

private:
    std::string texts_;
    std::vector<std::uint32_t> starts_;
    std::vector<bool> matched_;
    std::vector<bool> known_regular_;
    std::vector<bool> deferred_;
};

// Takes a pattern's matches into the arguments, marked as matched, with
// room kept for the arguments still to come.
class MatchedArguments : public MatchSink {
public:
    MatchedArguments(ArgumentList& arguments, std::size_t still_to_come)
        : arguments_(arguments), still_to_come_(still_to_come) {}
    void reserve(std::size_t count, std::size_t bytes) override {
        arguments_.reserve(arguments_.size() + count + still_to_come_, bytes);
    }
    void add(const char* name, bool regular_entry) override { arguments_.add(name, true, regular_entry); }

private:
    ArgumentList& arguments_;
    std::size_t still_to_come_;
};

// Replaces every argument after the program's name that holds '*' or '?'
// (a quoted one only where quoted_patterns_expand) by the regular files it
// matches, sorted byte-wise and marked as matched; a pattern that
// matches nothing stays as typed. Hidden files match only a pattern whose
// last part starts with '.', and keepgen's own temporary files never.
// Throws std::bad_alloc when memory runs out. With `defer_folder_patterns`,
// a pattern whose names are matched against one folder's reading
// (names_pattern_of), but for the last argument, whose last match is the
// limit, is kept as it is and marked deferred instead, for the
// run to expand when it comes to it, from the reading it makes of that
// folder under its lock.
ArgumentList expand_wildcards(const std::vector<Argument>& arguments, bool defer_folder_patterns = false);

// Leading white space, an optional sign, then decimal digits up to the
// first non-digit; no digit gives 0. A value too large to hold saturates at
// the largest (or, after '-', the smallest) 32-bit integer.
std::int32_t parse_generation_limit(const char* text);

// "/V" or "-V", the letter in either case, and nothing more.
bool is_verbose_switch(const char* text);
