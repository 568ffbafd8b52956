#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/locks.h"
#include "tests/keepgen_runs.h"
#include "tests/keepgen_test.h"

namespace {

class Generations : public KeepgenTest {
protected:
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
};

TEST_F(Generations, AFirstRunWritesGenerationOneAndAnUnchangedFileGetsNothing) {
    write_file(path("CONFIG.SYS"), "first");
    RunResult first = run({"CONFIG.SYS", "3"});
    EXPECT_EQ(first.console, console_start() + "Processing CONFIG.SYS..\n\r");
    EXPECT_EQ(first.status, EXIT_DONE);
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

// "v2" to "v<last>", then "new": the set after a rotation of generations
// 1 to last.
std::vector<std::string> rotated(int last) {
    std::vector<std::string> contents;
    for (int number = 2; number <= last; ++number) contents.push_back("v" + std::to_string(number));
    contents.push_back("new");
    return contents;
}

// A changed x.ini with generations present ("v<n>" in number n), a limit,
// and what the run must show and leave: lines that its console must hold
// (or the whole console after the banner), a line it must not hold, and
// the generations afterwards, numbers 1 up, "" where none may be.
TEST_F(Generations, NumberRotationAndDiscoveryFollowTheNamesAndTheLimit) {
    const struct {
        const char* what;
        std::vector<int> present;
        const char* limit;
        std::string whole_console;
        std::vector<std::string> console_holds;
        std::string console_lacks;
        std::vector<std::string> after;
    } cases[] = {
        {"below the limit the next number", {1, 2}, "3",
         " Processing x.ini..\n\r"
         "The last backup was 2 for this file\n\r"
         "Most recent backup is: x.B2\n\r"
         "..file has changed since last backup\n\r"
         "Backing x.ini as x.B3..\n\r"
         "Successful completion!\n\r",
         {}, "", {"v1", "v2", "new", ""}},
        {"at the limit the oldest goes and the others move down", {1, 2, 3}, "3",
         " Processing x.ini..\n\r"
         "The last backup was 3 for this file\n\r"
         "Most recent backup is: x.B3\n\r"
         "..file has changed since last backup\n\r"
         "Erasing x.B1\n\r"
         "Renaming x.B2 as x.B1\n\r"
         "Renaming x.B3 as x.B2\n\r"
         "Backing x.ini as x.B3..\n\r"
         "Successful completion!\n\r",
         {}, "", {"v2", "v3", "new", ""}},
        {"generation numbers are hexadecimal", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, "17", "",
         {"Renaming x.Bb as x.Ba\n\r", "Renaming x.B10 as x.Bf\n\rRenaming x.B11 as x.B10\n\r"}, "", rotated(17)},
        {"a lower limit rotates at the present size", {1, 2, 3, 4, 5}, "3", "", {}, "",
         {"v2", "v3", "v4", "v5", "new", ""}},
        {"limit 1 replaces the only generation", {1}, "1", "", {"Erasing x.B1\n\rBacking x.ini as x.B1..\n\r"},
         "Renaming", {"new"}},
        {"discovery stops at the first missing number", {1, 2, 4}, "9", "",
         {"The last backup was 2 for this file\n\rMost recent backup is: x.B2\n\r"}, "", {"v1", "v2", "new", "v4"}},
        {"without generation 1 there is none", {2}, "9", "",
         {"The last backup was 0 for this file\n\rMost recent backup is: x.B0\n\r"}, "", {"new", "v2"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        ScratchFolder folder;
        write_file(folder / "x.ini", "new");
        for (int number : entry.present) write_file(folder / ("x.B" + hex(number)), "v" + std::to_string(number));
        RunOptions options;
        options.folder = folder.path();
        RunResult result = run_keepgen({"/V", "x.ini", entry.limit}, options);
        EXPECT_EQ(result.status, EXIT_DONE);
        if (!entry.whole_console.empty()) {
            EXPECT_EQ(result.console, console_start() + entry.whole_console);
        }
        for (const std::string& line : entry.console_holds) {
            EXPECT_NE(result.console.find(line), std::string::npos) << line;
        }
        if (!entry.console_lacks.empty()) {
            EXPECT_EQ(result.console.find(entry.console_lacks), std::string::npos);
        }
        for (std::size_t index = 0; index < entry.after.size(); ++index) {
            std::string name = folder / ("x.B" + hex(static_cast<int>(index) + 1));
            EXPECT_EQ(file_exists(name) ? read_file(name) : "", entry.after[index]) << name;
        }
    }
}

TEST_F(Generations, TwoHundredFiftyFiveIsTheHighestNumberWhateverTheLimit) {
    write_file(path("x.ini"), "new");
    make_generations(255);
    RunResult result = run({"/V", "x.ini", "1000"});
    EXPECT_NE(result.console.find("The last backup was ff for this file\n\r"), std::string::npos);
    EXPECT_NE(result.console.find("Backing x.ini as x.Bff..\n\r"), std::string::npos);
    EXPECT_FALSE(file_exists(path("x.B100")));
    EXPECT_EQ(generation_contents(255), rotated(255));
}

// Same-size contents that differ in one byte, at the first, a middle and
// the last byte, for sizes just below, at and just above the comparison's
// block (65,280 bytes) and the 64 KiB above which a file counts as large
// and is read ahead: each size ends its reading at another place.
struct ComparisonCase {
    std::string what;
    std::string file, latest;
    bool changed;
};

std::vector<ComparisonCase> one_byte_apart() {
    std::vector<ComparisonCase> cases;
    for (std::size_t size : {std::size_t{65279}, std::size_t{65280}, std::size_t{65281}, std::size_t{65535},
                             std::size_t{65536}, std::size_t{65537}}) {
        std::string content(size, '\0');
        for (std::size_t index = 0; index < size; ++index) content[index] = static_cast<char>(index * 13 % 251);
        for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
            std::string other = content;
            other[at] = static_cast<char>(other[at] ^ 0x20);
            cases.push_back({std::to_string(size) + " bytes, byte " + std::to_string(at) + " differs", content, other,
                             true});
        }
        cases.push_back({std::to_string(size) + " bytes, equal", content, content, false});
    }
    return cases;
}

TEST_F(Generations, ComparisonCountsEveryByteAndTheLength) {
    const std::string block(65280, 'b');
    std::vector<ComparisonCase> cases = {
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
    for (ComparisonCase& entry : one_byte_apart()) cases.push_back(std::move(entry));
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
        if (entry.changed && file_exists(generation("x", 2))) {
            EXPECT_EQ(read_file(generation("x", 2)), entry.file);
        }
    }
}

// Drops the file's pages from memory, so that its next reading comes from
// the disk: false where its file system keeps them (tmpfs).
bool evict_from_memory(const std::string& name) {
    int handle = open(name.c_str(), O_RDONLY);
    if (handle < 0) return false;
    bool dropped = fdatasync(handle) == 0 && posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED) == 0;
    char first[4096];
    iovec block = {first, sizeof first};
    dropped = dropped && preadv2(handle, &block, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
    close(handle);
    return dropped;
}

// A range longer than the 16 MiB that the comparison asks for ahead, once
// a block of it is not in memory: read from memory, from the disk, and
// from the disk for one file only, a difference is found wherever it is,
// and none where there is none.
TEST_F(Generations, ComparisonReadAheadFindsEveryDifference) {
    const std::size_t size = (16u << 20) + 3 * 65280 + 5;
    std::string content(size, '\0');
    for (std::size_t index = 0; index < size; ++index) content[index] = static_cast<char>(index * 31 % 253);
    struct Case {
        std::string what;
        long long differs_at;  // -1: equal
        bool file_cold, generation_cold;
    };
    std::vector<Case> cases;
    for (long long at : {-1LL, 0LL, static_cast<long long>(16u << 20) + 1, static_cast<long long>(size) - 1}) {
        for (auto cold : {std::array<bool, 2>{false, false}, std::array<bool, 2>{true, true},
                          std::array<bool, 2>{false, true}}) {
            cases.push_back({"byte " + std::to_string(at) + (cold[0] ? ", file from disk" : "") +
                                 (cold[1] ? ", generation from disk" : ""),
                             at, cold[0], cold[1]});
        }
    }
    bool reached_disk = true;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        std::string latest = content;
        if (entry.differs_at >= 0) latest[entry.differs_at] = static_cast<char>(latest[entry.differs_at] ^ 0x40);
        write_file(path("x.ini"), content);
        unlink(generation("x", 2).c_str());
        write_file(generation("x", 1), latest);
        if (entry.file_cold && !evict_from_memory(path("x.ini"))) reached_disk = false;
        if (entry.generation_cold && !evict_from_memory(generation("x", 1))) reached_disk = false;
        RunResult result = run({"/V", "x.ini", "5"});
        bool changed = entry.differs_at >= 0;
        EXPECT_NE(result.console.find(changed ? "..file has changed since last backup\n\r" : "..file is same as backup.\n\r"),
                  std::string::npos);
        EXPECT_EQ(file_exists(generation("x", 2)), changed);
    }
    // The cases from memory count all the same; those meant from the disk
    // did not reach it.
    if (!reached_disk) GTEST_SKIP() << "the scratch folder's file system keeps its files' pages in memory";
}

TEST_F(Generations, CopiesAreExactAtBlockBoundaries) {
    std::string content;
    for (int index = 0; index < 130 * 65280 + 7; ++index) content += static_cast<char>(index * 7 % 251);
    // 130 blocks crosses the point where the copy starts writeback early.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65280}, std::size_t{65281},
                             std::size_t{130560}, std::size_t{130561}, std::size_t{130 * 65280 + 7}}) {
        std::string name = "s" + std::to_string(size);
        write_file(path(name + ".dat"), content.substr(0, size));
        EXPECT_EQ(run({name + ".dat", "2"}).status, EXIT_DONE);
        EXPECT_EQ(read_file(path(name + ".B1")), content.substr(0, size)) << size;
    }
}

