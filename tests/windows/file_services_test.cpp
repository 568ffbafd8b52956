// The file services on real files: share modes keep writers out and are
// kept out by them, a new file appears under its name whole or not at all,
// and nothing is ever replaced.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/new_files.h"
#include "platform/windows/links.h"
#include "platform/writer_watch.h"
#include "tests/windows/windows_harness.h"

namespace {

class WindowsFileServices : public ::testing::Test {
protected:
    std::string in(const std::string& name) { return (scratch / name).string(); }
    ScratchFolder scratch;
};

// A file that nobody holds open for writing is opened denying writing:
// it needs no watch, and keeps writers out while it is read.
TEST_F(WindowsFileServices, AReaderAndAWriterKeepEachOtherOut) {
    write_file(scratch / "a.ini", "x");
    {
        HeldOpen writer(scratch / "a.ini", GENERIC_WRITE, FILE_SHARE_WRITE);
        ASSERT_TRUE(writer.is_open());
        EXPECT_EQ(open_for_reading(in("a.ini").c_str()), -1);
        EXPECT_EQ(error_number, ERR_ACCESS);
    }
    int reader = open_for_reading(in("a.ini").c_str());
    watch_for_writers(reader);
    EXPECT_TRUE(watched_by_lease(reader));
    ASSERT_GE(reader, 0);
    HeldOpen writer(scratch / "a.ini", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HeldOpen other_reader(scratch / "a.ini", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_TRUE(other_reader.is_open());
    char block[4];
    EXPECT_EQ(read_full_block(reader, block, sizeof block), 1);
    EXPECT_EQ(at_end_of_file(reader), 1);
    EXPECT_EQ(close_file(reader), 0);
}

// A file that its writer holds open, sharing reading, is opened sharing
// writing: watched through its times and size, and a write, a change of
// size or a write just before the watch is a writer come.
TEST_F(WindowsFileServices, AFileHeldByItsWriterIsOpenedAndWatched) {
    write_file(scratch / "a.ini", "x");
    HANDLE writer = CreateFileW((scratch / "a.ini").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    Sleep(20);
    int reader = open_for_reading(in("a.ini").c_str());
    ASSERT_GE(reader, 0);
    watch_for_writers(reader);
    EXPECT_FALSE(watched_by_lease(reader));
    EXPECT_FALSE(writer_came(reader));
    char block[4];
    EXPECT_EQ(read_full_block(reader, block, sizeof block), 1);
    EXPECT_FALSE(writer_came(reader));
    Sleep(20);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "yz", 2, &written, nullptr));
    EXPECT_TRUE(writer_came(reader));
    // Written a moment ago: the writer may be half-way through its work.
    watch_for_writers(reader);
    EXPECT_TRUE(writer_came(reader));
    Sleep(20);
    watch_for_writers(reader);
    EXPECT_FALSE(writer_came(reader));
    EXPECT_EQ(close_file(reader), 0);
    CloseHandle(writer);
}

TEST_F(WindowsFileServices, ANewFileGetsItsNameOnlyWhenLinkedAndNeverReplacesOne) {
    int created = create_new_file(in("a.B1").c_str(), 0600);
    ASSERT_GE(created, 0);
    ASSERT_EQ(write_block(created, "data", 4), 4);
    EXPECT_FALSE(std::filesystem::exists(scratch / "a.B1"));
    ASSERT_EQ(flush_file(created), 0);
    ASSERT_EQ(link_new_file(created), 0);
    EXPECT_EQ(close_file(created), 0);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "data"}}));
    EXPECT_EQ(GetFileAttributesW((scratch / "a.B1").wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

    int second = create_new_file(in("a.B1").c_str(), 0600);
    ASSERT_GE(second, 0);
    ASSERT_EQ(write_block(second, "other", 5), 5);
    EXPECT_EQ(link_new_file(second), -1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    discard_new_file(second);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "data"}}));
}

