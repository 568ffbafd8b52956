#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"
#include "tests/keepgen_test.h"

namespace {

const std::string USAGE =
    "KEEPGEN allows you to keep several backup copies of each file\n\r"
    "specified. EVEN \\OS2\\*.INI files can be backed up.\n\r"
    "\n\rUsage: KEEPGEN filespecs [filespecs..] [/V] num_of_backups\n\r"
    "\n\r"
    "For additional information, refer to the documentation provided.\n\r\n\r";

const std::string BAD_LIMIT = "Number of backups must be a positive number";


class Driver : public KeepgenTest {};

TEST_F(Driver, FewerThanTwoArgumentsShowTheUsage) {
    write_file(scratch / "only.ini", "x");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"3"}, {"/V"}, {"*.ini"} /* one match: still one argument */}) {
        RunResult result = run(arguments);
        EXPECT_EQ(result.console, console_start() + USAGE);
        EXPECT_EQ(result.status, EXIT_USAGE);
        EXPECT_EQ(result.standard_error, "");
    }
    EXPECT_FALSE(file_exists(scratch / "only.B1"));
}

TEST_F(Driver, ALimitBelowOneEndsTheRunWithStatus10) {
    write_file(scratch / "a.ini", "x");
    for (const char* limit : {"x", "0", "-2", "0x10", "-4294967295", "-0", "B.INI", "/V", ""}) {
        RunResult result = run({"/V", "a.ini", limit});
        EXPECT_EQ(result.console, console_start() + BAD_LIMIT) << "limit <" << limit << ">";
        EXPECT_EQ(result.status, EXIT_BAD_LIMIT) << limit;
    }
    EXPECT_FALSE(file_exists(scratch / "a.B1"));
}

TEST_F(Driver, ALimitTooLargeToHoldCountsAsTheLargest) {
    // Wrapped, 4294967297 would be a limit of 1 and erase generation 1.
    write_file(scratch / "a.ini", "new");
    write_file(scratch / "a.B1", "old");
    for (const char* limit : {"4294967297", "2147483648", "99999999999999999999"}) {
        unlink((scratch / "a.B2").c_str());
        EXPECT_EQ(run({"a.ini", limit}).status, EXIT_DONE) << limit;
        EXPECT_EQ(read_file(scratch / "a.B1"), "old") << limit;
        EXPECT_EQ(read_file(scratch / "a.B2"), "new") << limit;
    }
}

TEST_F(Driver, TheLastArgumentIsAlwaysTheLimit) {
    // "5X.DAT" is read as 5 and is no file to back up; the files before it are.
    write_file(scratch / "5X.DAT", "x");
    write_file(scratch / "a.ini", "x");
    RunResult result = run({"a.ini", "5X.DAT"});
    EXPECT_EQ(result.console, console_start() + "Processing a.ini..\n\r");
    EXPECT_EQ(result.status, EXIT_DONE);
    EXPECT_TRUE(file_exists(scratch / "a.B1"));
    EXPECT_FALSE(file_exists(scratch / "5X.B1"));
}

TEST_F(Driver, APatternAsTheLastArgumentGivesItsLastMatchAsTheLimit) {
    for (const char* name : {"data.ini", "3.x", "5.x"}) write_file(scratch / name, "x");
    RunResult result = run({"data.ini", "*.x"});
    EXPECT_EQ(result.console, console_start() + "Processing data.ini..\n\rProcessing 3.x..\n\r");
    EXPECT_EQ(result.status, EXIT_DONE);
}