TEST_F(Generations, AFileWhoseSizeIsNotItsContentIsCopiedAsItReads) {
    // 4,096 bytes by its size, five inside; and 0 bytes by its size, six inside.
    int tried = 0;
    for (const char* target : {"/sys/devices/system/cpu/online", "/proc/sys/kernel/ostype"}) {
        SCOPED_TRACE(target);
        std::string content;
        try {
            content = read_file(target);
        } catch (const std::exception&) {
            continue;
        }
        ++tried;
        unlink(path("p.ini").c_str());
        unlink(path("p.B1").c_str());
        ASSERT_EQ(symlink(target, path("p.ini").c_str()), 0);
        EXPECT_EQ(run({"p.ini", "3"}).status, EXIT_DONE);
        EXPECT_EQ(read_file(path("p.B1")), content);
        RunResult again = run({"/V", "p.ini", "3"});
        EXPECT_NE(again.console.find("..file is same as backup.\n\r"), std::string::npos);
        EXPECT_FALSE(file_exists(path("p.B2")));
    }
    if (tried == 0) GTEST_SKIP() << "neither file is here";
}

// A file of /proc is written by nobody: its times are those of an inode
// made a moment ago, its size is 0, and only its content, read to its end,
// tells whether it changed. The name of a process is such a file; for each
// run the test starts a process of its own under a name it chooses, so
// that nothing else on the machine changes what keepgen reads, and the
// file's inode is as new as keepgen's look at it.
class NamedProcess {
public:
    explicit NamedProcess(const char* name) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char done = prctl(PR_SET_NAME, name) == 0 ? 'y' : 'n';
            if (write(ready[1], &done, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char done = 'n';
        if (pid_ > 0 && read(ready[0], &done, 1) == 1 && done == 'y') named_ = true;
        close(ready[0]);
    }
    ~NamedProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool named() const { return named_; }
    std::string name_file() const { return "/proc/" + std::to_string(pid_) + "/comm"; }

private:
    pid_t pid_ = -1;
    bool named_ = false;
};

TEST_F(Generations, APseudoFileGetsANewGenerationOnlyWhenItReadsOtherwise) {
    if (access("/proc/self/comm", R_OK) != 0) GTEST_SKIP() << "no /proc/self/comm here";
    // Backs up the name file of a new process named `name`; returns the run.
    auto back_up_process_named = [&](const char* name, bool verbose) {
        NamedProcess process(name);
        EXPECT_TRUE(process.named());
        unlink(path("comm").c_str());
        EXPECT_EQ(symlink(process.name_file().c_str(), path("comm").c_str()), 0);
        RunOptions detached;
        detached.controlling_terminal = false;
        RunResult result = verbose ? run({"/V", "comm", "9"}) : run({"comm", "9"}, detached);
        // Looked at only now, so that keepgen's look made its inode.
        struct stat status = {};
        EXPECT_EQ(stat(process.name_file().c_str(), &status), 0);
        EXPECT_EQ(status.st_size, 0);
        return result;
    };

    EXPECT_EQ(back_up_process_named("keepgen-first", false).status, EXIT_DONE);
    EXPECT_EQ(read_file(path("comm.B1")), "keepgen-first\n");
    RunResult same = back_up_process_named("keepgen-first", true);
    EXPECT_EQ(same.status, EXIT_DONE);
    EXPECT_NE(same.console.find("..file is same as backup.\n\r"), std::string::npos) << same.console;
    EXPECT_FALSE(file_exists(path("comm.B2")));

    EXPECT_EQ(back_up_process_named("keepgen-second", false).status, EXIT_DONE);
    EXPECT_EQ(read_file(path("comm.B2")), "keepgen-second\n");
    EXPECT_EQ(read_file(path("comm.B1")), "keepgen-first\n");
    EXPECT_EQ(back_up_process_named("keepgen-second", false).status, EXIT_DONE);
    EXPECT_FALSE(file_exists(path("comm.B3")));
}

TEST_F(Generations, ADeviceOrFifoIsNeverOpened) {
    // A writer waiting for a reader is let go by any open for reading.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", path("f.ini").c_str()), 0);
    pid_t writer = fork();
    if (writer == 0) {
        alarm(30);
        int handle = open(path("fifo").c_str(), O_WRONLY);
        _exit(handle >= 0 ? 0 : 1);
    }
    ASSERT_TRUE(wait_until_sleeping_in(writer, "wait_for_partner"));
    RunResult result = run({"f.ini", "fifo", "3"});
    // Still waiting for a reader: keepgen never was one.
    EXPECT_TRUE(wait_until_sleeping_in(writer, "wait_for_partner")) << "keepgen opened the FIFO";
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "keepgen opened the FIFO";
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);  // both are reported as files that cannot be opened
    EXPECT_EQ(count_of(result.console, "Cannot open"), 2u);
}

TEST_F(Generations, ALongStemRotatesWithinTheNumbersThatFitAndStopsNoOtherFile) {
    // A 252-byte stem: "stem.B1" to "stem.Bf" fit 255 bytes, "stem.B10" does not.
    const std::string stem(252, 's');
    write_file(path(stem + ".c"), "new");
    for (int number = 1; number <= 15; ++number) write_file(path(stem + ".B" + hex(number)), "v" + std::to_string(number));
    // A 253-byte stem: not even generation 1's name fits.
    const std::string longer(253, 'l');
    write_file(path(longer + ".c"), "l");
    write_file(path("next.ini"), "next");
    RunResult result = run({stem + ".c", longer + ".c", "next.ini", "20"});
    EXPECT_EQ(result.console, console_start() + "Processing " + stem + ".c..\n\r"
                                               "Processing " + longer + ".c..\n\r"
                                               "Cannot open " + longer + ".B1\n\r"
                                               "Processing next.ini..\n\r");
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(read_file(path(stem + ".B1")), "v2");
    EXPECT_EQ(read_file(path(stem + ".Bf")), "new");
    EXPECT_EQ(read_file(path("next.B1")), "next");
}

