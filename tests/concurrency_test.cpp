// keepgen against other processes on the same files: a writer that changes
// the file under an exclusive lock, and a second keepgen run at the same
// time. No generation may ever be torn, and every run that fails must end
// with a status that a lock conflict explains: 5 when the writer held the
// file at the copy (1, 23 and 24, a generation's name or number taken by
// the other run, could only come from runs that do not wait for each
// other).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <new>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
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

// A writer that takes no lock and keeps the file open for writing, so that
// no lease can be had. What keepgen promises against it: a generation is a
// content that the file held, unchanged, for the quiet time (10 ms) before
// the copy and through the copy and its second reading. keepgen tells the
// quiet time from the file's time of last change, which the kernel stamps
// from its clock tick, so a write can come up to a tick later than 10 ms
// before the copy.
constexpr long long QUIET_NS = 10'000'000;

// The writer's file: 16 blocks of 64 KiB, rewritten in place, one block a
// write, in rounds. Byte i of round r is 1 + (r + i / 4096) % 251: it
// differs from byte i of the round before, and each 4 KiB page from the
// pages beside it, so that any content the file held tells its round and
// how far into the round the writer had come, and a page out of place
// shows.
constexpr std::size_t BLOCK = 65536;
constexpr std::size_t BLOCKS = 16;
constexpr std::size_t FILE_SIZE = BLOCK * BLOCKS;
constexpr int ROUNDS = 250;  // the rounds that byte 0 tells apart

char byte_of_round(int round, std::size_t at) { return static_cast<char>(1 + (round + at / 4096) % 251); }

std::string round_content(int round) {
    std::string content(FILE_SIZE, '\0');
    for (std::size_t at = 0; at < FILE_SIZE; ++at) content[at] = byte_of_round(round, at);
    return content;
}

// The pauses the test chooses: between the blocks of a round, a writer
// slower than a copy and its second reading, and far below the quiet time;
// between rounds, and in every fourth round after its first half, far
// above it. The file then holds, for that long, half of one round and half
// of the one before: keepgen may keep it.
constexpr long BETWEEN_BLOCKS_US = 1000;
constexpr long BETWEEN_ROUNDS_US = 25000;
constexpr long IN_A_ROUND_US = 30000;

long pause_after(int round, std::size_t block) {
    if (block == BLOCKS - 1) return BETWEEN_ROUNDS_US;
    if (round % 4 == 0 && block == BLOCKS / 2 - 1) return IN_A_ROUND_US;
    return BETWEEN_BLOCKS_US;
}

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// When each write began and ended, as the writer saw its clock before and
// after it: write w is block w % BLOCKS of round w / BLOCKS + 1.
struct WriterLog {
    long long began[ROUNDS * BLOCKS];
    long long ended[ROUNDS * BLOCKS];
    int writes;
};

// The longest the file can have held round `round` written up to byte
// `upto` (and the round before from there on), whatever the scheduler did
// to the writer: from the beginning of the write that wrote byte upto - 1
// to the end of the one that overwrote byte upto; -1 if the first of them
// was never made.
long long longest_hold_ns(const WriterLog& log, int round, std::size_t upto) {
    constexpr long long FOREVER = 1LL << 62;
    long long from = -FOREVER;
    if (round > 0) {
        int last = (round - 1) * static_cast<int>(BLOCKS) + static_cast<int>((upto - 1) / BLOCK);
        if (last >= log.writes) return -1;
        from = log.began[last];
    }
    int next = upto < FILE_SIZE ? (round - 1) * static_cast<int>(BLOCKS) + static_cast<int>(upto / BLOCK)
                                : round * static_cast<int>(BLOCKS);
    long long to = next < log.writes ? log.ended[next] : FOREVER;
    return to - from;
}

// Which content the file held `content` is: its round and how far into the
// round; false if the file never held it.
bool content_held(const std::string& content, int* round, std::size_t* upto) {
    if (content.size() != FILE_SIZE) return false;
    *round = static_cast<unsigned char>(content[0]) - 1;
    if (*round < 0 || *round > ROUNDS) return false;
    const std::string written = round_content(*round);
    *upto = static_cast<std::size_t>(std::mismatch(content.begin(), content.end(), written.begin()).first -
                                     content.begin());
    if (*round == 0) return *upto == FILE_SIZE;
    return *upto == FILE_SIZE || content.compare(*upto, std::string::npos, round_content(*round - 1), *upto,
                                                 std::string::npos) == 0;
}