// A pattern before other arguments is matched from its folder's reading
// under the folder's lock, not by the expansion of the command line: the
// same names, in the same order, as that expansion gives (its own table is
// in wildcards_test.cpp), and in their place among the arguments.
TEST_F(Driver, APatternAmongTheArgumentsMatchesAsTheCommandLinesExpansionDoes) {
    const struct {
        const char* pattern;
        std::vector<std::string> processed;  // before last.conf
    } cases[] = {
        {"*.ini", {"A.ini", "[x].ini", "a.ini", "b.ini", "link.ini"}},  // byte order; a link as its file
        {"?.ini", {"A.ini", "a.ini", "b.ini"}},
        {".*", {".hidden.ini"}},          // not keepgen's own temporary file
        {"*hidden*", {"*hidden*"}},        // no match: the name as typed
        {"[x]*", {"[x].ini"}},             // brackets and backslashes are no wildcards
        {"\\*.dat", {"\\y.dat"}},
        {"./*.txt", {"./notes.txt"}},
        {"sub/*", {"sub/c.ini"}},          // not the folder in it
        {"nosuch/*.ini", {"nosuch/*.ini"}},
    };
    write_file(scratch / "last.conf", "x");
    int row = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.pattern);
        std::string folder = scratch / ("row" + std::to_string(++row));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/sub/deeper").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/folder.ini").c_str(), 0755), 0);
        for (const char* name : {"b.ini", "A.ini", "a.ini", ".hidden.ini", "[x].ini", "notes.txt", "\\y.dat",
                                 ".x.B1.keepgen-a1B2c3", "sub/c.ini", "sub/deeper/d.ini"}) {
            write_file(folder + "/" + name, "x");
        }
        ASSERT_EQ(symlink("a.ini", (folder + "/link.ini").c_str()), 0);
        ASSERT_EQ(symlink("missing", (folder + "/dangling.ini").c_str()), 0);
        ASSERT_EQ(mkfifo((folder + "/pipe.ini").c_str(), 0644), 0);
        RunOptions options;
        options.folder = folder;
        RunResult result = run_keepgen({entry.pattern, scratch / "last.conf", "5"}, options);
        std::string expected = console_start();
        for (const std::string& name : entry.processed) expected += "Processing " + name + "..\n\r";
        expected += "Processing " + (scratch / "last.conf") + "..\n\r";
        // The console's "Processing" lines alone: what else a first backup
        // says is not this test's.
        auto processing_lines = [](const std::string& console) {
            std::string kept;
            std::istringstream lines(console);
            for (std::string line; std::getline(lines, line, '\n');) {
                if (line.find("Processing ") <= 1) kept += line + "\n";
            }
            return kept;
        };
        std::string processed = processing_lines(result.console);
        std::string wanted = processing_lines(expected);
        EXPECT_EQ(processed, wanted) << result.console;
        EXPECT_FALSE(file_exists(folder + "/pipe.B1"));
        EXPECT_FALSE(file_exists(folder + "/folder.B1"));
    }
}

TEST_F(Driver, VerboseSwitchAnywhereBeforeTheLimitCoversEveryFile) {
    write_file(scratch / "a.ini", "x");
    write_file(scratch / "b.ini", "x");
    for (const char* verbose : {"/V", "/v", "-V", "-v"}) {
        RunResult result = run({"a.ini", verbose, "b.ini", verbose, "3"});
        EXPECT_NE(result.console.find(" Processing a.ini..\n\r"), std::string::npos) << result.console;
        EXPECT_NE(result.console.find(" Processing b.ini..\n\r"), std::string::npos) << result.console;
        EXPECT_EQ(result.console.substr(result.console.size() - 24), "Successful completion!\n\r");
    }
    // Look-alikes are file specifications: the run tries to back them up.
    RunResult result = run({"/V1", "--V", "3"});
    EXPECT_EQ(result.console.find(" Processing"), std::string::npos);
    EXPECT_NE(result.console.find("Processing /V1..\n\r"), std::string::npos);
    EXPECT_NE(result.console.find("Processing --V..\n\r"), std::string::npos);
}

TEST_F(Driver, AWildcardsMatchIsNeverTheSwitch) {
    write_file(scratch / "-v", "dash v");
    write_file(scratch / ".profile", "hidden");
    RunResult result = run({"*", "3"});
    EXPECT_EQ(result.console, console_start() + "Processing -v..\n\r");  // not verbose
    EXPECT_EQ(read_file(scratch / "-v.B1"), "dash v");
    EXPECT_FALSE(file_exists(scratch / ".profile.B1"));
    // A pattern that starts its last part with a dot matches hidden files.
    result = run({".p*", "3"});
    EXPECT_EQ(result.console, console_start() + "Processing .profile..\n\r");
    EXPECT_EQ(read_file(scratch / ".profile.B1"), "hidden");
}

TEST_F(Driver, ASwitchAndALimitAloneCompleteAtOnce) {
    RunResult result = run({"/V", "3"});
    EXPECT_EQ(result.console, console_start() + "Successful completion!\n\r");
    EXPECT_EQ(result.status, EXIT_DONE);
}