TEST_F(Generations, AFileWithHolesGetsAGenerationWithHoles) {
    // 64 MiB by its size, 1 MiB of data in two places.
    std::string name = path("sparse.img");
    int handle = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(handle, 0);
    std::string data(512 * 1024, 'd');
    ASSERT_EQ(pwrite(handle, data.data(), data.size(), 4 << 20), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(pwrite(handle, data.data(), data.size(), 40 << 20), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(handle, 64 << 20), 0);
    close(handle);
    struct stat file, generation;
    ASSERT_EQ(stat(name.c_str(), &file), 0);
    if (file.st_blocks * 512 >= file.st_size) GTEST_SKIP() << "this file system keeps no holes";
    EXPECT_EQ(run({"sparse.img", "3"}).status, EXIT_DONE);
    ASSERT_EQ(stat(path("sparse.B1").c_str(), &generation), 0);
    EXPECT_EQ(generation.st_size, file.st_size);
    EXPECT_LE(generation.st_blocks, file.st_blocks + 2 * 8);  // within a block per hole
    EXPECT_TRUE(read_file(path("sparse.B1")) == read_file(name));
}

// A file of 8 MiB by its size with the pieces given (offset, bytes), holes
// elsewhere: false where the file system keeps no holes.
bool lay_out_with_holes(const std::string& name, const std::vector<std::pair<long, std::string>>& pieces) {
    int handle = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (handle < 0) return false;
    bool written = ftruncate(handle, 8 << 20) == 0;
    for (const auto& [offset, bytes] : pieces) {
        written = written && pwrite(handle, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    }
    struct stat status;
    written = written && fstat(handle, &status) == 0 && status.st_blocks * 512 < status.st_size;
    close(handle);
    return written;
}

TEST_F(Generations, FilesWithHolesCompareByTheirDataAndTheirHoles) {
    const std::string data(256 * 1024, 'd');
    std::string last_changed = data;
    last_changed.back() = 'e';
    const std::vector<std::pair<long, std::string>> file = {{1 << 20, data}, {5 << 20, data}};
    const struct {
        const char* what;
        std::vector<std::pair<long, std::string>> generation;
        bool changed;
    } cases[] = {
        {"the same data in the same places", file, false},
        {"the last byte of the second range differs", {{1 << 20, data}, {5 << 20, last_changed}}, true},
        {"a byte in a hole of the file's", {{1 << 20, data}, {3 << 20, "x"}, {5 << 20, data}}, true},
        {"zeros written where the file has a hole", {{1 << 20, data}, {3 << 20, std::string(65536, '\0')},
                                                     {5 << 20, data}}, false},
        {"the data in other places", {{2 << 20, data}, {5 << 20, data}}, true},
    };
    if (!lay_out_with_holes(path("x.img"), file)) GTEST_SKIP() << "this file system keeps no holes";
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        unlink(path("x.B2").c_str());
        ASSERT_TRUE(lay_out_with_holes(path("x.B1"), entry.generation));
        RunResult result = run({"/V", "x.img", "5"});
        EXPECT_NE(result.console.find(entry.changed ? "..file has changed since last backup\n\r"
                                                    : "..file is same as backup.\n\r"),
                  std::string::npos);
        EXPECT_EQ(file_exists(path("x.B2")), entry.changed);
    }
}

TEST_F(Generations, TheStemComesFromTheFilesOwnName) {
    mkdir(path("my.dir").c_str(), 0755);
    write_file(path("my.dir/setup.ini"), "setup");
    write_file(path(".bashrc"), "rc");
    write_file(path("README"), "readme");
    EXPECT_EQ(run({"./my.dir/setup.ini", "./.bashrc", "README", "3"}).status, EXIT_DONE);
    EXPECT_EQ(read_file(path("my.dir/setup.B1")), "setup");
    EXPECT_EQ(read_file(path(".bashrc.B1")), "rc");
    EXPECT_EQ(read_file(path("README.B1")), "readme");
    EXPECT_FALSE(file_exists(path(".B1")));
    EXPECT_FALSE(file_exists(path("my.B1")));
}

TEST_F(Generations, EveryFileOfAStemGetsAHistoryOfItsOwn) {
    // As in /etc: issue and issue.net share the stem "issue", ld.so.conf and
    // ld.so.cache the stem "ld". The first of each stem (by byte order, in a
    // wildcard's run) keeps the stem's set; the other gets a set of its
    // whole name.
    for (const char* name : {"issue", "issue.net", "ld.so.conf", "ld.so.cache", "hosts"}) {
        write_file(path(name), std::string("content of ") + name);
    }
    RunResult first = run({"*", "5"});
    EXPECT_EQ(first.console, console_start() +
                                 "Processing hosts..\n\r"
                                 "Processing issue..\n\r"
                                 "Processing issue.net..\n\r"
                                 "Processing ld.so.cache..\n\r"
                                 "Processing ld.so.conf..\n\r");
    EXPECT_EQ(first.status, EXIT_DONE);
    RunResult second = run({"*", "5"});
    EXPECT_EQ(second.console, first.console);  // the generations match "*" too, and go in silence
    EXPECT_EQ(second.status, EXIT_DONE);
    EXPECT_EQ(run({"issue", "issue.net", "5"}).status, EXIT_DONE);
    EXPECT_EQ(list_folder(scratch.path()),
              (std::vector<std::string>{"hosts", "hosts.B1", "issue", "issue.B1", "issue.net", "issue.net.B1", "ld.B1",
                                        "ld.so.cache", "ld.so.conf", "ld.so.conf.B1"}));
    EXPECT_EQ(read_file(path("issue.B1")), "content of issue");
    EXPECT_EQ(read_file(path("issue.net.B1")), "content of issue.net");
    EXPECT_EQ(read_file(path("ld.B1")), "content of ld.so.cache");
    EXPECT_EQ(read_file(path("ld.so.conf.B1")), "content of ld.so.conf");
}

TEST_F(Generations, TheSameFileNamedTwiceIsBackedUpOnce) {
    mkdir(path("d").c_str(), 0755);
    write_file(path("d/a.conf"), "a");
    ASSERT_EQ(symlink("a.conf", path("d/l.ini").c_str()), 0);  // a stem of its own: a set of its own
    RunResult result = run({"/V", "d/a.conf", "./d/a.conf", "d/l.ini", "5"});
    EXPECT_EQ(count_of(result.console, "Processing"), 2u) << result.console;
    EXPECT_EQ(result.status, EXIT_DONE);
    EXPECT_EQ(list_folder(path("d")), (std::vector<std::string>{"a.B1", "a.conf", "l.B1", "l.ini"}));
}

TEST_F(Generations, AFileThatIsOneOfItsOwnGenerationsIsNeverBackedUpIntoIt) {
    make_generations(3, "notes");
    write_file(path("hard.ini"), "h");
    write_file(path("hard.B1"), "h1");
    unlink(path("hard.ini").c_str());
    ASSERT_EQ(link(path("hard.B1").c_str(), path("hard.ini").c_str()), 0);
    write_file(path("soft.B1"), "s1");
    ASSERT_EQ(symlink("soft.B1", path("soft.ini").c_str()), 0);
    for (const char* name : {"notes.B1", "notes.B3", "hard.ini", "soft.ini"}) {
        SCOPED_TRACE(name);
        RunResult result = run({name, "3"});
        EXPECT_EQ(result.console, console_start() + "Processing " + name +
                                      "..\n\r..file is one of its own generations, skipped\n\r");
        EXPECT_EQ(result.status, EXIT_DONE);
    }
    EXPECT_EQ(generation_contents(3, "notes"), (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"hard.B1", "hard.ini", "notes.B1", "notes.B2",
                                                                     "notes.B3", "soft.B1", "soft.ini"}));
    // Names that are no generation names are files like any other.
    write_file(path("other.B01"), "zero");
    EXPECT_EQ(run({"other.B01", "3"}).status, EXIT_DONE);
    EXPECT_EQ(read_file(path("other.B1")), "zero");
}

