#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/locks.h"
#include "tests/keepgen_runs.h"

namespace {

std::string hex(int number) {
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(number));
    return text;
}

class Generations : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& arguments, RunOptions options = {}) {
        if (options.folder.empty()) options.folder = scratch.path();
        return run_keepgen(arguments, options);
    }
    std::string path(const std::string& name) const { return scratch / name; }
    std::string generation(const std::string& stem, int number) const { return path(stem + ".B" + hex(number)); }

    // Generations 1 to count of x.ini holding "v1", "v2", ...
    void make_generations(int count, const std::string& stem = "x") {
        for (int number = 1; number <= count; ++number) write_file(generation(stem, number), "v" + std::to_string(number));
    }
    std::vector<std::string> generation_contents(int count, const std::string& stem = "x") const {
        std::vector<std::string> contents;
        for (int number = 1; number <= count; ++number) contents.push_back(read_file(generation(stem, number)));
        return contents;
    }

    ScratchFolder scratch;
};

TEST_F(Generations, AFirstRunWritesGenerationOneAndAnUnchangedFileGetsNothing) {
    write_file(path("CONFIG.SYS"), "first");
    RunResult first = run({"CONFIG.SYS", "3"});
    EXPECT_EQ(first.console, console_start() + "Processing CONFIG.SYS..\n\r");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(read_file(path("CONFIG.B1")), "first");

    RunResult again = run({"/V", "CONFIG.SYS", "3"});
    EXPECT_EQ(again.console, console_start() +
                                 " Processing CONFIG.SYS..\n\r"
                                 "The last backup was 1 for this file\n\r"
                                 "Most recent backup is: CONFIG.B1\n\r"
                                 "..file is same as backup.\n\r"
                                 "Successful completion!\n\r");
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"CONFIG.B1", "CONFIG.SYS"}));
}

TEST_F(Generations, AChangedFileBelowTheLimitGetsTheNextNumber) {
    write_file(path("x.ini"), "new");
    make_generations(2);
    RunResult result = run({"/V", "x.ini", "3"});
    EXPECT_EQ(result.console, console_start() +
                                  " Processing x.ini..\n\r"
                                  "The last backup was 2 for this file\n\r"
                                  "Most recent backup is: x.B2\n\r"
                                  "..file has changed since last backup\n\r"
                                  "Backing x.ini as x.B3..\n\r"
                                  "Successful completion!\n\r");
    EXPECT_EQ(generation_contents(3), (std::vector<std::string>{"v1", "v2", "new"}));
}

TEST_F(Generations, AtTheLimitTheOldestGoesAndTheOthersMoveDown) {
    write_file(path("x.ini"), "new");
    make_generations(3);
    RunResult result = run({"/V", "x.ini", "3"});
    EXPECT_EQ(result.console, console_start() +
                                  " Processing x.ini..\n\r"
                                  "The last backup was 3 for this file\n\r"
                                  "Most recent backup is: x.B3\n\r"
                                  "..file has changed since last backup\n\r"
                                  "Erasing x.B1\n\r"
                                  "Renaming x.B2 as x.B1\n\r"
                                  "Renaming x.B3 as x.B2\n\r"
                                  "Backing x.ini as x.B3..\n\r"
                                  "Successful completion!\n\r");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(generation_contents(3), (std::vector<std::string>{"v2", "v3", "new"}));
    EXPECT_FALSE(file_exists(generation("x", 4)));
}

TEST_F(Generations, RotationNamesGenerationsInHex) {
    write_file(path("x.ini"), "new");
    make_generations(17);
    RunResult result = run({"/V", "x.ini", "17"});
    EXPECT_NE(result.console.find("Renaming x.Bb as x.Ba\n\r"), std::string::npos);
    EXPECT_NE(result.console.find("Renaming x.B10 as x.Bf\n\rRenaming x.B11 as x.B10\n\r"), std::string::npos);
    std::vector<std::string> expected;
    for (int number = 2; number <= 17; ++number) expected.push_back("v" + std::to_string(number));
    expected.push_back("new");
    EXPECT_EQ(generation_contents(17), expected);
}

TEST_F(Generations, ALowerLimitRotatesAtThePresentSizeWithoutShrinking) {
    write_file(path("x.ini"), "new");
    make_generations(5);
    EXPECT_EQ(run({"x.ini", "3"}).status, 0);
    EXPECT_EQ(generation_contents(5), (std::vector<std::string>{"v2", "v3", "v4", "v5", "new"}));
    EXPECT_FALSE(file_exists(generation("x", 6)));
}

