// One file, one history: each generation records the file it is a copy of
// (user.keepgen.owner, with its inode) and the limit it was kept with, and
// no run, nor keepgen-history, writes or reads a set as another file's.
#include <gtest/gtest.h>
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

    std::string inode(const std::string& name) const {
        struct stat status = {};
        stat(path(name).c_str(), &status);
        return std::to_string(status.st_ino);
    }
};

TEST_F(Owners, AGenerationRecordsItsFileItsInodeAndTheLimit) {
    write_file(path("hosts"), "h");
    ASSERT_EQ(run({"hosts", "7"}).status, EXIT_DONE);
    EXPECT_EQ(record("hosts.B1", "user.keepgen.owner"), inode("hosts") + " hosts");
    EXPECT_EQ(record("hosts.B1", "user.keepgen.limit"), "7");
    // A link backed up under its own name records that name.
    ASSERT_EQ(symlink("hosts", path("alias").c_str()), 0);
    ASSERT_EQ(run({"alias", "3"}).status, EXIT_DONE);
    EXPECT_EQ(record("alias.B1", "user.keepgen.owner"), inode("hosts") + " alias");
}

// As two cron lines or two unit instances run them: the second file of the
// stem is passed over, and each set holds its owner's content only.
TEST_F(Owners, TwoRunsOverFilesOfOneStemNeverMixThem) {
    write_file(path("issue"), "issue 1");
    write_file(path("issue.net"), "net 1");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        RunResult first = run({"issue", "10"});
        EXPECT_EQ(first.status, EXIT_DONE);
        RunResult second = run({"issue.net", "10"});
        EXPECT_EQ(second.console, console_start() + "Processing issue.net..\n\r"
                                                    "..file shares its generations with issue, skipped\n\r");
        EXPECT_EQ(second.status, EXIT_NOT_BACKED_UP);  // named on the command line
        write_file(path("issue.net"), "net 2");
    }
    EXPECT_EQ(read_file(path("issue.B1")), "issue 1");
    EXPECT_FALSE(file_exists(path("issue.B2")));
    // Within one run the recorded owner is backed up as usual when it comes
    // after the file that is passed over, which claims nothing.
    write_file(path("issue"), "issue 2");
    RunResult both = run({"issue.net", "issue", "10"});
    EXPECT_EQ(both.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(read_file(path("issue.B2")), "issue 2");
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
    EXPECT_EQ(record("app.B2", "user.keepgen.owner"), inode("app.ini") + " app.ini");
    // Gone for a run: another file of the stem does not take the set.
    ASSERT_EQ(rename(path("app.ini").c_str(), path("elsewhere").c_str()), 0);
    write_file(path("app.txt"), "another file");
    RunResult other = run({"app.txt", "5"});
    EXPECT_EQ(other.status, EXIT_NOT_BACKED_UP);
    EXPECT_NE(other.console.find("..file shares its generations with app.ini, skipped"), std::string::npos);
    EXPECT_FALSE(file_exists(path("app.B3")));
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
    RunResult refused = history({"--restore", "1", "--limit", "10", "ld.so.conf"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.standard_error.find("a copy of ld.so.cache"), std::string::npos) << refused.standard_error;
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