TEST_F(Generations, AWildcardNeverBacksUpGenerationsIntoTheirOwnSet) {
    // Three versions under "*": without the rule the set would read
    // v1 v2 v1 v2 v3, the generations backed up as files of their own.
    for (const char* version : {"v1", "v2", "v3"}) {
        write_file(path("app.conf"), version);
        RunResult result = run({"*", "5"});
        EXPECT_EQ(result.console, console_start() + "Processing app.conf..\n\r");
        EXPECT_EQ(result.status, EXIT_DONE);
    }
    EXPECT_EQ(generation_contents(3, "app"), (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_FALSE(file_exists(path("app.B4")));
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
    EXPECT_EQ(result.status, EXIT_DONE);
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
                                  "Backing b.ini as b.B1..\n\r");
    EXPECT_EQ(result.standard_error, " : The file or its folder does not exist.\n");
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);  // a file went without its backup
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

// Discovery looks at the names only: a lock on an older generation stops
// nothing, while the newest, which the comparison reads, must be opened, and
// a lock of the program's own user on it ends the run as a failed probe does,
// with the error number as its status and the line naming what holds it.
TEST_F(Generations, OnlyALockOnTheNewestGenerationStopsTheRun) {
    const struct {
        int locked;
        std::string console;
        int status;
        bool next_file_backed_up;
        std::vector<std::string> after;
    } cases[] = {
        {1, "Processing x.ini..\n\rProcessing a.ini..\n\r", EXIT_DONE, true, {"v1", "v2", "new"}},
        {2, "Processing x.ini..\n\rError finding latest file: x.B2 is locked by process ", ERR_ACCESS, false,
         {"v1", "v2", ""}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.locked);
        ScratchFolder folder;
        write_file(folder / "a.ini", "a");
        write_file(folder / "x.ini", "new");
        write_file(folder / "x.B1", "v1");
        write_file(folder / "x.B2", "v2");
        LockHolder holder(folder / ("x.B" + hex(entry.locked)), Lock::FLOCK_EXCLUSIVE);
        ASSERT_TRUE(holder.granted());
        RunOptions options;
        options.folder = folder.path();
        RunResult result = run_keepgen({"x.ini", "a.ini", "3"}, options);
        EXPECT_EQ(result.console.substr(0, console_start().size() + entry.console.size()), console_start() + entry.console);
        if (entry.status != EXIT_DONE) {
            std::string holder = " of " + owner_text(geteuid());
            EXPECT_EQ(result.console.substr(result.console.size() - holder.size()), holder);
            EXPECT_EQ(result.standard_error.substr(0, 33), "Error finding latest file: Access");
        }
        EXPECT_EQ(result.status, entry.status);
        EXPECT_EQ(file_exists(folder / "a.B1"), entry.next_file_backed_up);
        for (std::size_t index = 0; index < entry.after.size(); ++index) {
            std::string name = folder / ("x.B" + hex(static_cast<int>(index) + 1));
            EXPECT_EQ(file_exists(name) ? read_file(name) : "", entry.after[index]) << name;
        }
    }
}

// A file left without its backup is told, whatever kept it out.
TEST_F(Generations, ALockedFileIsToldAndItsGenerationsStayUntouched) {
    write_file(path("x.ini"), "new");
    make_generations(2);
    LockHolder holder(path("x.ini"), Lock::FLOCK_EXCLUSIVE);
    ASSERT_TRUE(holder.granted());
    RunResult result = run({"x.ini", "2"});
    EXPECT_EQ(result.console, console_start() + "Processing x.ini..\n\r..file is locked by another program, not backed up\n\r");
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_EQ(generation_contents(2), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(Generations, ALinkAtAGenerationsNameIsNeverFollowed) {
    // A link planted as generation 2 would make the file look unchanged
    // forever; a dangling one as generation 1 would be written through. It
    // is no generation: the file is not backed up, and the run goes on.
    for (const char* target : {"x.ini", "elsewhere"}) {
        SCOPED_TRACE(target);
        ScratchFolder folder;
        write_file(folder / "x.ini", "new");
        write_file(folder / "x.B1", "v1");
        std::string planted = std::string(target) == "x.ini" ? "x.B2" : "x.B1";
        if (planted == "x.B1") unlink((folder / "x.B1").c_str());
        ASSERT_EQ(symlink(target, (folder / planted).c_str()), 0);
        write_file(folder / "y.ini", "y");
        RunOptions options;
        options.folder = folder.path();
        RunResult result = run_keepgen({"x.ini", "y.ini", "5"}, options);
        EXPECT_EQ(result.console, console_start() + "Processing x.ini..\n\r.." + planted + " is a symbolic link of " +
                                      owner_text(geteuid()) + ": not backed up\n\rProcessing y.ini..\n\r");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
        EXPECT_EQ(read_file(folder / "x.ini"), "new");
        EXPECT_FALSE(file_exists(folder / "elsewhere"));
        EXPECT_EQ(read_file(folder / "y.B1"), "y");
    }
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
        EXPECT_EQ(run({name + ".ini", "2"}).status, EXIT_DONE);
        struct stat status;
        ASSERT_EQ(stat(path(name + ".B1").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, entry.generation) << std::oct << entry.file;
    }
}

TEST_F(Generations, GenerationsBelongToTheFilesOwnerAndNoOtherGroup) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give files other owners";
    const struct {
        const char* what;
        uid_t file_owner;
        gid_t file_group;
        mode_t folder_mode;
        gid_t folder_group;
        bool unprivileged;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } cases[] = {
        {"root backs up another user's file", 65534, 65534, 0755, 0, false, 65534, 65534, 0640},
        {"a set-group-ID folder does not lend its group", 0, 0, 02775, 65534, false, 0, 0, 0640},
        {"a group the user is not in gives no group bits", 65534, 0, 0777, 65534, true, 65534, 65534, 0600},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        ScratchFolder folder;
        chown(folder.path().c_str(), 65534, entry.folder_group);
        chmod(folder.path().c_str(), entry.folder_mode);
        write_file(folder / "x.ini", "x");
        chown((folder / "x.ini").c_str(), entry.file_owner, entry.file_group);
        chmod((folder / "x.ini").c_str(), 0640);
        RunOptions options;
        options.folder = folder.path();
        options.unprivileged = entry.unprivileged;
        EXPECT_EQ(run_keepgen({"x.ini", "3"}, options).status, EXIT_DONE);
        struct stat status;
        ASSERT_EQ(lstat((folder / "x.B1").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, entry.owner);
        EXPECT_EQ(status.st_gid, entry.group);
        EXPECT_EQ(status.st_mode & 07777, entry.mode) << std::oct << (status.st_mode & 07777);
    }
}

// The extended attribute of a POSIX ACL: a version, then (tag, permissions,
// id) entries in tag order.
std::string acl_attribute(const std::vector<std::array<unsigned, 3>>& entries) {
    std::string value;
    auto append = [&](unsigned number, int bytes) {
        for (int index = 0; index < bytes; ++index) value += static_cast<char>((number >> (8 * index)) & 0xff);
    };
    append(2, 4);
    for (const auto& entry : entries) {
        append(entry[0], 2);
        append(entry[1], 2);
        append(entry[2], 4);
    }
    return value;
}

TEST_F(Generations, AFoldersDefaultAclMakesNoGenerationMoreReadable) {
    // A default ACL that would let uid 65534 read every new file, whatever
    // the file it was copied from allows.
    constexpr unsigned USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20, UNDEFINED = 0xffffffff;
    std::string acl = acl_attribute(
        {{USER_OBJ, 6, UNDEFINED}, {USER, 6, 65534}, {GROUP_OBJ, 4, UNDEFINED}, {MASK, 6, UNDEFINED}, {OTHER, 0, UNDEFINED}});
    if (setxattr(scratch.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    }
    write_file(path("x.ini"), "secret");
    removexattr(path("x.ini").c_str(), "system.posix_acl_access");  // the file's own: none
    chmod(path("x.ini").c_str(), 0640);
    EXPECT_EQ(run({"x.ini", "3"}).status, EXIT_DONE);
    char value[256];
    EXPECT_EQ(getxattr(path("x.B1").c_str(), "system.posix_acl_access", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    struct stat status;
    ASSERT_EQ(stat(path("x.B1").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0040u & (status.st_mode & 077));
    EXPECT_EQ(read_file(path("x.B1")), "secret");
}

// A folder that may be written but not read gets its generation, but its
// new name cannot be flushed to disk, and the run says so.
TEST_F(Generations, AFolderThatCannotBeReadIsBackedUpAndItsUnflushedNameTold) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    write_file(path("x.ini"), "x");
    scratch.give_to_unprivileged_user();
    chmod(scratch.path().c_str(), 0333);
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run({"x.ini", "3"}, options);
    chmod(scratch.path().c_str(), 0755);
    EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
    EXPECT_NE(result.console.find("Cannot flush the names of the new generations in . to disk\n\r"), std::string::npos);
    EXPECT_EQ(result.standard_error.substr(0, 16), " : Access denied");
    EXPECT_EQ(read_file(path("x.B1")), "x");
}

TEST_F(Generations, AFilesAccessAclGoesWithItsGeneration) {
    // A 0640 file whose group may read nothing: the mode shows the mask
    // (r), but the group entry gives no access.
    constexpr unsigned USER_OBJ = 1, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20, UNDEFINED = 0xffffffff;
    std::string acl =
        acl_attribute({{USER_OBJ, 4, UNDEFINED}, {GROUP_OBJ, 0, UNDEFINED}, {MASK, 4, UNDEFINED}, {OTHER, 0, UNDEFINED}});
    write_file(path("x.ini"), "secret");
    if (setxattr(path("x.ini").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    }
    EXPECT_EQ(run({"x.ini", "3"}).status, EXIT_DONE);
    char value[256];
    ssize_t size = getxattr(path("x.B1").c_str(), "system.posix_acl_access", value, sizeof value);
    ASSERT_GT(size, 0);
    // The same entries, the owner's with read and write.
    std::string expected =
        acl_attribute({{USER_OBJ, 6, UNDEFINED}, {GROUP_OBJ, 0, UNDEFINED}, {MASK, 4, UNDEFINED}, {OTHER, 0, UNDEFINED}});
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(size)), expected);
    EXPECT_EQ(read_file(path("x.B1")), "secret");
}

TEST_F(Generations, AFolderThatCannotTakeTheNewGenerationChangesNothing) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    // The user's files in a folder the user cannot change: the copy comes
    // first, cannot be created, and the run ends before any rotation.
    write_file(path("x.ini"), "new");
    make_generations(3);
    chmod(scratch.path().c_str(), 0755);
    for (const char* name : {"x.ini", "x.B1", "x.B2", "x.B3"}) chown(path(name).c_str(), 65534, 65534);
    RunOptions options;
    options.unprivileged = true;
    RunResult result = run({"x.ini", "3"}, options);
    EXPECT_EQ(result.console, console_start(true) + "Processing x.ini..\n\rCannot open x.B3\n\r");
    EXPECT_EQ(result.standard_error.substr(0, 16), " : Access denied");
    EXPECT_EQ(result.status, EXIT_UNOPENABLE_GENERATION);
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"x.B1", "x.B2", "x.B3", "x.ini"}));
    EXPECT_EQ(generation_contents(3), (std::vector<std::string>{"v1", "v2", "v3"}));
}

TEST_F(Generations, AnotherUsersGenerationStopsTheRotationBeforeAnythingMoves) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    // In a sticky folder that all may write, another user's file at one of
    // the set's numbers is not the set's: first generation 1 is root's, then
    // generation 3 (which a rename could not move either).
    for (const char* foreign : {"x.B1", "x.B3"}) {
        SCOPED_TRACE(foreign);
        ScratchFolder folder;
        chmod(folder.path().c_str(), 01777);
        write_file(folder / "x.ini", "new");
        for (int number = 1; number <= 3; ++number) write_file(folder / ("x.B" + hex(number)), "v" + std::to_string(number));
        for (const char* name : {"x.ini", "x.B1", "x.B2", "x.B3"}) {
            if (std::string(name) != foreign) chown((folder / name).c_str(), 65534, 65534);
        }
        RunOptions options;
        options.folder = folder.path();
        options.unprivileged = true;
        RunResult result = run_keepgen({"/V", "x.ini", "3"}, options);
        std::string line = ".." + std::string(foreign) + " belongs to user 0, not to the owner of x.ini: not backed up\n\r";
        ASSERT_GE(result.console.size(), line.size());
        EXPECT_EQ(result.console.substr(result.console.size() - line.size()), line);
        EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
        EXPECT_EQ(result.console.find("Backing"), std::string::npos);
        EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
        EXPECT_EQ(list_folder(folder.path()), (std::vector<std::string>{"x.B1", "x.B2", "x.B3", "x.ini"}));
        for (int number = 1; number <= 3; ++number) {
            EXPECT_EQ(read_file(folder / ("x.B" + hex(number))), "v" + std::to_string(number));
        }
    }
}

