// keepgen-history.exe run as another process on real files in a scratch
// folder, as its Linux tests run it: the listing of a file and of a
// folder, --show, --diff through a diff.exe or git.exe found on PATH,
// --restore replacing and in place, --end-restore, the repair a restore
// makes first, and the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/names_at.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "tests/windows/windows_harness.h"

namespace {

using Files = std::map<std::string, std::string>;

// 2026-01-02 03:04:05 UTC, in units of 100 ns since 1601.
constexpr unsigned long long DATED = 1767323045ULL * 10000000ULL + 116444736000000000ULL;

// The runs take their time zone from TZ under Wine (on Windows the
// system's zone, which no variable sets).
const Environment IN_UTC = {L"TZ=UTC"};

class WindowsHistory : public ::testing::Test {
protected:
    Outcome history(const std::string& arguments, const Environment& environment = IN_UTC) {
        Environment with_zone = environment;
        with_zone.push_back(L"TZ=UTC");
        return run_history(arguments, scratch.path(), with_zone);
    }

    // A file with the content and the modification time 2026-01-02 03:04:05 UTC.
    void put(const std::string& name, const std::string& content) {
        write_file(scratch / name, content);
        dated(name);
    }

    void dated(const std::string& name) {
        HANDLE file = CreateFileW((scratch / name).wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
        FILETIME time = {static_cast<DWORD>(DATED & 0xffffffffu), static_cast<DWORD>(DATED >> 32)};
        EXPECT_TRUE(SetFileTime(file, nullptr, &time, &time)) << name;
        CloseHandle(file);
    }

    void back_up(const std::string& name) {
        Outcome result = run_keepgen(name + " 3", scratch.path());
        ASSERT_EQ(result.status, 0u) << result.console << result.error_output;
    }

    // The file's number as a Look holds it, as a marker carries it, in
    // hexadecimal.
    std::string number_of(const std::string& name) {
        int folder = open_folder(scratch.path().string().c_str());
        Look look;
        EXPECT_EQ(look_at(folder, name, &look), 0) << name;
        close_file(folder);
        char text[24];
        std::snprintf(text, sizeof text, "%llx", look.number);
        return text;
    }

    ScratchFolder scratch;
};

const std::string LINE_TIME = "2026-01-02T03:04:05+0000";

// Number order across B9, Ba and B10; the generation equal to the file
// marked; what lies beyond a gap, a folder at a generation's name, a file
// that shares the stem and a leftover of an interrupted run, each said.
TEST_F(WindowsHistory, ListsGenerationsInNumberOrderAndSaysWhatElseIsThere) {
    put("app.conf", "v3");
    for (const char* name : {"app.B1", "app.B2", "app.B3", "app.B4", "app.B5", "app.B6", "app.B7", "app.B8", "app.B9"}) {
        put(name, std::string("v") + name[5]);
    }
    put("app.Ba", "v10");
    put("app.B10", "v16 beyond");
    std::filesystem::create_directory(scratch / "app.Bc");
    put("app.ini", "other");
    put(".app.Bb.keepgen-Ab12Cd", "partial");
    Outcome listed = history("app.conf");
    EXPECT_EQ(listed.status, 0u) << listed.error_output;
    std::string expected = "app.conf\n";
    for (int number = 1; number <= 9; ++number) {
        expected += "    " + std::to_string(number) + "  B" + std::to_string(number) + "              2  " + LINE_TIME +
                    (number == 3 ? "  same as the file\n" : "\n");
    }
    expected += "   10  Ba              3  " + LINE_TIME + "\n"
                "   12  Bc    a folder, not a generation\n"
                "   16  B10            10  " + LINE_TIME + "  beyond a gap: keepgen does not count it\n"
                "  shares its generations with app.ini\n"
                "  .app.Bb.keepgen-Ab12Cd: left by an interrupted run of an earlier keepgen: it may hold the only copy "
                "of a generation, and keepgen leaves it and the set alone until it is looked at and moved away\n";
    EXPECT_EQ(listed.output, expected);
    EXPECT_EQ(listed.error_output, "");
}

// A leftover that is not the set's (a folder under a marker's name) is
// still told for what its name says it is, then why keepgen leaves it.
TEST_F(WindowsHistory, ALeftoverThatIsNotTheSetsSaysWhatItIs) {
    put("app.conf", "v2");
    put("app.B1", "v1");
    std::filesystem::create_directory(scratch / ".app.B1.keepgen-r3-i1-Ab12Cd");
    Outcome listed = history("app.conf");
    EXPECT_EQ(listed.status, 0u) << listed.error_output;
    std::string line = "  .app.B1.keepgen-r3-i1-Ab12Cd: generation 1 of 3, moved aside by an interrupted rotation, to go "
                       "by its name; but it is a folder of ";
    EXPECT_NE(listed.output.find(line), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(": not this set's, and keepgen leaves it alone\n"), std::string::npos) << listed.output;
}

TEST_F(WindowsHistory, AFileWithoutGenerationsSaysSoAndOnlyNoneFoundGivesOne) {
    put("a.ini", "x");
    put("b.ini", "y");
    put("b.B1", "y");
    Outcome none = history("a.ini");
    EXPECT_EQ(none.status, 1u);
    EXPECT_EQ(none.output, "a.ini\n  no generations\n");
    Outcome some = history("a.ini b.ini");
    EXPECT_EQ(some.status, 0u);
    EXPECT_EQ(some.output, "a.ini\n  no generations\nb.ini\n    1  B1              1  " + LINE_TIME + "  same as the file\n");
}

// A file that is gone is listed with the generations it left; one that
// left none is no file to list. The messages on standard error end in
// CR LF, as keepgen's report lines do.
TEST_F(WindowsHistory, AMissingFileIsListedWithItsGenerationsOrReportedWithoutThem) {
    put("gone.B1", "g");
    Outcome listed = history("gone.conf");
    EXPECT_EQ(listed.status, 0u);
    EXPECT_EQ(listed.output, "gone.conf\n  the file does not exist: keepgen-history --restore 1 gone.conf makes it again\n"
                             "    1  B1              1  " + LINE_TIME + "\n");
    Outcome missing = history("nothing.conf");
    EXPECT_EQ(missing.status, 1u);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.error_output, "keepgen-history: nothing.conf does not exist\r\n");
}

// A folder: each file that has generations on a line, whether it equals
// the newest, one that is gone but left its set, what an interrupted run
// left; files without generations are left out. Wine's file systems keep
// no named streams, so keepgen recorded no owner: a set whose file is gone
// is named by its stem, and the files of one stem share their set as the
// files of a set without records do.
TEST_F(WindowsHistory, AFolderListsEachFileWithGenerationsOnALine) {
    put("a.conf", "a1");
    back_up("a.conf");
    put("a.conf", "a2");
    back_up("a.conf");
    put("b.conf", "b1");
    back_up("b.conf");
    put("b.conf", "b2");
    put("gone.conf", "g");
    back_up("gone.conf");
    std::filesystem::remove(scratch / "gone.conf");
    put("w.a", "a");
    put("w.b", "b");
    put("w.B1", "old");
    put(".b.B2.keepgen-n-Ab12Cd", "partial");
    put("plain.txt", "p");
    for (const char* generation : {"a.B1", "a.B2", "b.B1", "gone.B1"}) dated(generation);
    std::filesystem::create_directory(scratch / "empty");
    put("empty\\plain.txt", "p");

    Outcome listed = history(".");
    EXPECT_EQ(listed.status, 0u) << listed.error_output;
    const std::string newest = ", the newest of " + LINE_TIME;
    EXPECT_EQ(listed.output,
              "./\n"
              "  a.conf  2 generations" + newest + ", same as the file\n"
              "  b.conf  1 generation" + newest + ", the file has changed since\n"
              "    .b.B2.keepgen-n-Ab12Cd: an unfinished copy of an interrupted run, never a generation; the next keepgen "
              "run on the file removes it\n"
              "  gone  1 generation" + newest + ", the file does not exist: keepgen-history --restore 1 ./gone makes it again\n"
              "  w.a  1 generation" + newest + ", the file has changed since\n"
              "    shares its generations with the others of its stem\n"
              "  w.b  1 generation" + newest + ", the file has changed since\n"
              "    shares its generations with the others of its stem\n");
    Outcome none = history("empty");
    EXPECT_EQ(none.status, 1u);
    EXPECT_EQ(none.output, "empty/\n  no file here has generations\n");
}

// Byte for byte, across more than one block and with every byte value: no
// LF becomes a CR LF, and a Ctrl+Z ends nothing.
TEST_F(WindowsHistory, ShowWritesTheGenerationsBytesExactly) {
    std::string content;
    for (int index = 0; index < 200000; ++index) content += static_cast<char>(index * 7 % 256);
    content += "\n\r\n\x1a";
    put("data.bin", "now");
    put("data.B2", "two");
    put("data.B1", content);
    Outcome shown = history("--show 1 data.bin");
    EXPECT_EQ(shown.status, 0u);
    EXPECT_EQ(shown.output, content);
    Outcome missing = history("--show 3 data.bin");
    EXPECT_EQ(missing.status, 2u);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.error_output, "keepgen-history: data.bin has no generation 3\r\n");
}

