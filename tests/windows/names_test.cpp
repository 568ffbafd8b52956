// Names that differ only in case: one name in a folder that compares them
// without regard to case (Windows's own), two in a case-sensitive one (as
// WSL makes them), to the reading, its keys, the sets and the rotation.
#include <gtest/gtest.h>

#include <string>

#include "generations/folder.h"
#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "tests/windows/windows_harness.h"

namespace {

TEST(WindowsCaseOnlyTwins, TheComparisonTellsThemApartOnlyExactly) {
    const struct {
        const char* one;
        const char* other;
    } twins[] = {{"a.B1", "A.B1"}, {"config.ini", "CONFIG.INI"}, {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"}};
    for (const auto& twin : twins) {
        EXPECT_EQ(name_as_compared(twin.one, false), name_as_compared(twin.other, false)) << twin.one;
        EXPECT_EQ(name_as_compared(twin.one, false), name_as_compared(twin.one)) << twin.one;
        EXPECT_NE(name_as_compared(twin.one, true), name_as_compared(twin.other, true)) << twin.one;
        EXPECT_EQ(name_as_compared(twin.one, true), twin.one);
    }
    EXPECT_EQ(generation_number_of("A.B1", "a"), 1);
    EXPECT_EQ(generation_number_of("A.B1", "a", true), 0);
    EXPECT_EQ(generation_number_of("a.B1", "a", true), 1);
    EXPECT_EQ(generation_number_of("a.b1", "a", true), 0);  // "b", not "B", where case counts
    EXPECT_EQ(set_key("a", false), set_key("A", false));
    EXPECT_NE(set_key("a", true), set_key("A", true));
    EXPECT_NE(file_key("a.ini", true), file_key("A.ini", true));
    EXPECT_NE(temporary_key(".a.B1.keepgen-r3-i1-Ab12Cd", true), temporary_key(".A.B1.keepgen-r3-i1-Ab12Cd", true));
    EXPECT_EQ(temporary_key(".a.B1.keepgen-r3-i1-Ab12Cd", false), temporary_key(".A.B1.keepgen-r3-i1-Ab12Cd", false));
}

// A folder is asked how it compares names: one that was not made
// case-sensitive (and every folder of Wine, which has no such flag)
// compares them without regard to case. In a held folder that compares
// them exactly, the reading keeps the twins apart, and each is its own
// set; otherwise they are one name and one set.
TEST(WindowsCaseOnlyTwins, AHeldFolderComparesAsItSays) {
    ScratchFolder scratch;
    write_file(scratch / "a.ini", "x");
    int folder = open_folder(scratch.path().string().c_str());
    ASSERT_GE(folder, 0);
    EXPECT_FALSE(compares_names_exactly(folder));
    close_file(folder);
    for (bool exactly : {false, true}) {
        SCOPED_TRACE(exactly);
        GenerationFolder held;
        ASSERT_EQ(open_generation_folder(held, (scratch / "a.ini").string().c_str()), 0);
        EXPECT_FALSE(held.state().exact_names);
        held.state().exact_names = exactly;
        note_given(held.state(), "a.B1");
        EXPECT_EQ(listed_kind(held.state(), "a.B1"), EntryKind::REGULAR_FILE);
        EXPECT_EQ(listed_kind(held.state(), "A.B1"), exactly ? EntryKind::MISSING : EntryKind::REGULAR_FILE);
        GenerationSet lower = stem_set_of((scratch / "a.ini").string().c_str());
        GenerationSet upper = stem_set_of((scratch / "A.ini").string().c_str());
        EXPECT_EQ(set_identity(held, lower) == set_identity(held, upper), !exactly);
    }
}

}  // namespace