TEST_F(Generations, OnASmallDiskEveryRunKeepsTheOldGenerationsAndSaysSo) {
    // In a mount namespace of its own, which ends with the child and takes
    // the small file system with it, whatever happens to the test.
    std::string small = path("small");
    mkdir(small.c_str(), 0755);
    std::string problems = in_private_mount_namespace([&]() -> std::string {
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) return "cannot mount";
        const std::string old_versions[] = {std::string(250000, '1'), std::string(250000, '2'), std::string(250000, '3')};
        for (int number = 1; number <= 3; ++number) write_file(small + "/f.B" + hex(number), old_versions[number - 1]);
        std::string found;
        for (int run = 0; run < 3; ++run) {
            write_file(small + "/f.txt", std::string(200000, static_cast<char>('a' + run)));
            RunOptions options;
            options.folder = small;
            RunResult result = run_keepgen({"f.txt", "3"}, options);
            if (result.status != EXIT_NOT_BACKED_UP) {
                found += "run " + std::to_string(run) + ": status " + std::to_string(result.status) + "; ";
            }
            if (result.console.find("Read or write error during backup\n\r") == std::string::npos) {
                found += "run " + std::to_string(run) + ": no message; ";
            }
            if (list_folder(small) != std::vector<std::string>{"f.B1", "f.B2", "f.B3", "f.txt"}) {
                found += "run " + std::to_string(run) + ": other files; ";
            }
            for (int number = 1; number <= 3; ++number) {
                if (read_file(small + "/f.B" + hex(number)) != old_versions[number - 1]) {
                    found += "run " + std::to_string(run) + ": generation " + hex(number) + " changed; ";
                }
            }
        }
        return found;
    });
    if (problems == "cannot mount" || problems == NO_MOUNT_NAMESPACE) {
        GTEST_SKIP() << "neither root nor a user namespace can mount a small file system here";
    }
    EXPECT_EQ(problems, "");
}

// A file's content, a folder as "", a symbolic link as "-> " and its target.
std::string content_or_link(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return "(missing)";
    if (S_ISDIR(status.st_mode)) return "";
    if (S_ISLNK(status.st_mode)) {
        char target[256];
        ssize_t length = readlink(path.c_str(), target, sizeof target);
        return "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return read_file(path);
}

class GenerationFaults : public Generations {
protected:
    // A run in the scratch folder that stops itself (SIGSTOP) in the middle
    // of its copy, holding the folder's lock and the file's lease.
    RunOptions held_in_its_copy() const {
        RunOptions held = with_fault("call=fdatasync;nth=1;signal=19");
        held.folder = scratch.path();
        return held;
    }
};

// One failing call, and what the run must show and leave: its console after
// the banner, the start of its report line, its status, and the whole folder.
struct FaultCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::string> arguments;
    const char* fault;
    std::string console;
    std::string report;
    int status;
    std::vector<std::pair<std::string, std::string>> after;
};

void expect_fault_cases(const std::vector<FaultCase>& cases) {
    for (const FaultCase& entry : cases) {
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
        std::vector<std::pair<std::string, std::string>> after;
        for (const std::string& name : list_folder(folder.path())) after.emplace_back(name, content_or_link(folder / name));
        EXPECT_EQ(after, entry.after);
    }
}