TEST_F(Generations, LimitOneReplacesTheOnlyGeneration) {
    write_file(path("x.ini"), "new");
    make_generations(1);
    RunResult result = run({"/V", "x.ini", "1"});
    EXPECT_NE(result.console.find("Erasing x.B1\n\rBacking x.ini as x.B1..\n\r"), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("Renaming"), std::string::npos);
    EXPECT_EQ(generation_contents(1), (std::vector<std::string>{"new"}));
}

TEST_F(Generations, DiscoveryStopsAtTheFirstMissingNumber) {
    write_file(path("x.ini"), "new");
    make_generations(4);
    unlink(generation("x", 3).c_str());
    RunResult result = run({"/V", "x.ini", "9"});
    EXPECT_NE(result.console.find("The last backup was 2 for this file\n\rMost recent backup is: x.B2\n\r"),
              std::string::npos);
    EXPECT_EQ(generation_contents(4), (std::vector<std::string>{"v1", "v2", "new", "v4"}));

    // Without generation 1 there is no generation at all.
    write_file(path("y.ini"), "y");
    write_file(generation("y", 2), "old");
    result = run({"/V", "y.ini", "9"});
    EXPECT_NE(result.console.find("The last backup was 0 for this file\n\rMost recent backup is: y.B0\n\r"),
              std::string::npos);
    EXPECT_EQ(read_file(generation("y", 1)), "y");
    EXPECT_EQ(read_file(generation("y", 2)), "old");
}

TEST_F(Generations, TwoHundredFiftyFiveIsTheHighestNumberWhateverTheLimit) {
    write_file(path("x.ini"), "new");
    make_generations(255);
    RunResult result = run({"/V", "x.ini", "1000"});
    EXPECT_NE(result.console.find("The last backup was ff for this file\n\r"), std::string::npos);
    EXPECT_NE(result.console.find("Backing x.ini as x.Bff..\n\r"), std::string::npos);
    EXPECT_FALSE(file_exists(path("x.B100")));
    EXPECT_EQ(read_file(generation("x", 1)), "v2");
    EXPECT_EQ(read_file(generation("x", 255)), "new");
}

TEST_F(Generations, ComparisonCountsEveryByteAndTheLength) {
    const std::string block(65280, 'b');
    const struct {
        const char* what;
        std::string file, latest;
        bool changed;
    } cases[] = {
        {"both empty", "", "", false},
        {"empty file, non-empty generation", "", "x", true},
        {"non-empty file, empty generation", "x", "", true},
        {"one block, equal", block, block, false},
        {"two blocks, equal", block + block, block + block, false},
        {"block plus one, last byte differs", block + "1", block + "2", true},
        {"file is a prefix of the generation", block, block + "tail", true},
        {"generation is a prefix of the file", block + "tail", block, true},
        {"same length, first byte differs", "a" + block, "b" + block, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        write_file(path("x.ini"), entry.file);
        unlink(generation("x", 2).c_str());
        write_file(generation("x", 1), entry.latest);
        RunResult result = run({"/V", "x.ini", "5"});
        EXPECT_NE(result.console.find(entry.changed ? "..file has changed since last backup\n\r"
                                                    : "..file is same as backup.\n\r"),
                  std::string::npos);
        EXPECT_EQ(file_exists(generation("x", 2)), entry.changed);
        if (entry.changed) {
            EXPECT_EQ(read_file(generation("x", 2)), entry.file);
        }
    }
}

TEST_F(Generations, CopiesAreExactAtBlockBoundaries) {
    std::string content;
    for (int index = 0; index < 130 * 65280 + 7; ++index) content += static_cast<char>(index * 7 % 251);
    // 130 blocks crosses the point where the copy starts writeback early.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65280}, std::size_t{65281},
                             std::size_t{130560}, std::size_t{130561}, std::size_t{130 * 65280 + 7}}) {
        std::string name = "s" + std::to_string(size);
        write_file(path(name + ".dat"), content.substr(0, size));
        EXPECT_EQ(run({name + ".dat", "2"}).status, 0);
        EXPECT_EQ(read_file(path(name + ".B1")), content.substr(0, size)) << size;
    }
}