TEST_F(WindowsFileServices, RenamesNeverReplaceAndStopAtAFileInUse) {
    write_file(scratch / "a.B1", "1");
    write_file(scratch / "a.B2", "2");
    EXPECT_EQ(rename_file(in("a.B2").c_str(), in("a.B1").c_str()), 1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    {
        HeldOpen held(scratch / "a.B2", GENERIC_READ, FILE_SHARE_READ);
        EXPECT_EQ(rename_file(in("a.B2").c_str(), in("a.B3").c_str()), 1);
        EXPECT_EQ(error_number, ERR_IN_USE);
        EXPECT_EQ(erase_file(in("a.B2").c_str()), -1);
        EXPECT_EQ(error_number, ERR_IN_USE);
    }
    std::string aside;
    // A read-only file could never be erased once moved aside: it stays.
    ASSERT_TRUE(SetFileAttributesW((scratch / "a.B1").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(move_aside(in("a.B1").c_str(), "", &aside), 1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    ASSERT_TRUE(SetFileAttributesW((scratch / "a.B1").wstring().c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(move_aside(in("a.B1").c_str(), "", &aside), 0);
    EXPECT_TRUE(is_temporary_name(aside.c_str())) << aside;
    EXPECT_EQ(rename_file(in("missing").c_str(), in("a.B4").c_str()), 1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
}

// The lock is a mutex, which the thread that holds it may take again: that
// it keeps another run out is shown by two processes (the end-to-end tests).
TEST_F(WindowsFileServices, AFolderIsNoGenerationAndItsLockIsLetGoWithItsHandle) {
    std::filesystem::create_directory(scratch / "d.B1");
    EXPECT_EQ(open_generation(in("d.B1").c_str()), -1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    int first = open_folder(scratch.path().string().c_str());
    int second = open_folder(scratch.path().string().c_str());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(lock_folder(first), 1);
    EXPECT_EQ(file_identity(in("d.B1").c_str(), true), file_identity(in("D.b1").c_str(), true));
    // The volume's serial number and the whole 128-bit file ID (FILE_ID_INFO).
    EXPECT_EQ(file_identity(in("d.B1").c_str(), true).size(), 16u + 1 + 32);
    EXPECT_NE(file_identity(in("d.B1").c_str(), true), file_identity(scratch.path().string().c_str(), true));
    EXPECT_EQ(close_file(first), 0);
    EXPECT_EQ(lock_folder(second), 1);
    EXPECT_EQ(close_file(second), 0);
}

}  // namespace

namespace {

// Two names of one file (a hard link) are one identity, with its count
// of names; a file of the same content is another.
TEST_F(WindowsFileServices, AFilesIdentityIsTheSameUnderEveryNameOfIt) {
    write_file(scratch / "a.ini", "x");
    write_file(scratch / "b.ini", "x");
    ASSERT_TRUE(CreateHardLinkW((scratch / "c.ini").wstring().c_str(), (scratch / "a.ini").wstring().c_str(), nullptr));
    unsigned long links = 0;
    std::string identity = file_identity(in("a.ini").c_str(), false, &links);
    EXPECT_FALSE(identity.empty());
    EXPECT_EQ(links, 2u);
    EXPECT_EQ(file_identity(in("c.ini").c_str(), false), identity);
    EXPECT_NE(file_identity(in("b.ini").c_str(), false), identity);
    EXPECT_EQ(file_identity(in("missing").c_str(), false), "");
}

// What stands at a generation's name is told without opening the file:
// a file held open by another program, even sharing nothing, is there; a
// folder or a device is no generation; a missing name is nothing.
TEST_F(WindowsFileServices, AProbeTellsWhatStandsAtANameWhoeverHoldsIt) {
    write_file(scratch / "a.B1", "1");
    write_file(scratch / "a.B2", "2");
    std::filesystem::create_directory(scratch / "a.B3");
    HeldOpen writer(scratch / "a.B1", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.is_open());
    const struct {
        std::string name;
        int found;
        int number;
    } cases[] = {
        {in("a.B1"), 1, 0},
        {in("a.B2"), 1, 0},
        {in("a.B3"), -1, ERR_ACCESS},
        {in("NUL.B1"), -1, ERR_ACCESS},  // a device's name in every folder
        {in("a.B4"), 0, ERR_NOT_FOUND},
        {in("nofolder\\a.B1"), 0, ERR_NOT_FOUND},
        {"", 0, ERR_NOT_FOUND},
    };
    for (const auto& entry : cases) {
        error_number = 0;
        EXPECT_EQ(probe_generation(entry.name.c_str()), entry.found) << entry.name;
        EXPECT_EQ(error_number, entry.number) << entry.name;
    }
}

// Real failures and the numbers their conditions stand for: a missing file
// or folder and a name too long are not found, a folder where a file must be
// is refused.
TEST_F(WindowsFileServices, RealFailuresGiveTheNumberOfTheirCondition) {
    std::filesystem::create_directory(scratch / "folder");
    std::string overlong(300, 'n');
    const struct {
        std::string name;
        int number;
    } cases[] = {
        {in("missing"), ERR_NOT_FOUND},
        {in("nofolder\\x"), ERR_NOT_FOUND},
        {in(overlong), ERR_NOT_FOUND},
        {in("folder"), ERR_ACCESS},
    };
    for (const auto& entry : cases) {
        error_number = 0;
        EXPECT_EQ(open_for_reading(entry.name.c_str()), -1) << entry.name.substr(0, 40);
        EXPECT_EQ(error_number, entry.number) << entry.name.substr(0, 40);
    }
    error_number = 0;
    EXPECT_EQ(create_new_file(in("nofolder\\x.B1").c_str(), 0600), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    EXPECT_EQ(erase_file(in("missing").c_str()), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
}

}  // namespace

namespace {

// The codes of network shares and removable drives, which Wine does not
// give: each row of the table as every operation reads it. A share, a
// network name or a drive that is not there is not found, as a missing
// local folder is (so that the run goes on with the next file); a share
// that refuses the user is access denied.
TEST(WindowsErrorNumbers, NetworkAndRemovableDrivesMapAsLocalFailuresDo) {
    const FileOperation opens_erase_rename[] = {FileOperation::OPEN_FOR_READING, FileOperation::OPEN_GENERATION,
                                                FileOperation::OPEN_FOR_WRITING, FileOperation::ERASE,
                                                FileOperation::RENAME};
    const struct {
        int code;
        int number;
    } rows[] = {
        {ERROR_BAD_NET_NAME, ERR_NOT_FOUND},     {ERROR_NETNAME_DELETED, ERR_NOT_FOUND},
        {ERROR_DEV_NOT_EXIST, ERR_NOT_FOUND},    {ERROR_NOT_READY, ERR_NOT_FOUND},
        {ERROR_NETWORK_ACCESS_DENIED, ERR_ACCESS}, {ERROR_PATH_NOT_FOUND, ERR_NOT_FOUND},
    };
    for (const auto& row : rows) {
        for (FileOperation operation : opens_erase_rename) {
            EXPECT_EQ(error_number_for(operation, row.code), row.number)
                << "code " << row.code << ", operation " << static_cast<int>(operation);
        }
        // A failure on an open handle is not one of a missing name.
        EXPECT_EQ(error_number_for(FileOperation::HANDLE, row.code), ERR_SYSTEM) << "code " << row.code;
    }
}

// A write that meets a full disk or the largest file the file system
// takes is the disk taking less than was asked, as on Linux; a full disk
// met by making a file is access denied.
TEST(WindowsErrorNumbers, AWriteThatMeetsAFullDiskIsAShortWrite) {
    for (int code : {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_FILE_TOO_LARGE}) {
        EXPECT_EQ(error_number_for(FileOperation::HANDLE, code), ERR_SHORT_WRITE) << "code " << code;
    }
    EXPECT_EQ(error_number_for(FileOperation::OPEN_FOR_WRITING, ERROR_DISK_FULL), ERR_ACCESS);
}

}  // namespace

namespace {

// Wine makes no reparse points, so which tags count as links is shown on
// the rule itself: those that stand for another name, never those that
// hold a file's data elsewhere.
TEST(WindowsLinks, OnlyReparsePointsThatStandForAnotherNameAreLinks) {
    constexpr DWORD REPARSE = FILE_ATTRIBUTE_REPARSE_POINT;
    const struct {
        DWORD attributes;
        DWORD tag;
        bool link;
    } cases[] = {
        {REPARSE, IO_REPARSE_TAG_SYMLINK, true},
        {REPARSE, IO_REPARSE_TAG_MOUNT_POINT, true},
        {REPARSE, 0xA000001D, true},                    // a WSL symbolic link (IO_REPARSE_TAG_LX_SYMLINK)
        {REPARSE, 0x9000001A, false},                   // a OneDrive placeholder (IO_REPARSE_TAG_CLOUD_1)
        {REPARSE, IO_REPARSE_TAG_DEDUP, false},
        {REPARSE, 0x80000017, false},                   // WOF compression (IO_REPARSE_TAG_WOF)
        {FILE_ATTRIBUTE_NORMAL, IO_REPARSE_TAG_SYMLINK, false},  // no reparse point: the tag means nothing
    };
    for (const auto& entry : cases) EXPECT_EQ(is_link(entry.attributes, entry.tag), entry.link) << std::hex << entry.tag;
}

}  // namespace