TEST_F(GenerationFaults, RunningOutOfMemoryForTheBuffersEndsWithItsStatus) {
    if (!allocation_faults_work()) GTEST_SKIP() << NO_ALLOCATION_FAULTS;
    expect_fault_cases({
        {"no memory for the comparison", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "3"}, "call=malloc;nth=2",
         "Processing x.ini..\n\rCannot alocate 65280 bytes of memory\n\r", " : System error 12",
         EXIT_NO_COMPARISON_BUFFERS, {{"x.B1", "v1"}, {"x.ini", "new"}}},
        {"no memory for the copy creates nothing", {{"x.ini", "new"}}, {"x.ini", "3"}, "call=malloc;nth=1",
         "Processing x.ini..\n\rCannot allocate 65280 bytes for copying.\n\r", " : System error 12",
         EXIT_NO_COPY_BUFFER, {{"x.ini", "new"}}},
    });
}

TEST_F(GenerationFaults, EachFailureEndsAsItsStatusAndLeavesTheFolderAsSaid) {
    const std::string block(65280, 'b');
    expect_fault_cases({
        // Discovery reads the folder: the one open of x.B1 is the newest's,
        // whose failure ends the run as a failed probe does.
        {"latest generation cannot be opened", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "3"},
         "call=open;nth=1;errno=13;path=x.B1", "Processing x.ini..\n\rError finding latest file: x.B1 cannot be opened",
         "Error finding latest file: Access denied", ERR_ACCESS, {{"x.B1", "v1"}, {"x.ini", "new"}}},
        // The new generation is created in the folder; ENOENT there means
        // the folder has gone.
        {"generation folder vanished", {{"x.ini", "x"}, {"y.ini", "y"}}, {"x.ini", "y.ini", "3"},
         "call=open;nth=1;errno=2;path=NEW", "Processing x.ini..\n\rCannot open x.B1\n\rProcessing y.ini..\n\r",
         " : The file or its folder does not exist.",
         EXIT_NOT_BACKED_UP, {{"x.ini", "x"}, {"y.B1", "y"}, {"y.ini", "y"}}},
        // The close of the file fails while the vanished folder is being
        // handled: the decision and the report still follow the folder.
        {"failed close after a vanished folder", {{"x.ini", "x"}, {"y.ini", "y"}}, {"x.ini", "y.ini", "3"},
         "call=open;nth=1;errno=2;path=NEW|call=close;nth=1;path=x.ini",
         "Processing x.ini..\n\rCannot open x.B1\n\rProcessing y.ini..\n\r",
         " : The file or its folder does not exist.",
         EXIT_NOT_BACKED_UP, {{"x.ini", "x"}, {"y.B1", "y"}, {"y.ini", "y"}}},
        {"failed flush", {{"a.ini", "a"}, {"b.ini", "b"}}, {"a.ini", "b.ini", "2"}, "call=fdatasync;nth=1;errno=5",
         "Processing a.ini..\n\rRead or write error during backup\n\rProcessing b.ini..\n\r",
         " : System error 5 (an errno value, see errno(3)).",
         EXIT_NOT_BACKED_UP, {{"a.ini", "a"}, {"b.B1", "b"}, {"b.ini", "b"}}},
        {"full disk at the limit", {{"x.ini", block + "new"}, {"x.B1", "v1"}, {"x.B2", "v2"}}, {"x.ini", "2"},
         "call=copy_file_range;nth=1;errno=28;path=NEW", "Processing x.ini..\n\rRead or write error during backup\n\r",
         " : The disk took only part of the data, or none: check free space", EXIT_NOT_BACKED_UP,
         {{"x.B1", "v1"}, {"x.B2", "v2"}, {"x.ini", block + "new"}}},
        // Generation 3 is removed just before its rename (the third: after
        // the move aside of generation 1 and the rename of 2), as another
        // process might; what had moved moves back.
        {"generation vanished before its rename", {{"x.ini", "new"}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}},
         {"x.ini", "3"}, "call=rename;nth=3;remove=x.B3", "Processing x.ini..\n\rRenaming failed", "", ERR_NOT_FOUND,
         {{"x.B1", "v1"}, {"x.B2", "v2"}, {"x.ini", "new"}}},
        // Something takes the generation's name while the copy is made:
        // it is never opened, followed or replaced.
        {"planted file", {{"x.ini", "new"}}, {"x.ini", "3"}, "call=fdatasync;nth=1;plant=file:x.B1",
         "Processing x.ini..\n\rCannot open x.B1\n\r", " : Access denied",
         EXIT_UNOPENABLE_GENERATION, {{"x.B1", "planted"}, {"x.ini", "new"}}},
        {"planted hard link to the file", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "3"},
         "call=fdatasync;nth=1;plant=hardlink:x.ini:x.B2", "Processing x.ini..\n\rCannot open x.B2\n\r",
         " : Access denied", EXIT_UNOPENABLE_GENERATION, {{"x.B1", "v1"}, {"x.B2", "new"}, {"x.ini", "new"}}},
        {"planted folder", {{"x.ini", "new"}}, {"x.ini", "3"}, "call=fdatasync;nth=1;plant=folder:x.B1",
         "Processing x.ini..\n\rCannot open x.B1\n\r", " : Access denied",
         EXIT_UNOPENABLE_GENERATION, {{"x.B1", ""}, {"x.ini", "new"}}},
        {"planted link", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "3"}, "call=fdatasync;nth=1;plant=link:x.B2",
         "Processing x.ini..\n\rCannot open x.B2\n\r", " : Access denied", EXIT_UNOPENABLE_GENERATION,
         {{"x.B1", "v1"}, {"x.B2", "-> planted"}, {"x.ini", "new"}}},
        {"link refused at the limit", {{"x.ini", "new"}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}},
         {"x.ini", "3"}, "call=linkat;nth=1;errno=28", "Processing x.ini..\n\rCannot open x.B3\n\r",
         " : Access denied",
         EXIT_UNOPENABLE_GENERATION, {{"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}, {"x.ini", "new"}}},
        // Where the kernel will not link an unnamed file by its handle, the
        // link goes through /proc; where the file system has no unnamed
        // files, the copy is made under a temporary name.
        {"link by handle refused", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "1"},
         "call=linkat;nth=1;every=1;errno=2;empty_path=1", "Processing x.ini..\n\r", "", EXIT_DONE,
         {{"x.B1", "new"}, {"x.ini", "new"}}},
        {"no unnamed files", {{"x.ini", "new"}, {"x.B1", "v1"}, {"x.B2", "v2"}}, {"x.ini", "2"},
         "call=open;nth=1;every=1;errno=95;tmpfile=1", "Processing x.ini..\n\r", "", EXIT_DONE,
         {{"x.B1", "v2"}, {"x.B2", "new"}, {"x.ini", "new"}}},
        {"no unnamed files, failed write", {{"x.ini", "new"}, {"x.B1", "v1"}}, {"x.ini", "1"},
         "call=open;nth=1;every=1;errno=95;tmpfile=1|call=copy_file_range;nth=1;errno=5;path=NEW",
         "Processing x.ini..\n\rRead or write error during backup\n\r", " : System error 5", EXIT_NOT_BACKED_UP,
         {{"x.B1", "v1"}, {"x.ini", "new"}}},
        // A failed folder flush: the generation and the rotation are
        // complete and stay, but the run says that they may not last.
        {"failed folder flush", {{"x.ini", "new"}, {"x.B1", "v1"}, {"x.B2", "v2"}}, {"x.ini", "2"},
         "call=fsync;nth=1;errno=5", "Processing x.ini..\n\rCannot flush the names of the new generations in . to disk\n\r",
         " : System error 5", EXIT_NOT_BACKED_UP, {{"x.B1", "v2"}, {"x.B2", "new"}, {"x.ini", "new"}}},
        // A writer that takes no lock tries to cut the file short during
        // the copy. The read lease makes it wait (here, inside keepgen, its
        // wait is broken off) and the copy it broke is made again, whole.
        {"file cut short during the copy", {{"x.ini", block + block + "tail"}}, {"x.ini", "3"},
         "call=read;nth=2;truncate=x.ini;path=x.ini", "Processing x.ini..\n\r", "", EXIT_DONE,
         {{"x.B1", block + block + "tail"}, {"x.ini", block + block + "tail"}}},
    });
}