TEST_F(Generations, TheStemComesFromTheFilesOwnName) {
    mkdir(path("my.dir").c_str(), 0755);
    write_file(path("my.dir/setup.ini"), "setup");
    write_file(path(".bashrc"), "rc");
    write_file(path("README"), "readme");
    EXPECT_EQ(run({"./my.dir/setup.ini", "./.bashrc", "README", "3"}).status, 0);
    EXPECT_EQ(read_file(path("my.dir/setup.B1")), "setup");
    EXPECT_EQ(read_file(path(".bashrc.B1")), "rc");
    EXPECT_EQ(read_file(path("README.B1")), "readme");
    EXPECT_FALSE(file_exists(path(".B1")));
    EXPECT_FALSE(file_exists(path("my.B1")));
}

TEST_F(Generations, FilesWithTheSameStemShareOneSet) {
    write_file(path("CONFIG.SYS"), "sys");
    write_file(path("CONFIG.BAK"), "bak");
    EXPECT_EQ(run({"CONFIG.SYS", "CONFIG.BAK", "5"}).status, 0);
    EXPECT_EQ(read_file(path("CONFIG.B1")), "sys");
    EXPECT_EQ(read_file(path("CONFIG.B2")), "bak");
}

TEST_F(Generations, AMissingFileWithGenerationsIsSkippedQuietly) {
    make_generations(2);
    RunResult result = run({"/V", "x.ini", "2"});
    EXPECT_EQ(result.console, console_start() +
                                  " Processing x.ini..\n\r"
                                  "The last backup was 2 for this file\n\r"
                                  "Most recent backup is: x.B2\n\r"
                                  "Successful completion!\n\r");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(generation_contents(2), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(Generations, AMissingFileWithoutGenerationsIsReportedAndTheRunGoesOn) {
    write_file(path("b.ini"), "b");
    RunResult result = run({"/V", "a.ini", "b.ini", "2"});
    EXPECT_EQ(result.console, console_start() +
                                  " Processing a.ini..\n\r"
                                  "The last backup was 0 for this file\n\r"
                                  "Most recent backup is: a.B0\n\r"
                                  "Backing a.ini as a.B1..\n\r"
                                  "Cannot open a.ini\n\r"
                                  " Processing b.ini..\n\r"
                                  "The last backup was 0 for this file\n\r"
                                  "Most recent backup is: b.B0\n\r"
                                  "Backing b.ini as b.B1..\n\r"
                                  "Successful completion!\n\r");
    EXPECT_EQ(result.standard_error, " : The file or its folder does not exist.\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(file_exists(path("a.B1")));
    EXPECT_EQ(read_file(path("b.B1")), "b");
}

TEST_F(Generations, ReportsSayWhenTheCatalogueIsMissing) {
    std::string lone_binary = path("keepgen");
    write_file(lone_binary, read_file(keepgen_binary()));
    chmod(lone_binary.c_str(), 0755);
    RunOptions options;
    options.binary = lone_binary;
    RunResult result = run({"missing.ini", "2"}, options);
    EXPECT_EQ(result.standard_error, " : Message file not found.\n");
    EXPECT_NE(result.console.find("Cannot open missing.ini\n\r"), std::string::npos);
}

TEST_F(Generations, ALockedGenerationEndsDiscoveryWithItsErrorNumber) {
    write_file(path("a.ini"), "a");
    write_file(path("x.ini"), "new");
    make_generations(2);
    LockHolder holder(generation("x", 2), Lock::FLOCK_EXCLUSIVE);
    ASSERT_TRUE(holder.granted());
    RunResult result = run({"x.ini", "a.ini", "3"});
    EXPECT_EQ(result.console, console_start() + "Processing x.ini..\n\rError finding latest file");
    EXPECT_EQ(result.standard_error, "Error finding latest file: Access denied: check permissions, locks held by "
                                     "other programs, free disk space, and that the name is a regular file.\n");
    EXPECT_EQ(result.status, 24);
    EXPECT_FALSE(file_exists(path("a.B1")));  // later files are not processed
    EXPECT_EQ(generation_contents(2), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(Generations, ALockedFileIsSkippedWithItsGenerationsUntouched) {
    write_file(path("x.ini"), "new");
    make_generations(2);
    LockHolder holder(path("x.ini"), Lock::FLOCK_EXCLUSIVE);
    ASSERT_TRUE(holder.granted());
    RunResult result = run({"x.ini", "2"});
    EXPECT_EQ(result.console, console_start() + "Processing x.ini..\n\r");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(generation_contents(2), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(Generations, AGenerationThatCannotBeCreatedEndsTheRunWithStatus1) {
    write_file(path("x.ini"), "new");
    write_file(path("y.ini"), "y");
    ASSERT_EQ(symlink("elsewhere", generation("x", 1).c_str()), 0);  // dangling: discovery finds no generation
    RunResult result = run({"x.ini", "y.ini", "2"});
    EXPECT_EQ(result.console, console_start() + "Processing x.ini..\n\rCannot open x.B1\n\r");
    EXPECT_EQ(result.standard_error.substr(0, 3), " : ");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(file_exists(path("elsewhere")));
    EXPECT_FALSE(file_exists(path("y.B1")));
}

TEST_F(Generations, GenerationsGrantNoMoreThanTheFile) {
    const struct {
        mode_t file;
        mode_t generation;
    } cases[] = {{0600, 0600}, {0644, 0644}, {0640, 0640}, {0444, 0644}, {0400, 0600}, {0755, 0644}};
    for (const auto& entry : cases) {
        std::string name = "m" + std::to_string(entry.file);
        write_file(path(name + ".ini"), "x");
        chmod(path(name + ".ini").c_str(), entry.file);
        EXPECT_EQ(run({name + ".ini", "2"}).status, 0);
        struct stat status;
        ASSERT_EQ(stat(path(name + ".B1").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, entry.generation) << std::oct << entry.file;
    }
}

TEST_F(Generations, UnprivilegedFailuresOfEraseAndOpen) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    // Files that the user owns in a folder the user cannot change: the erase
    // of generation 1 fails unreported, the first rename finds its target
    // taken, and nothing moves.
    write_file(path("x.ini"), "new");
    make_generations(3);
    write_file(path("g.ini"), "g");
    chmod(scratch.path().c_str(), 0755);
    for (const char* name : {"x.ini", "x.B1", "x.B2", "x.B3"}) chown(path(name).c_str(), 65534, 65534);
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run({"x.ini", "3"}, options);
    EXPECT_EQ(result.console, console_start(true) + "Processing x.ini..\n\rRenaming failed");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.status, 24);
    EXPECT_EQ(generation_contents(3), (std::vector<std::string>{"v1", "v2", "v3"}));

    // A generation that cannot be created in that folder ends the run.
    result = run({"g.ini", "3"}, options);
    EXPECT_EQ(result.console, console_start(true) + "Processing g.ini..\n\rCannot open g.B1\n\r");
    EXPECT_EQ(result.status, 1);
}

TEST_F(Generations, AFullDiskLeavesAPartialGenerationAndTheRunGoesOn) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a small file system";
    std::string small = path("small");
    mkdir(small.c_str(), 0755);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount here";
    const std::string content(40 * 1024, 'a');
    write_file(small + "/big.dat", content);
    write_file(path("next.ini"), "next");
    RunResult result = run({"small/big.dat", "next.ini", "3"});
    std::string partial = file_exists(small + "/big.B1") ? read_file(small + "/big.B1") : "";
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(result.console, console_start() +
                                  "Processing small/big.dat..\n\r"
                                  "Read or write error during backup\n\r"
                                  "Processing next.ini..\n\r");
    EXPECT_EQ(result.standard_error.substr(0, 3), " : ");
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(partial.size(), content.size());
    EXPECT_EQ(partial, content.substr(0, partial.size()));
    EXPECT_EQ(read_file(path("next.B1")), "next");
}

class GenerationFaults : public Generations {
protected:
    void SetUp() override {
        if (!fault_injection_works()) GTEST_SKIP() << "fault injection does not work in a sanitized build";
    }
};

// One failing call, and what the run must show and leave: its console after
// the banner, the start of its report line, its status, and the whole folder.
TEST_F(GenerationFaults, EachFailureEndsAsItsStatusAndLeavesTheFolderAsSaid) {
    const std::string block(65280, 'b');
    using Files = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* what;
        Files before;
        std::vector<std::string> arguments;
        const char* fault;
        std::string console;
        std::string report;
        int status;
        Files after;
    } cases[] = {
        {"no memory for the comparison", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "3"}, "call=malloc;nth=2",
         "Processing x.ini..\n\rCannot alocate 65280 bytes of memory\n\r", " : ", 2,
         {{"x.B1", "v1"}, {"x.ini", "new"}}},
        {"no memory for the copy creates nothing", {{"x.ini", "new"}}, {"x.ini", "3"}, "call=malloc;nth=1",
         "Processing x.ini..\n\rCannot allocate 65280 bytes for copying.\n\r", " : ", 3, {{"x.ini", "new"}}},
        // The first open of x.B1 is discovery's probe, the second the comparison's.
        {"latest generation cannot be compared", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "3"},
         "call=open;nth=2;errno=13;path=x.B1", "Processing x.ini..\n\rCannot open x.B1\n\r", " : Access denied", 1,
         {{"x.B1", "v1"}, {"x.ini", "new"}}},
        {"generation folder vanished", {{"x.ini", "x"}, {"y.ini", "y"}}, {"x.ini", "y.ini", "3"},
         "call=open;nth=2;errno=2;path=x.B1", "Processing x.ini..\n\rCannot open x.B1\n\rProcessing y.ini..\n\r",
         " : The file or its folder does not exist.", 0, {{"x.ini", "x"}, {"y.B1", "y"}, {"y.ini", "y"}}},
        {"failed flush", {{"a.ini", "a"}, {"b.ini", "b"}}, {"a.ini", "b.ini", "2"}, "call=fdatasync;nth=1;errno=5",
         "Processing a.ini..\n\rRead or write error during backup\n\rProcessing b.ini..\n\r",
         " : System error 5 (an errno value, see errno(3)).", 0,
         {{"a.B1", "a"}, {"a.ini", "a"}, {"b.B1", "b"}, {"b.ini", "b"}}},
        // Generation 3 is removed just before its rename, as another process
        // might; generation 2 has already moved to 1.
        {"generation vanished before its rename", {{"x.ini", "new"}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}},
         {"x.ini", "3"}, "call=rename;nth=2;remove=x.B3", "Processing x.ini..\n\rRenaming failed", "", 23,
         {{"x.B1", "v2"}, {"x.ini", "new"}}},
        // A writer that takes no lock cuts the file short during the copy:
        // the copy ends at the new end instead of reading on forever.
        {"file cut short during the copy", {{"x.ini", block + block + "tail"}}, {"x.ini", "3"},
         "call=read;nth=2;truncate=x.ini;path=x.ini", "Processing x.ini..\n\r", "", 0,
         {{"x.B1", block}, {"x.ini", ""}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        ScratchFolder folder;
        for (const auto& [name, content] : entry.before) write_file(folder / name, content);
        RunOptions options;
        options.folder = folder.path();
        RunResult result = run_keepgen(entry.arguments, with_fault(entry.fault, options));
        EXPECT_EQ(result.console, console_start() + entry.console);
        EXPECT_EQ(result.standard_error.substr(0, entry.report.size()), entry.report);
        EXPECT_EQ(result.standard_error.empty(), entry.report.empty());
        EXPECT_EQ(result.status, entry.status);
        Files after;
        for (const std::string& name : list_folder(folder.path())) after.emplace_back(name, read_file(folder / name));
        EXPECT_EQ(after, entry.after);
    }
}

TEST_F(GenerationFaults, AnInterruptedCopyLeavesNoPartialGeneration) {
    std::string content(3 * 65280, 'c');
    write_file(path("x.ini"), content);
    make_generations(2);
    // SIGINT at the second block written into the new generation 2, after
    // the rotation has moved generation 2 down.
    RunResult result = run({"x.ini", "2"}, with_fault("call=write;nth=2;signal=2;path=*.B2"));
    EXPECT_EQ(result.status, 130);
    EXPECT_FALSE(result.signalled);
    EXPECT_EQ(result.standard_error, "keepgen: stopped by signal 2 (Interrupt)\n");
    EXPECT_EQ(generation_contents(1), (std::vector<std::string>{"v2"}));
    EXPECT_FALSE(file_exists(generation("x", 2)));
}

TEST_F(GenerationFaults, AnInterruptBetweenFilesStopsBeforeTheNext) {
    write_file(path("a.ini"), "a");
    write_file(path("b.ini"), "b");
    RunResult result = run({"a.ini", "b.ini", "2"}, with_fault("call=fdatasync;nth=1;signal=15"));
    EXPECT_EQ(result.status, 143);
    EXPECT_EQ(read_file(path("a.B1")), "a");  // the copy under way was finished
    EXPECT_FALSE(file_exists(path("b.B1")));
}

}  // namespace
