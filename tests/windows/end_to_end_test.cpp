// keepgen.exe run as another process, from raw command-line texts, in a
// pseudo console, on real files in a scratch folder. The console is read
// as the screen it draws (its lines, "\n\r" arriving as "\r\n"), standard
// error as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/process.h"
#include "tests/windows/windows_harness.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace {

using Files = std::map<std::string, std::string>;

// Standard error is a text stream here: its lines end in CR LF.
const char NOT_FOUND_REPORT[] = " : The file, its folder, or the drive or network share it is on does not exist.\r\n";
const char BANNER[] = "KEEPGEN V1.0: keeps numbered backup generations of files\n";

class WindowsRun : public ::testing::Test {
protected:
    Outcome run(const std::string& arguments) { return run_keepgen(arguments, scratch.path()); }
    ScratchFolder scratch;
};

// The lines of a verbose run, in their order; the blank before
// "Processing" arrives as a cursor move and stays.
TEST_F(WindowsRun, TheConsoleShowsEachStepInItsOrder) {
    write_file(scratch / "CONFIG.SYS", "v1");
    EXPECT_EQ(run("/v CONFIG.SYS 2").console, std::string(BANNER) +
                                                 " Processing CONFIG.SYS..\n"
                                                 "The last backup was 0 for this file\n"
                                                 "Most recent backup is: CONFIG.B0\n"
                                                 "Backing CONFIG.SYS as CONFIG.B1..\n"
                                                 "Successful completion!\n");
    EXPECT_EQ(run("CONFIG.SYS 2").console, std::string(BANNER) + "Processing CONFIG.SYS..\n");
    write_file(scratch / "CONFIG.SYS", "v2");
    EXPECT_EQ(run("CONFIG.SYS 2").status, EXIT_DONE);
    write_file(scratch / "CONFIG.SYS", "v3");
    EXPECT_EQ(run("-V CONFIG.SYS 2").console, std::string(BANNER) +
                                                 " Processing CONFIG.SYS..\n"
                                                 "The last backup was 2 for this file\n"
                                                 "Most recent backup is: CONFIG.B2\n"
                                                 "..file has changed since last backup\n"
                                                 "Erasing CONFIG.B1\n"
                                                 "Renaming CONFIG.B2 as CONFIG.B1\n"
                                                 "Backing CONFIG.SYS as CONFIG.B2..\n"
                                                 "Successful completion!\n");
    EXPECT_EQ(files_in(scratch.path()), (Files{{"CONFIG.SYS", "v3"}, {"CONFIG.B1", "v2"}, {"CONFIG.B2", "v3"}}));
}

TEST_F(WindowsRun, AFirstRunWritesGenerationOneAndAnUnchangedFileGetsNothing) {
    write_file(scratch / "CONFIG.SYS", "v1");
    EXPECT_EQ(run("CONFIG.SYS 3").status, EXIT_DONE);
    EXPECT_EQ(run("CONFIG.SYS 3").status, EXIT_DONE);
    write_file(scratch / "CONFIG.SYS", "v2");
    Outcome changed = run("CONFIG.SYS 3");
    EXPECT_EQ(changed.status, EXIT_DONE);
    EXPECT_EQ(changed.error_output, "");
    EXPECT_EQ(files_in(scratch.path()), (Files{{"CONFIG.SYS", "v2"}, {"CONFIG.B1", "v1"}, {"CONFIG.B2", "v2"}}));
}

// Twelve generations at a limit of twelve, named in hexadecimal: the oldest
// goes, the others move down, the new one is on top.
TEST_F(WindowsRun, AtTheLimitTheOldestGoesAndTheNamesAreHexadecimal) {
    const char* names[] = {"a.B1", "a.B2", "a.B3", "a.B4", "a.B5", "a.B6", "a.B7", "a.B8", "a.B9", "a.Ba", "a.Bb", "a.Bc"};
    for (int number = 1; number <= 12; ++number) write_file(scratch / names[number - 1], "v" + std::to_string(number));
    write_file(scratch / "a.ini", "new");
    EXPECT_EQ(run("a.ini 12").status, EXIT_DONE);
    Files expected{{"a.ini", "new"}};
    for (int number = 1; number <= 11; ++number) expected[names[number - 1]] = "v" + std::to_string(number + 1);
    expected["a.Bc"] = "new";
    EXPECT_EQ(files_in(scratch.path()), expected);
}

