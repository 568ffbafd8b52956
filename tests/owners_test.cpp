// One file, one history: each generation records the file it is a copy of
// (user.keepgen.owner, with its inode) and the limit it was kept with, and
// no run, nor keepgen-history, writes or reads a set as another file's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"
#include "tests/keepgen_test.h"

namespace {

class Owners : public KeepgenTest {
protected:
    void SetUp() override {
        // Every test here needs the records: a scratch folder that takes
        // none is a failure of the test machine, not a reason to pass.
        write_file(path("probe"), "");
        ASSERT_EQ(setxattr(path("probe").c_str(), "user.probe", "1", 1, 0), 0)
            << "the scratch folder takes no user extended attributes: " << scratch.path();
        unlink(path("probe").c_str());
    }

    RunResult history(const std::vector<std::string>& arguments) {
        RunOptions options;
        options.binary = KEEPGEN_HISTORY_BINARY;
        return run(arguments, options);
    }

    std::string record(const std::string& name, const char* key) const {
        char value[512];
        ssize_t length = lgetxattr(path(name).c_str(), key, value, sizeof value);
        return length < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(length));
    }

    // The inode and, where the file system tells one, the birth time in
    // nanoseconds, as a record writes them ("1234/1766998800123456789").
    std::string inode_and_birth(const std::string& name) const {
        struct statx status = {};
        if (statx(AT_FDCWD, path(name).c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0) return "?";
        std::string text = std::to_string(status.stx_ino);
        if ((status.stx_mask & STATX_BTIME) != 0) {
            text += "/" + std::to_string(static_cast<unsigned long long>(status.stx_btime.tv_sec) * 1000000000ULL +
                                         status.stx_btime.tv_nsec);
        }
        return text;
    }
};

TEST_F(Owners, AGenerationRecordsItsFileItsInodeItsModeAndTheLimit) {
    write_file(path("hosts"), "h");
    chmod(path("hosts").c_str(), 0640);
    ASSERT_EQ(run({"hosts", "7"}).status, EXIT_DONE);
    EXPECT_EQ(record("hosts.B1", "user.keepgen.owner"), inode_and_birth("hosts") + " hosts");
    EXPECT_EQ(record("hosts.B1", "user.keepgen.mode"), std::to_string(geteuid()) + " " + std::to_string(getegid()) + " 640");
    EXPECT_EQ(record("hosts.B1", "user.keepgen.limit"), "7");
    // A link backed up under its own name records that name.
    ASSERT_EQ(symlink("hosts", path("alias").c_str()), 0);
    ASSERT_EQ(run({"alias", "3"}).status, EXIT_DONE);
    EXPECT_EQ(record("alias.B1", "user.keepgen.owner"), inode_and_birth("hosts") + " alias");
}

// As two cron lines or two unit instances run them: the stem's set stays
// its first file's, the second file of the stem gets a set of its whole
// name, and each set holds its own file's content only.
TEST_F(Owners, TwoRunsOverFilesOfOneStemNeverMixThem) {
    write_file(path("issue"), "issue 1");
    write_file(path("issue.net"), "net 1");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        RunResult first = run({"issue", "10"});
        EXPECT_EQ(first.status, EXIT_DONE);
        RunResult second = run({"issue.net", "10"});
        EXPECT_EQ(second.console, console_start() + "Processing issue.net..\n\r");
        EXPECT_EQ(second.status, EXIT_DONE);
        write_file(path("issue.net"), "net 2");
    }
    EXPECT_EQ(read_file(path("issue.B1")), "issue 1");
    EXPECT_FALSE(file_exists(path("issue.B2")));
    EXPECT_EQ(read_file(path("issue.net.B1")), "net 1");
    EXPECT_EQ(read_file(path("issue.net.B2")), "net 2");
    EXPECT_EQ(record("issue.net.B1", "user.keepgen.owner"), inode_and_birth("issue.net") + " issue.net");
    // In one run, in either order.
    write_file(path("issue"), "issue 2");
    write_file(path("issue.net"), "net 3");
    RunResult both = run({"issue.net", "issue", "10"});
    EXPECT_EQ(both.status, EXIT_DONE);
    EXPECT_EQ(read_file(path("issue.B2")), "issue 2");
    EXPECT_EQ(read_file(path("issue.net.B3")), "net 3");
    // A file whose own name is its stem can have no set of its own name:
    // where another file owns the stem's set, it is passed over.
    write_file(path("w.conf"), "w");
    write_file(path("w"), "plain");
    ASSERT_EQ(run({"w.conf", "10"}).status, EXIT_DONE);
    RunResult plain = run({"w", "10"});
    EXPECT_EQ(plain.console, console_start() + "Processing w..\n\r..file shares its generations with w.conf, skipped\n\r");
    EXPECT_EQ(plain.status, EXIT_NOT_BACKED_UP);  // named on the command line
    EXPECT_EQ(read_file(path("w.B1")), "w");
}

