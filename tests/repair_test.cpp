// What an interrupted run leaves, laid out by hand, and what the next run
// makes of it: one line in every mode, the set put right or, where that
// cannot be done for sure, left alone with status 5.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"
#include "tests/keepgen_test.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The inode in hexadecimal, as a marker carries it: all of its 64 bits.
std::string inode_of(const std::string& path) {
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) return "0";
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(status.st_ino));
    return text;
}

class Repair : public KeepgenTest {
protected:
    // The names and contents of the folder, in name order.
    Files folder() const {
        Files files;
        for (const std::string& name : list_folder(scratch.path())) files.emplace_back(name, read_file(path(name)));
        return files;
    }
};

TEST_F(Repair, WhatAnInterruptedRunLeftIsPutRightOrLeftAloneAndSaid) {
    const struct {
        const char* what;
        Files before;
        // Names made once the files are there, to carry an inode: the
        // marker's name is this, with "INODE" replaced by the inode of the
        // named file.
        std::string marker;
        std::string inode_of_file;
        std::string line;
        int status;
        Files after;
    } cases[] = {
        {"generation 1 moved aside, nothing renamed yet",
         {{"f.conf", "v4"}, {"f.B2", "v2"}, {"f.B3", "v3"}}, ".f.B1.keepgen-r3-i1-Ab12Cd", "",
         "..putting back an interrupted rotation\n\r", EXIT_DONE,
         {{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}},
        {"a rotation stopped after its first rename",
         {{"f.conf", "v4"}, {"f.B1", "v2"}, {"f.B3", "v3"}}, ".f.B1.keepgen-r3-i1-Ab12Cd", "",
         "..putting back an interrupted rotation\n\r", EXIT_DONE,
         {{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}},
        {"a rotation done but for the erasure of the old generation 1",
         {{"f.conf", "v4"}, {"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}}, ".f.B1.keepgen-r3-iINODE-Ab12Cd",
         "f.B3", "..finishing an interrupted rotation\n\r", EXIT_DONE,
         {{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}},
        // A file planted at generation 3 after the new one could not take
        // the name: which is which cannot be told.
        {"the top generation is another file than the new one",
         {{"f.conf", "v4"}, {"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "planted"}}, ".f.B1.keepgen-r3-i1-Ab12Cd", "",
         "..cannot put right .f.B1.keepgen-r3-i1-Ab12Cd, left by an interrupted run: not backed up\n\r",
         EXIT_NOT_BACKED_UP,
         {{".f.B1.keepgen-r3-i1-Ab12Cd", "v1"}, {"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "planted"}, {"f.conf", "v4"}}},
        {"a moved-aside generation of an earlier keepgen",
         {{"f.conf", "v3"}, {"f.B2", "v2"}}, ".f.B1.keepgen-Ab12Cd", "",
         "..cannot put right .f.B1.keepgen-Ab12Cd, left by an interrupted run: not backed up\n\r", EXIT_NOT_BACKED_UP,
         {{".f.B1.keepgen-Ab12Cd", "v1"}, {"f.B2", "v2"}, {"f.conf", "v3"}}},
        {"an unfinished copy", {{"f.conf", "v2"}, {"f.B1", "v1"}}, ".f.B2.keepgen-n-Ab12Cd", "",
         "..removing an unfinished copy of an interrupted run\n\r", EXIT_DONE,
         {{"f.B1", "v1"}, {"f.B2", "v2"}, {"f.conf", "v2"}}},
        {"a restore below the limit stopped before its backup had its name",
         {{"f.conf", "v3"}, {"f.B1", "v1"}, {"f.B2", "v2"}}, ".f.B1.keepgen-a3-i1-g1-p2-Ab12Cd", "",
         "..putting back an interrupted restore\n\r", EXIT_DONE,
         {{"f.B1", "v1"}, {"f.B2", "v2"}, {"f.B3", "v3"}, {"f.conf", "v3"}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        for (const std::string& name : list_folder(scratch.path())) unlink(path(name).c_str());
        for (const auto& [name, content] : entry.before) write_file(path(name), content);
        std::string marker = entry.marker;
        std::string inode = entry.inode_of_file.empty() ? "" : inode_of(path(entry.inode_of_file));
        if (std::size_t at = marker.find("INODE"); at != std::string::npos) marker.replace(at, 5, inode);
        // What generation 1 held, or nothing for an empty marker.
        write_file(path(marker), marker.find("-a3-") != std::string::npos || marker.find("-n-") != std::string::npos ? ""
                                                                                                                  : "v1");
        RunResult result = run({"f.conf", "3"});
        EXPECT_EQ(result.console, console_start() + "Processing f.conf..\n\r" + entry.line);
        EXPECT_EQ(result.status, entry.status);
        EXPECT_EQ(folder(), entry.after);
    }
}

TEST_F(Repair, TwoMarkersForOneSetAreLeftAlone) {
    write_file(path("f.conf"), "v3");
    write_file(path("f.B2"), "v2");
    write_file(path(".f.B1.keepgen-r2-i1-Ab12Cd"), "v1");
    write_file(path(".f.B1.keepgen-r2-i2-Zz9876"), "v0");
    RunResult result = run({"f.conf", "2"});
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_NE(result.console.find("..cannot put right"), std::string::npos) << result.console;
    EXPECT_EQ(list_folder(scratch.path()),
              (std::vector<std::string>{".f.B1.keepgen-r2-i1-Ab12Cd", ".f.B1.keepgen-r2-i2-Zz9876", "f.B2", "f.conf"}));
}

// A rename of the repair that fails ends the run as a rotation's does, and
// the next run goes on where it stopped.
TEST_F(Repair, ARenameThatFailsDuringTheRepairEndsTheRunAndTheNextGoesOn) {
    write_file(path("f.conf"), "v4");
    write_file(path("f.B1"), "v2");
    write_file(path("f.B3"), "v3");
    write_file(path(".f.B1.keepgen-r3-i1-Ab12Cd"), "v1");
    RunResult failed = run({"f.conf", "3"}, with_fault("call=rename;nth=2;errno=13"));
    EXPECT_EQ(failed.status, ERR_ACCESS);
    EXPECT_EQ(failed.console, console_start() + "Processing f.conf..\n\rRenaming failed");
    RunResult again = run({"/V", "f.conf", "3"});
    EXPECT_EQ(again.status, EXIT_DONE);
    EXPECT_NE(again.console.find("..putting back an interrupted rotation\n\r"), std::string::npos) << again.console;
    EXPECT_EQ(folder(), (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}));
}

// A restore puts right what an interrupted run left before it starts, and
// says so on standard error; what cannot be put right stops it.
TEST_F(Repair, ARestoreRepairsFirstAndSaysSo) {
    RunOptions history;
    history.binary = KEEPGEN_HISTORY_BINARY;
    write_file(path("f.conf"), "v4");
    write_file(path("f.B1"), "v2");
    write_file(path("f.B3"), "v3");
    write_file(path(".f.B1.keepgen-r3-i1-Ab12Cd"), "v1");
    RunResult restored = run({"--restore", "1", "--limit", "9", "f.conf"}, history);
    EXPECT_EQ(restored.status, 0) << restored.standard_error;
    EXPECT_EQ(restored.standard_error, "keepgen-history: f.conf: put back an interrupted rotation\n");
    EXPECT_EQ(restored.standard_output, "f.conf: generation 1 restored\n");
    EXPECT_EQ(folder(), (Files{{"f.B1", "v1"}, {"f.B2", "v2"}, {"f.B3", "v3"}, {"f.B4", "v4"}, {"f.conf", "v1"}}));

    write_file(path(".f.B1.keepgen-Zz9876"), "v0");
    RunResult refused = run({"--restore", "2", "--limit", "9", "f.conf"}, history);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.standard_error, "keepgen-history: f.conf: .f.B1.keepgen-Zz9876, left by an interrupted run, "
                                      "cannot be put right for sure: nothing changed\n");
    EXPECT_EQ(read_file(path("f.conf")), "v1");
}

// A folder that can be written but not read gets no repair: the run works
// without looking at what lies there.
TEST_F(Repair, AFolderThatCannotBeReadGetsNoRepair) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    mkdir(path("d").c_str(), 0755);
    write_file(path("d/f.conf"), "v2");
    write_file(path("d/f.B1"), "v1");
    write_file(path("d/.f.B2.keepgen-n-Ab12Cd"), "partial");
    scratch.give_to_unprivileged_user();
    chmod(path("d").c_str(), 0333);
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run({"d/f.conf", "3"}, options);
    chmod(path("d").c_str(), 0755);
    // Its new name cannot be flushed either, which the run tells.
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP) << result.console << result.standard_error;
    EXPECT_NE(result.console.find("Cannot flush"), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("removing"), std::string::npos) << result.console;
    EXPECT_TRUE(file_exists(path("d/.f.B2.keepgen-n-Ab12Cd")));
    EXPECT_EQ(read_file(path("d/f.B2")), "v2");
}

}  // namespace