TEST_F(GenerationFaults, ARunStartedDuringAnotherWaitsForIt) {
    write_file(path("app.conf"), "v6");
    make_generations(5, "app");
    // The first run is held in the middle of its copy, before its rotation.
    KeepgenProcess first({"app.conf", "5"}, held_in_its_copy());
    ASSERT_TRUE(wait_until_stopped(first.pid()));
    RunOptions plain;
    plain.folder = scratch.path();
    KeepgenProcess second({"/V", "app.conf", "5"}, plain);
    ASSERT_TRUE(second.wait_for_console("..waiting for another keepgen run on these generations\n\r"));
    kill(first.pid(), SIGCONT);
    RunResult first_result = first.finish();
    RunResult second_result = second.finish();
    EXPECT_EQ(first_result.status, EXIT_DONE);
    EXPECT_EQ(second_result.status, EXIT_DONE);
    EXPECT_NE(second_result.console.find(" Processing app.conf..\n\r"
                                         "..waiting for another keepgen run on these generations\n\r"
                                         "The last backup was 5 for this file\n\r"),
              std::string::npos);
    EXPECT_NE(second_result.console.find("..file is same as backup.\n\r"), std::string::npos);
    // As one run after the other.
    EXPECT_EQ(generation_contents(5, "app"), (std::vector<std::string>{"v2", "v3", "v4", "v5", "v6"}));
    EXPECT_FALSE(file_exists(path("app.B6")));
}

TEST_F(GenerationFaults, AnInterruptEndsTheWaitForAnotherRun) {
    write_file(path("app.conf"), "new");
    KeepgenProcess first({"app.conf", "5"}, held_in_its_copy());
    ASSERT_TRUE(wait_until_stopped(first.pid()));
    RunOptions plain;
    plain.folder = scratch.path();
    KeepgenProcess second({"/V", "app.conf", "5"}, plain);
    ASSERT_TRUE(second.wait_for_console("..waiting for another keepgen run on these generations\n\r"));
    kill(second.pid(), SIGTERM);
    RunResult second_result = second.finish();
    kill(first.pid(), SIGCONT);
    EXPECT_EQ(second_result.status, EXIT_SIGNAL_BASE + SIGTERM);
    EXPECT_EQ(first.finish().status, EXIT_DONE);
    EXPECT_EQ(generation_contents(1, "app"), (std::vector<std::string>{"new"}));
}

TEST_F(GenerationFaults, ADifferentSizeIsAChangeWithoutReadingTheGeneration) {
    write_file(path("x.ini"), std::string(200000, 'x') + "one more line\n");
    write_file(path("x.B1"), std::string(200000, 'x'));
    std::string counts = scratch.path() + ".counts";
    RunResult result = run({"/V", "x.ini", "3"}, with_fault("path=x.B1;count=" + counts));
    EXPECT_NE(result.console.find("..file has changed since last backup\n\r"), std::string::npos);
    EXPECT_EQ(counted_calls(counts)["read"], 0);
    EXPECT_EQ(read_file(path("x.B2")), read_file(path("x.ini")));
}

TEST_F(GenerationFaults, ShortTransfersAreNoEnd) {
    // Every read of the file gives at most 1,000 bytes, as a network file
    // system may: the blocks are filled before they are compared or copied.
    const std::string content = std::string(65280, 'a') + std::string(70000, 'b');
    write_file(path("x.ini"), content);
    write_file(path("x.B1"), content);
    const std::string short_reads = "call=read;nth=1;every=1;short=1000;path=x.ini";
    RunResult unchanged = run({"/V", "x.ini", "1"}, with_fault(short_reads));
    EXPECT_NE(unchanged.console.find("..file is same as backup.\n\r"), std::string::npos);
    write_file(path("x.ini"), content + "more");
    EXPECT_EQ(run({"x.ini", "1"}, with_fault(short_reads)).status, EXIT_DONE);
    EXPECT_EQ(read_file(path("x.B1")), content + "more");
    // The kernel's copy may also give less than asked before the end.
    write_file(path("x.ini"), content + "again");
    EXPECT_EQ(run({"x.ini", "1"}, with_fault("call=copy_file_range;nth=1;every=1;short=4096;path=NEW")).status, EXIT_DONE);
    EXPECT_EQ(read_file(path("x.B1")), content + "again");
}

TEST_F(GenerationFaults, AnInterruptDuringTheCopyDiscardsItAndRotatesNothing) {
    std::string content(3 * 65280, 'c');
    write_file(path("x.ini"), content);
    make_generations(2);
    for (const char* at : {"call=copy_file_range;nth=1;signal=2;path=NEW", "call=write;nth=2;signal=2;path=NEW|call=copy_file_range;nth=1;every=1;errno=18",
                           "call=fdatasync;nth=1;signal=2"}) {
        SCOPED_TRACE(at);
        RunResult result = run({"x.ini", "2"}, with_fault(at));
        EXPECT_EQ(result.status, EXIT_SIGNAL_BASE + SIGINT);
        EXPECT_FALSE(result.signalled);
        EXPECT_EQ(result.standard_error, "keepgen: stopped by signal 2 (Interrupt)\n");
        EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"x.B1", "x.B2", "x.ini"}));
        EXPECT_EQ(generation_contents(2), (std::vector<std::string>{"v1", "v2"}));
    }
}

TEST_F(GenerationFaults, AnInterruptOnceTheRotationHasStartedEndsAfterIt) {
    write_file(path("x.ini"), "new");
    make_generations(3);
    RunResult result = run({"x.ini", "3"}, with_fault("call=rename;nth=2;signal=15"));
    EXPECT_EQ(result.status, EXIT_SIGNAL_BASE + SIGTERM);
    EXPECT_EQ(list_folder(scratch.path()), (std::vector<std::string>{"x.B1", "x.B2", "x.B3", "x.ini"}));
    EXPECT_EQ(generation_contents(3), (std::vector<std::string>{"v2", "v3", "new"}));
}

TEST_F(GenerationFaults, AnInterruptBetweenFilesStopsBeforeTheNext) {
    write_file(path("a.ini"), "a");
    write_file(path("b.ini"), "b");
    RunResult result = run({"a.ini", "b.ini", "2"}, with_fault("call=linkat;nth=1;signal=15"));
    EXPECT_EQ(result.status, EXIT_SIGNAL_BASE + SIGTERM);
    EXPECT_EQ(read_file(path("a.B1")), "a");  // the copy already complete was named
    EXPECT_FALSE(file_exists(path("b.B1")));
}

// A folder is flushed once as the run leaves it, after its last file; a run
// that ends on a failure or an interrupt leaves the flush out: a name lost in
// a power cut then leaves its content in the file, or the set as a repair
// brings it back (see the table of steps in rotation.cpp).
TEST_F(GenerationFaults, EveryChangedFolderIsFlushedOnceAsTheRunLeavesIt) {
    mkdir(path("a").c_str(), 0755);
    mkdir(path("b").c_str(), 0755);
    const struct {
        const char* what;
        bool backed_up_before;  // the files already have their generations
        std::vector<std::string> arguments;
        const char* extra_fault;
        long folder_flushes;
        int status;
    } cases[] = {
        // Both spellings of folder a count once.
        {"two folders, three new generations", false, {"a/x.ini", "./a/y.ini", "b/z.ini", "3"}, "", 2, EXIT_DONE},
        {"nothing changed", true, {"a/x.ini", "./a/y.ini", "b/z.ini", "3"}, "", 0, EXIT_DONE},
        {"a rotation", false, {"a/x.ini", "1"}, "", 1, EXIT_DONE},
        // Folder a is let go of, and flushed, as the run goes on to b, whose
        // new generation cannot be created.
        {"a fatal end", false, {"a/x.ini", "b/z.ini", "3"}, "|call=open;nth=1;errno=13;path=NEW", 0,
         EXIT_UNOPENABLE_GENERATION},
        {"a fatal end after a folder", false, {"a/x.ini", "b/z.ini", "3"}, "|call=open;nth=2;errno=13;path=NEW", 1,
         EXIT_UNOPENABLE_GENERATION},
        {"an interrupt", false, {"a/x.ini", "b/z.ini", "3"}, "|call=linkat;nth=1;signal=15", 0,
         EXIT_SIGNAL_BASE + SIGTERM},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        for (const char* name : {"a/x.ini", "a/y.ini", "b/z.ini"}) {
            write_file(path(name), std::string(entry.what) + name);
        }
        if (entry.backed_up_before) {
            ASSERT_EQ(run(entry.arguments).status, EXIT_DONE);
        }
        std::string counts = scratch.path() + ".counts";
        RunResult result = run(entry.arguments, with_fault("count=" + counts + entry.extra_fault));
        EXPECT_EQ(result.status, entry.status);
        EXPECT_EQ(counted_calls(counts)["fsync"], entry.folder_flushes);
    }
}