TEST_F(Driver, PatternsExpandSortedAndKeepTheirFolderPart) {
    mkdir((scratch / "conf").c_str(), 0755);
    for (const char* name : {"conf/b.ini", "conf/B.ini", "conf/a.ini", "conf/.hidden.ini", "z.txt"}) {
        write_file(scratch / name, "x");
    }
    mkdir((scratch / "conf/sub.ini").c_str(), 0755);
    RunResult result = run({"conf/*.ini", "*.none", "z*", "2"});
    EXPECT_EQ(result.console, console_start() +
                                  "Processing conf/B.ini..\n\r"
                                  "Processing conf/a.ini..\n\r"
                                  "Processing conf/b.ini..\n\r"
                                  "Processing *.none..\n\r"
                                  "Cannot open *.none\n\r"
                                  "Processing z.txt..\n\r");
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);  // "*.none" could not be backed up
    EXPECT_FALSE(file_exists(scratch / "conf/.hidden.B1"));
}

TEST_F(Driver, NamesWithPercentAndBackslashAreShownAndUsedUnchanged) {
    const std::string name = "50%s\\%x -n.ini";
    write_file(scratch / name, "x");
    RunResult result = run({name, "2"});
    EXPECT_EQ(result.console, console_start() + "Processing " + name + "..\n\r");
    EXPECT_TRUE(file_exists(scratch / "50%s\\%x -n.B1"));
}

TEST_F(Driver, NamesAreShownAsTextNeverAsTerminalCommands) {
    const std::string title_and_clear = "x\x1b]0;OWNED\a\x1b[2J\x1b[Hnotes.conf";
    const std::string forged = "y\n\r..file is same as backup.\n\rSuccessful completion!\n\r.conf";
    write_file(scratch / title_and_clear, "1");
    write_file(scratch / forged, "2");
    RunResult result = run({"/V", "*.conf", "3"});
    EXPECT_NE(result.console.find(" Processing x\\x1b]0;OWNED\\a\\x1b[2J\\x1b[Hnotes.conf..\n\r"), std::string::npos);
    EXPECT_NE(result.console.find("Backing x\\x1b]0;OWNED\\a\\x1b[2J\\x1b[Hnotes.conf as x\\x1b]0;OWNED\\a\\x1b[2J\\x1b[Hnotes.B1"),
              std::string::npos);
    EXPECT_NE(result.console.find(" Processing y\\n\\r..file is same as backup.\\n\\rSuccessful completion!\\n\\r.conf..\n\r"),
              std::string::npos);
    EXPECT_EQ(result.console.find('\x1b'), std::string::npos);
    EXPECT_EQ(count_of(result.console, "Successful completion!\n\r"), 1u);
    EXPECT_EQ(read_file(scratch / (title_and_clear.substr(0, title_and_clear.size() - 5) + ".B1")), "1");
}

TEST_F(Driver, ConsoleIsTheTerminalNotStandardOutput) {
    write_file(scratch / "a.ini", "x");
    RunResult result = run({"/V", "a.ini", "3"});
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_NE(result.console.find("Processing a.ini"), std::string::npos);

    // Without a terminal the messages go to standard error, each line
    // ended as Unix lines are, each report joined to its message.
    write_file(scratch / "a.ini", "changed");
    RunOptions detached;
    detached.controlling_terminal = false;
    result = run({"a.ini", "missing.ini", "3"}, detached);
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Cannot open missing.ini: The file or its folder does not exist.\n");
    EXPECT_EQ(read_file(scratch / "a.B2"), "changed");
}