// The program splits its own command line: blanks and tabs separate, and
// quotes keep blanks together; a quoted pattern is still expanded, since no
// Windows name can hold a wildcard (a folder with blanks must be quoted).
TEST_F(WindowsRun, TheCommandLineIsSplitByTheProgramsOwnRules) {
    write_file(scratch / "a b.ini", "x");
    write_file(scratch / "c.ini", "y");
    EXPECT_EQ(run("  \"a b.ini\"\t\tc.ini  \t 3 ").status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "a b.B1"), "x");
    EXPECT_EQ(read_file(scratch / "c.B1"), "y");

    std::filesystem::create_directory(scratch / "my dir");
    write_file(scratch / "my dir" / "d.ini", "z");
    Outcome quoted = run("\"*.ini\" \"my dir\\*.ini\" 3");
    EXPECT_EQ(quoted.status, EXIT_DONE);
    EXPECT_EQ(quoted.error_output, "");
    // Both patterns found their files, which are unchanged.
    EXPECT_EQ(files_in(scratch / "my dir"), (Files{{"d.ini", "z"}, {"d.B1", "z"}}));
    EXPECT_EQ(files_in(scratch.path()).size(), 5u);
    Outcome nothing = run("\"*.none\" 3");
    EXPECT_EQ(nothing.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(nothing.error_output, NOT_FOUND_REPORT);
}

// "*.*" is every file, names without a dot included, and "*." the names
// without an extension, as every Windows tool reads them.
TEST_F(WindowsRun, StarDotStarIsEveryFileAndStarDotTheOnesWithoutAnExtension) {
    std::filesystem::create_directory(scratch / "etc");
    for (const char* name : {"hosts", "services", "lmhosts.sam"}) write_file(scratch / "etc" / name, name);
    EXPECT_EQ(run("etc\\*. 3").status, EXIT_DONE);
    EXPECT_EQ(files_in(scratch / "etc"),
              (Files{{"hosts", "hosts"}, {"services", "services"}, {"lmhosts.sam", "lmhosts.sam"},
                     {"hosts.B1", "hosts"}, {"services.B1", "services"}}));
    // The generations found are their own and left out in silence.
    EXPECT_EQ(run("etc\\*.* 3").status, EXIT_DONE);
    EXPECT_EQ(files_in(scratch / "etc"),
              (Files{{"hosts", "hosts"}, {"services", "services"}, {"lmhosts.sam", "lmhosts.sam"},
                     {"hosts.B1", "hosts"}, {"services.B1", "services"}, {"lmhosts.B1", "lmhosts.sam"}}));
}

// Wildcards match without regard to case and only ordinary files: no
// folder, nothing hidden; the matches come in byte order.
TEST_F(WindowsRun, AWildcardMatchesOrdinaryFilesWhateverTheirCase) {
    write_file(scratch / "b.ini", "b");
    write_file(scratch / "A.INI", "a");
    write_file(scratch / "h.ini", "h");
    SetFileAttributesW((scratch / "h.ini").wstring().c_str(), FILE_ATTRIBUTE_HIDDEN);
    std::filesystem::create_directory(scratch / "d.ini");
    EXPECT_EQ(run("*.Ini 3").status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "A.B1"), "a");
    EXPECT_EQ(read_file(scratch / "b.B1"), "b");
    EXPECT_FALSE(std::filesystem::exists(scratch / "h.B1"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "d.B1"));
}

// "C:CONFIG.SYS" is CONFIG.SYS in drive C's current folder: the drive
// belongs to the folder part, and the generations go beside the file.
TEST_F(WindowsRun, ADriveLetterBelongsToTheFolderPart) {
    write_file(scratch / "CONFIG.SYS", "v1");
    std::string drive = scratch.path().string().substr(0, 2);
    ASSERT_EQ(drive[1], ':');
    EXPECT_EQ(run(drive + "CONFIG.SYS 3").status, EXIT_DONE);
    EXPECT_EQ(files_in(scratch.path()), (Files{{"CONFIG.SYS", "v1"}, {"CONFIG.B1", "v1"}}));
}

