// The file services on real files: share modes keep writers out and are
// kept out by them, a new file appears under its name whole or not at all,
// nothing is ever replaced, and every name is looked at, opened, renamed
// and erased at the handle of its folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/new_files.h"
#include "platform/windows/links.h"
#include "platform/windows/windows_files.h"
#include "platform/writer_watch.h"
#include "tests/windows/windows_harness.h"

namespace {

// A scratch folder held open as the store holds the folder of a set.
class WindowsFileServices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(folder, 0); }
    void TearDown() override { close_file(folder); }
    std::string in(const std::string& name) { return (scratch / name).string(); }
    ScratchFolder scratch;
    int folder = open_folder(scratch.path().string().c_str());
};

// A file that nobody holds open for writing is opened denying writing:
// it needs no watch (its share mode is a lease that never breaks), and
// keeps writers out while it is read; one whose writer shares no reading
// is refused as another program's lock.
TEST_F(WindowsFileServices, AReaderAndAWriterKeepEachOtherOut) {
    write_file(scratch / "a.ini", "x");
    {
        HeldOpen writer(scratch / "a.ini", GENERIC_WRITE, FILE_SHARE_WRITE);
        ASSERT_TRUE(writer.is_open());
        Opened refused = open_at(folder, "a.ini", Opening::FILE);
        EXPECT_EQ(refused.handle, -1);
        EXPECT_EQ(error_number, ERR_ACCESS);
        EXPECT_TRUE(refused.locked);
    }
    Opened reader = open_at(folder, "a.ini", Opening::FILE);
    ASSERT_GE(reader.handle, 0);
    EXPECT_TRUE(reader.leased);
    EXPECT_TRUE(take_read_lease(reader.handle));
    WriterWatch watch = watch_for_writers(reader.handle, reader);
    EXPECT_TRUE(watch.leased);
    HeldOpen writer(scratch / "a.ini", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HeldOpen other_reader(scratch / "a.ini", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_TRUE(other_reader.is_open());
    char block[4];
    EXPECT_EQ(read_full_block(reader.handle, block, sizeof block), 1);
    EXPECT_EQ(at_end_of_file(reader.handle), 1);
    EXPECT_FALSE(writer_came(reader.handle, watch));
    stop_watching(watch);
    EXPECT_EQ(close_file(reader.handle), 0);
}

// A file that its writer holds open, sharing reading, is opened sharing
// writing: watched through its times and size from the look its open
// gave, and a write, a change of size or a write just before the open is a
// writer come.
TEST_F(WindowsFileServices, AFileHeldByItsWriterIsOpenedAndWatched) {
    write_file(scratch / "a.ini", "x");
    HANDLE writer = CreateFileW((scratch / "a.ini").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    Sleep(20);
    Opened reader = open_at(folder, "a.ini", Opening::FILE);
    ASSERT_GE(reader.handle, 0);
    EXPECT_FALSE(reader.leased);
    EXPECT_FALSE(take_read_lease(reader.handle));
    WriterWatch watch = watch_for_writers(reader.handle, reader);
    EXPECT_FALSE(watch.leased);
    EXPECT_FALSE(writer_came(reader.handle, watch));
    char block[4];
    EXPECT_EQ(read_full_block(reader.handle, block, sizeof block), 1);
    EXPECT_FALSE(writer_came(reader.handle, watch));
    Sleep(20);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "yz", 2, &written, nullptr));
    EXPECT_TRUE(writer_came(reader.handle, watch));
    EXPECT_FALSE(lease_broken(watch));
    EXPECT_EQ(close_file(reader.handle), 0);
    // Written a moment ago: the writer may be half-way through its work.
    Opened again = open_at(folder, "a.ini", Opening::FILE);
    ASSERT_GE(again.handle, 0);
    EXPECT_TRUE(writer_came(again.handle, watch_for_writers(again.handle, again)));
    EXPECT_EQ(close_file(again.handle), 0);
    Sleep(20);
    Opened later = open_at(folder, "a.ini", Opening::FILE);
    ASSERT_GE(later.handle, 0);
    EXPECT_FALSE(writer_came(later.handle, watch_for_writers(later.handle, later)));
    EXPECT_EQ(close_file(later.handle), 0);
    CloseHandle(writer);
}

// A new file is hidden under a temporary name until it is linked, never
// over another name; replacing is asked for on its own.
TEST_F(WindowsFileServices, ANewFileGetsItsNameOnlyWhenLinkedAndNeverReplacesOne) {
    NewFile created;
    ASSERT_EQ(create_new_file_at(folder, "a.B1", 0600, &created, "a"), 0);
    ASSERT_EQ(write_block(created.handle, "data", 4), 4);
    EXPECT_FALSE(std::filesystem::exists(scratch / "a.B1"));
    EXPECT_TRUE(is_temporary_name(created.temporary.c_str())) << created.temporary;
    ASSERT_EQ(flush_file(created.handle), 0);
    ASSERT_EQ(link_new_file(created), 0);
    EXPECT_EQ(close_file(created.handle), 0);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "data"}}));
    EXPECT_EQ(GetFileAttributesW((scratch / "a.B1").wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

    NewFile second;
    ASSERT_EQ(create_new_file_at(folder, "a.B1", 0600, &second, "a"), 0);
    ASSERT_EQ(write_block(second.handle, "other", 5), 5);
    EXPECT_EQ(link_new_file(second), -1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    discard_new_file(second);
    EXPECT_EQ(second.handle, -1);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "data"}}));

    // One closed without its name leaves nothing either.
    NewFile closed;
    ASSERT_EQ(create_new_file_at(folder, "a.B2", 0600, &closed, "a"), 0);
    ASSERT_EQ(write_block(closed.handle, "gone", 4), 4);
    EXPECT_EQ(close_file(closed.handle), 0);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "data"}}));

    NewFile replacing;
    ASSERT_EQ(create_new_file_at(folder, "a.B1", 0600, &replacing, "a"), 0);
    ASSERT_EQ(write_block(replacing.handle, "third", 5), 5);
    ASSERT_EQ(replace_with_new_file(replacing), 0);
    EXPECT_EQ(close_file(replacing.handle), 0);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B1", "third"}}));
}