// What the stand-in for diff.exe and git.exe wrote: its lines by their
// start ("argument: --label"), in order.
std::vector<std::string> lines_of(const std::string& output, const std::string& start) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        if (line.rfind(start, 0) == 0) lines.push_back(line.substr(start.size()));
        at = end + 1;
    }
    return lines;
}

class WindowsHistoryDiff : public WindowsHistory {
protected:
    // The stand-in, copied into the scratch folder's `folder` as `name`.
    void install(const std::string& folder, const wchar_t* name) {
        std::filesystem::create_directories(scratch / folder);
        ASSERT_TRUE(CopyFileW((folder_of_this_executable() / "fake-diff.exe").wstring().c_str(),
                              (scratch / folder / name).wstring().c_str(), FALSE));
    }

    // PATH of the given folders of the scratch folder (absolute unless
    // `relative`), then this process's own.
    Environment path_of(const std::vector<std::string>& folders, const std::vector<std::string>& relative = {}) {
        std::wstring path;
        for (const std::string& folder : relative) path += std::filesystem::path(folder).wstring() + L";";
        for (const std::string& folder : folders) path += (scratch / folder).wstring() + L";";
        std::vector<wchar_t> own(32768);
        DWORD length = GetEnvironmentVariableW(L"PATH", own.data(), static_cast<DWORD>(own.size()));
        return {L"PATH=" + path + std::wstring(own.data(), length)};
    }

