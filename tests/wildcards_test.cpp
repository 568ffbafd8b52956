#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "platform/wildcards.h"
#include "tests/harness.h"

namespace {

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

// A name of a pattern's folder reading is taken as the expansion would
// take it: the literal tail turns most away before fnmatch, a '*' before it
// alone decides, and hidden and temporary names keep their own rules.
TEST(NamesMatch, TakesWhatTheExpansionTakesFromAFoldersNames) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.ini", "a.ini", true},
        {"*.ini", "a.ini.B1", false},     // the tail's last byte turns it away
        {"*.ini", "ini", false},          // shorter than the tail
        {"*.ini", ".ini", false},         // hidden: only for a pattern of hidden names
        {"*.ini", "a.INI", false},
        {"*", "anything", true},
        {".*", ".hidden", true},
        {".*", ".a.ini.keepgen-Ab12Cd", false},  // keepgen's own temporary file
        {"a*i", "a.ini", true},
        {"a*i", "b.ini", false},          // the tail agrees; fnmatch decides
        {"?.ini", "a.ini", true},
        {"?.ini", "ab.ini", false},
        {"[x]*.ini", "[x]a.ini", true},   // brackets taken literally
        {"[x]*.ini", "xa.ini", false},
    };
    for (const auto& entry : cases) {
        std::string names = names_pattern_of(std::string("conf/") + entry.pattern);
        ASSERT_FALSE(names.empty()) << entry.pattern;
        EXPECT_EQ(names_match(names, entry.name, std::strlen(entry.name)), entry.matches)
            << entry.pattern << " " << entry.name;
    }
    EXPECT_EQ(names_pattern_of("c*nf/*.ini"), "");  // a wildcard in the folder part
    EXPECT_EQ(names_pattern_of("conf/a.ini"), "");  // no wildcard
}

}  // namespace
