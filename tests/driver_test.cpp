#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

const std::string USAGE =
    "KEEPGEN allows you to keep several backup copies of each file\n\r"
    "specified. EVEN \\OS2\\*.INI files can be backed up.\n\r"
    "\n\rUsage: KEEPGEN filespecs [filespecs..] [/V] num_of_backups\n\r"
    "\n\r"
    "For additional information, refer to the documentation provided.\n\r\n\r";

const std::string BAD_LIMIT = "Number of backups must be a positive number";

class Driver : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& arguments, RunOptions options = {}) {
        if (options.folder.empty()) options.folder = scratch.path();
        return run_keepgen(arguments, options);
    }
    ScratchFolder scratch;
};

TEST_F(Driver, FewerThanTwoArgumentsShowTheUsage) {
    write_file(scratch / "only.ini", "x");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"3"}, {"/V"}, {"*.ini"} /* one match: still one argument */}) {
        RunResult result = run(arguments);
        EXPECT_EQ(result.console, console_start() + USAGE);
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.standard_error, "");
    }
    EXPECT_FALSE(file_exists(scratch / "only.B1"));
}

TEST_F(Driver, ALimitBelowOneEndsTheRunWithStatus10) {
    write_file(scratch / "a.ini", "x");
    for (const char* limit : {"x", "0", "-2", "0x10", "-4294967295", "-0", "B.INI", "/V", ""}) {
        RunResult result = run({"/V", "a.ini", limit});
        EXPECT_EQ(result.console, console_start() + BAD_LIMIT) << "limit <" << limit << ">";
        EXPECT_EQ(result.status, 10) << limit;
    }
    EXPECT_FALSE(file_exists(scratch / "a.B1"));
}

TEST_F(Driver, ALimitTooLargeToHoldCountsAsTheLargest) {
    // Wrapped, 4294967297 would be a limit of 1 and erase generation 1.
    write_file(scratch / "a.ini", "new");
    write_file(scratch / "a.B1", "old");
    for (const char* limit : {"4294967297", "2147483648", "99999999999999999999"}) {
        unlink((scratch / "a.B2").c_str());
        EXPECT_EQ(run({"a.ini", limit}).status, 0) << limit;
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
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(file_exists(scratch / "a.B1"));
    EXPECT_FALSE(file_exists(scratch / "5X.B1"));
}

TEST_F(Driver, APatternAsTheLastArgumentGivesItsLastMatchAsTheLimit) {
    for (const char* name : {"data.ini", "3.x", "5.x"}) write_file(scratch / name, "x");
    RunResult result = run({"data.ini", "*.x"});
    EXPECT_EQ(result.console, console_start() + "Processing data.ini..\n\rProcessing 3.x..\n\r");
    EXPECT_EQ(result.status, 0);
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

TEST_F(Driver, ASwitchAndALimitAloneCompleteAtOnce) {
    RunResult result = run({"/V", "3"});
    EXPECT_EQ(result.console, console_start() + "Successful completion!\n\r");
    EXPECT_EQ(result.status, 0);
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
    EXPECT_EQ(result.status, 5);  // "*.none" could not be backed up
    EXPECT_FALSE(file_exists(scratch / "conf/.hidden.B1"));
}

TEST_F(Driver, NamesWithPercentAndBackslashAreShownAndUsedUnchanged) {
    const std::string name = "50%s\\%x -n.ini";
    write_file(scratch / name, "x");
    RunResult result = run({name, "2"});
    EXPECT_EQ(result.console, console_start() + "Processing " + name + "..\n\r");
    EXPECT_TRUE(file_exists(scratch / "50%s\\%x -n.B1"));
}

TEST_F(Driver, ConsoleIsTheTerminalNotStandardOutput) {
    write_file(scratch / "a.ini", "x");
    RunResult result = run({"/V", "a.ini", "3"});
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_NE(result.console.find("Processing a.ini"), std::string::npos);

    // Without a terminal the messages are lost and the work is still done.
    write_file(scratch / "a.ini", "changed");
    RunOptions detached;
    detached.controlling_terminal = false;
    result = run({"a.ini", "3"}, detached);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(read_file(scratch / "a.B2"), "changed");
}

TEST_F(Driver, ARefusedPriorityRequestIsShownBeforeTheBanner) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    scratch.give_to_unprivileged_user();
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run({"/V", "3"}, options);
    EXPECT_EQ(result.console, "DosSetPriority returns 1\n\r" + BANNER + "Successful completion!\n\r");
    EXPECT_EQ(result.status, 0);
}

}  // namespace
