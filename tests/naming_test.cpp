#include <gtest/gtest.h>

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

}  // namespace