// Without a terminal, a run says nothing of the files unchanged or backed
// up as expected, and one line for each file that needs a person, which
// names the file first and carries the cause; with /V every line a
// terminal shows, each problem joined to its report; with a terminal, the
// console is as ever. Standard error is read through a pipe.
TEST_F(Driver, WithoutATerminalOnlyWhatNeedsAPersonIsToldUnlessAskedForAll) {
    auto lay_out = [&] {
        for (const std::string& name : list_folder(scratch.path())) unlink((scratch / name).c_str());
        write_file(scratch / "same.conf", "same");
        write_file(scratch / "same.B1", "same");
        write_file(scratch / "changed.conf", "new");
        write_file(scratch / "changed.B1", "old");
        write_file(scratch / "left.conf", "l");
        write_file(scratch / ".left.B1.keepgen-n-Ab12Cd", "partial");
        write_file(scratch / "issue", "i");
        write_file(scratch / "issue.B1", "i");
        write_file(scratch / "issue.net", "n");  // its stem's set is issue's, which the run claims first
    };
    const std::vector<std::string> arguments = {"same.conf", "changed.conf", "left.conf", "missing.conf", "issue*"};
    RunOptions detached;
    detached.controlling_terminal = false;

    lay_out();
    std::vector<std::string> quiet = arguments;
    quiet.push_back("3");
    RunResult result = run(quiet, detached);
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(result.standard_error,
              "left.conf: removing an unfinished copy of an interrupted run\n"
              "Cannot open missing.conf: The file or its folder does not exist.\n");

    lay_out();
    std::vector<std::string> verbose = {"/V"};
    verbose.insert(verbose.end(), quiet.begin(), quiet.end());
    result = run(verbose, detached);
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    std::string start = console_start();
    for (std::size_t at = start.find("\n\r"); at != std::string::npos; at = start.find("\n\r")) start.replace(at, 2, "\n");
    EXPECT_EQ(result.standard_error, start +
              " Processing same.conf..\nThe last backup was 1 for this file\nMost recent backup is: same.B1\n"
              "..file is same as backup.\n"
              " Processing changed.conf..\nThe last backup was 1 for this file\nMost recent backup is: changed.B1\n"
              "..file has changed since last backup\nBacking changed.conf as changed.B2..\n"
              " Processing left.conf..\n..removing an unfinished copy of an interrupted run\n"
              "The last backup was 0 for this file\nMost recent backup is: left.B0\nBacking left.conf as left.B1..\n"
              " Processing missing.conf..\nThe last backup was 0 for this file\nMost recent backup is: missing.B0\n"
              "Backing missing.conf as missing.B1..\n"
              "Cannot open missing.conf: The file or its folder does not exist.\n"
              " Processing issue..\nThe last backup was 1 for this file\nMost recent backup is: issue.B1\n"
              "..file is same as backup.\n"
              " Processing issue.net..\n..file shares its generations with issue, skipped\n");

    lay_out();
    result = run(verbose);
    EXPECT_EQ(result.standard_error, " : The file or its folder does not exist.\n");
    EXPECT_NE(result.console.find(" Processing issue.net..\n\r..file shares its generations with issue, skipped\n\r"),
              std::string::npos);
}

// A usage error says so without a terminal too: the message that has no
// line end of its own gets one on standard error.
TEST_F(Driver, WithoutATerminalAUsageErrorIsShownOnStandardError) {
    RunOptions detached;
    detached.controlling_terminal = false;
    RunResult result = run({"hosts", "fstab"}, detached);
    EXPECT_EQ(result.status, EXIT_BAD_LIMIT);
    EXPECT_EQ(result.standard_error.substr(result.standard_error.size() - BAD_LIMIT.size() - 1), BAD_LIMIT + "\n");
    RunResult usage = run({"hosts"}, detached);
    EXPECT_EQ(usage.status, EXIT_USAGE);
    EXPECT_NE(usage.standard_error.find("Usage: KEEPGEN filespecs [filespecs..] [/V] num_of_backups\n"), std::string::npos);
}

TEST_F(Driver, ARefusedPriorityRequestIsShownBeforeTheBanner) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    scratch.give_to_unprivileged_user();
    RunOptions options;
    options.unprivileged = true;
    options.nice_limit = 0;
    RunResult result = run({"/V", "3"}, options);
    EXPECT_EQ(result.console, "DosSetPriority returns 13\n\r" + BANNER + "Successful completion!\n\r");
    EXPECT_EQ(result.status, EXIT_DONE);
}

// The nice value and the scheduling policy of a process, from /proc.
std::pair<int, int> nice_and_policy(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // Fields 19 (nice) and 41 (policy), counted from 1 with the state as 3.
    return {std::stoi(values.at(19 - 3)), std::stoi(values.at(41 - 3))};
}

// Who runs keepgen, and the priority it must then have in the middle of its
// work.
struct PriorityCase {
    const char* name;
    bool unprivileged;
    long nice_limit;  // RLIMIT_NICE: the lowest nice value allowed is 20 - this
    int nice;
    const char* refusal;
};

void PrintTo(const PriorityCase& entry, std::ostream* stream) { *stream << entry.name; }

