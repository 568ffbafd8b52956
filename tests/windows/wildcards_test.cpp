// Wildcards on real files as Windows users write them: without regard to
// case, the dot at a pattern's end read as the system reads it, and a
// quoted pattern expanded like any other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/command_line.h"
#include "platform/wildcards.h"
#include "tests/windows/windows_harness.h"

namespace {

class Names : public MatchSink {
public:
    void reserve(std::size_t, std::size_t) override {}
    void add(const char* name, bool) override { names.push_back(name); }
    std::vector<std::string> names;
};

class WindowsWildcards : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"hosts", "services", "a.ini", "B.TXT", "setup", "setup.ini", "x.y.z"}) {
            write_file(scratch / name, "x");
        }
    }

    // The names (without the folder part) that `pattern` matches in the scratch folder.
    std::vector<std::string> matching(const std::string& pattern) {
        std::string folder = scratch.path().string() + "\\";
        Names found;
        add_matching_files(folder + pattern, found);
        for (std::string& name : found.names) name = name.substr(folder.size());
        return found.names;
    }

    ScratchFolder scratch;
};

using List = std::vector<std::string>;

TEST_F(WindowsWildcards, ADotAtThePatternsEndIsReadAsTheSystemReadsIt) {
    const struct {
        const char* pattern;
        List names;
    } cases[] = {
        {"*.*", {"B.TXT", "a.ini", "hosts", "services", "setup", "setup.ini", "x.y.z"}},
        {"*", {"B.TXT", "a.ini", "hosts", "services", "setup", "setup.ini", "x.y.z"}},
        {"*.", {"hosts", "services", "setup"}},
        {"?????.", {"hosts", "setup"}},
        {"setup.*", {"setup", "setup.ini"}},
        {"x.*", {"x.y.z"}},
        {"*.INI", {"a.ini", "setup.ini"}},
        {"*.t?t", {"B.TXT"}},
        {"*.y", {}},
        {"host?", {"hosts"}},
        {"hosts?", {}},
    };
    for (const auto& entry : cases) EXPECT_EQ(matching(entry.pattern), entry.names) << entry.pattern;
}

// No Windows name can hold '*' or '?': quoting a pattern only keeps its
// blanks together, and the pattern is expanded.
TEST_F(WindowsWildcards, AQuotedPatternIsExpandedLikeAnyOther) {
    EXPECT_TRUE(quoted_patterns_expand());
    std::string pattern = (scratch / "*.ini").string();
    ArgumentList expanded = expand_wildcards({{"keep*.exe", true}, {pattern, true}, {"3", false}});
    ASSERT_EQ(expanded.size(), 4u);
    EXPECT_STREQ(expanded.text(0), "keep*.exe");
    EXPECT_EQ(std::string(expanded.text(1)), (scratch / "a.ini").string());
    EXPECT_EQ(std::string(expanded.text(2)), (scratch / "setup.ini").string());
    EXPECT_TRUE(expanded.matched(1) && expanded.matched(2));
    EXPECT_STREQ(expanded.text(3), "3");
}

}  // namespace