    // The copies the comparing program read, and their folder, are gone.
    void expect_copies_gone(const Outcome& outcome) {
        std::vector<std::string> folders = lines_of(outcome.output, "folder: ");
        ASSERT_EQ(folders.size(), 1u) << outcome.output;
        EXPECT_NE(folders[0].find("keepgen-history-"), std::string::npos) << folders[0];
        EXPECT_EQ(GetFileAttributesA(folders[0].c_str()), INVALID_FILE_ATTRIBUTES) << folders[0];
    }
};

// diff.exe from an absolute folder of PATH, given the labels and the
// copies of the files that were opened and checked, each named after its
// label; diff's statuses 0 and 1 kept, any other made 2.
TEST_F(WindowsHistoryDiff, DiffExeComparesCopiesNamedByTheirLabels) {
    put("app.conf", "a\nnew\n");
    put("app.B1", "a\nold\n");
    put("app.B2", "a\nnew\n");
    put("app.B3", "trouble\n");
    install("bin", L"diff.exe");
    Environment path = path_of({"bin"});
    Outcome changed = history("--diff 1 app.conf", path);
    EXPECT_EQ(changed.status, 1u) << changed.output << changed.error_output;
    EXPECT_EQ(lines_of(changed.output, "program: "), std::vector<std::string>{(scratch / "bin" / "diff.exe").string()});
    EXPECT_EQ(lines_of(changed.output, "argument: "),
              (std::vector<std::string>{"-u", "--label", "app.B1 (generation 1)", "--label", "app.conf (the file)", "--",
                                        "app.B1 (generation 1)", "app.conf (the file)"}));
    EXPECT_EQ(lines_of(changed.output, "first: "), (std::vector<std::string>{"a"}));
    EXPECT_NE(changed.output.find("first: a\nold\n\nsecond: a\nnew\n\n"), std::string::npos) << changed.output;
    expect_copies_gone(changed);
    EXPECT_EQ(history("--diff 2 app.conf", path).status, 0u);
    Outcome between = history("--diff 2 1 app.conf", path);
    EXPECT_EQ(between.status, 1u);
    EXPECT_EQ(lines_of(between.output, "argument: ")[2], "app.B2 (generation 2)");
    EXPECT_EQ(lines_of(between.output, "argument: ")[4], "app.B1 (generation 1)");
    EXPECT_EQ(history("--diff 3 app.conf", path).status, 2u);
    EXPECT_EQ(history("--diff 5 app.conf", path).status, 2u);
    EXPECT_EQ(history("--diff 1 1 app.conf", path).status, 0u);
}