TEST_F(WindowsFileServices, RenamesNeverReplaceAndStopAtAFileInUse) {
    write_file(scratch / "a.B1", "1");
    write_file(scratch / "a.B2", "2");
    EXPECT_EQ(rename_at(folder, "a.B2", "a.B1"), 1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    // Refused for the name it would take, before the missing one is looked for.
    EXPECT_EQ(rename_at(folder, "missing", "a.B1"), 1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    {
        HeldOpen held(scratch / "a.B2", GENERIC_READ, FILE_SHARE_READ);
        EXPECT_EQ(rename_at(folder, "a.B2", "a.B3"), 1);
        EXPECT_EQ(error_number, ERR_IN_USE);
        EXPECT_EQ(erase_at(folder, "a.B2"), -1);
        EXPECT_EQ(error_number, ERR_IN_USE);
    }
    std::string aside;
    // A read-only file could never be erased once moved aside: it stays.
    ASSERT_TRUE(SetFileAttributesW((scratch / "a.B1").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(move_aside_at(folder, "a.B1", "", "a", &aside), 1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    ASSERT_TRUE(SetFileAttributesW((scratch / "a.B1").wstring().c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(move_aside_at(folder, "a.B1", "r2", "a", &aside), 0);
    EXPECT_TRUE(is_temporary_name(aside.c_str())) << aside;
    EXPECT_EQ(read_file(scratch / aside), "1");
    EXPECT_EQ(rename_at(folder, "missing", "a.B4"), 1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    EXPECT_EQ(rename_at(folder, aside, "a.B1"), 0);
    EXPECT_EQ(erase_at(folder, "a.B1"), 0);
    EXPECT_EQ(files_in(scratch.path()), (std::map<std::string, std::string>{{"a.B2", "2"}}));
    // An empty marker, its own name a temporary one.
    std::string made;
    ASSERT_EQ(create_empty_temporary_at(folder, "a.B1", "a1-i5", "a", &made), 0);
    EXPECT_TRUE(is_temporary_name(made.c_str())) << made;
    EXPECT_EQ(read_file(scratch / made), "");
}

// The lock is a mutex, which the thread that holds it may take again: that
// it keeps another run out is shown by two processes (the end-to-end tests).
// It is named after the whole identity of the folder.
TEST_F(WindowsFileServices, AFolderIsNoGenerationAndItsLockIsLetGoWithItsHandle) {
    std::filesystem::create_directory(scratch / "d.B1");
    EXPECT_EQ(open_at(folder, "d.B1", Opening::GENERATION).handle, -1);
    EXPECT_EQ(error_number, ERR_ACCESS);
    int first = open_folder(scratch.path().string().c_str());
    int second = open_folder(scratch.path().string().c_str());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(lock_folder(first), 1);
    Look upper, lower;
    ASSERT_EQ(look_at(folder, "d.B1", &upper), 0);
    ASSERT_EQ(look_at(folder, "D.b1", &lower), 0);
    EXPECT_EQ(upper.kind, EntryKind::FOLDER);
    EXPECT_TRUE(upper.same_file_as(lower));
    // The volume's serial number and the whole 128-bit file ID (FILE_ID_INFO).
    EXPECT_EQ(identity_of(system_handle(first)).size(), 16u + 1 + 32);
    EXPECT_EQ(identity_of(system_handle(first)), identity_of(system_handle(second)));
    int inner = open_folder(in("d.B1").c_str());
    ASSERT_GE(inner, 0);
    EXPECT_NE(identity_of(system_handle(inner)), identity_of(system_handle(first)));
    EXPECT_EQ(close_file(inner), 0);
    EXPECT_EQ(close_file(first), 0);
    EXPECT_EQ(lock_folder(second), 1);
    EXPECT_EQ(unlock_folder(second), 0);
    EXPECT_EQ(close_file(second), 0);
}

// Two names of one file (a hard link) are one file, with its count of
// names; a file of the same content is another; an open that finds
// another file than was looked at is refused as a name taken away.
TEST_F(WindowsFileServices, AFilesIdentityIsTheSameUnderEveryNameOfIt) {
    write_file(scratch / "a.ini", "x");
    write_file(scratch / "b.ini", "x");
    ASSERT_TRUE(CreateHardLinkW((scratch / "c.ini").wstring().c_str(), (scratch / "a.ini").wstring().c_str(), nullptr));
    Look a, b, c;
    ASSERT_EQ(look_at(folder, "a.ini", &a), 0);
    ASSERT_EQ(look_at(folder, "b.ini", &b), 0);
    ASSERT_EQ(look_at(folder, "c.ini", &c), 0);
    EXPECT_NE(a.number, 0u);
    EXPECT_EQ(a.links, 2u);
    EXPECT_EQ(b.links, 1u);
    EXPECT_TRUE(c.same_file_as(a));
    EXPECT_FALSE(b.same_file_as(a));
    Opened through_other = open_at(folder, "c.ini", Opening::GENERATION, &a);
    EXPECT_GE(through_other.handle, 0);
    EXPECT_TRUE(through_other.look.same_file_as(a));
    close_file(through_other.handle);
    EXPECT_EQ(open_at(folder, "b.ini", Opening::FILE, &a).handle, -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
}

// A file's number is its ID where the ID fits 64 bits (NTFS's file
// index, as the look at a real file gives it), and two 128-bit IDs (ReFS)
// that share either half still get numbers of their own.
TEST_F(WindowsFileServices, AFilesNumberKeepsEveryPartOfItsId) {
    auto id_of = [](unsigned long long high, unsigned long long low) {
        FileId id;
        for (int index = 0; index < 8; ++index) {
            id.id[7 - index] = static_cast<unsigned char>(high >> (8 * index));
            id.id[15 - index] = static_cast<unsigned char>(low >> (8 * index));
        }
        return id;
    };
    EXPECT_EQ(file_number_of(id_of(0, 0x1234567890abcdefULL)), 0x1234567890abcdefULL);
    const FileId ids[] = {id_of(0, 5), id_of(0, 6), id_of(1, 5), id_of(2, 5), id_of(1, 6), id_of(0x8000000000000000ULL, 5),
                          id_of(5, 0), id_of(5, 1)};
    for (const FileId& one : ids) {
        for (const FileId& other : ids) {
            if (&one == &other) continue;
            EXPECT_NE(file_number_of(one), file_number_of(other));
        }
    }
    write_file(scratch / "a.ini", "x");
    HANDLE handle = open_attributes_only(in("a.ini"), false);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FileId id;
    ASSERT_TRUE(file_id_of(handle, &id));
    CloseHandle(handle);
    Look look;
    ASSERT_EQ(look_at(folder, "a.ini", &look), 0);
    EXPECT_EQ(look.number, file_number_of(id));
    EXPECT_EQ(look.device, id.volume);
}

// What stands at a name is told without opening its data: a file held
// open by another program, even sharing nothing, is there; a folder and a
// device are told apart from files; a missing name is nothing.
TEST_F(WindowsFileServices, ALookTellsWhatStandsAtANameWhoeverHoldsIt) {
    write_file(scratch / "a.B1", "1");
    write_file(scratch / "a.B2", "22");
    std::filesystem::create_directory(scratch / "a.B3");
    HeldOpen writer(scratch / "a.B1", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.is_open());
    const struct {
        std::string name;
        int result;
        EntryKind kind;
        int number;
    } cases[] = {
        {"a.B1", 0, EntryKind::REGULAR_FILE, 0},
        {"a.B2", 0, EntryKind::REGULAR_FILE, 0},
        {"a.B3", 0, EntryKind::FOLDER, 0},
        {"NUL", 0, EntryKind::OTHER, 0},  // a device's name alone, in every folder
        {"NUL.B1", -1, EntryKind::MISSING, ERR_NOT_FOUND},  // with an extension, a name like any other
        {"a.B4", -1, EntryKind::MISSING, ERR_NOT_FOUND},
        {"nofolder\\a.B1", -1, EntryKind::MISSING, ERR_NOT_FOUND},
        {"", -1, EntryKind::MISSING, ERR_NOT_FOUND},
    };
    for (const auto& entry : cases) {
        error_number = 0;
        Look look;
        EXPECT_EQ(look_at(folder, entry.name, &look), entry.result) << entry.name;
        EXPECT_EQ(look.kind, entry.kind) << entry.name;
        EXPECT_EQ(error_number, entry.number) << entry.name;
    }
    Look second;
    ASSERT_EQ(look_at(folder, "a.B2", &second), 0);
    EXPECT_EQ(second.size, 2);
    EXPECT_EQ(second.permissions, 0666u);
    EXPECT_TRUE(second.size_real);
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
        {"missing", ERR_NOT_FOUND},
        {"nofolder\\x", ERR_NOT_FOUND},
        {overlong, ERR_NOT_FOUND},
        {"folder", ERR_ACCESS},
    };
    for (const auto& entry : cases) {
        error_number = 0;
        EXPECT_EQ(open_at(folder, entry.name, Opening::FILE).handle, -1) << entry.name.substr(0, 40);
        EXPECT_EQ(error_number, entry.number) << entry.name.substr(0, 40);
    }
    for (const std::string& name : {std::string("nofolder\\x.B1"), overlong + ".B1"}) {
        error_number = 0;
        NewFile made;
        EXPECT_EQ(create_new_file_at(folder, name, 0600, &made), -1) << name.substr(0, 40);
        EXPECT_EQ(error_number, ERR_NOT_FOUND) << name.substr(0, 40);
    }
    EXPECT_EQ(erase_at(folder, "missing"), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    EXPECT_EQ(open_folder(in("missing").c_str()), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    write_file(scratch / "file", "x");
    EXPECT_EQ(open_folder(in("file").c_str()), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
}

// A folder named relative to another open one, or by a path of its own,
// is the folder the system would open; its names are joined to its own.
TEST_F(WindowsFileServices, AFolderIsOpenedRelativeToAnotherOrByItsOwnPath) {
    std::filesystem::create_directory(scratch / "inner");
    write_file(scratch / "inner" / "a.ini", "inner");
    write_file(scratch / "a.ini", "outer");
    const std::string paths[] = {"inner", "inner\\", ".\\inner", "inner\\..\\inner", in("inner"), in("inner") + "\\"};
    for (const std::string& path : paths) {
        int inner = open_folder_at(folder, path);
        ASSERT_GE(inner, 0) << path;
        Opened opened = open_at(inner, "a.ini", Opening::FILE);
        ASSERT_GE(opened.handle, 0) << path;
        char block[8];
        EXPECT_EQ(read_full_block(opened.handle, block, sizeof block), 5) << path;
        EXPECT_EQ(std::string(block, 5), "inner") << path;
        close_file(opened.handle);
        close_file(inner);
    }
    EXPECT_EQ(open_folder_at(folder, "missing"), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    // A folder, however read, is flushed as the file system keeps it: no
    // failure; a lock holder is never listed.
    EXPECT_EQ(flush_folder(folder), 0);
    Look look;
    ASSERT_EQ(look_at_handle(folder, &look), 0);
    EXPECT_EQ(look.kind, EntryKind::FOLDER);
    long process = 0;
    std::string holder;
    EXPECT_FALSE(find_lock_holder(look, &process, &holder));
    EXPECT_TRUE(sizes_are_real(folder));
    EXPECT_EQ(longest_name_in(folder), 255u);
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

// Wine makes no symbolic links of its own, so the text read from one is
// shown on the rule that makes it from the link's substitute name.
TEST(WindowsLinks, ALinksTextIsItsSubstituteNameInTheFormTheFileFunctionsTake) {
    const struct {
        std::wstring substitute;
        bool relative;
        std::string text;
    } cases[] = {
        {L"..\\conf\\a.ini", true, "..\\conf\\a.ini"},
        {L"a.ini", true, "a.ini"},
        {L"\\??\\C:\\conf\\a.ini", false, "C:\\conf\\a.ini"},
        {L"\\??\\UNC\\server\\share\\a.ini", false, "\\\\server\\share\\a.ini"},
        {L"\\??\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\a.ini", false,
         "\\\\?\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\a.ini"},
        {L"\\??\\C:\\\x65E5.ini", false, "C:\\\xE6\x97\xA5.ini"},
    };
    for (const auto& entry : cases) EXPECT_EQ(link_text(entry.substitute, entry.relative), entry.text) << entry.text;
}

}  // namespace
