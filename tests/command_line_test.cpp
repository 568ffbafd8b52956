#include <climits>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "tests/harness.h"

// Found by argument-dependent lookup, so beside Argument itself.
bool operator==(const Argument& left, const Argument& right) {
    return left.text == right.text && left.quoted == right.quoted;
}

std::ostream& operator<<(std::ostream& stream, const Argument& argument) {
    return stream << (argument.quoted ? "quoted:" : "") << '[' << argument.text << ']';
}

namespace {

struct SplitCase {
    const char* text;
    std::vector<Argument> expected;  // after the program name
};

TEST(SplitCommandLine, FollowsTheQuotingAndBackslashRules) {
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
        ASSERT_FALSE(arguments.empty());
        EXPECT_EQ(arguments[0], (Argument{"KEEPGEN", false}));
        std::vector<Argument> rest(arguments.begin() + 1, arguments.end());
        EXPECT_EQ(rest, entry.expected) << "for the text <" << entry.text << ">";
    }
}

TEST(ParseGenerationLimit, ReadsLeadingDigitsAndSaturates) {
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
    for (const char* text : {"/V1", "--V", "/VERBOSE", "V", "/", "-", "", "/W", "-Vv", "\\V"}) {
        EXPECT_FALSE(is_verbose_switch(text)) << text;
    }
}

class ExpandWildcards : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"b.ini", "A.ini", "a.ini", ".hidden.ini", "[x].ini", "notes.txt"}) {
            write_file(scratch / name, "x");
        }
        mkdir((scratch / "folder.ini").c_str(), 0755);
        ASSERT_EQ(symlink("a.ini", (scratch / "link.ini").c_str()), 0);
        ASSERT_EQ(symlink("missing", (scratch / "dangling.ini").c_str()), 0);
        ASSERT_EQ(mkfifo((scratch / "pipe.ini").c_str(), 0644), 0);
    }

    // The texts after expansion; `matched` gets which of them a wildcard found.
    std::vector<std::string> expand(const std::vector<Argument>& arguments, std::vector<bool>* matched = nullptr) {
        std::vector<Argument> all{{"keepgen"}};
        all.insert(all.end(), arguments.begin(), arguments.end());
        ArgumentList expanded = expand_wildcards(all);
        EXPECT_STREQ(expanded.text(0), "keepgen");
        std::vector<std::string> texts;
        for (std::size_t index = 1; index < expanded.size(); ++index) {
            texts.push_back(expanded.text(index));
            if (matched != nullptr) matched->push_back(expanded.matched(index));
        }
        return texts;
    }

    std::string in(const std::string& name) { return scratch / name; }

    ScratchFolder scratch;
};

TEST_F(ExpandWildcards, MatchesRegularVisibleFilesSortedByBytes) {
    // Upper case sorts before '[' and lower case; the link counts as the
    // file it names; hidden files, folders, FIFOs and dangling links never match.
    EXPECT_EQ(expand({{in("*.ini")}}),
              (std::vector<std::string>{in("A.ini"), in("[x].ini"), in("a.ini"), in("b.ini"), in("link.ini")}));
    EXPECT_EQ(expand({{in("?.ini")}}), (std::vector<std::string>{in("A.ini"), in("a.ini"), in("b.ini")}));
}

TEST_F(ExpandWildcards, KeepsEachPatternsMatchesWhereThePatternStoodAndMarksThem) {
    std::vector<bool> matched;
    EXPECT_EQ(expand({{"first"}, {in("b*")}, {in("A*")}, {"3"}}, &matched),
              (std::vector<std::string>{"first", in("b.ini"), in("A.ini"), "3"}));
    EXPECT_EQ(matched, (std::vector<bool>{false, true, true, false}));
}

TEST_F(ExpandWildcards, LeavesQuotedAndUnmatchedPatternsAsTyped) {
    // ".*" as a folder matches neither "." nor "..", so it cannot climb.
    const std::vector<std::string> typed = {in("*.ini"), in("*.none"), in("nofolder/*"), in(".*/a.ini")};
    std::vector<bool> matched;
    EXPECT_EQ(expand({{typed[0], true}, {typed[1]}, {typed[2]}, {typed[3]}}, &matched), typed);
    EXPECT_EQ(matched, (std::vector<bool>{false, false, false, false}));
}

TEST_F(ExpandWildcards, HiddenFilesMatchOnlyAPatternThatAsksForThem) {
    // As in a shell; keepgen's own temporary files never match.
    write_file(scratch / ".x.B1.keepgen-a1B2c3", "x");
    EXPECT_EQ(expand({{in(".*")}}), (std::vector<std::string>{in(".hidden.ini")}));
    EXPECT_EQ(expand({{in(".*.ini")}}), (std::vector<std::string>{in(".hidden.ini")}));
    EXPECT_EQ(expand({{in("*hidden*")}}), (std::vector<std::string>{in("*hidden*")}));
}

TEST_F(ExpandWildcards, TakesBracketsAndBackslashesLiterally) {
    write_file(scratch / "x.dat", "x");
    write_file(scratch / "\\y.dat", "x");
    EXPECT_EQ(expand({{in("[x]*")}}), (std::vector<std::string>{in("[x].ini")}));
    EXPECT_EQ(expand({{in("\\*.dat")}}), (std::vector<std::string>{in("\\y.dat")}));
}

TEST_F(ExpandWildcards, KeepsARelativeFolderPart) {
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    std::vector<std::string> expanded = expand({{"./?.ini"}, {"b*"}});
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(expanded, (std::vector<std::string>{"./A.ini", "./a.ini", "./b.ini", "b.ini"}));
}

}  // namespace