// A label with what no Windows name holds (a folder's "\", a ":") names
// its copy with those escaped; diff still gets the label as it is.
TEST_F(WindowsHistoryDiff, ALabelThatNoNameCanHoldIsEscapedInItsCopysName) {
    std::filesystem::create_directory(scratch / "conf");
    put("conf\\app.ini", "new\n");
    put("conf\\app.B1", "old\n");
    install("bin", L"diff.exe");
    Outcome changed = history("--diff 1 conf\\app.ini", path_of({"bin"}));
    EXPECT_EQ(changed.status, 1u) << changed.error_output;
    std::vector<std::string> arguments = lines_of(changed.output, "argument: ");
    ASSERT_EQ(arguments.size(), 8u) << changed.output;
    EXPECT_EQ(arguments[2], "conf\\app.B1 (generation 1)");
    EXPECT_EQ(arguments[6], "conf%5Capp.B1 (generation 1)");
    EXPECT_EQ(arguments[7], "conf%5Capp.ini (the file)");
    expect_copies_gone(changed);
}

// Never a diff.exe of the current folder or of a relative folder of PATH;
// without diff.exe, git.exe compares the copies outside any repository,
// headed by their names (no prefixes), with its statuses made diff's.
TEST_F(WindowsHistoryDiff, WithoutDiffExeGitComparesAndNoFolderButAnAbsoluteOneIsSearched) {
    put("app.conf", "new\n");
    put("app.B1", "old\n");
    put("app.B2", "trouble\n");
    install(".", L"diff.exe");
    install("relative", L"diff.exe");
    install("git\\cmd", L"git.exe");
    Environment path = path_of({"git\\cmd"}, {"relative", "."});
    Outcome changed = history("--diff 1 app.conf", path);
    EXPECT_EQ(changed.status, 1u) << changed.output << changed.error_output;
    EXPECT_EQ(lines_of(changed.output, "program: "),
              std::vector<std::string>{(scratch / "git" / "cmd" / "git.exe").string()});
    EXPECT_EQ(lines_of(changed.output, "argument: "),
              (std::vector<std::string>{"--no-pager", "-c", "core.quotePath=false", "diff", "--no-index", "--no-color",
                                        "--no-ext-diff", "--no-textconv", "--src-prefix=", "--dst-prefix=", "--",
                                        "app.B1 (generation 1)", "app.conf (the file)"}));
    expect_copies_gone(changed);
    EXPECT_EQ(history("--diff 1 1 app.conf", path).status, 0u);
    EXPECT_EQ(history("--diff 2 app.conf", path).status, 2u);
}

// Neither to be found: what to install, status 2, and nothing left.
TEST_F(WindowsHistoryDiff, WithNeitherTheLineSaysWhatToInstall) {
    put("app.conf", "new\n");
    put("app.B1", "old\n");
    install(".", L"diff.exe");
    install("relative", L"git.exe");
    Outcome none = history("--diff 1 app.conf", path_of({}, {"relative", "."}));
    EXPECT_EQ(none.status, 2u);
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.error_output, "keepgen-history: no diff.exe or git.exe in a folder of PATH to compare with: install "
                                 "Git for Windows (git.exe), or put a diff.exe in a folder of PATH\r\n");
}