TEST_F(Owners, ARenamedOwnerKeepsItsSetAndAMissingOneKeepsItToo) {
    write_file(path("app.conf"), "v1");
    ASSERT_EQ(run({"app.conf", "5"}).status, EXIT_DONE);
    // Renamed: the file with the recorded inode takes its set over, and its
    // new generations record the new name.
    ASSERT_EQ(rename(path("app.conf").c_str(), path("app.ini").c_str()), 0);
    {
        // Changed in place, so that it keeps its inode.
        FILE* file = std::fopen(path("app.ini").c_str(), "a");
        ASSERT_NE(file, nullptr);
        std::fputs(" and v2", file);
        std::fclose(file);
    }
    RunResult renamed = run({"app.ini", "5"});
    EXPECT_EQ(renamed.status, EXIT_DONE) << renamed.console;
    EXPECT_EQ(read_file(path("app.B2")), "v1 and v2");
    EXPECT_EQ(record("app.B2", "user.keepgen.owner"), inode_and_birth("app.ini") + " app.ini");
    // Gone for a run: another file of the stem does not take the set, and
    // gets one of its own name.
    ASSERT_EQ(rename(path("app.ini").c_str(), path("elsewhere").c_str()), 0);
    write_file(path("app.txt"), "another file");
    RunResult other = run({"app.txt", "5"});
    EXPECT_EQ(other.status, EXIT_DONE) << other.console;
    EXPECT_FALSE(file_exists(path("app.B3")));
    EXPECT_EQ(read_file(path("app.txt.B1")), "another file");
}