// The flush of a folder that the run leaves for another fails: the line
// names the folder left (not the one gone to), the run goes on, and the
// status says that a backup may not last; by a name typed and by a
// pattern, whose folder is opened to be read.
TEST_F(GenerationFaults, AFolderLeftWithItsNamesUnflushedIsNamedAndTheRunGoesOn) {
    mkdir(path("a").c_str(), 0755);
    mkdir(path("b").c_str(), 0755);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"a/x.ini", "b/z.ini", "3"}, std::vector<std::string>{"a/x.ini", "b/*.ini", "3"}}) {
        SCOPED_TRACE(arguments[1]);
        for (const char* name : {"a/x.B1", "b/z.B1"}) std::remove(path(name).c_str());
        write_file(path("a/x.ini"), "x");
        write_file(path("b/z.ini"), "z");
        RunResult result = run(arguments, with_fault("call=fsync;nth=1;errno=5"));
        EXPECT_EQ(result.status, EXIT_NOT_BACKED_UP);
        EXPECT_NE(result.console.find("Processing a/x.ini..\n\rCannot flush the names of the new generations in a to "
                                      "disk\n\rProcessing b/z.ini..\n\r"),
                  std::string::npos)
            << result.console;
        EXPECT_EQ(read_file(path("a/x.B1")), "x");
        EXPECT_EQ(read_file(path("b/z.B1")), "z");
    }
}

}  // namespace

namespace {

// A file that exists but cannot be opened or read is never passed over in
// silence: for each cause, a name typed or a wildcard's match gets its line
// after its own and the run ends 5; a read that fails counts as a change,
// and the copy (which reads nothing of it here) backs the file up.
TEST(NotBackedUp, EveryCauseIsToldForATypedNameAndAMatch) {
    enum class Cause { FLOCK, LOCKF, OFD, NO_RIGHT, OPEN_EIO, OPEN_EACCES, READ_EIO };
    const struct {
        Cause cause;
        const char* line;   // after "Processing x.conf..\n\r"; "" for none
        const char* report; // the start of standard error
        int status;
        bool backed_up;
    } cases[] = {
        {Cause::FLOCK, "..file is locked by another program, not backed up\n\r", "", EXIT_NOT_BACKED_UP, false},
        {Cause::LOCKF, "..file is locked by another program, not backed up\n\r", "", EXIT_NOT_BACKED_UP, false},
        {Cause::OFD, "..file is locked by another program, not backed up\n\r", "", EXIT_NOT_BACKED_UP, false},
        {Cause::NO_RIGHT, "..file cannot be read, not backed up\n\r", " : Access denied", EXIT_NOT_BACKED_UP, false},
        {Cause::OPEN_EIO, "..file cannot be read, not backed up\n\r", " : System error 5", EXIT_NOT_BACKED_UP, false},
        {Cause::OPEN_EACCES, "..file cannot be read, not backed up\n\r", " : Access denied", EXIT_NOT_BACKED_UP, false},
        {Cause::READ_EIO, "", "", EXIT_DONE, true},
    };
    for (const auto& entry : cases) {
        for (bool wildcard : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(entry.cause)) + (wildcard ? " wildcard" : " typed"));
            if (entry.cause == Cause::NO_RIGHT && !running_as_root()) continue;
            ScratchFolder folder;
            write_file(folder / "x.conf", "changed");
            write_file(folder / "x.B1", "before");
            RunOptions options;
            options.folder = folder.path();
            std::unique_ptr<LockHolder> holder;
            switch (entry.cause) {
            case Cause::FLOCK: holder.reset(new LockHolder(folder / "x.conf", Lock::FLOCK_EXCLUSIVE)); break;
            case Cause::LOCKF: holder.reset(new LockHolder(folder / "x.conf", Lock::POSIX_WRITE)); break;
            case Cause::OFD: holder.reset(new LockHolder(folder / "x.conf", Lock::OFD_WRITE)); break;
            case Cause::NO_RIGHT:
                folder.give_to_unprivileged_user();
                chmod((folder / "x.conf").c_str(), 0);
                options.unprivileged = true;
                break;
            case Cause::OPEN_EIO: options = with_fault("call=open;nth=1;errno=5;path=x.conf", options); break;
            case Cause::OPEN_EACCES: options = with_fault("call=open;nth=1;errno=13;path=x.conf", options); break;
            case Cause::READ_EIO: options = with_fault("call=read;nth=1;every=1;errno=5;path=x.conf", options); break;
            }
            if (holder) {
                ASSERT_TRUE(holder->granted());
            }
            RunResult result = run_keepgen({wildcard ? "*.conf" : "x.conf", "3"}, options);
            EXPECT_EQ(result.console, console_start(options.unprivileged) + "Processing x.conf..\n\r" + entry.line);
            EXPECT_EQ(result.standard_error.substr(0, std::strlen(entry.report)), entry.report);
            EXPECT_EQ(result.standard_error.empty(), entry.report[0] == '\0');
            EXPECT_EQ(result.status, entry.status);
            EXPECT_EQ(file_exists(folder / "x.B2"), entry.backed_up);
            EXPECT_EQ(read_file(folder / "x.B1"), "before");
        }
    }
}

// The newest generation, which the comparison needs, cannot be opened
// although it is the set's: the run ends as a failed look at a generation
// ends it, the line naming what stands there, the error number its status.
TEST(NotBackedUp, TheNewestGenerationsFailureEndsTheRunWithItsNumber) {
    const struct {
        const char* what;
        const char* fault;
        bool no_right;
        std::string line;
        const char* report;
        int status;
    } cases[] = {
        {"an I/O error", "call=open;nth=1;errno=5;path=x.B1", false, "Error finding latest file: x.B1 cannot be opened",
         "Error finding latest file: System error 5", ERR_SYSTEM},
        {"no right to read it", "", true, "Error finding latest file: x.B1 cannot be opened",
         "Error finding latest file: Access denied", ERR_ACCESS},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        if (entry.no_right && !running_as_root()) continue;
        ScratchFolder folder;
        write_file(folder / "x.conf", "changed");
        write_file(folder / "x.B1", "before");
        write_file(folder / "y.conf", "y");
        RunOptions options;
        options.folder = folder.path();
        if (entry.no_right) {
            folder.give_to_unprivileged_user();
            chmod((folder / "x.B1").c_str(), 0);
            options.unprivileged = true;
        }
        if (*entry.fault != '\0') options = with_fault(entry.fault, options);
        RunResult result = run_keepgen({"x.conf", "y.conf", "3"}, options);
        EXPECT_EQ(result.console, console_start(entry.no_right) + "Processing x.conf..\n\r" + entry.line);
        EXPECT_EQ(result.standard_error.substr(0, std::strlen(entry.report)), entry.report);
        EXPECT_EQ(result.status, entry.status);
        EXPECT_FALSE(file_exists(folder / "y.B1"));  // the run ended
    }
}

}  // namespace