TEST_F(WindowsHistory, TheCommandLineIsReadTheUnixWay) {
    put("-odd.ini", "x");
    put("-odd.B1", "x");
    const struct {
        const char* arguments;
        DWORD status;
    } cases[] = {
        {"", 2},
        {"--show 0 a.ini", 2},
        {"--show 256 a.ini", 2},
        {"--show 1x a.ini", 2},
        {"--show 1", 2},
        {"--show 1 a.ini b.ini", 2},
        {"--bogus a.ini", 2},
        {"--show", 2},
        {"--diff 1 x a.ini", 2},
        {"--help", 0},
        {"--version", 0},
        {"-odd.ini", 2},     // an option it does not know
        {"-- -odd.ini", 0},  // a file name after "--"
        {"\"-- \" x", 2},    // quotes keep a blank in one argument
    };
    for (const auto& entry : cases) {
        Outcome result = history(entry.arguments);
        EXPECT_EQ(result.status, entry.status) << entry.arguments;
        if (entry.status == 2) {
            EXPECT_EQ(result.error_output.rfind("keepgen-history: ", 0), 0u) << entry.arguments << result.error_output;
        }
    }
    EXPECT_EQ(history("-odd.ini").error_output.rfind("keepgen-history: unknown option -o\r\n", 0), 0u);
    EXPECT_EQ(history("--show").error_output.rfind("keepgen-history: --show needs a generation number\r\n", 0), 0u);
    EXPECT_EQ(history("--version").output, "keepgen-history 1.0.0\n");
    EXPECT_NE(history("--help").output.find("usage: keepgen-history FILE|FOLDER..."), std::string::npos);
    put("my app.conf", "a\n");
    put("my app.B1", "a\n");
    EXPECT_EQ(history("\"my app.conf\" --show 1").output, "a\n");
}

// The file's identity on its volume, as keepgen compares files.
std::string identity_of_file(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION information = {};
    GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    return std::to_string(information.nFileIndexHigh) + ":" + std::to_string(information.nFileIndexLow);
}

// The content replaced is kept first, as the newest generation; the
// generation restored and the others stay as they were; a new file takes
// the file's place.
TEST_F(WindowsHistory, RestoreKeepsTheContentItReplaces) {
    put("app.conf", "v4");
    put("app.B1", "v1");
    put("app.B2", "v2");
    put("app.B3", "v3");
    std::string before = identity_of_file(scratch / "app.conf");
    Outcome restored = history("--restore 2 --limit 5 app.conf");
    EXPECT_EQ(restored.status, 0u) << restored.error_output;
    EXPECT_EQ(restored.output, "app.conf: generation 2 restored\n");
    EXPECT_EQ(files_in(scratch.path()),
              (Files{{"app.B1", "v1"}, {"app.B2", "v2"}, {"app.B3", "v3"}, {"app.B4", "v4"}, {"app.conf", "v2"}}));
    EXPECT_NE(identity_of_file(scratch / "app.conf"), before);
    EXPECT_EQ(history("--restore 4 --limit 5 app.conf").status, 0u);
    EXPECT_EQ(read_file(scratch / "app.conf"), "v4");
    EXPECT_EQ(read_file(scratch / "app.B5"), "v2");
    EXPECT_EQ(files_in(scratch.path()).size(), 6u);
}

// At the limit the backup renumbers the set: the generation restored is the
// one that had the number when the command started.
TEST_F(WindowsHistory, AtTheLimitTheNumberIsTheOneTheListingShowed) {
    put("app.conf", "v4");
    put("app.B1", "v1");
    put("app.B2", "v2");
    put("app.B3", "v3");
    EXPECT_EQ(history("--restore 2 --limit 3 app.conf").status, 0u);
    EXPECT_EQ(files_in(scratch.path()), (Files{{"app.B1", "v2"}, {"app.B2", "v3"}, {"app.B3", "v4"}, {"app.conf", "v2"}}));
    put("app.conf", "v5");
    EXPECT_EQ(history("--restore 1 --limit 3 app.conf").status, 0u);
    EXPECT_EQ(files_in(scratch.path()), (Files{{"app.B1", "v3"}, {"app.B2", "v4"}, {"app.B3", "v5"}, {"app.conf", "v2"}}));
}