// Where the records cannot be kept, the set is as one without them; where
// keeping them fails otherwise, the backup is made all the same and the
// run says so.
TEST_F(Owners, RecordsThatCannotBeKeptCostNoBackup) {
    write_file(path("a.conf"), "a");
    RunResult unsupported = run({"a.conf", "3"}, with_fault("call=xattr;nth=1;every=1;errno=95"));
    EXPECT_EQ(unsupported.status, EXIT_DONE);
    EXPECT_EQ(unsupported.standard_error, "");
    EXPECT_EQ(read_file(path("a.B1")), "a");
    EXPECT_EQ(record("a.B1", "user.keepgen.owner"), "(none)");
    // Without a record, a file of the same stem is treated as before.
    write_file(path("a.txt"), "t");
    EXPECT_EQ(run({"a.txt", "3"}).status, EXIT_DONE);

    write_file(path("b.conf"), "b");
    RunResult failed = run({"b.conf", "3"}, with_fault("call=xattr;nth=2;errno=5;path=NEW"));
    EXPECT_EQ(failed.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(failed.console, console_start() + "Processing b.conf..\n\rCannot record whose generation b.B1 is\n\r");
    EXPECT_EQ(failed.standard_error.rfind("Cannot record whose generation it is: System error 5", 0), 0u)
        << failed.standard_error;
    EXPECT_EQ(read_file(path("b.B1")), "b");
}

TEST_F(Owners, ARestoreNeverWritesAnotherFilesContent) {
    write_file(path("ld.so.cache"), "binary cache");
    write_file(path("ld.so.conf"), "include conf");
    ASSERT_EQ(run({"ld.so.cache", "10"}).status, EXIT_DONE);  // ld.B1 is the cache's
    // ld.so.conf's history is of its whole name, and holds nothing yet.
    RunResult refused = history({"--restore", "1", "--limit", "10", "ld.so.conf"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.standard_error, "keepgen-history: ld.so.conf has no generation 1\n");
    EXPECT_EQ(read_file(path("ld.so.conf")), "include conf");
    EXPECT_EQ(history({"--show", "1", "ld.so.conf"}).status, 2);
    EXPECT_EQ(history({"--diff", "1", "ld.so.conf"}).status, 2);
    EXPECT_EQ(history({"--show", "1", "ld.so.cache"}).standard_output, "binary cache");

    // No record, and another file of the stem: only with --force.
    write_file(path("x.conf"), "x now");
    write_file(path("x.ini"), "other");
    write_file(path("x.B1"), "x before");
    RunResult shared = history({"--restore", "1", "--limit", "10", "x.conf"});
    EXPECT_EQ(shared.status, 2);
    EXPECT_NE(shared.standard_error.find("--force"), std::string::npos) << shared.standard_error;
    EXPECT_EQ(read_file(path("x.conf")), "x now");
    RunResult diff = history({"--diff", "1", "x.conf"});
    EXPECT_NE(diff.standard_output.find("--- x.B1 (generation 1, of a set shared with x.ini)"), std::string::npos)
        << diff.standard_output;
    EXPECT_EQ(history({"--restore", "1", "--limit", "10", "--force", "x.conf"}).status, 0);
    EXPECT_EQ(read_file(path("x.conf")), "x before");
}

TEST_F(Owners, AGenerationNamedAsAFileIsToldAsOne) {
    write_file(path("hosts"), "h1");
    ASSERT_EQ(run({"hosts", "10"}).status, EXIT_DONE);
    write_file(path("hosts"), "h2");
    ASSERT_EQ(run({"hosts", "10"}).status, EXIT_DONE);
    RunResult listed = history({"hosts.B1"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.standard_output, "hosts.B1 is generation 1 of hosts\n");
    RunResult refused = history({"--restore", "2", "--limit", "10", "hosts.B1"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(read_file(path("hosts.B1")), "h1");
    // Without a record, the files of the stem are named.
    write_file(path("w.B1"), "w");
    write_file(path("w.a"), "a");
    write_file(path("w.b"), "b");
    EXPECT_EQ(history({"w.B1"}).standard_output, "w.B1 is generation 1 of the set of w, shared by w.a and w.b\n");
}

// A new file that the file system gives the number of a file that has gone
// (ext4 gives a freed number to the next new file at once) is a stranger to
// that file's set: its birth time tells it apart. It gets a set of its own.
TEST_F(Owners, ANewFileWithAGoneFilesNumberIsAStrangerToItsSet) {
    write_file(path("a"), "OLD");
    write_file(path("a.x"), "X");
    ASSERT_EQ(run({"a*", "5"}).status, EXIT_DONE);
    struct stat gone = {};
    ASSERT_EQ(stat(path("a").c_str(), &gone), 0);
    ASSERT_EQ(unlink(path("a").c_str()), 0);
    // Files are made, and kept, until one has the gone file's number.
    bool reused = false;
    for (int tried = 0; tried < 2000 && !reused; ++tried) {
        write_file(path("a.new"), "NEW");
        struct stat made = {};
        ASSERT_EQ(stat(path("a.new").c_str(), &made), 0);
        reused = made.st_ino == gone.st_ino;
        if (!reused) {
            ASSERT_EQ(rename(path("a.new").c_str(), path("spare" + std::to_string(tried)).c_str()), 0);
        }
    }
    if (!reused) GTEST_SKIP() << "the file system gave no new file the gone file's number";
    if (inode_and_birth("a.new").find('/') == std::string::npos) GTEST_SKIP() << "the file system keeps no birth times";
    RunResult result = run({"a.new", "5"});
    EXPECT_EQ(result.status, EXIT_DONE) << result.console;
    EXPECT_EQ(read_file(path("a.B1")), "OLD");
    EXPECT_FALSE(file_exists(path("a.B2")));
    EXPECT_EQ(read_file(path("a.new.B1")), "NEW");
    RunResult listed = history({"a.new"});
    EXPECT_NE(listed.standard_output.find("B1"), std::string::npos);
    EXPECT_EQ(history({"--show", "1", "a.new"}).standard_output, "NEW");
}

TEST_F(Owners, ARestoreWithoutALimitTakesTheOneRecorded) {
    write_file(path("app.conf"), "v1");
    ASSERT_EQ(run({"app.conf", "2"}).status, EXIT_DONE);
    write_file(path("app.conf"), "v2");
    ASSERT_EQ(run({"app.conf", "2"}).status, EXIT_DONE);
    write_file(path("app.conf"), "v3");
    // Kept with limit 2: the backup of v3 rotates, as keepgen's run would.
    RunResult restored = history({"--restore", "1", "app.conf"});
    EXPECT_EQ(restored.status, 0) << restored.standard_error;
    EXPECT_EQ(read_file(path("app.conf")), "v1");
    EXPECT_EQ(read_file(path("app.B1")), "v2");
    EXPECT_EQ(read_file(path("app.B2")), "v3");
    EXPECT_FALSE(file_exists(path("app.B3")));
    // Where nothing is recorded, the limit must be given.
    write_file(path("old.conf"), "now");
    write_file(path("old.B1"), "before");
    RunResult without = history({"--restore", "1", "old.conf"});
    EXPECT_EQ(without.status, 2);
    EXPECT_NE(without.standard_error.find("--restore needs --limit L"), std::string::npos) << without.standard_error;
}

}  // namespace

namespace {

// Files of a real /etc whose stems other files share: before whole-name
// sets, each but one of a stem was left without a backup.
const char* const ETC_FILES[] = {
    "fpc-3.2.2.cfg", "fpc-3.2.2.cfg.bak", "hosts",      "hosts.allow", "hosts.deny", "issue",     "issue.net",
    "ld.so.cache",   "ld.so.conf",        "locale.alias", "locale.gen", "magic",     "magic.mime",
};

}  // namespace

// A wildcard run over them, three times with every file edited between:
// every file gets a history of its own, every generation holds only its own
// file's content, and the folder's listing credits each set to its file.
TEST_F(Owners, EveryFileOfAnEtcLikeFolderGetsAHistoryOfItsOwn) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        for (const char* name : ETC_FILES) write_file(path(name), std::string(name) + " version " + std::to_string(round));
        RunResult result = run({"*", "5"});
        EXPECT_EQ(result.status, EXIT_DONE) << result.console;
        EXPECT_EQ(result.console.find("skipped"), std::string::npos) << result.console;
    }
    for (const char* name : ETC_FILES) {
        SCOPED_TRACE(name);
        for (int number = 1; number <= 3; ++number) {
            RunResult shown = history({"--show", std::to_string(number), name});
            EXPECT_EQ(shown.status, 0) << shown.standard_error;
            EXPECT_EQ(shown.standard_output, std::string(name) + " version " + std::to_string(number));
        }
        EXPECT_EQ(history({"--show", "4", name}).status, 2);
    }
    RunResult listed = history({"."});
    EXPECT_EQ(listed.status, 0) << listed.standard_error;
    for (const char* name : ETC_FILES) {
        EXPECT_NE(listed.standard_output.find("  " + std::string(name) + "  3 generations"), std::string::npos)
            << name << "\n" << listed.standard_output;
    }
    // Each file once, and nothing else but the folder's heading.
    std::size_t lines = 0;
    for (char c : listed.standard_output) lines += c == '\n';
    EXPECT_EQ(lines, 1 + std::size(ETC_FILES)) << listed.standard_output;
}