// A file that its program keeps open for writing, sharing reading, is
// backed up all the same, watched and read twice; one whose holder shares
// no reading is told as locked by another program, with or without
// generations, and the run goes on and ends with status 5.
TEST_F(WindowsRun, AFileHeldOpenByItsWriterIsBackedUpUnlessItsHolderSharesNoReading) {
    write_file(scratch / "a.ini", "v2");
    write_file(scratch / "a.B1", "v1");
    write_file(scratch / "b.ini", "first");
    write_file(scratch / "c.ini", "c2");
    write_file(scratch / "c.B1", "c1");
    write_file(scratch / "d.ini", "d");
    Outcome held;
    {
        HeldOpen a(scratch / "a.ini", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        HeldOpen b(scratch / "b.ini", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
        HeldOpen c(scratch / "c.ini", GENERIC_WRITE, FILE_SHARE_WRITE);
        HeldOpen d(scratch / "d.ini", GENERIC_WRITE, 0);
        ASSERT_TRUE(a.is_open() && b.is_open() && c.is_open() && d.is_open());
        held = run("a.ini b.ini c.ini d.ini 3");
    }
    EXPECT_EQ(held.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(held.console, std::string(BANNER) +
                                "Processing a.ini..\nProcessing b.ini..\nProcessing c.ini..\n"
                                "..file is locked by another program, not backed up\nProcessing d.ini..\n"
                                "..file is locked by another program, not backed up\n");
    EXPECT_EQ(files_in(scratch.path()), (Files{{"a.ini", "v2"}, {"a.B1", "v1"}, {"a.B2", "v2"}, {"b.ini", "first"},
                                                {"b.B1", "first"}, {"c.ini", "c2"}, {"c.B1", "c1"}, {"d.ini", "d"}}));
    EXPECT_EQ(run("a.ini b.ini c.ini d.ini 3").status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "c.B2"), "c2");
    EXPECT_EQ(read_file(scratch / "d.B1"), "d");
}

namespace {

// A program that holds a file open for writing, sharing reading, and
// rewrites it again and again until it is told to stop.
class BusyWriter {
public:
    explicit BusyWriter(const std::filesystem::path& path)
        : handle_(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr)) {
        thread_ = CreateThread(nullptr, 0, write_on, this, 0, nullptr);
    }
    ~BusyWriter() {
        InterlockedExchange(&stop_, 1);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(handle_);
    }
    BusyWriter(const BusyWriter&) = delete;
    BusyWriter& operator=(const BusyWriter&) = delete;

private:
    static DWORD WINAPI write_on(void* argument) {
        auto* writer = static_cast<BusyWriter*>(argument);
        std::string block(4096, 'x');
        for (unsigned round = 0; InterlockedCompareExchange(&writer->stop_, 0, 0) == 0; ++round) {
            block[0] = static_cast<char>('a' + round % 26);
            OVERLAPPED at = {};
            DWORD written = 0;
            WriteFile(writer->handle_, block.data(), static_cast<DWORD>(block.size()), &written, &at);
            Sleep(1);
        }
        return 0;
    }

    HANDLE handle_;
    HANDLE thread_ = nullptr;
    volatile LONG stop_ = 0;
};

}  // namespace

// A writer that never stops changing the file while it is copied: every
// copy is suspect, and after the last attempt the file is reported as one
// that kept changing (status 5), with nothing written.
TEST_F(WindowsRun, AFileThatKeepsChangingWhileItIsCopiedIsReportedAndNothingIsWritten) {
    write_file(scratch / "log.ini", std::string(1 << 20, 'x'));
    write_file(scratch / "other.ini", "other");
    Outcome busy;
    {
        BusyWriter writer(scratch / "log.ini");
        busy = run("/v log.ini other.ini 3");
    }
    EXPECT_EQ(busy.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(busy.error_output,
              " : The file kept changing while it was copied: a program writes it without taking a lock.\r\n");
    EXPECT_NE(busy.console.find("Backing log.ini as log.B1..\nRead or write error during backup\n"), std::string::npos)
        << busy.console;
    Files left = files_in(scratch.path());
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(left.count("log.B1"), 0u);
    EXPECT_EQ(left["other.B1"], "other");
}

// Discovery looks at the generations' names without opening them: a
// program that holds an older generation open, sharing nothing, stops
// nothing; the newest, which the comparison reads, must be opened, and
// one held so ends the run as a failed probe does, with access denied as
// its status and a line that says another program holds it (Windows
// lists no holder).
TEST_F(WindowsRun, OnlyTheNewestGenerationHeldOpenStopsTheRun) {
    const struct {
        const char* held;
        DWORD status;
        const char* console;
        const char* error_output;
        Files after;
    } cases[] = {
        {"a.B1", EXIT_DONE, "Processing a.ini..\nProcessing b.ini..\n", "",
         {{"a.ini", "v3"}, {"a.B1", "v1"}, {"a.B2", "v2"}, {"a.B3", "v3"}, {"b.ini", "b"}, {"b.B1", "b"}}},
        {"a.B2", ERR_ACCESS, "Processing a.ini..\nError finding latest file: a.B2 is locked by another program\n",
         "Error finding latest file: Access denied: check permissions, programs holding the file open, free space, "
         "read-only files and drives, and that it is an ordinary file.\r\n",
         {{"a.ini", "v3"}, {"a.B1", "v1"}, {"a.B2", "v2"}, {"b.ini", "b"}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.held);
        ScratchFolder folder;
        write_file(folder / "a.ini", "v3");
        write_file(folder / "a.B1", "v1");
        write_file(folder / "a.B2", "v2");
        write_file(folder / "b.ini", "b");
        Outcome held;
        {
            HeldOpen holder(folder / entry.held, GENERIC_READ | GENERIC_WRITE, 0);
            ASSERT_TRUE(holder.is_open());
            held = run_keepgen("a.ini b.ini 5", folder.path());
        }
        EXPECT_EQ(held.status, entry.status);
        EXPECT_EQ(held.console, std::string(BANNER) + entry.console);
        EXPECT_EQ(held.error_output, entry.error_output);
        EXPECT_EQ(files_in(folder.path()), entry.after);
    }
}

// A generation that another program holds open cannot be moved: the
// rotation ends with the number of a file in use and leaves every
// generation where it was.
TEST_F(WindowsRun, AGenerationHeldOpenStopsTheRotationAndNothingMoves) {
    write_file(scratch / "a.ini", "v3");
    write_file(scratch / "a.B1", "v1");
    write_file(scratch / "a.B2", "v2");
    const Files before = files_in(scratch.path());
    HeldOpen generation(scratch / "a.B1", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(generation.is_open());
    Outcome refused = run("a.ini 2");
    EXPECT_EQ(refused.status, static_cast<DWORD>(ERR_IN_USE));
    EXPECT_EQ(refused.console, std::string(BANNER) + "Processing a.ini..\nRenaming failed\n");
    EXPECT_EQ(files_in(scratch.path()), before);
}

// A name with a lone surrogate, which NTFS takes, is found by a wildcard,
// named on the command line, and gets generations of the same units.
TEST_F(WindowsRun, ANameWithALoneSurrogateIsBackedUpUnderItsOwnUnits) {
    const std::wstring name{L'x', wchar_t(0xD800), L'y'};
    HANDLE created = CreateFileW((scratch.path().wstring() + L"\\" + name + L".ini").c_str(), GENERIC_WRITE, 0,
                                 nullptr, CREATE_NEW, 0, nullptr);
    if (created == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system takes no lone surrogate (Wine)";
    DWORD written = 0;
    WriteFile(created, "v1", 2, &written, nullptr);
    CloseHandle(created);
    EXPECT_EQ(run_keepgen(name + L".ini 3", scratch.path()).status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch.path() / (name + L".B1")), "v1");
    write_file(scratch.path() / (name + L".ini"), "v2");
    EXPECT_EQ(run("*.ini 3").status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch.path() / (name + L".B2")), "v2");
}

// A stem of 85 Japanese characters takes generations up to the limit:
// its names are 88 UTF-16 units, within the 255 that NTFS takes.
TEST_F(WindowsRun, ALongStemOfWideCharactersRotatesWithinItsLimit) {
    std::wstring stem(85, wchar_t(0x65E5));
    HANDLE probe = CreateFileW((scratch.path().wstring() + L"\\" + stem + L".B10").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system counts bytes, not UTF-16 units (Wine on Linux)";
    CloseHandle(probe);
    for (int version = 1; version <= 3; ++version) {
        write_file(scratch.path() / (stem + L".ini"), "v" + std::to_string(version));
        EXPECT_EQ(run_keepgen(stem + L".ini 20", scratch.path()).status, EXIT_DONE);
    }
    for (int number = 1; number <= 3; ++number) {
        EXPECT_EQ(read_file(scratch.path() / (stem + L".B" + std::to_wstring(number))), "v" + std::to_string(number));
    }
}

// Paths past 260 characters, absolute, relative and through a wildcard,
// are backed up, rotation included.
TEST_F(WindowsRun, PathsPastTwoHundredAndSixtyCharactersWork) {
    std::filesystem::path deep = scratch.path();
    std::string relative;
    for (char letter : {'p', 'q', 'r'}) {
        deep /= std::string(100, letter);
        relative += std::string(100, letter) + "\\";
        ASSERT_TRUE(std::filesystem::create_directory(deep));
    }
    std::string absolute = (deep / "a.ini").string();
    ASSERT_GT(absolute.size(), 300u);
    write_file(deep / "a.ini", "v1");
    EXPECT_EQ(run("\"" + absolute + "\" 2").status, EXIT_DONE);
    write_file(deep / "a.ini", "v2");
    EXPECT_EQ(run(relative + "a.ini 2").status, EXIT_DONE);
    write_file(deep / "a.ini", "v3");
    Outcome rotated = run(relative + "*.ini 2");
    EXPECT_EQ(rotated.status, EXIT_DONE);
    EXPECT_EQ(rotated.error_output, "");
    EXPECT_EQ(files_in(deep), (Files{{"a.ini", "v3"}, {"a.B1", "v2"}, {"a.B2", "v3"}}));
}

// A read-only generation 1 cannot be erased: the rotation stops before
// anything moves, with "Renaming failed" and access denied, and leaves no
// file behind. A generation of a read-only file is no read-only file.
TEST_F(WindowsRun, AReadOnlyOldestGenerationStopsTheRotationBeforeAnythingMoves) {
    write_file(scratch / "a.ini", "v3");
    write_file(scratch / "a.B1", "v1");
    write_file(scratch / "a.B2", "v2");
    const std::wstring oldest = (scratch / "a.B1").wstring();
    ASSERT_TRUE(SetFileAttributesW(oldest.c_str(), FILE_ATTRIBUTE_READONLY));
    const Files before = files_in(scratch.path());
    Outcome refused = run("a.ini 2");
    EXPECT_EQ(refused.status, static_cast<DWORD>(ERR_ACCESS));
    EXPECT_EQ(refused.console, std::string(BANNER) + "Processing a.ini..\nRenaming failed\n");
    EXPECT_EQ(files_in(scratch.path()), before);
    EXPECT_NE(GetFileAttributesW(oldest.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Verbose, the erasure of generation 1 is never told, since it did not
    // happen.
    Outcome told = run("/V a.ini 2");
    EXPECT_EQ(told.status, static_cast<DWORD>(ERR_ACCESS));
    EXPECT_EQ(told.console.find("Erasing"), std::string::npos) << told.console;
    EXPECT_NE(told.console.find("Renaming failed\n"), std::string::npos) << told.console;
    EXPECT_EQ(files_in(scratch.path()), before);

    SetFileAttributesW(oldest.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(SetFileAttributesW((scratch / "a.ini").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(run("a.ini 2").status, EXIT_DONE);
    EXPECT_EQ(files_in(scratch.path()), (Files{{"a.ini", "v3"}, {"a.B1", "v2"}, {"a.B2", "v3"}}));
    EXPECT_EQ(GetFileAttributesW((scratch / "a.B2").wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    SetFileAttributesW((scratch / "a.ini").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

namespace {

// The names in the folder, hidden ones included, without their content.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder.wstring() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(std::filesystem::path(name).string());
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

bool has_name_starting(const std::filesystem::path& folder, const std::string& start) {
    for (const std::string& name : names_in(folder)) {
        if (name.rfind(start, 0) == 0) return true;
    }
    return false;
}

// A security descriptor whose list lets everyone do anything but erase.
std::vector<BYTE> list_denying_erasure() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;SD;;;WD)(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                         nullptr);
    std::vector<BYTE> bytes(static_cast<BYTE*>(descriptor),
                            static_cast<BYTE*>(descriptor) + GetSecurityDescriptorLength(descriptor));
    LocalFree(descriptor);
    return bytes;
}

}  // namespace

// A run killed at any moment of a large copy (TerminateProcess, as a time
// limit of the Task Scheduler or a logoff ends it) leaves nothing of the
// copy: its temporary file goes with the process's handle.
TEST_F(WindowsRun, ARunKilledDuringACopyLeavesNoPartOfIt) {
    constexpr long long SIZE = 128LL << 20;
    HANDLE big = CreateFileW((scratch / "big.dat").wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(big, INVALID_HANDLE_VALUE);
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = SIZE;
    ASSERT_TRUE(SetFileInformationByHandle(big, FileEndOfFileInfo, &end, sizeof end));
    CloseHandle(big);
    for (DWORD delay : {0, 20, 60}) {
        SCOPED_TRACE(delay);
        {
            KeepgenRun copying("big.dat 3", scratch.path());
            for (int wait = 0; wait < 10000 && !has_name_starting(scratch.path(), ".big.B1.keepgen-"); ++wait) Sleep(1);
            ASSERT_TRUE(has_name_starting(scratch.path(), ".big.B1.keepgen-"));
            Sleep(delay);
            EXPECT_TRUE(copying.still_running_after(0)) << "the copy ended before it could be killed";
        }  // killed here
        EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"big.dat"}));
    }
    EXPECT_EQ(run("big.dat 3").status, EXIT_DONE);
    EXPECT_EQ(std::filesystem::file_size(scratch / "big.B1"), static_cast<std::uintmax_t>(SIZE));
}

// A file whose access list denies everyone the right to erase it: its
// generations get the list with the user's right to erase and rename them
// kept, so that the rotation goes on (Windows; Wine keeps no access lists
// of its own, and there the run shows only that the list is taken).
TEST_F(WindowsRun, AFileThatDeniesErasureStillRotatesItsGenerations) {
    write_file(scratch / "a.ini", "v1");
    ASSERT_TRUE(SetFileSecurityW((scratch / "a.ini").wstring().c_str(), DACL_SECURITY_INFORMATION,
                                 list_denying_erasure().data()));
    for (const char* version : {"v1", "v2", "v3"}) {
        write_file(scratch / "a.ini", version);
        Outcome rotated = run("a.ini 1");
        EXPECT_EQ(rotated.status, EXIT_DONE) << version;
        EXPECT_EQ(rotated.error_output, "") << version;
    }
    EXPECT_EQ(files_in(scratch.path()), (Files{{"a.ini", "v3"}, {"a.B1", "v3"}}));
}

// The one leftover a killed run can leave, a complete copy under its
// temporary name (killed between taking back the mark to erase it and the
// move), is removed by the next run under the folder's lock.
TEST_F(WindowsRun, ACopyLeftByAKilledRunIsRemovedByTheNext) {
    write_file(scratch / "a.ini", "v2");
    write_file(scratch / "a.B1", "v1");
    write_file(scratch / ".a.B2.keepgen-n-Ab12Cd", "v2");
    Outcome repaired = run("a.ini 3");
    EXPECT_EQ(repaired.status, EXIT_DONE);
    EXPECT_EQ(repaired.console,
              std::string(BANNER) + "Processing a.ini..\n..removing an unfinished copy of an interrupted run\n");
    EXPECT_EQ(files_in(scratch.path()), (Files{{"a.ini", "v2"}, {"a.B1", "v1"}, {"a.B2", "v2"}}));
}

// Names that the system would take for a device ("aux.txt") or strip
// ("dot.ini.", "trail.ini "), made here in the extended form, are backed
// up as any other file's, whether a wildcard found them or they are typed,
// under generations of their stems ("aux.B1", "dot.B1"). A device typed
// alone is no file: "Cannot open", status 5, as /dev/null is on Linux;
// where the folder holds a file of that name (only the extended form makes
// one), it is that file.
TEST_F(WindowsRun, NamesAreOpenedAsTheReadingFoundThemAndADeviceAloneIsNoFile) {
    const struct {
        const wchar_t* name;
        const char* typed;
        const char* generation;
    } cases[] = {
        {L"aux.txt", "aux.txt", "aux.B1"},       {L"nul.ini", "nul.ini", "nul.B1"},
        {L"COM1.cfg", "COM1.cfg", "COM1.B1"},    {L"dot.ini.", "dot.ini.", "dot.B1"},
        {L"trail.ini ", "\"trail.ini \"", "trail.B1"}, {L"lpt1 .log", "\"lpt1 .log\"", "lpt1 .B1"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.typed);
        std::string content = std::string("content of ") + entry.typed;
        write_file_exactly(scratch.path(), entry.name, content);
        Outcome found = run("* 3");
        EXPECT_EQ(found.status, EXIT_DONE) << found.console << found.error_output;
        Files files = files_in(scratch.path());
        EXPECT_EQ(files[entry.generation], content);
        EXPECT_EQ(files.size(), 2u);
        write_file_exactly(scratch.path(), entry.name, content + ", changed");
        Outcome typed = run(std::string(entry.typed) + " 3");
        EXPECT_EQ(typed.status, EXIT_DONE) << typed.console << typed.error_output;
        EXPECT_EQ(typed.error_output, "");
        files = files_in(scratch.path());
        EXPECT_EQ(files.size(), 3u);
        EXPECT_EQ(files[std::string(entry.generation).substr(0, std::strlen(entry.generation) - 1) + "2"],
                  content + ", changed");
        for (const auto& file : files) {
            ASSERT_TRUE(DeleteFileW((L"\\\\?\\" + scratch.path().wstring() + L"\\" +
                                     std::filesystem::path(file.first).wstring()).c_str()));
        }
    }
    for (const char* device : {"NUL", "COM1", "nul", "NUL:"}) {
        SCOPED_TRACE(device);
        Outcome refused = run(std::string(device) + " 3");
        EXPECT_EQ(refused.status, EXIT_NOT_BACKED_UP);
        EXPECT_NE(refused.console.find(std::string("Cannot open ") + device + "\n"), std::string::npos) << refused.console;
        EXPECT_TRUE(files_in(scratch.path()).empty());
    }
    write_file_exactly(scratch.path(), L"NUL", "a file named NUL");
    EXPECT_EQ(run("* 3").status, EXIT_DONE);
    EXPECT_EQ(files_in(scratch.path())["NUL.B1"], "a file named NUL");
    write_file_exactly(scratch.path(), L"NUL", "changed");
    EXPECT_EQ(run("NUL 3").status, EXIT_DONE);
    EXPECT_EQ(files_in(scratch.path())["NUL.B2"], "changed");
}

// One file named by its long name and by its short (8.3) one on one
// command line, in either order, is one set, backed up once, under
// generations of its long stem; the short name alone is the same file.
TEST_F(WindowsRun, AFileNamedByItsShortNameIsTheSameSetAsByItsLongOne) {
    write_file(scratch / "longfilename.ini", "v1");
    wchar_t short_path[MAX_PATH];
    DWORD length = GetShortPathNameW((scratch / "longfilename.ini").wstring().c_str(), short_path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::string short_name = std::filesystem::path(std::wstring(short_path, length)).filename().string();
    if (short_name == "longfilename.ini") GTEST_SKIP() << "the file system gives no short names";
    Outcome both = run("/V longfilename.ini " + short_name + " 3");
    EXPECT_EQ(both.status, EXIT_DONE) << both.console;
    EXPECT_EQ(both.console, std::string(BANNER) +
                                " Processing longfilename.ini..\n"
                                "The last backup was 0 for this file\n"
                                "Most recent backup is: longfilename.B0\n"
                                "Backing longfilename.ini as longfilename.B1..\n"
                                "Successful completion!\n");
    write_file(scratch / "longfilename.ini", "v2");
    EXPECT_EQ(run(short_name + " longfilename.ini 3").status, EXIT_DONE);
    write_file(scratch / "longfilename.ini", "v3");
    Outcome alone = run(short_name + " 3");
    EXPECT_EQ(alone.status, EXIT_DONE);
    EXPECT_EQ(alone.console, std::string(BANNER) + "Processing longfilename.ini..\n");
    EXPECT_EQ(files_in(scratch.path()), (Files{{"longfilename.ini", "v3"}, {"longfilename.B1", "v1"},
                                               {"longfilename.B2", "v2"}, {"longfilename.B3", "v3"}}));
}

// A rotation complete but for the erasure of its marker is finished when
// the top generation is the file the marker names by its number; where the
// number is another (as a defragmenter that moves a FAT volume's entries
// would leave it), the set is left alone, every version kept, with status
// 5 until someone has looked.
TEST_F(WindowsRun, AMarkerIsTrustedOnlyWhereTheTopGenerationHasItsNumber) {
    for (bool moved : {true, false}) {
        SCOPED_TRACE(moved);
        for (const auto& entry : files_in(scratch.path())) std::filesystem::remove(scratch / entry.first);
        write_file(scratch / "f.B1", "v2");
        write_file(scratch / "f.B2", "v3");
        write_file(scratch / "f.B3", "v4");
        write_file(scratch / "f.conf", "v4");
        int folder = open_folder(scratch.path().string().c_str());
        Look top;
        ASSERT_EQ(look_at(folder, "f.B3", &top), 0);
        close_file(folder);
        char number[24];
        std::snprintf(number, sizeof number, "%llx", top.number + (moved ? 1 : 0));
        std::string marker = std::string(".f.B1.keepgen-r3-i") + number + "-Ab12Cd";
        write_file(scratch / marker, "v1");
        Outcome result = run("f.conf 3");
        if (moved) {
            EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
            EXPECT_EQ(result.console, std::string(BANNER) + "Processing f.conf..\n..cannot put right " + marker +
                                          ", left by an interrupted run: not backed up\n");
            EXPECT_EQ(files_in(scratch.path()),
                      (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}, {marker, "v1"}}));
        } else {
            EXPECT_EQ(result.status, EXIT_DONE);
            EXPECT_EQ(result.console, std::string(BANNER) + "Processing f.conf..\n..finishing an interrupted rotation\n");
            EXPECT_EQ(files_in(scratch.path()), (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}));
        }
    }
}

TEST_F(WindowsRun, AMissingFileIsReportedWithTheMessageTablesText) {
    Outcome missing = run("missing.ini 2");
    EXPECT_EQ(missing.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(missing.error_output, NOT_FOUND_REPORT);
    // A share that is not there is a file that is not found, and the run
    // goes on (Windows says so with ERROR_BAD_NET_NAME or ERROR_BAD_NETPATH,
    // Wine with ERROR_PATH_NOT_FOUND).
    write_file(scratch / "b.ini", "b");
    Outcome share = run("\\\\keepgen-no-such-host\\no-share\\a.ini b.ini 2");
    EXPECT_EQ(share.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(share.error_output, NOT_FOUND_REPORT);
    EXPECT_EQ(read_file(scratch / "b.B1"), "b");
    EXPECT_EQ(run("x 0").status, EXIT_BAD_LIMIT);
    EXPECT_EQ(run("x").status, EXIT_USAGE);
}

}  // namespace


namespace {

// The lock of a generations' folder, held as another run holds it: the
// global mutex named after the folder's identity (FILE_ID_INFO), as the
// README documents it.
class HeldFolderLock {
public:
    explicit HeldFolderLock(const std::filesystem::path& folder) {
        HANDLE handle = CreateFileW(folder.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILE_ID_INFO identity = {};
        GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity);
        CloseHandle(handle);
        wchar_t name[80];
        int length = swprintf(name, 80, L"Global\\keepgen-folder-%016llx-", identity.VolumeSerialNumber);
        for (int index = 15; index >= 0; --index, length += 2) {
            swprintf(name + length, 80 - length, L"%02x", identity.FileId.Identifier[index]);
        }
        mutex_ = CreateMutexW(nullptr, TRUE, name);
    }
    ~HeldFolderLock() {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    HeldFolderLock(const HeldFolderLock&) = delete;
    HeldFolderLock& operator=(const HeldFolderLock&) = delete;

private:
    HANDLE mutex_;
};

// While another run holds the lock of the generations' folder, this run
// waits, says so, and goes on once the other lets go.
TEST_F(WindowsRun, ARunWaitsWhileAnotherWorksOnTheSameGenerations) {
    write_file(scratch / "a.ini", "v1");
    auto other_run = std::make_unique<HeldFolderLock>(scratch.path());
    KeepgenRun waiting("/v a.ini 3", scratch.path());
    EXPECT_TRUE(waiting.still_running_after(500));
    EXPECT_FALSE(std::filesystem::exists(scratch / "a.B1"));
    other_run.reset();
    Outcome done = waiting.finish();
    EXPECT_EQ(done.status, EXIT_DONE);
    EXPECT_NE(done.console.find(" Processing a.ini..\n..waiting for another keepgen run on these generations\n"),
              std::string::npos)
        << done.console;
    EXPECT_EQ(read_file(scratch / "a.B1"), "v1");
}

// Ctrl+C given to the run's console while it waits ends it with 128 +
// SIGINT, and nothing is written.
TEST_F(WindowsRun, CtrlCEndsTheWaitWithItsStatus) {
    write_file(scratch / "a.ini", "v1");
    HeldFolderLock other_run(scratch.path());
    KeepgenRun waiting("a.ini 3", scratch.path());
    ASSERT_TRUE(waiting.still_running_after(300));
    ASSERT_TRUE(waiting.press_ctrl_c()) << GetLastError();
    ASSERT_FALSE(waiting.still_running_after(5000)) << "Ctrl+C did not end the run";
    Outcome stopped = waiting.finish();
    EXPECT_EQ(stopped.status, static_cast<DWORD>(EXIT_SIGNAL_BASE + 2));
    EXPECT_EQ(stopped.error_output, "keepgen: stopped by Ctrl+C\r\n");
    EXPECT_EQ(files_in(scratch.path()), (Files{{"a.ini", "v1"}}));
}

// A link planted at a generation's name is never followed: it fails the
// rule of whose names a set may hold, so that file is told and not backed
// up, and the run goes on. Wine does not show its links as reparse points.
TEST_F(WindowsRun, ALinkAtAGenerationsNameIsNeverFollowed) {
    write_file(scratch / "a.ini", "v1");
    write_file(scratch / "b.ini", "b");
    bool linked = CreateSymbolicLinkW((scratch / "a.B1").wstring().c_str(), (scratch / "a.ini").wstring().c_str(),
                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    DWORD attributes = GetFileAttributesW((scratch / "a.B1").wstring().c_str());
    if (!linked || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "a symbolic link here is not a reparse point (Wine shows none)";
    }
    Outcome refused = run("a.ini b.ini 3");
    EXPECT_EQ(refused.status, EXIT_NOT_BACKED_UP);
    const std::string start = std::string(BANNER) + "Processing a.ini..\n..a.B1 is a symbolic link of user ";
    const std::string end = ": not backed up\nProcessing b.ini..\n";
    EXPECT_EQ(refused.console.substr(0, start.size()), start) << refused.console;
    ASSERT_GE(refused.console.size(), end.size()) << refused.console;
    EXPECT_EQ(refused.console.substr(refused.console.size() - end.size()), end) << refused.console;
    EXPECT_EQ(read_file(scratch / "b.B1"), "b");
    EXPECT_FALSE(std::filesystem::exists(scratch / "a.B2"));
}

}  // namespace