// In place: the same file, so a hard link sees the content restored; a
// file with hard links is refused without it, with nothing changed.
TEST_F(WindowsHistory, InPlaceKeepsTheFileAndItsHardLinks) {
    put("app.conf", "current, longer");
    put("app.B1", "old");
    ASSERT_TRUE(CreateHardLinkW((scratch / "other-name").wstring().c_str(), (scratch / "app.conf").wstring().c_str(),
                                nullptr));
    Outcome refused = history("--restore 1 --limit 5 app.conf");
    EXPECT_EQ(refused.status, 2u);
    EXPECT_NE(refused.error_output.find("--in-place"), std::string::npos) << refused.error_output;
    EXPECT_EQ(files_in(scratch.path()).size(), 3u);
    std::string before = identity_of_file(scratch / "app.conf");
    Outcome restored = history("--restore 1 --limit 5 --in-place app.conf");
    EXPECT_EQ(restored.status, 0u) << restored.error_output;
    EXPECT_EQ(identity_of_file(scratch / "app.conf"), before);
    EXPECT_EQ(read_file(scratch / "other-name"), "old");
    EXPECT_EQ(read_file(scratch / "app.B2"), "current, longer");
}

// A file whose program holds it open sharing nothing is not restored, and
// nothing changes.
TEST_F(WindowsHistory, AFileAnotherProgramHoldsOpenIsNotRestored) {
    put("app.conf", "current");
    put("app.B1", "old");
    {
        HeldOpen holder(scratch / "app.conf", GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_TRUE(holder.is_open());
        Outcome refused = history("--restore 1 --limit 5 app.conf");
        EXPECT_EQ(refused.status, 2u);
        EXPECT_EQ(refused.error_output.rfind("keepgen-history: app.conf cannot be read", 0), 0u) << refused.error_output;
    }
    EXPECT_EQ(files_in(scratch.path()), (Files{{"app.B1", "old"}, {"app.conf", "current"}}));
}

// A restore puts right what an interrupted run left before it starts, and
// says so on standard error; what cannot be put right stops it.
TEST_F(WindowsHistory, ARestoreRepairsFirstAndSaysSo) {
    put("f.conf", "v4");
    put("f.B1", "v2");
    put("f.B3", "v3");
    put(".f.B1.keepgen-r3-i1-Ab12Cd", "v1");
    Outcome restored = history("--restore 1 --limit 9 f.conf");
    EXPECT_EQ(restored.status, 0u) << restored.error_output;
    EXPECT_EQ(restored.error_output, "keepgen-history: f.conf: put back an interrupted rotation\r\n");
    EXPECT_EQ(restored.output, "f.conf: generation 1 restored\n");
    EXPECT_EQ(files_in(scratch.path()),
              (Files{{"f.B1", "v1"}, {"f.B2", "v2"}, {"f.B3", "v3"}, {"f.B4", "v4"}, {"f.conf", "v1"}}));

    put(".f.B1.keepgen-Zz9876", "v0");
    Outcome refused = history("--restore 2 --limit 9 f.conf");
    EXPECT_EQ(refused.status, 2u);
    EXPECT_EQ(refused.error_output, "keepgen-history: f.conf: .f.B1.keepgen-Zz9876, left by an interrupted run, "
                                    "cannot be put right for sure: nothing changed\r\n");
    EXPECT_EQ(read_file(scratch / "f.conf"), "v1");
}

// The same restore run again: where nothing records what a restore put in
// the file (a volume without named streams, as Wine's are), it restores
// generation 2 as numbered then, as on a Linux file system without
// extended attributes, keeping first what the file holds.
TEST_F(WindowsHistory, ARestoreRunAgainRestoresAsNumberedThen) {
    for (const char* mode : {"", " --in-place"}) {
        SCOPED_TRACE(mode);
        for (const auto& entry : files_in(scratch.path())) std::filesystem::remove(scratch / entry.first);
        for (const char* version : {"v1", "v2", "v3", "v4"}) {
            write_file(scratch / "f.conf", version);
            back_up("f.conf");
        }
        write_file(scratch / "f.conf", "v5");
        std::string restore = std::string("--restore 2 --limit 3 f.conf") + mode;
        Outcome first = history(restore);
        ASSERT_EQ(first.status, 0u) << first.error_output;
        EXPECT_EQ(first.output, "f.conf: generation 2 restored\n");
        EXPECT_EQ(files_in(scratch.path()), (Files{{"f.B1", "v3"}, {"f.B2", "v4"}, {"f.B3", "v5"}, {"f.conf", "v3"}}));
        Outcome again = history(restore);
        EXPECT_EQ(again.status, 0u) << again.error_output;
        EXPECT_EQ(again.output, "f.conf: generation 2 restored\n");
        EXPECT_EQ(files_in(scratch.path()), (Files{{"f.B1", "v4"}, {"f.B2", "v5"}, {"f.B3", "v3"}, {"f.conf", "v4"}}));
    }
}

// An in-place restore whose file changed after the crash is finished by
// running it again or ended, the file keeping its content.
TEST_F(WindowsHistory, AnUnfinishedRewriteIsFinishedByTheSameRestoreOrEnded) {
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish);
        for (const auto& entry : files_in(scratch.path())) std::filesystem::remove(scratch / entry.first);
        put("f.B1", "v2");
        put("f.B2", "v3");
        put("f.B3", "v4");
        put("f.conf", "an edit");
        std::string kept = ".f.conf.keepgen-w1-b" + number_of("f.B3") + "-Ab12Cd";
        put(kept, "version 1");
        Outcome other = history("--restore 2 --in-place --limit 3 f.conf");
        EXPECT_EQ(other.status, 2u);
        EXPECT_NE(other.error_output.find("an interrupted restore of generation 1 in place of f.conf waits"),
                  std::string::npos)
            << other.error_output;
        Outcome ended = finish ? history("--restore 1 --in-place --limit 3 f.conf") : history("--end-restore f.conf");
        EXPECT_EQ(ended.status, 0u) << ended.error_output;
        if (finish) {
            EXPECT_EQ(ended.output, "f.conf: generation 1 restored\n");
            EXPECT_EQ(files_in(scratch.path()),
                      (Files{{"f.B1", "v3"}, {"f.B2", "v4"}, {"f.B3", "an edit"}, {"f.conf", "version 1"}}));
        } else {
            EXPECT_EQ(files_in(scratch.path()), (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "an edit"}}));
        }
    }
}

