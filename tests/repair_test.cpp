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

// A name that is a marker's or a kept copy's but for one field is no
// marker: nothing is renamed or erased, the set is left alone, and the run
// says so.
TEST_F(Repair, ANameWithAFieldOutOfRangeOrMalformedIsLeftAlone) {
    for (const char* tag : {"r0-i1", "r100-i1", "r3-ixyz", "r3-i1-g0-p1", "r3-i1-g1", "a3-i1", "w0-b1", "w1-bz"}) {
        SCOPED_TRACE(tag);
        for (const std::string& name : list_folder(scratch.path())) unlink(path(name).c_str());
        const Files before = {{".f.B1.keepgen-" + std::string(tag) + "-Ab12Cd", "v1"}, {"f.B2", "v2"}, {"f.conf", "v3"}};
        for (const auto& [name, content] : before) write_file(path(name), content);
        RunResult result = run({"f.conf", "3"});
        EXPECT_EQ(result.console, console_start() + "Processing f.conf..\n\r..cannot put right " + before[0].first +
                                      ", left by an interrupted run: not backed up\n\r");
        EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
        EXPECT_EQ(folder(), before);
    }
}

// What an in-place restore at the limit leaves once its copy is kept and
// before the file changes (its marker and its kept copy), put right by a
// keepgen run that is itself stopped before each of its changes in turn:
// the next runs keep every version, and no kept copy outlives the marker
// beside it, since alone it would pass for a rewrite begun and the file's
// own content would be kept by no run.
TEST_F(Repair, AStoppedRepairOfAMarkerAndItsKeptCopyLosesNoVersion) {
    auto lay_out = [&] {
        for (const std::string& name : list_folder(scratch.path())) unlink(path(name).c_str());
        write_file(path("f.B1"), "v2");
        write_file(path("f.B2"), "v3");
        write_file(path("f.B3"), "v4");  // the restore's backup of the file
        write_file(path("f.conf"), "v4");
        std::string backup = inode_of(path("f.B3"));
        write_file(path(".f.B1.keepgen-r3-i" + backup + "-g1-p0-Ab12Cd"), "v1");
        write_file(path(".f.conf.keepgen-w1-b" + backup + "-Cd34Ef"), "v1");
    };
    bool ended = false;
    for (int point = 1; point < 20 && !ended; ++point) {
        SCOPED_TRACE("stopped before change " + std::to_string(point));
        lay_out();
        // A kill: every name change made so far kept.
        RunResult stopped = run({"f.conf", "3"}, with_fault("crash=" + std::to_string(point) + ";call=change;keep=99"));
        ended = !stopped.signalled;
        RunResult next = run({"f.conf", "3"});
        EXPECT_EQ(next.status, EXIT_DONE) << next.console;
        EXPECT_EQ(run({"f.conf", "3"}).status, EXIT_DONE);
        // The restore put back, then the file backed up as any change: as
        // if the restore had never begun.
        EXPECT_EQ(folder(), (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}));
        write_file(path("f.conf"), "v5");
        EXPECT_EQ(run({"f.conf", "3"}).status, EXIT_DONE);
        EXPECT_EQ(folder(), (Files{{"f.B1", "v3"}, {"f.B2", "v4"}, {"f.B3", "v5"}, {"f.conf", "v5"}}));
    }
    EXPECT_TRUE(ended);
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

// An in-place restore of generation 1 at the limit 3 that its backup had
// brought as far as the kept copy (v1) beside v2, v3 and v4, the file's
// content before: whatever the file holds, no run drops a version or
// rotates the set for it; a rewrite that was cut short, or done, or never
// begun (the file holds the newest generation's content) is finished from
// the copy; a file that holds anything else (an edit after the crash) keeps
// every version, run after run, until the restore is finished or ended.
TEST_F(Repair, AnUnfinishedRewriteInPlaceIsFinishedOrKeepsEveryVersionForGood) {
    const std::string unfinished_line =
        "..file changed after an interrupted restore of generation 1 in place: every version kept, not backed up "
        "(keepgen-history --restore 1 --in-place f.conf finishes it, keepgen-history --end-restore f.conf ends it)\n\r";
    const struct {
        const char* what;
        std::string file;
        std::string line;
        int status;
    } cases[] = {
        {"cut short", "ver", "..finishing an interrupted restore\n\r", EXIT_DONE},
        {"cut to nothing", "", "..finishing an interrupted restore\n\r", EXIT_DONE},
        {"done but for the erasure of the copy", "version 1", "..finishing an interrupted restore\n\r", EXIT_DONE},
        {"never begun", "v4", "..finishing an interrupted restore\n\r", EXIT_DONE},
        {"edited since", "an edit", unfinished_line, EXIT_NOT_BACKED_UP},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        for (const std::string& name : list_folder(scratch.path())) unlink(path(name).c_str());
        write_file(path("f.B1"), "v2");
        write_file(path("f.B2"), "v3");
        write_file(path("f.B3"), "v4");
        write_file(path("f.conf"), entry.file);
        std::string kept = ".f.conf.keepgen-w1-b" + inode_of(path("f.B3")) + "-Ab12Cd";
        write_file(path(kept), "version 1");
        bool finishes = entry.status == EXIT_DONE;
        // Three runs: the first finishes the restore (and backs up what the
        // file then holds, as any run after a restore does) or keeps every
        // version; the others find the same.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            RunResult result = run({"f.conf", "3"});
            std::string line = finishes && round > 0 ? "" : entry.line;
            EXPECT_EQ(result.console, console_start() + "Processing f.conf..\n\r" + line);
            EXPECT_EQ(result.status, finishes && round > 0 ? EXIT_DONE : entry.status);
            Files set = {{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}};
            if (finishes) set = {{"f.B1", "v3"}, {"f.B2", "v4"}, {"f.B3", "version 1"}};
            set.emplace(set.end(), "f.conf", finishes ? "version 1" : entry.file);
            if (!finishes) set.emplace(set.begin(), kept, "version 1");
            EXPECT_EQ(folder(), set);
        }
    }
}

