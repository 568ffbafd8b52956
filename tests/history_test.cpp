// keepgen-history on real files in a scratch folder: the listing, --show
// and --diff, and its command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/locks.h"

namespace {

class History : public ::testing::Test {
protected:
    RunResult history(const std::vector<std::string>& arguments) {
        RunOptions options;
        options.binary = KEEPGEN_HISTORY_BINARY;
        options.folder = scratch.path();
        options.environment = {"TZ=UTC"};
        return run_keepgen(arguments, options);
    }

    // A file with the content and the modification time 2026-01-02 03:04:05 UTC.
    void put(const std::string& name, const std::string& content) {
        write_file(scratch / name, content);
        dated(name);
    }

    // Gives the file that modification time.
    void dated(const std::string& name) {
        const timespec times[2] = {{1767323045, 0}, {1767323045, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (scratch / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // keepgen itself, so that its generations record whose they are.
    void back_up(const std::string& name) {
        RunOptions options;
        options.folder = scratch.path();
        RunResult result = run_keepgen({name, "3"}, options);
        ASSERT_EQ(result.status, 0) << result.console << result.standard_error;
    }

    ScratchFolder scratch;
};

// Number order across B9, Ba and B10 (ls would put B10 before B2); the
// generation equal to the file marked; what lies beyond a gap, a link at a
// generation's name, a file that shares the stem and a leftover of an
// interrupted run, each said.
TEST_F(History, ListsGenerationsInNumberOrderAndSaysWhatElseIsThere) {
    put("app.conf", "v3");
    for (const char* name : {"app.B1", "app.B2", "app.B3", "app.B4", "app.B5", "app.B6", "app.B7", "app.B8", "app.B9"}) {
        put(name, std::string("v") + name[5]);
    }
    put("app.Ba", "v10");
    put("app.B10", "v16 beyond");
    ASSERT_EQ(symlink("app.conf", (scratch / "app.Bc").c_str()), 0);
    put("app.ini", "other");
    put(".app.Bb.keepgen-Ab12Cd", "partial");
    RunResult listed = history({"app.conf"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.standard_output,
              "app.conf\n"
              "    1  B1              2  2026-01-02T03:04:05+0000\n"
              "    2  B2              2  2026-01-02T03:04:05+0000\n"
              "    3  B3              2  2026-01-02T03:04:05+0000  same as the file\n"
              "    4  B4              2  2026-01-02T03:04:05+0000\n"
              "    5  B5              2  2026-01-02T03:04:05+0000\n"
              "    6  B6              2  2026-01-02T03:04:05+0000\n"
              "    7  B7              2  2026-01-02T03:04:05+0000\n"
              "    8  B8              2  2026-01-02T03:04:05+0000\n"
              "    9  B9              2  2026-01-02T03:04:05+0000\n"
              "   10  Ba              3  2026-01-02T03:04:05+0000\n"
              "   12  Bc    a symbolic link, never followed\n"
              "   16  B10            10  2026-01-02T03:04:05+0000  beyond a gap: keepgen does not count it\n"
              "  shares its generations with app.ini\n"
              "  .app.Bb.keepgen-Ab12Cd: left by an interrupted run of an earlier keepgen: it may hold the only copy "
              "of a generation, and keepgen leaves it and the set alone until it is looked at and moved away\n");
    EXPECT_EQ(listed.standard_error, "");
}

TEST_F(History, AFileWithoutGenerationsSaysSoAndOnlyNoneFoundGivesOne) {
    put("a.ini", "x");
    put("b.ini", "y");
    put("b.B1", "y");
    RunResult none = history({"a.ini"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.standard_output, "a.ini\n  no generations\n");
    RunResult some = history({"a.ini", "b.ini"});
    EXPECT_EQ(some.status, 0);
    EXPECT_EQ(some.standard_output, "a.ini\n  no generations\nb.ini\n    1  B1              1  2026-01-02T03:04:05+0000  same as the file\n");
}

// A file that is gone is listed with the generations it left; one that
// left none is no file to list.
TEST_F(History, AMissingFileIsListedWithItsGenerationsOrReportedWithoutThem) {
    put("gone.B1", "g");
    RunResult listed = history({"gone.conf"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.standard_output, "gone.conf\n  the file does not exist: keepgen-history --restore 1 gone.conf makes it again\n    1  B1              1  2026-01-02T03:04:05+0000\n");
    RunResult missing = history({"nothing.conf"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.standard_output, "");
    EXPECT_EQ(missing.standard_error, "keepgen-history: nothing.conf does not exist\n");
}

// A folder: each file that has generations on a line, whether it equals
// the newest; each set credited only to its file (a renamed one too, and a
// whole-name set to its own), one that is gone but left its set with how to
// make it again, what an interrupted run left; files without generations
// of their own are left out, and so is a user's file that only looks like
// a generation.
TEST_F(History, AFolderListsEachFileWithGenerationsOnALine) {
    put("a.conf", "a1");
    back_up("a.conf");
    put("a.conf", "a2");
    back_up("a.conf");
    put("b.conf", "b1");
    back_up("b.conf");
    put("b.conf", "b2");
    put("issue", "i");
    put("issue.net", "n");
    back_up("issue");
    back_up("issue.net");  // its own set, under its whole name
    put("hosts.allow", "h");
    back_up("hosts.allow");
    ASSERT_EQ(rename((scratch / "hosts.allow").c_str(), (scratch / "hosts.orig").c_str()), 0);
    put("hosts.deny", "d");  // the set is the renamed file's, not this one's
    put("data.json", "j");
    put("data.json.B1", "a file of the user's, not a generation");
    put("gone.conf", "g");
    back_up("gone.conf");
    ASSERT_EQ(unlink((scratch / "gone.conf").c_str()), 0);
    put("w.a", "a");  // a set without records, shared by two files
    put("w.b", "b");
    put("w.B1", "old");
    put(".b.B2.keepgen-n-Ab12Cd", "partial");
    put("plain.txt", "p");
    for (const char* generation : {"a.B1", "a.B2", "b.B1", "issue.B1", "issue.net.B1", "hosts.B1", "gone.B1"}) {
        dated(generation);
    }
    mkdir((scratch / "empty").c_str(), 0755);
    put("empty/plain.txt", "p");

    RunResult listed = history({"."});
    EXPECT_EQ(listed.status, 0) << listed.standard_error;
    const std::string newest = ", the newest of 2026-01-02T03:04:05+0000";
    EXPECT_EQ(listed.standard_output,
              "./\n"
              "  a.conf  2 generations" + newest + ", same as the file\n"
              "  b.conf  1 generation" + newest + ", the file has changed since\n"
              "    .b.B2.keepgen-n-Ab12Cd: an unfinished copy of an interrupted run, never a generation; the next keepgen "
              "run on the file removes it\n"
              "  gone.conf  1 generation" + newest +
                  ", the file does not exist: keepgen-history --restore 1 ./gone.conf makes it again\n"
              "  hosts.orig  1 generation" + newest + ", same as the file\n"
              "  issue  1 generation" + newest + ", same as the file\n"
              "  issue.net  1 generation" + newest + ", same as the file\n"
              
              "  w.a  1 generation" + newest + ", the file has changed since\n"
              "    shares its generations with the others of its stem\n"
              "  w.b  1 generation" + newest + ", the file has changed since\n"
              "    shares its generations with the others of its stem\n");
    RunResult none = history({"empty"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.standard_output, "empty/\n  no file here has generations\n");
}

// Byte for byte, across more than one block and with every byte value.
TEST_F(History, ShowWritesTheGenerationsBytesExactly) {
    std::string content;
    for (int index = 0; index < 200000; ++index) content += static_cast<char>(index * 7 % 256);
    put("data.bin", "now");
    put("data.B2", "two");
    put("data.B1", content);
    RunResult shown = history({"--show", "1", "data.bin"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.standard_output, content);
    RunResult missing = history({"--show", "3", "data.bin"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.standard_output, "");
    EXPECT_EQ(missing.standard_error, "keepgen-history: data.bin has no generation 3\n");
}

TEST_F(History, DiffComparesWithLabelsAndEndsWithDiffsStatus) {
    put("app.conf", "a\nnew\n");
    put("app.B1", "a\nold\n");
    put("app.B2", "a\nnew\n");
    RunResult changed = history({"--diff", "1", "app.conf"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.standard_output,
              "--- app.B1 (generation 1)\n"
              "+++ app.conf (the file)\n"
              "@@ -1,2 +1,2 @@\n"
              " a\n"
              "-old\n"
              "+new\n");
    EXPECT_EQ(history({"--diff", "2", "app.conf"}).status, 0);
    RunResult between = history({"--diff", "2", "1", "app.conf"});
    EXPECT_EQ(between.status, 1);
    EXPECT_EQ(between.standard_output.substr(0, 52), "--- app.B2 (generation 2)\n+++ app.B1 (generation 1)\n");
    EXPECT_EQ(history({"--diff", "5", "app.conf"}).status, 2);
}

// Names that are not there, and generations typed as their names end: each
// missing name makes the status 1 once the others have been answered; a
// name that looks like a generation and is none says so.
TEST_F(History, WhatIsNotThereIsSaidAndGenerationsAreTypedAsTheirNamesEnd) {
    put("app.conf", "a\nv1\n");
    back_up("app.conf");
    put("app.conf", "a\nv2\n");
    back_up("app.conf");
    put("app.conf", "a\nnow\n");
    const std::string listing_of_app = "app.conf\n";
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output_start;
        std::string error;
    } cases[] = {
        {{"app.B9"}, 1, "", "keepgen-history: app.B9 is not a generation: no such file\n"},
        {{"app.B0"}, 1, "", "keepgen-history: app.B0 is not a generation: no such file\n"},
        {{"app.Bzz"}, 1, "", "keepgen-history: app.Bzz is not a generation: no such file\n"},
        {{"zzz.B1"}, 1, "", "keepgen-history: zzz.B1 is not a generation: no such file\n"},
        {{"nosuch.conf", "app.conf"}, 1, listing_of_app, "keepgen-history: nosuch.conf does not exist\n"},
        {{"app.conf", "nosuch.conf"}, 1, listing_of_app, "keepgen-history: nosuch.conf does not exist\n"},
        {{"app.conf"}, 0, listing_of_app, ""},
        {{"app.B1"}, 0, "app.B1 is generation 1 of app.conf\n", ""},
        // A missing file is said before what its restore would need.
        {{"--restore", "1", "nosuch.conf"}, 2, "", "keepgen-history: nosuch.conf does not exist, and has no generation 1\n"},
        {{"--show", "B2", "app.conf"}, 0, "a\nv2\n", ""},
        {{"--show", "b1", "app.conf"}, 0, "a\nv1\n", ""},
        {{"--diff", "B1", "B2", "app.conf"}, 1, "--- app.B1 (generation 1)", ""},
        {{"--diff", "B2", "app.conf"}, 1, "--- app.B2 (generation 2)", ""},
    };
    for (const auto& entry : cases) {
        RunResult result = history(entry.arguments);
        std::string shown;
        for (const std::string& argument : entry.arguments) shown += argument + " ";
        EXPECT_EQ(result.status, entry.status) << shown << result.standard_error;
        EXPECT_EQ(result.standard_output.rfind(entry.output_start, 0), 0u) << shown << result.standard_output;
        EXPECT_EQ(result.standard_error, entry.error) << shown;
    }
    for (const char* wrong : {"B0", "Bzz", "B100", "B", "0x1"}) {
        RunResult refused = history({"--show", wrong, "app.conf"});
        EXPECT_EQ(refused.status, 2) << wrong;
        EXPECT_EQ(refused.standard_error.rfind("keepgen-history: not a generation number", 0), 0u) << wrong;
    }
}

// A set whose records name more than one file: a generation of it that
// records none may be any of theirs, and is restored only with --force.
TEST_F(History, AnUnrecordedGenerationOfAMixedSetNeedsForce) {
    put("x.B1", "x.old's");
    const std::string other = "999999/1 x.old";
    ASSERT_EQ(setxattr((scratch / "x.B1").c_str(), "user.keepgen.owner", other.data(), other.size(), 0), 0);
    put("x.B2", "nobody knows whose");
    put("x.conf", "now");
    back_up("x.conf");  // x.B3 records x.conf
    RunResult listed = history({"x.conf"});
    EXPECT_NE(listed.standard_output.find("  from x.old"), std::string::npos) << listed.standard_output;
    EXPECT_NE(listed.standard_output.find("    2  B2             18  2026-01-02T03:04:05+0000  carries no record: it may be "
                                          "another file's\n"),
              std::string::npos)
        << listed.standard_output;
    RunResult refused = history({"--restore", "2", "x.conf"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.standard_error.find("--force"), std::string::npos) << refused.standard_error;
    EXPECT_EQ(read_file(scratch / "x.conf"), "now");
    EXPECT_EQ(history({"--restore", "1", "x.conf"}).status, 2);  // x.old's, never x.conf's
    EXPECT_EQ(history({"--restore", "2", "--force", "x.conf"}).status, 0);
    EXPECT_EQ(read_file(scratch / "x.conf"), "nobody knows whose");
}

TEST_F(History, TheCommandLineIsReadTheUnixWay) {
    put("-odd.ini", "x");
    put("-odd.B1", "x");
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{}, 2},
        {{"--show", "0", "a.ini"}, 2},
        {{"--show", "256", "a.ini"}, 2},
        {{"--show", "1x", "a.ini"}, 2},
        {{"--show", "1"}, 2},
        {{"--show", "1", "a.ini", "b.ini"}, 2},
        {{"--bogus", "a.ini"}, 2},
        {{"--show"}, 2},
        {{"--diff", "1", "x", "a.ini"}, 2},
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{"-odd.ini"}, 2},            // an option it does not know
        {{"--", "-odd.ini"}, 0},      // a file name after "--"
    };
    for (const auto& entry : cases) {
        RunResult result = history(entry.arguments);
        std::string shown;
        for (const std::string& argument : entry.arguments) shown += argument + " ";
        EXPECT_EQ(result.status, entry.status) << shown;
        if (entry.status == 2) {
            EXPECT_EQ(result.standard_error.rfind("keepgen-history: ", 0), 0u) << shown << result.standard_error;
        }
    }
    EXPECT_EQ(history({"-odd.ini"}).standard_error.rfind("keepgen-history: unknown option -o\n", 0), 0u);
    EXPECT_EQ(history({"--show"}).standard_error.rfind("keepgen-history: --show needs a generation number\n", 0), 0u);
    EXPECT_EQ(history({"--version"}).standard_output, "keepgen-history 1.0.0\n");
    EXPECT_NE(history({"--help"}).standard_output.find("usage: keepgen-history FILE|FOLDER..."), std::string::npos);
    // Options anywhere, as GNU tools take them: after the file as before it.
    put("app.conf", "a\nnew\n");
    put("app.B1", "a\nold\n");
    RunResult after = history({"app.conf", "--diff", "1"});
    RunResult before = history({"--diff", "1", "app.conf"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.standard_output, before.standard_output);
    EXPECT_EQ(history({"app.conf", "--bogus"}).status, 2);
}

struct stat status_of(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

// The content replaced is kept first, as the newest generation; the
// generation restored and the others stay as they were.
TEST_F(History, RestoreKeepsTheContentItReplaces) {
    put("app.conf", "v4");
    ASSERT_EQ(chmod((scratch / "app.conf").c_str(), 0640), 0);
    put("app.B1", "v1");
    put("app.B2", "v2");
    put("app.B3", "v3");
    ino_t before = status_of(scratch / "app.conf").st_ino;
    RunResult restored = history({"--restore", "2", "--limit", "5", "app.conf"});
    EXPECT_EQ(restored.status, 0) << restored.standard_error;
    EXPECT_EQ(restored.standard_output, "app.conf: generation 2 restored\n");
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"app.B1", "app.B2", "app.B3", "app.B4", "app.conf"}));
    EXPECT_EQ(read_file(scratch / "app.conf"), "v2");
    EXPECT_EQ(read_file(scratch / "app.B4"), "v4");
    EXPECT_EQ(read_file(scratch / "app.B2"), "v2");
    EXPECT_EQ(status_of(scratch / "app.conf").st_mode & 07777, 0640u);
    EXPECT_NE(status_of(scratch / "app.conf").st_ino, before);  // a new file took its place
    // Unchanged since: the newest generation holds it already, and nothing is added.
    EXPECT_EQ(history({"--restore", "4", "--limit", "5", "app.conf"}).status, 0);
    EXPECT_EQ(read_file(scratch / "app.conf"), "v4");
    EXPECT_EQ(list_folder(scratch.path()).size(), 6u);
}

// At the limit the backup renumbers the set: the generation restored is the
// one that had the number when the command started.
TEST_F(History, AtTheLimitTheNumberIsTheOneTheListingShowed) {
    put("app.conf", "v4");
    put("app.B1", "v1");
    put("app.B2", "v2");
    put("app.B3", "v3");
    EXPECT_EQ(history({"--restore", "2", "--limit", "3", "app.conf"}).status, 0);
    EXPECT_EQ(read_file(scratch / "app.conf"), "v2");
    EXPECT_EQ(read_file(scratch / "app.B1"), "v2");
    EXPECT_EQ(read_file(scratch / "app.B2"), "v3");
    EXPECT_EQ(read_file(scratch / "app.B3"), "v4");
    // Generation 1, which the rotation erases, is still the one restored.
    put("app.conf", "v5");
    EXPECT_EQ(history({"--restore", "1", "--limit", "3", "app.conf"}).status, 0);
    EXPECT_EQ(read_file(scratch / "app.conf"), "v2");
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"app.B1", "app.B2", "app.B3", "app.conf"}));
    EXPECT_EQ(read_file(scratch / "app.B1"), "v3");
    EXPECT_EQ(read_file(scratch / "app.B3"), "v5");
}

// In place: the same inode, so a hard link sees the content restored; a
// file with hard links is refused without it, with nothing changed.
TEST_F(History, InPlaceKeepsTheFileAndItsHardLinks) {
    put("app.conf", "current, longer");
    put("app.B1", "old");
    ASSERT_EQ(link((scratch / "app.conf").c_str(), (scratch / "other-name").c_str()), 0);
    RunResult refused = history({"--restore", "1", "--limit", "5", "app.conf"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.standard_error.find("--in-place"), std::string::npos) << refused.standard_error;
    EXPECT_EQ(list_folder(scratch.path()).size(), 3u);
    ino_t before = status_of(scratch / "app.conf").st_ino;
    EXPECT_EQ(history({"--restore", "1", "--limit", "5", "--in-place", "app.conf"}).status, 0);
    EXPECT_EQ(status_of(scratch / "app.conf").st_ino, before);
    EXPECT_EQ(read_file(scratch / "other-name"), "old");
    EXPECT_EQ(read_file(scratch / "app.B2"), "current, longer");
}

// A link's target is what gets replaced; the link stays a link.
TEST_F(History, ALinksTargetIsRestored) {
    put("real.conf", "new");
    ASSERT_EQ(symlink("real.conf", (scratch / "link.conf").c_str()), 0);
    put("link.B1", "old");
    EXPECT_EQ(history({"--restore", "1", "--limit", "5", "link.conf"}).status, 0);
    EXPECT_EQ(read_file(scratch / "real.conf"), "old");
    EXPECT_EQ(read_file(scratch / "link.B2"), "new");
    struct stat status = {};
    ASSERT_EQ(lstat((scratch / "link.conf").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST_F(History, AFileAnotherProgramHoldsLockedIsNotRestored) {
    put("app.conf", "current");
    put("app.B1", "old");
    LockHolder holder(scratch / "app.conf", Lock::FLOCK_EXCLUSIVE);
    ASSERT_TRUE(holder.granted());
    RunResult refused = history({"--restore", "1", "--limit", "5", "app.conf"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.standard_error.rfind("keepgen-history: app.conf cannot be read", 0), 0u) << refused.standard_error;
    EXPECT_EQ(read_file(scratch / "app.conf"), "current");
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"app.B1", "app.conf"}));
}

// As root, another user's file keeps its owner, group and mode; a file
// whose owner is not its generations' gets none of their bytes.
TEST_F(History, ARestoredFileKeepsItsOwnerAndMode) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give the file another owner";
    put("app.conf", "current");
    put("app.B1", "old");
    ASSERT_EQ(chown((scratch / "app.conf").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((scratch / "app.conf").c_str(), 0604), 0);
    RunResult refused = history({"--restore", "1", "--limit", "5", "app.conf"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.standard_error, "keepgen-history: app.conf belongs to user 65534, its generations to user 0 "
                                      "(if the file is rightly user 65534's, chown them to user 65534; else it is "
                                      "not the file they were kept for)\n");
    EXPECT_EQ(read_file(scratch / "app.conf"), "current");
    ASSERT_EQ(chown((scratch / "app.B1").c_str(), 65534, 65534), 0);
    EXPECT_EQ(history({"--restore", "1", "--limit", "5", "app.conf"}).status, 0);
    struct stat status = status_of(scratch / "app.conf");
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(read_file(scratch / "app.conf"), "old");
    EXPECT_EQ(status_of(scratch / "app.B2").st_uid, 65534u);  // the content it had, kept as its owner's
}

// A file that was deleted is made again from a generation of its stem's set
// or of its whole-name set, with the owner, group and mode recorded with
// it, and its set stays as it was; run again, the restore says it is done.
TEST_F(History, AFileThatIsGoneIsMadeAgainWithItsOwnerAndMode) {
    bool root = running_as_root();
    put("gone.conf", "v1");
    ASSERT_EQ(chmod((scratch / "gone.conf").c_str(), 0751), 0);
    if (root) {
        ASSERT_EQ(chown((scratch / "gone.conf").c_str(), 65534, 65534), 0);
    }
    back_up("gone.conf");
    put("gone.conf", "v2");
    back_up("gone.conf");
    ASSERT_EQ(unlink((scratch / "gone.conf").c_str()), 0);
    // ld.so.conf's history is its whole name's, beside ld.so.cache's.
    put("ld.so.cache", "cache");
    put("ld.so.conf", "conf");
    RunOptions options;
    options.folder = scratch.path();
    ASSERT_EQ(run_keepgen({"ld.so.c*", "3"}, options).status, 0);
    ASSERT_EQ(unlink((scratch / "ld.so.conf").c_str()), 0);
    const std::vector<std::string> before = list_folder(scratch.path());

    RunResult in_place = history({"--restore", "1", "--in-place", "gone.conf"});
    EXPECT_EQ(in_place.status, 2);
    EXPECT_EQ(in_place.standard_error, "keepgen-history: gone.conf does not exist: --in-place rewrites a file that is "
                                       "there; without it, generation 1 makes the file again\n");
    RunResult made = history({"--restore", "1", "gone.conf"});
    EXPECT_EQ(made.status, 0) << made.standard_error;
    EXPECT_EQ(made.standard_output, "gone.conf: generation 1 restored\n");
    EXPECT_EQ(read_file(scratch / "gone.conf"), "v1");
    struct stat status = status_of(scratch / "gone.conf");
    EXPECT_EQ(status.st_mode & 07777, 0751u);
    EXPECT_EQ(status.st_uid, root ? 65534u : getuid());
    EXPECT_EQ(status.st_gid, root ? 65534u : getgid());
    RunResult again = history({"--restore", "1", "gone.conf"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.standard_output, "gone.conf already holds what generation 1 held (now generation 1)\n");

    RunResult whole = history({"--restore", "1", "ld.so.conf"});
    EXPECT_EQ(whole.status, 0) << whole.standard_error;
    EXPECT_EQ(read_file(scratch / "ld.so.conf"), "conf");
    // Nothing to keep: the sets are as they were.
    std::vector<std::string> after = before;
    after.push_back("gone.conf");
    after.push_back("ld.so.conf");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(list_folder(scratch.path()), after);
    EXPECT_EQ(read_file(scratch / "gone.B1"), "v1");
    EXPECT_EQ(read_file(scratch / "gone.B2"), "v2");
}

// The owner a file that is gone gets back is its generation's: another
// user's records on their own generation give it neither root's group nor
// a set-user-ID bit; a generation without records gives its own mode.
TEST_F(History, AFileMadeAgainGetsNoMoreThanItsGenerationsOwnerCouldGive) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give generations another owner";
    put("theirs.conf", "theirs");
    ASSERT_EQ(chown((scratch / "theirs.conf").c_str(), 65534, 65534), 0);
    back_up("theirs.conf");
    ASSERT_EQ(unlink((scratch / "theirs.conf").c_str()), 0);
    const std::string forged = "65534 0 4755";
    ASSERT_EQ(setxattr((scratch / "theirs.B1").c_str(), "user.keepgen.mode", forged.data(), forged.size(), 0), 0);
    EXPECT_EQ(history({"--restore", "1", "theirs.conf"}).status, 0);
    struct stat status = status_of(scratch / "theirs.conf");
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    put("bare.B1", "bare");
    ASSERT_EQ(chmod((scratch / "bare.B1").c_str(), 0640), 0);
    EXPECT_EQ(history({"--restore", "1", "bare.conf"}).status, 0);
    EXPECT_EQ(status_of(scratch / "bare.conf").st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(scratch / "bare.conf"), "bare");
}

// SIGTERM at moments spread over a whole restore, replacing or rewriting
// in place: the file is whole, old or new.
TEST_F(History, AnInterruptedRestoreLeavesTheFileWhole) {
    const std::string old_content(32 << 20, 'o');
    const std::string new_content((32 << 20) + 1, 'n');
    RunOptions options;
    options.binary = KEEPGEN_HISTORY_BINARY;
    options.folder = scratch.path();
    auto start_over = [&] {
        for (const std::string& name : list_folder(scratch.path())) (void)unlink((scratch / name).c_str());
        put("big.dat", new_content);
        put("big.B1", old_content);
    };
    // How long one restore takes here, so that the signals fall all over it.
    start_over();
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(history({"--restore", "1", "--limit", "9", "--in-place", "big.dat"}).status, 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    int interrupted = 0;
    constexpr int ROUNDS = 24;
    for (int round = 0; round < ROUNDS; ++round) {
        start_over();
        std::vector<std::string> arguments = {"--restore", "1", "--limit", "9", "big.dat"};
        if (round % 2 == 1) arguments.insert(arguments.begin() + 4, "--in-place");
        KeepgenProcess restore(arguments, options);
        usleep(static_cast<useconds_t>(whole.count() * round / ROUNDS));
        kill(restore.pid(), SIGTERM);
        RunResult ended = restore.finish();
        EXPECT_TRUE(ended.status == 0 || ended.status == 128 + SIGTERM) << round << ": " << ended.status;
        if (ended.status != 0) ++interrupted;
        std::string content = read_file(scratch / "big.dat");
        EXPECT_TRUE(content == old_content || content == new_content) << round << ": " << content.size() << " bytes";
    }
    EXPECT_GT(interrupted, 0) << "no round was interrupted: the test shows nothing";
}

}  // namespace
