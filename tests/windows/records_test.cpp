// The facts recorded beside a file's bytes, on Windows: named streams
// where the volume keeps them, nothing where it does not, and never a file
// of their own.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/new_files.h"
#include "platform/records.h"
#include "platform/windows/windows_files.h"
#include "tests/windows/windows_harness.h"

namespace {

// Whether the volume of the scratch folder keeps named streams.
bool keeps_named_streams(const std::filesystem::path& folder) {
    DWORD flags = 0;
    std::wstring root = folder.root_path().wstring();
    return GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
}

class WindowsRecords : public ::testing::Test {
protected:
    ~WindowsRecords() override { close_file(folder); }
    ScratchFolder scratch;
    int folder = open_folder(scratch.path().string().c_str());
};

// A fact recorded on a generation and on a new file before it has its
// name (which is to be erased on close) reads back, goes with the file
// through its naming and is forgotten; where the volume keeps no named
// streams (Wine's do not: there a name with a colon is a file of its
// own), nothing is recorded, nothing read, and no file appears beside.
TEST_F(WindowsRecords, AFactGoesWithTheFileOrIsNotTakenWhereNoStreamsAre) {
    bool streams = keeps_named_streams(scratch.path());
    write_file(scratch / "a.B1", "x");
    Opened generation = open_at(folder, "a.B1", Opening::GENERATION);
    ASSERT_GE(generation.handle, 0);
    EXPECT_EQ(record_fact(generation.handle, "user.keepgen.owner", "1a2b/a.ini"),
              streams ? Recorded::DONE : Recorded::NOT_TAKEN);
    std::string value;
    EXPECT_EQ(recorded_fact(generation.handle, "user.keepgen.owner", &value), streams ? 1 : 0);
    EXPECT_EQ(value, streams ? "1a2b/a.ini" : "");
    EXPECT_EQ(forget_fact(generation.handle, "user.keepgen.owner"), 0);
    EXPECT_EQ(recorded_fact(generation.handle, "user.keepgen.owner", &value), 0);
    close_file(generation.handle);

    NewFile made;
    ASSERT_EQ(create_new_file_at(folder, "a.B2", 0644, &made), 0);
    EXPECT_EQ(record_fact(made.handle, "user.keepgen.limit", "9"), streams ? Recorded::DONE : Recorded::NOT_TAKEN);
    ASSERT_EQ(link_new_file(made), 0);
    close_file(made.handle);
    Opened named = open_at(folder, "a.B2", Opening::GENERATION);
    ASSERT_GE(named.handle, 0);
    value.clear();
    EXPECT_EQ(recorded_fact(named.handle, "user.keepgen.limit", &value), streams ? 1 : 0);
    EXPECT_EQ(value, streams ? "9" : "");
    close_file(named.handle);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "x"}, {"a.B2", ""}}));
}

// A new file not linked leaves nothing, its fact included.
TEST_F(WindowsRecords, ANewFileDiscardedLeavesNothingOfItsFacts) {
    NewFile made;
    ASSERT_EQ(create_new_file_at(folder, "a.B1", 0644, &made), 0);
    (void)record_fact(made.handle, "user.keepgen.owner", "1/a.ini");
    discard_new_file(made);
    EXPECT_TRUE(files_in(scratch.path()).empty());
}

}  // namespace