TEST(Concurrency, AWriterThatTakesNoLockLeavesOnlyContentsTheFileHeldForTheQuietTime) {
    ScratchFolder scratch;
    write_file(scratch / "x.ini", round_content(0));
    // The file's times are stamped from the coarse clock: a write's stamp
    // can be up to one of its ticks early.
    struct timespec tick;
    ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
    const long long shortest_allowed_ns = std::max(0LL, QUIET_NS - (tick.tv_sec * 1'000'000'000LL + tick.tv_nsec));

    void* shared = mmap(nullptr, sizeof(WriterLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* log = new (shared) WriterLog();
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        int handle = open((scratch / "x.ini").c_str(), O_WRONLY);
        if (handle < 0) _exit(1);
        char ignored;
        for (int round = 1; round <= ROUNDS && read(stop[0], &ignored, 1) < 0; ++round) {
            const std::string content = round_content(round);
            for (std::size_t block = 0; block < BLOCKS; ++block) {
                int write_number = log->writes;
                log->began[write_number] = monotonic_ns();
                if (pwrite(handle, content.data() + block * BLOCK, BLOCK, static_cast<off_t>(block * BLOCK)) !=
                    static_cast<ssize_t>(BLOCK)) {
                    _exit(2);
                }
                log->ended[write_number] = monotonic_ns();
                log->writes = write_number + 1;
                usleep(static_cast<useconds_t>(pause_after(round, block)));
            }
        }
        _exit(0);
    }
    close(stop[0]);
    std::map<int, int> outcomes;
    constexpr int RUNS = 40;
    for (int run = 0; run < RUNS; ++run) {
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
    int whole_rounds = 0;
    int half_rounds = 0;
    long long shortest_ns = -1;
    for (const std::string& name : list_folder(scratch.path())) {
        if (name == "x.ini") continue;
        ++generations;
        int round = 0;
        std::size_t upto = 0;
        if (!content_held(read_file(scratch / name), &round, &upto)) {
            ADD_FAILURE() << name << " holds a content that the file never held";
            continue;
        }
        long long hold_ns = longest_hold_ns(*log, round, upto);
        EXPECT_GE(hold_ns, shortest_allowed_ns)
            << name << " holds round " << round << " up to byte " << upto << ", which the file held for "
            << hold_ns / 1000 << " us at most";
        if (upto == FILE_SIZE) ++whole_rounds;
        if (upto == FILE_SIZE / 2) ++half_rounds;
        if (shortest_ns < 0 || hold_ns < shortest_ns) shortest_ns = hold_ns;
    }
    EXPECT_GT(generations, 0);
    std::string summary;
    for (const auto& [value, count] : outcomes) {
        summary += " status " + std::to_string(value) + ": " + std::to_string(count);
        // 5: the file kept changing through every attempt at a copy.
        EXPECT_TRUE(value == EXIT_DONE || value == EXIT_NOT_BACKED_UP) << "status " << value;
    }
    std::printf("%d runs;%s; %d writes; %d generations: %d of a whole round, %d of half of one, the shortest held "
                "%lld us at most (allowed: %lld)\n",
                RUNS, summary.c_str(), log->writes, generations, whole_rounds, half_rounds, shortest_ns / 1000,
                shortest_allowed_ns / 1000);
    munmap(shared, sizeof(WriterLog));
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

// A pattern whose folder another run holds locked is matched as any
// pattern, not from the reading under the lock, and its matches wait their
// turn: each backed up, in order, once the lock is let go.
TEST(Concurrency, APatternInAFolderThatAnotherRunHoldsIsMatchedAndWaits) {
    ScratchFolder scratch;
    write_file(scratch / "a.ini", "a");
    for (const char* name : {"c2.ini", "c1.ini", "c3.ini"}) write_file(scratch / name, name);
    // Stopped in the flush of its copy, the folder locked.
    RunOptions options = with_fault("call=fdatasync;nth=1;signal=19");
    options.folder = scratch.path();
    KeepgenProcess first({"a.ini", "3"}, options);
    ASSERT_TRUE(wait_until_stopped(first.pid()));
    RunOptions in_scratch;
    in_scratch.folder = scratch.path();
    KeepgenProcess second({"/V", "c*.ini", "a.ini", "3"}, in_scratch);
    ASSERT_TRUE(second.wait_for_console("..waiting for another keepgen run on these generations\n\r"));
    kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.finish().status, EXIT_DONE);
    RunResult waited = second.finish();
    EXPECT_EQ(waited.status, EXIT_DONE) << waited.console;
    std::size_t one = waited.console.find("Processing c1.ini..");
    std::size_t two = waited.console.find("Processing c2.ini..");
    std::size_t three = waited.console.find("Processing c3.ini..");
    EXPECT_TRUE(one != std::string::npos && one < two && two < three && three != std::string::npos) << waited.console;
    for (const char* name : {"c1", "c2", "c3"}) {
        EXPECT_EQ(read_file(scratch / (std::string(name) + ".B1")), std::string(name) + ".ini") << name;
    }
}