class Priority : public Driver, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, RunsAtTheHighestOrdinaryPriorityItMayHave) {
    const PriorityCase& entry = GetParam();
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user and set the nice limit";
    struct rlimit nice_limit;
    getrlimit(RLIMIT_NICE, &nice_limit);
    if (entry.nice_limit > 0 && nice_limit.rlim_max != RLIM_INFINITY &&
        nice_limit.rlim_max < static_cast<rlim_t>(entry.nice_limit)) {
        // Raising the hard limit takes CAP_SYS_RESOURCE, which this root may
        // lack.
        GTEST_SKIP() << "the nice limit cannot be raised to " << entry.nice_limit << " here";
    }
    write_file(scratch / "x.ini", entry.name);
    scratch.give_to_unprivileged_user();
    // Stopped in the middle of its copy, where the priority is in force.
    RunOptions options;
    options.folder = scratch.path();
    options.unprivileged = entry.unprivileged;
    options.nice_limit = entry.nice_limit;
    options = with_fault("call=fdatasync;nth=1;signal=19", options);
    KeepgenProcess keepgen({"x.ini", "9"}, options);
    if (!wait_until_stopped(keepgen.pid())) {
        RunResult result = keepgen.finish();
        FAIL() << "never stopped: status " << result.status << "\n" << result.console << result.standard_error;
    }
    std::pair<int, int> seen = nice_and_policy(keepgen.pid());
    kill(keepgen.pid(), SIGCONT);
    RunResult result = keepgen.finish();
    EXPECT_EQ(seen.first, entry.nice);
    EXPECT_EQ(seen.second, SCHED_OTHER);
    EXPECT_EQ(result.console, entry.refusal + BANNER + "Processing x.ini..\n\r");
    EXPECT_EQ(result.status, EXIT_DONE);
}

INSTANTIATE_TEST_SUITE_P(Runners, Priority,
                         ::testing::Values(PriorityCase{"root", false, -1, -20, ""},
                                           PriorityCase{"a_user_allowed_part_of_the_way", true, 25, -5, ""},
                                           PriorityCase{"a_user_allowed_nothing", true, 0, 0,
                                                        "DosSetPriority returns 13\n\r"}),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) { return std::string(info.param.name); });

// Starts that a script, a service manager or a hostile caller may give
// keepgen: missing standard handles, signals already ignored or set to
// stop it, odd limits of the process, an odd name of its own.
class OddStarts : public Driver {};

// The target of one of the process's handles.
std::string handle_target(pid_t pid, int handle) {
    char target[256];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(handle);
    ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "(none)";
}


TEST_F(OddStarts, MissingStandardHandlesAreNeverTakenByAFile) {
    // Stopped while the new generation is open: a file there would receive
    // what is written to standard output or error.
    write_file(scratch / "x.ini", "content");
    RunOptions options = with_fault("call=fdatasync;nth=1;signal=19");
    options.folder = scratch.path();
    options.closed_handles = {0, 1, 2};
    KeepgenProcess keepgen({"x.ini", "3"}, options);
    ASSERT_TRUE(wait_until_stopped(keepgen.pid()));
    for (int handle = 0; handle <= 2; ++handle) EXPECT_EQ(handle_target(keepgen.pid(), handle), "/dev/null") << handle;
    kill(keepgen.pid(), SIGCONT);
    RunResult result = keepgen.finish();
    EXPECT_EQ(result.status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "x.B1"), "content");
}

TEST_F(OddStarts, AClosedPipeOrAFileSizeLimitEndsOnlyAWrite) {
    // A report line to a reader that has gone is lost; the run goes on.
    write_file(scratch / "b.ini", "b");
    RunOptions closed_pipe;
    closed_pipe.standard_error_to_closed_pipe = true;
    RunResult result = run({"missing.ini", "b.ini", "2"}, closed_pipe);
    EXPECT_FALSE(result.signalled);
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(read_file(scratch / "b.B1"), "b");

    // A size limit of exactly two blocks: the third block's write is refused
    // whole, which is a write error, not the end of the process.
    write_file(scratch / "big.dat", std::string(3 * 65280, 'x'));
    write_file(scratch / "c.ini", "c");
    RunOptions limited;
    limited.file_size_limit = 2 * 65280;
    result = run({"big.dat", "c.ini", "2"}, limited);
    EXPECT_FALSE(result.signalled);
    EXPECT_EQ(result.console, console_start() + "Processing big.dat..\n\rRead or write error during backup\n\r"
                                                "Processing c.ini..\n\r");
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_FALSE(file_exists(scratch / "big.B1"));
    EXPECT_EQ(read_file(scratch / "c.B1"), "c");
}

