// keepgen against other processes on the same files: a writer that changes
// the file under an exclusive lock, and a second keepgen run at the same
// time. No generation may ever be torn, and every run that fails must end
// with a status that a lock conflict explains: 5 when the writer held the
// file at the copy (1, 23 and 24, a generation's name or number taken by
// the other run, could only come from runs that do not wait for each
// other).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

constexpr int WRITER_ROUNDS = 200;
constexpr int RUNS_PER_RUNNER = 100;

// Version n of the file: several blocks, so that an unguarded copy could
// catch a write half done.
std::string version(int number) {
    std::string content = "version " + std::to_string(number) + "\n";
    content.append(150000, static_cast<char>('a' + number % 26));
    return content;
}

// Rewrites the file again and again, each time under an exclusive lock of
// another family (flock(2), then lockf(3)), in several writes.
[[noreturn]] void write_versions(const std::string& name) {
    for (int number = 1; number <= WRITER_ROUNDS; ++number) {
        int handle = open(name.c_str(), O_RDWR | O_CREAT, 0644);
        if (handle < 0) _exit(1);
        bool use_flock = number % 2 == 0;
        if (use_flock ? flock(handle, LOCK_EX) != 0 : lockf(handle, F_LOCK, 0) != 0) _exit(2);
        std::string content = version(number);
        if (ftruncate(handle, 0) != 0) _exit(3);
        for (std::size_t at = 0; at < content.size(); at += 40000) {
            std::size_t part = std::min<std::size_t>(40000, content.size() - at);
            if (write(handle, content.data() + at, part) != static_cast<ssize_t>(part)) _exit(4);
        }
        close(handle);  // drops either lock
        usleep(300);
    }
    _exit(0);
}