// Ctrl+C at moments spread over a whole restore, replacing or rewriting in
// place: the file is whole, old or new.
TEST_F(WindowsHistory, AnInterruptedRestoreLeavesTheFileWhole) {
    const std::string old_content(32 << 20, 'o');
    const std::string new_content((32 << 20) + 1, 'n');
    auto start_over = [&] {
        for (const auto& entry : files_in(scratch.path())) std::filesystem::remove(scratch / entry.first);
        put("big.dat", new_content);
        put("big.B1", old_content);
    };
    start_over();
    ULONGLONG started = GetTickCount64();
    ASSERT_EQ(history("--restore 1 --limit 9 --in-place big.dat").status, 0u);
    ULONGLONG whole = GetTickCount64() - started;
    int interrupted = 0;
    constexpr int ROUNDS = 16;
    for (int round = 0; round < ROUNDS; ++round) {
        start_over();
        std::string arguments = round % 2 == 1 ? "--restore 1 --limit 9 --in-place big.dat" : "--restore 1 --limit 9 big.dat";
        KeepgenRun restore(arguments, scratch.path(), L"keepgen-history.exe", IN_UTC);
        Sleep(static_cast<DWORD>(whole * round / ROUNDS));
        restore.press_ctrl_c();
        Outcome ended = restore.finish();
        EXPECT_TRUE(ended.status == 0 || ended.status == 130) << round << ": " << ended.status;
        if (ended.status != 0) ++interrupted;
        std::string content = read_file(scratch / "big.dat");
        EXPECT_TRUE(content == old_content || content == new_content) << round << ": " << content.size() << " bytes";
    }
    // A Ctrl+C that reaches no restore before it ends (a machine under load
    // delivers it late) shows nothing either way: said, not failed.
    if (interrupted == 0) GTEST_SKIP() << "no round was interrupted within a restore of " << whole << " ms";
}

}  // namespace