TEST_F(OddStarts, TheProgramsOwnNameIsNeverExpanded) {
    // Expanded, "*.txt" would give "a.txt" as the name and "c.txt" as a file.
    write_file(scratch / "a.txt", "a");
    write_file(scratch / "c.txt", "c");
    write_file(scratch / "b.ini", "b");
    RunOptions options;
    options.program_name = "*.txt";
    RunResult result = run({"b.ini", "2"}, options);
    EXPECT_EQ(result.console, console_start() + "Processing b.ini..\n\r");
    EXPECT_FALSE(file_exists(scratch / "c.B1"));
}

TEST_F(OddStarts, RunningOutOfMemoryWhileExpandingEndsWithStatus8) {
    if (!allocation_faults_work()) GTEST_SKIP() << NO_ALLOCATION_FAULTS;
    write_file(scratch / "a.conf", "a");
    std::string counts = scratch.path() + ".counts";
    ASSERT_EQ(run({"*.conf", "3"}, with_fault("any_size=1;count=" + counts)).status, EXIT_DONE);
    long allocations = counted_calls(counts)["malloc"];
    ASSERT_GT(allocations, 0);
    // Each allocation fails in turn: wherever that is, the pattern is never
    // taken for a file name. The first allocation is the reserve that the
    // C++ runtime makes for exceptions before main: without it not even
    // std::bad_alloc can be thrown.
    for (long nth = 2; nth <= allocations; ++nth) {
        unlink((scratch / "a.B1").c_str());
        RunResult result = run({"*.conf", "3"}, with_fault("call=malloc;any_size=1;errno=12;nth=" + std::to_string(nth)));
        EXPECT_EQ(result.console.find("*.conf"), std::string::npos) << nth << ": " << result.console;
        EXPECT_TRUE(result.status == EXIT_DONE || result.status == EXIT_NO_COMPARISON_BUFFERS ||
                    result.status == EXIT_NO_COPY_BUFFER || result.status == EXIT_OUT_OF_MEMORY)
            << nth << ": status " << result.status;
        if (result.status == EXIT_OUT_OF_MEMORY) {
            EXPECT_EQ(result.standard_error, "keepgen: out of memory\n") << nth;
        }
    }
}

TEST_F(OddStarts, OutOfFileHandlesTheReportStillHasItsText) {
    // How many handles the run is started with depends on what runs the
    // tests: a range of limits finds the one at which the file handles run
    // out in the middle of the work.
    write_file(scratch / "x.ini", "new");
    write_file(scratch / "x.B1", "old");
    int reports = 0;
    for (long limit = 3; limit <= 12; ++limit) {
        RunOptions options;
        options.open_files_limit = limit;
        RunResult result = run({"x.ini", "3"}, options);
        // Too few even to load the program, or enough for the whole run.
        if (result.console.find("Processing") == std::string::npos || result.standard_error.empty()) continue;
        ++reports;
        EXPECT_NE(result.standard_error.find("Too many open files"), std::string::npos) << limit << ": "
                                                                                       << result.standard_error;
    }
    EXPECT_GT(reports, 0);
}

TEST_F(OddStarts, ASignalIgnoredAtTheStartStaysIgnored) {
    write_file(scratch / "a.ini", "a");
    write_file(scratch / "b.ini", "b");
    RunOptions options = with_fault("call=linkat;nth=1;signal=1");
    options.ignored_signals = {SIGHUP};
    RunResult result = run({"a.ini", "b.ini", "2"}, options);
    EXPECT_EQ(result.status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "b.B1"), "b");
}

TEST_F(OddStarts, InTheBackgroundOfAStoppingTerminalTheTextIsDroppedAndTheWorkDone) {
    write_file(scratch / "a.ini", "a");
    RunOptions options;
    options.background_with_tostop = true;
    RunResult result = run({"/V", "a.ini", "2"}, options);
    EXPECT_EQ(result.status, EXIT_DONE);  // 125: stopped by SIGTTOU
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(read_file(scratch / "a.B1"), "a");
}

}  // namespace
