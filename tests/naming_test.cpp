#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "generations/folder.h"
#include "generations/generations.h"

namespace {

TEST(GenerationStem, CutsTheFilesOwnNameAtItsFirstDot) {
    const struct {
        const char* specification;
        const char* stem;
    } cases[] = {
        {"CONFIG.SYS", "CONFIG"},
        {"README", "README"},
        {"ARCHIVE.TAR.GZ", "ARCHIVE"},
        {"/etc/my.dir/setup.ini", "/etc/my.dir/setup"},
        {"./config.sys", "./config"},
        {"../x/a.b.c", "../x/a"},
        {"~/.bashrc", "~/.bashrc"},
        {".config.ini", ".config"},
        {"..hidden.x", "..hidden"},
        {"dir.d/", "dir.d/"},
        {"a.", "a"},
        {"", ""},
        {"C:\\MY.DIR\\SETUP.INI", "C:\\MY"},  // '\' is an ordinary character here
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(generation_stem(entry.specification), entry.stem) << entry.specification;
    }
}

TEST(GenerationFileName, AppendsTheNumberInLowerCaseHex) {
    const struct {
        int number;
        const char* name;
    } cases[] = {{1, "d.d/x.B1"}, {9, "d.d/x.B9"}, {10, "d.d/x.Ba"}, {15, "d.d/x.Bf"}, {16, "d.d/x.B10"}, {255, "d.d/x.Bff"}};
    for (const auto& entry : cases) {
        EXPECT_EQ(generation_file_name("d.d/x.y.ini", entry.number), entry.name) << entry.number;
    }
}

// A generation's number from its name, only for names of the set's form:
// ".B", then one or two lower-case hexadecimal digits without a leading 0.
// Where names are compared exactly the bytes are read as they are, else
// through their compared form; both must read alike here, where the two
// forms are one.
TEST(GenerationNumberOf, ReadsOnlyTheSetsOwnNames) {
    const struct {
        const char* name;
        const char* set;
        int number;
    } cases[] = {
        {"x.B1", "x", 1},       {"x.Bf", "x", 15},     {"x.B1f", "x", 31},   {"x.Bff", "x", 255},
        {"x.ini.B2", "x.ini", 2}, {"x.B0", "x", 0},     {"x.B01", "x", 0},    {"x.B100", "x", 0},
        {"x.BA", "x", 0},       {"x.Bg", "x", 0},      {"x.B1g", "x", 0},    {"x.b1", "x", 0},
        {"x.C1", "x", 0},       {"x.B", "x", 0},       {"x-B1", "x", 0},     {"xx.B1", "x", 0},
        {"y.B1", "x", 0},       {"x.B1", "x.B1", 0},   {".B1", "", 1},       {"x.B1", "", 0},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(generation_number_of(entry.name, entry.set, true), entry.number) << entry.name << " of " << entry.set;
        EXPECT_EQ(generation_number_of(entry.name, entry.set, false), entry.number) << entry.name << " of " << entry.set;
    }
}

// A reading's generations, found by their set and number: the names of the
// folder, then what is asked and what the index must answer.
TEST(NameIndex, FindsEachSetsGenerationsByNumber) {
    NameIndex index;
    for (const char* name : {"x.B1", "x.B2", "x.B3", "x.B5", "x.Bff", "x.B100", "x.B0", "x.B01", "x.BA", "x.Bg",
                             "y.ini.B1", "y.ini.B2", "y.B2", ".B1", "z.b1", "x.y.B1"}) {
        index.add(name, EntryKind::REGULAR_FILE);
    }
    index.add("w.B1", EntryKind::REGULAR_FILE);
    index.add("w.B2", EntryKind::SYMBOLIC_LINK);
    index.done();
    const struct {
        const char* set;
        int latest;
        std::vector<int> present;  // numbers to 255 that must be there; all others not
    } cases[] = {
        {"x", 3, {1, 2, 3, 5, 255}},        // 0x100, a leading zero, upper case and "g" name none
        {"y.ini", 2, {1, 2}},
        {"y", 0, {2}},                      // generation 2 without 1
        {"", 0, {}},                        // ".B1" is no one's
        {"z", 0, {}},                       // ".b1" is not ".B1"
        {"x.y", 1, {1}},
        {"w", 2, {1, 2}},
        {"v", 0, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.set);
        EXPECT_EQ(index.latest(entry.set), entry.latest);
        for (int number = 1; number <= MAX_GENERATION; ++number) {
            bool wanted = std::find(entry.present.begin(), entry.present.end(), number) != entry.present.end();
            EXPECT_EQ(index.kind(entry.set, number) != EntryKind::MISSING, wanted) << number;
        }
    }
    EXPECT_EQ(index.kind("w", 2), EntryKind::SYMBOLIC_LINK);
    // Regular up to the latest: none of another kind.
    const struct {
        const char* set;
        bool all_regular;
    } regular_cases[] = {{"x", true}, {"w", false} /* a link */, {"v", true} /* none */};
    for (const auto& entry : regular_cases) {
        bool all_regular = !entry.all_regular;
        index.latest(entry.set, &all_regular);
        EXPECT_EQ(all_regular, entry.all_regular) << entry.set;
    }
    EXPECT_EQ(index.kind("x", 0), EntryKind::MISSING);
    EXPECT_EQ(index.kind("x", 256), EntryKind::MISSING);  // not 0x100's number cut to a byte
    EXPECT_EQ(index.kind("x", -1), EntryKind::MISSING);
}

// A folder read in no order, with more sets than the index keeps close at
// hand, sets whose names are generations' names themselves, and all 255
// numbers of one set: each set's own generations, every one, against a
// plain model.
TEST(NameIndex, AReadingOfManySetsInAnyOrderFindsEachSetsOwn) {
    std::mt19937 random(7);
    std::map<std::string, std::map<int, EntryKind>> model;
    for (int set = 0; set < 6000; ++set) {
        std::string name = "s" + std::to_string(set) + (set % 3 == 0 ? ".ini" : "");
        int count = static_cast<int>(random() % 12);
        for (int number = 1; number <= count; ++number) {
            if (random() % 10 == 0) continue;  // a gap
            model[name][number] = random() % 15 == 0 ? EntryKind::SYMBOLIC_LINK : EntryKind::REGULAR_FILE;
        }
    }
    for (int number = 1; number <= MAX_GENERATION; ++number) model["all"][number] = EntryKind::REGULAR_FILE;
    model["s1.B1"][1] = EntryKind::REGULAR_FILE;  // "s1.B1.B1": a set of its own beside s1
    model["s1.B1"][2] = EntryKind::FOLDER;
    std::vector<std::pair<std::string, EntryKind>> names;
    for (const auto& [set, generations] : model) {
        for (const auto& [number, kind] : generations) names.emplace_back(set + generation_suffix(number), kind);
    }
    std::shuffle(names.begin(), names.end(), random);
    NameIndex index;
    for (const auto& [name, kind] : names) index.add(name, kind);
    index.done();
    for (const auto& [set, generations] : model) {
        SCOPED_TRACE(set);
        int latest = 0;
        while (generations.count(latest + 1) != 0) ++latest;
        bool regular = true;
        for (int number = 1; number <= latest; ++number) {
            regular = regular && generations.at(number) == EntryKind::REGULAR_FILE;
        }
        bool all_regular = !regular;
        ASSERT_EQ(index.latest(set, &all_regular), latest);
        EXPECT_EQ(all_regular, regular);
        for (int number = 1; number <= 14; ++number) {
            auto found = generations.find(number);
            EntryKind wanted = found == generations.end() ? EntryKind::MISSING : found->second;
            EXPECT_EQ(index.kind(set, number), wanted) << number;
        }
    }
    EXPECT_EQ(index.kind("all", 255), EntryKind::REGULAR_FILE);
    EXPECT_EQ(index.kind("s6000", 1), EntryKind::MISSING);
}

TEST(NameIndex, TheStoresChangesCountOverTheReading) {
    NameIndex index;
    for (const char* name : {"x.B1", "x.B2", "x.B3"}) index.add(name, EntryKind::REGULAR_FILE);
    index.done();
    index.change("x.B2", EntryKind::MISSING);
    EXPECT_EQ(index.latest("x"), 1);
    index.change("x.B2", EntryKind::REGULAR_FILE);
    index.change("x.B4", EntryKind::REGULAR_FILE);
    EXPECT_EQ(index.latest("x"), 4);
    EXPECT_EQ(index.kind("x", 4), EntryKind::REGULAR_FILE);
    index.change("y.B1", EntryKind::REGULAR_FILE);
    EXPECT_EQ(index.latest("y"), 1);
    bool all_regular = false;
    EXPECT_EQ(index.latest("x", &all_regular), 4);
    EXPECT_TRUE(all_regular);
    index.change("x.B3", EntryKind::FOLDER);
    EXPECT_EQ(index.latest("x", &all_regular), 4);
    EXPECT_FALSE(all_regular);
}

}  // namespace

namespace {

TEST(GenerationSuffix, IsTheNumberInLowerCaseHexadecimal) {
    const struct {
        int number;
        const char* suffix;
    } cases[] = {{0, ".B0"}, {1, ".B1"}, {9, ".B9"}, {10, ".Ba"}, {15, ".Bf"}, {16, ".B10"}, {255, ".Bff"},
                 {0x7fffffff, ".B7fffffff"}, {-1, ".Bffffffff"}};
    for (const auto& entry : cases) EXPECT_EQ(generation_suffix(entry.number), entry.suffix) << entry.number;
}

}  // namespace
