/*
 * Checks how a command's text is split into arguments, how a number is read from the start of a
 * text, and which texts are the verbose switch. Each test runs a table or list of texts through
 * one function and names the failing text in its message. The splitting test compares whole
 * vectors of Argument, for which the equality and stream operators are defined first.
 */
#include <climits>
#include <gtest/gtest.h>
#include <ostream>

#include "driver/command_line.h"

// Found by argument-dependent lookup, so beside Argument itself.
bool operator==(const Argument& left, const Argument& right) {
    // The quoted flag counts too, so that "*.ini" in quotes and the bare pattern stay different
    // arguments.
    return left.text == right.text && left.quoted == right.quoted;
}

std::ostream& operator<<(std::ostream& stream, const Argument& argument) {
    // The brackets make blanks at the ends and empty texts visible: an empty quoted argument
    // prints as quoted:[].
    return stream << (argument.quoted ? "quoted:" : "") << '[' << argument.text << ']';
}

namespace {

struct SplitCase {
    const char* text;
    std::vector<Argument> expected;  // after the program name
};

TEST(SplitCommandLine, FollowsTheQuotingAndBackslashRules) {
    // The flag is expected only where the argument begins with a quote: "a"b gives ab with it, a"b
    // c"d gives ab cd without it.
    const SplitCase cases[] = {
        {"", {}},
        {"a b", {{"a"}, {"b"}}},
        {"  a \t\t b  ", {{"a"}, {"b"}}},
        {"\"a b\" c", {{"a b", true}, {"c"}}},
        {"\"\"", {{"", true}}},
        {"a \"\" b", {{"a"}, {"", true}, {"b"}}},
        {"\"a\"b", {{"ab", true}}},
        {"a\"b c\"d", {{"ab cd"}}},
        {"x\"\"", {{"x"}}},
        {"\"open to the end", {{"open to the end", true}}},
        {"\\\"a", {{"\"a"}}},             // \"  -> a literal quote
        {"\\\\\"a b\"", {{"\\a b"}}},     // \\" -> one backslash, quote toggles
        {"\\\\\\\"a", {{"\\\"a"}}},       // \\\" -> backslash and literal quote
        {"\\\\\\\\\"x y\"", {{"\\\\x y"}}},
        {"a\\\\b \\c\\", {{"a\\\\b"}, {"\\c\\"}}},  // not before a quote: copied
        {"\"*.ini\" *.ini", {{"*.ini", true}, {"*.ini"}}},
    };
    for (const SplitCase& entry : cases) {
        std::vector<Argument> arguments = split_command_line("KEEPGEN", entry.text);
        // Stops the test here on an empty result, since the next lines take the first element and
        // step past it.
        ASSERT_FALSE(arguments.empty());
        EXPECT_EQ(arguments[0], (Argument{"KEEPGEN", false}));
        std::vector<Argument> rest(arguments.begin() + 1, arguments.end());
        EXPECT_EQ(rest, entry.expected) << "for the text <" << entry.text << ">";
    }
}

TEST(ParseGenerationLimit, ReadsLeadingDigitsAndSaturates) {
    // Wrapped to 32 bits, 4294967299 would read as 3 and -4294967295 as 1. The literals with \x80
    // and \xa0 are split before the 5 because a hexadecimal escape would take that digit in.
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"3", 3},           {"3x", 3},          {"5X.DAT", 5},  {"x", 0},         {"B.INI", 0},
        {"", 0},            {"0", 0},           {"-2", -2},     {"+2", 2},        {"0x10", 0},
        {"  7", 7},         {"\t\n\v\f\r9", 9}, {"-", 0},       {"--1", 0},       {"+-1", 0},
        {"\x80" "5", 0},    {"\xa0" "5", 0},    {"2147483647", INT_MAX},
        // Too large to hold: the largest, never a wrapped small or negative one.
        {"2147483648", INT_MAX}, {"4294967296", INT_MAX}, {"4294967297", INT_MAX}, {"4294967299", INT_MAX},
        {"99999999999999999999", INT_MAX}, {"-2147483648", INT_MIN}, {"-4294967295", INT_MIN}, {"-0", 0},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(parse_generation_limit(entry.text), entry.expected) << "for <" << entry.text << ">";
    }
}

TEST(IsVerboseSwitch, AcceptsOnlyTheTwoSwitchesInEitherCase) {
    for (const char* text : {"/V", "/v", "-V", "-v"}) EXPECT_TRUE(is_verbose_switch(text)) << text;
    // The whole text must match: /V1 and -Vv begin with a valid switch and are still refused.
    for (const char* text : {"/V1", "--V", "/VERBOSE", "V", "/", "-", "", "/W", "-Vv", "\\V"}) {
        EXPECT_FALSE(is_verbose_switch(text)) << text;
    }
}

}  // namespace