// The same restore run again after it was done (a kill after its last step,
// before its closing line) says so and changes nothing; once keepgen has
// backed up what the file holds, it restores as numbered then.
TEST_F(Repair, ARestoreRunAgainAfterItWasDoneSaysSoAndChangesNothing) {
    RunOptions history;
    history.binary = KEEPGEN_HISTORY_BINARY;
    for (const char* mode : {"", "--in-place"}) {
        SCOPED_TRACE(mode);
        for (const std::string& name : list_folder(scratch.path())) unlink(path(name).c_str());
        for (const char* version : {"v1", "v2", "v3", "v4"}) {
            write_file(path("f.conf"), version);
            ASSERT_EQ(run({"f.conf", "3"}).status, EXIT_DONE);
        }
        write_file(path("f.conf"), "v5");
        std::vector<std::string> restore = {"--restore", "2", "f.conf"};
        if (*mode != '\0') restore.push_back(mode);
        RunResult first = run(restore, history);
        ASSERT_EQ(first.status, 0) << first.standard_error;
        EXPECT_EQ(first.standard_output, "f.conf: generation 2 restored\n");
        Files after = folder();
        EXPECT_EQ(after, (Files{{"f.B1", "v3"}, {"f.B2", "v4"}, {"f.B3", "v5"}, {"f.conf", "v3"}}));
        RunResult again = run(restore, history);
        EXPECT_EQ(again.status, 0) << again.standard_error;
        EXPECT_EQ(again.standard_output, "f.conf already holds what generation 2 held (now generation 1)\n");
        EXPECT_EQ(folder(), after);
        ASSERT_EQ(run({"f.conf", "3"}).status, EXIT_DONE);
        RunResult later = run(restore, history);
        EXPECT_EQ(later.standard_output, "f.conf: generation 2 restored\n");
        EXPECT_EQ(read_file(path("f.conf")), "v5");
    }
}

// An in-place restore whose file changed after the crash is finished by
// running it again (the file's content then kept as keepgen keeps a change)
// or ended, the file keeping its content.
TEST_F(Repair, AnUnfinishedRewriteIsFinishedByTheSameRestoreOrEnded) {
    RunOptions history;
    history.binary = KEEPGEN_HISTORY_BINARY;
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish);
        for (const std::string& name : list_folder(scratch.path())) unlink(path(name).c_str());
        write_file(path("f.B1"), "v2");
        write_file(path("f.B2"), "v3");
        write_file(path("f.B3"), "v4");
        write_file(path("f.conf"), "an edit");
        std::string kept = ".f.conf.keepgen-w1-b" + inode_of(path("f.B3")) + "-Ab12Cd";
        write_file(path(kept), "version 1");
        RunResult other = run({"--restore", "2", "--in-place", "--limit", "3", "f.conf"}, history);
        EXPECT_EQ(other.status, 2);
        EXPECT_NE(other.standard_error.find("an interrupted restore of generation 1 in place of f.conf waits"),
                  std::string::npos)
            << other.standard_error;
        RunResult ended = finish ? run({"--restore", "1", "--in-place", "--limit", "3", "f.conf"}, history)
                                 : run({"--end-restore", "f.conf"}, history);
        EXPECT_EQ(ended.status, 0) << ended.standard_error;
        if (finish) {
            EXPECT_EQ(ended.standard_output, "f.conf: generation 1 restored\n");
            EXPECT_EQ(folder(), (Files{{"f.B1", "v3"}, {"f.B2", "v4"}, {"f.B3", "an edit"}, {"f.conf", "version 1"}}));
        } else {
            EXPECT_EQ(folder(), (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "an edit"}}));
        }
    }
}

// A marker whose erasure fails, its set complete, ends the run as a failure
// and is erased by the next run.
TEST_F(Repair, AMarkerThatCannotBeErasedIsToldAndGoesWithTheNextRun) {
    for (int number = 1; number <= 3; ++number) write_file(path("f.B" + hex(number)), "v" + std::to_string(number));
    write_file(path("f.conf"), "v4");
    RunResult failed = run({"f.conf", "3"}, with_fault("call=unlink;nth=1;errno=13;path=.f.B1.keepgen-r*"));
    EXPECT_EQ(failed.status, EXIT_NOT_BACKED_UP);
    EXPECT_NE(failed.console.find("Cannot erase .f.B1.keepgen-r3-"), std::string::npos) << failed.console;
    EXPECT_EQ(failed.standard_error.substr(0, 16), " : Access denied");
    RunResult again = run({"f.conf", "3"});
    EXPECT_EQ(again.status, EXIT_DONE);
    EXPECT_EQ(again.console, console_start() + "Processing f.conf..\n\r..finishing an interrupted rotation\n\r");
    EXPECT_EQ(folder(), (Files{{"f.B1", "v2"}, {"f.B2", "v3"}, {"f.B3", "v4"}, {"f.conf", "v4"}}));
}

}  // namespace