// Runs keepgen on the file over and over; each run's status, one per line,
// goes to `statuses` (a signal shows as 1000 + its number).
[[noreturn]] void run_repeatedly(const std::string& folder, const std::string& statuses) {
    FILE* out = fopen(statuses.c_str(), "w");
    if (out == nullptr) _exit(1);
    for (int run = 0; run < RUNS_PER_RUNNER; ++run) {
        pid_t child = fork();
        if (child == 0) {
            setsid();
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (chdir(folder.c_str()) != 0) _exit(126);
            std::string binary = keepgen_binary();
            execl(binary.c_str(), binary.c_str(), "x.ini", "5", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        fprintf(out, "%d\n", WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    fclose(out);
    _exit(0);
}

TEST(Concurrency, WritersAndASecondRunNeverTearAGeneration) {
    ScratchFolder scratch;
    write_file(scratch / "x.ini", version(0));
    pid_t writer = fork();
    if (writer == 0) write_versions(scratch / "x.ini");
    pid_t runners[2];
    for (int index = 0; index < 2; ++index) {
        runners[index] = fork();
        if (runners[index] == 0) run_repeatedly(scratch.path(), scratch.path() + ".runs" + std::to_string(index));
    }
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
    for (pid_t runner : runners) {
        waitpid(runner, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "runner failed";
    }

    std::set<std::string> versions;
    for (int number = 0; number <= WRITER_ROUNDS; ++number) versions.insert(version(number));
    int generations = 0;
    for (const std::string& name : list_folder(scratch.path())) {
        if (name == "x.ini") continue;
        ASSERT_EQ(name.rfind("x.B", 0), 0u) << "unexpected file " << name;
        EXPECT_EQ(versions.count(read_file(scratch / name)), 1u) << name << " is not a whole version";
        ++generations;
    }
    EXPECT_GT(generations, 0);

    std::map<int, int> outcomes;
    for (int index = 0; index < 2; ++index) {
        std::string statuses = scratch.path() + ".runs" + std::to_string(index);
        std::istringstream lines(read_file(statuses));
        unlink(statuses.c_str());
        for (int value; lines >> value;) ++outcomes[value];
    }
    std::string summary;
    for (const auto& [value, count] : outcomes) {
        summary += " status " + std::to_string(value) + ": " + std::to_string(count);
        EXPECT_TRUE(value == EXIT_DONE || value == EXIT_UNOPENABLE_GENERATION || value == EXIT_NOT_BACKED_UP ||
                    value == ERR_NOT_FOUND || value == ERR_ACCESS)
            << "status " << value;
    }
    std::printf("%d runs;%s; %d generations\n", 2 * RUNS_PER_RUNNER, summary.c_str(), generations);
}

// Two complete versions of 1 MiB that a torn copy would mix.
std::string megabyte_version(char seed) {
    std::string content(1 << 20, seed);
    for (std::size_t at = 0; at < content.size(); at += 4096) content[at] = static_cast<char>(seed + at / 4096 % 7);
    return content;
}

TEST(Concurrency, AWriterThatTakesNoLockNeverTearsAGeneration) {
    ScratchFolder scratch;
    const std::string versions[2] = {megabyte_version('a'), megabyte_version('b')};
    write_file(scratch / "x.ini", versions[0]);
    // Keeps the file open for writing, so that no lease can be had, and
    // rewrites it in place, a block at a time, with a pause between versions.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        int handle = open((scratch / "x.ini").c_str(), O_WRONLY);
        if (handle < 0) _exit(1);
        char ignored;
        for (int round = 0; read(stop[0], &ignored, 1) < 0; ++round) {
            const std::string& content = versions[round % 2];
            for (std::size_t at = 0; at < content.size(); at += 65536) {
                if (pwrite(handle, content.data() + at, 65536, static_cast<off_t>(at)) != 65536) _exit(2);
                usleep(200);  // a writer slower than a copy
            }
            usleep(25000);
        }
        _exit(0);
    }
    close(stop[0]);
    std::map<int, int> outcomes;
    for (int run = 0; run < 40; ++run) {
        RunOptions options;
        options.folder = scratch.path();
        options.controlling_terminal = false;
        ++outcomes[run_keepgen({"x.ini", "255"}, options).status];
    }
    close(stop[1]);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";

    int generations = 0;
    for (const std::string& name : list_folder(scratch.path())) {
        if (name == "x.ini") continue;
        std::string content = read_file(scratch / name);
        EXPECT_TRUE(content == versions[0] || content == versions[1]) << name << " is torn";
        ++generations;
    }
    EXPECT_GT(generations, 0);
    std::string summary;
    for (const auto& [value, count] : outcomes) {
        summary += " status " + std::to_string(value) + ": " + std::to_string(count);
        // 5: the file kept changing through every attempt at a copy.
        EXPECT_TRUE(value == EXIT_DONE || value == EXIT_NOT_BACKED_UP) << "status " << value;
    }
    std::printf("40 runs;%s; %d generations\n", summary.c_str(), generations);
}

TEST(Concurrency, AWriterWaitsUntilTheCopyHasLetGo) {
    ScratchFolder scratch;
    const std::string content(3 * 65280, 'c');
    write_file(scratch / "x.ini", content);
    // Held in the middle of its copy, with the file leased.
    RunOptions options = with_fault("call=copy_file_range;nth=1;signal=19;path=NEW");
    options.folder = scratch.path();
    KeepgenProcess keepgen({"x.ini", "3"}, options);
    ASSERT_TRUE(wait_until_stopped(keepgen.pid()));
    pid_t writer = fork();
    if (writer == 0) {
        int handle = open((scratch / "x.ini").c_str(), O_WRONLY);
        _exit(handle >= 0 ? 0 : 1);
    }
    EXPECT_TRUE(wait_until_sleeping_in(writer, "lease")) << "the writer's open did not wait for the lease";
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer's open did not wait";
    kill(keepgen.pid(), SIGCONT);
    RunResult result = keepgen.finish();
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(result.status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "x.B1"), content);  // the copy it broke, made again
}

}  // namespace

// A run over many files of one folder keeps its lock from file to file, and
// hands it over between two files to a run that asks for it (it looks for
// one every 100 ms): the second run is done while the first is still at its
// tenth file.
TEST(Concurrency, ARunHoldingTheFoldersLockHandsItOverBetweenFiles) {
    ScratchFolder scratch;
    std::vector<std::string> arguments;
    for (int number = 1; number <= 20; ++number) {
        std::string name = "a" + std::to_string(number) + ".ini";
        write_file(scratch / name, name);
        arguments.push_back(name);
    }
    arguments.push_back("3");
    write_file(scratch / "b.ini", "b");
    // Stopped in the flush of its second copy, then of its tenth.
    RunOptions options = with_fault("call=fdatasync;nth=2;signal=19|call=fdatasync;nth=10;signal=19");
    options.folder = scratch.path();
    KeepgenProcess first(arguments, options);
    ASSERT_TRUE(wait_until_stopped(first.pid()));
    RunOptions in_scratch;
    in_scratch.folder = scratch.path();
    KeepgenProcess second({"/V", "b.ini", "3"}, in_scratch);
    ASSERT_TRUE(second.wait_for_console("..waiting for another keepgen run on these generations\n\r"));
    // Longer than the first run goes between two looks for a waiting run.
    usleep(150 * 1000);
    kill(first.pid(), SIGCONT);
    RunResult handed = second.finish();
    EXPECT_EQ(handed.status, EXIT_DONE) << handed.console;
    EXPECT_EQ(read_file(scratch / "b.B1"), "b");
    ASSERT_TRUE(wait_until_stopped(first.pid()));
    EXPECT_FALSE(file_exists(scratch / "a10.B1"));  // the first run is not done
    kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.finish().status, EXIT_DONE);
    EXPECT_EQ(read_file(scratch / "a20.B1"), "a20.ini");
}
