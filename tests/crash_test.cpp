// A run that dies at any moment loses no version. Each command of a
// scenario runs once to learn its system calls, then once for each call,
// killed (strace's fault injection, SIGKILL) just before that call, or with
// that call failing (ENOSPC, EIO). After each, one further run puts right
// what the first left (for a restore, the same restore again), and the set
// and the file must then hold every version they held before, in the order
// they were written, none twice in a row, with no file left over: for a
// backup exactly the set a complete run gives; for a restore the file
// restored and every version kept or pushed out at the limit by a run that
// completed, and the same again once two keepgen runs have followed (one
// after a keepgen run that put the restore right). A power cut is played
// out the same way through the fault library's crash model, which also
// takes what was written but not flushed (PowerCut below).
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

using Files = std::map<std::string, std::string>;

// Contents of three blocks of the copy where a copy is shortened, so that a
// rewrite in place takes several calls that a kill can come between.
std::string version(int number) {
    return "version " + std::to_string(number) + "\n" + std::string(3 * 4096, static_cast<char>('a' + number));
}

enum class Command { BACKUP, RESTORE, RESTORE_IN_PLACE };

struct Scenario {
    const char* name;
    Files before;
    Command command;
    std::string preload_faults;  // the fault library's settings for every run, or ""
    // The generations after a complete backup or restore, in number order.
    std::vector<std::string> backed_up;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"first_backup", {{"f.conf", version(1)}}, Command::BACKUP, "", {version(1)}},
        {"change_below_the_limit", {{"f.conf", version(2)}, {"f.B1", version(1)}}, Command::BACKUP, "",
         {version(1), version(2)}},
        {"change_at_the_limit",
         {{"f.conf", version(4)}, {"f.B1", version(1)}, {"f.B2", version(2)}, {"f.B3", version(3)}},
         Command::BACKUP, "", {version(2), version(3), version(4)}},
        {"change_at_the_limit_without_unnamed_files",
         {{"f.conf", version(4)}, {"f.B1", version(1)}, {"f.B2", version(2)}, {"f.B3", version(3)}},
         Command::BACKUP, "call=open;nth=1;every=1;errno=95;tmpfile=1", {version(2), version(3), version(4)}},
        {"restore_at_the_limit",
         {{"f.conf", version(4)}, {"f.B1", version(1)}, {"f.B2", version(2)}, {"f.B3", version(3)}},
         Command::RESTORE, "", {version(2), version(3), version(4)}},
        {"restore_in_place_at_the_limit",
         {{"f.conf", version(4)}, {"f.B1", version(1)}, {"f.B2", version(2)}, {"f.B3", version(3)}},
         Command::RESTORE_IN_PLACE, "call=copy_file_range;nth=1;every=1;short=4096", {version(2), version(3), version(4)}},
        {"restore_below_the_limit", {{"f.conf", version(3)}, {"f.B1", version(1)}, {"f.B2", version(2)}},
         Command::RESTORE, "", {version(1), version(2), version(3)}},
        // The file deleted: the restore makes it again and keeps the set.
        {"restore_of_a_deleted_file", {{"f.B1", version(1)}, {"f.B2", version(2)}}, Command::RESTORE, "",
         {version(1), version(2)}},
    };
    return all;
}

void PrintTo(const Scenario& scenario, std::ostream* stream) { *stream << scenario.name; }

// Why the crash test does not run in a sanitized build: LeakSanitizer does
// not work under ptrace, and tracing every call of a sanitized binary takes
// many times as long; the plain build runs it.
const char* const SANITIZED = "the crash test runs in the plain build, not under the sanitizers";

bool sanitized() {
#ifdef KEEPGEN_SANITIZED
    return true;
#else
    return false;
#endif
}

bool strace_works() {
    static const int works = std::system("strace -qq -o /dev/null true > /dev/null 2>&1") == 0 ? 1 : 0;
    return works == 1;
}

std::vector<std::string> command_line(const Scenario& scenario) {
    switch (scenario.command) {
    case Command::BACKUP: return {"f.conf", "3"};
    case Command::RESTORE: return {"--restore", "1", "--limit", "3", "f.conf"};
    case Command::RESTORE_IN_PLACE: return {"--restore", "1", "--limit", "3", "--in-place", "f.conf"};
    }
    return {};
}

std::string joined(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    return second.empty() ? first : first + "|" + second;
}

// The scenario's command in `folder`, under strace with `strace_options`
// or, with none, on its own; with the scenario's fault settings and
// `faults` after them.
RunResult run_command(const Scenario& scenario, const ScratchFolder& folder, const std::vector<std::string>& strace_options,
                      const std::string& faults = "") {
    RunOptions options;
    options.folder = folder.path();
    if (scenario.command != Command::BACKUP) options.binary = KEEPGEN_HISTORY_BINARY;
    std::string settings = joined(scenario.preload_faults, faults);
    if (strace_options.empty()) {
        return run_keepgen(command_line(scenario), settings.empty() ? options : with_fault(settings, options));
    }
    options.under = {"strace", "-f", "-qq"};
    options.under.insert(options.under.end(), strace_options.begin(), strace_options.end());
    if (!settings.empty()) {
        options.under.push_back("-E");
        options.under.push_back(fault_preload());
        options.under.push_back("-E");
        options.under.push_back("FAULT_INJECTION=" + settings);
    }
    return run_keepgen(command_line(scenario), options);
}

void lay_out(const Scenario& scenario, const ScratchFolder& folder) {
    for (const auto& [name, content] : scenario.before) write_file(folder / name, content);
}

// The system calls that strace wrote into `trace` (a line a call, after
// the process's number), by name, and how often each was made; the trace
// is removed.
std::map<std::string, int> calls_in(const std::string& trace) {
    std::map<std::string, int> calls;
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::size_t start = line.find_first_not_of("0123456789 ");
        std::size_t open = line.find('(', start);
        if (start == std::string::npos || open == std::string::npos || line.compare(start, 5, "<... ") == 0) continue;
        std::string name = line.substr(start, open - start);
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos) ++calls[name];
    }
    unlink(trace.c_str());
    return calls;
}

// The system calls of a normal run, by name, and how often each is made.
std::map<std::string, int> calls_of(const Scenario& scenario) {
    ScratchFolder folder;
    lay_out(scenario, folder);
    std::string trace = folder.path() + ".trace";
    RunResult clean = run_command(scenario, folder, {"-o", trace});
    EXPECT_EQ(clean.status, 0) << clean.console << clean.standard_error;
    std::map<std::string, int> calls = calls_in(trace);
    EXPECT_GT(calls.size(), 10u) << "strace wrote no calls to count";
    return calls;
}

// The inode of `path` in hexadecimal, as a marker's name carries it, or "".
std::string inode_text(const std::string& path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) return "";
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(status.st_ino));
    return text;
}

// The names of the extended attributes of `path`, sorted, split by blanks.
std::string attribute_names(const std::string& path) {
    char list[4096];
    ssize_t length = llistxattr(path.c_str(), list, sizeof list);
    std::vector<std::string> names;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) names.emplace_back(list + at);
    std::sort(names.begin(), names.end());
    std::string told;
    for (const std::string& name : names) told += name + " ";
    return told;
}

struct Outcome {
    std::vector<std::string> generations;  // 1 up to the first missing number
    std::string file;
    std::vector<std::string> others;       // any other name in the folder
};

Outcome outcome_in(const ScratchFolder& folder) {
    Outcome found;
    for (int number = 1; file_exists(folder / ("f.B" + hex(number))); ++number) {
        found.generations.push_back(read_file(folder / ("f.B" + hex(number))));
    }
    found.file = file_exists(folder / "f.conf") ? read_file(folder / "f.conf") : "(gone)";
    for (const std::string& name : list_folder(folder.path())) {
        bool generation = fnmatch("f.B[1-9a-f]", name.c_str(), 0) == 0 || fnmatch("f.B[1-9a-f][0-9a-f]", name.c_str(), 0) == 0;
        if (name != "f.conf" && !(generation && static_cast<std::size_t>(std::strtol(name.c_str() + 3, nullptr, 16)) <=
                                                    found.generations.size())) {
            found.others.push_back(name);
        }
    }
    return found;
}

// What the file held before, as outcome_in tells it ("(gone)" for none).
std::string file_before(const Scenario& scenario) {
    auto file = scenario.before.find("f.conf");
    return file == scenario.before.end() ? "(gone)" : file->second;
}

// The versions from before, oldest first: the generations, then the file
// where there was one.
std::vector<std::string> versions_before(const Scenario& scenario) {
    std::vector<std::string> versions;
    for (int number = 1; scenario.before.count("f.B" + hex(number)) != 0; ++number) {
        versions.push_back(scenario.before.at("f.B" + hex(number)));
    }
    if (scenario.before.count("f.conf") != 0) versions.push_back(scenario.before.at("f.conf"));
    return versions;
}

// What is wrong with the set and the file after a restore of generation 1
// and a run after it; "" when nothing. Versions are told by their content:
// each from before is kept, as a generation or as the file; the ones kept
// as generations stand in the order they were written, and after them only
// versions written since (`newer`, or, in place, a rewrite a kill tore);
// none twice in a row; the file holds one of `files`.
std::string check_versions(const Scenario& scenario, const Outcome& after, const std::vector<std::string>& files,
                           const std::vector<std::string>& newer) {
    std::ostringstream broken;
    if (!after.others.empty()) broken << "left: " << after.others.front() << "; ";
    if (std::find(files.begin(), files.end(), after.file) == files.end()) broken << "the file holds neither version; ";
    std::vector<std::string> versions = versions_before(scenario);
    for (std::size_t index = 0; index < versions.size(); ++index) {
        bool kept = after.file == versions[index] ||
                    std::find(after.generations.begin(), after.generations.end(), versions[index]) != after.generations.end();
        if (!kept) broken << "version " << index + 1 << " lost; ";
    }
    std::size_t next = 0;
    bool newer_seen = false;
    for (std::size_t index = 0; index < after.generations.size(); ++index) {
        const std::string& generation = after.generations[index];
        auto old = std::find(versions.begin() + static_cast<std::ptrdiff_t>(next), versions.end(), generation);
        if (old != versions.end()) {
            if (newer_seen) broken << "generation " << index + 1 << " older than the one before it; ";
            next = static_cast<std::size_t>(old - versions.begin()) + 1;
            continue;
        }
        newer_seen = true;
        bool written_since = std::find(newer.begin(), newer.end(), generation) != newer.end();
        if (!written_since && scenario.command != Command::RESTORE_IN_PLACE) {
            broken << "generation " << index + 1 << " holds no version; ";
        }
    }
    for (std::size_t index = 1; index < after.generations.size(); ++index) {
        if (after.generations[index] == after.generations[index - 1]) broken << "a version twice in a row; ";
    }
    return broken.str();
}

// After the same restore again: the file is the version restored.
std::string check_restore(const Scenario& scenario, const Outcome& after) {
    const std::string& restored = scenario.before.at("f.B1");
    return check_versions(scenario, after, {restored}, {restored});
}

std::string check_backup(const Scenario& scenario, const Outcome& after) {
    std::ostringstream broken;
    if (!after.others.empty()) broken << "left: " << after.others.front() << "; ";
    if (after.file != scenario.before.at("f.conf")) broken << "the file changed; ";
    if (after.generations != scenario.backed_up) broken << "the set is not the one a complete backup gives; ";
    return broken.str();
}

// What runs after the faulted one.
enum class Then { THE_SAME_AGAIN, A_BACKUP };

// How the first run is stopped: by strace's injection (-e), or by the fault
// library's settings (a crash=N of its crash model); the runs after it go
// under strace too in the first case, on their own in the second.
struct Stop {
    std::string injection;
    std::string faults;
};

bool stops(const Stop& stop) { return !stop.injection.empty() || !stop.faults.empty(); }

// The scenario's command again (the runs after the stopped one).
RunResult run_again(const Scenario& scenario, const ScratchFolder& folder, const Stop& stop) {
    if (stop.injection.empty()) return run_command(scenario, folder, {});
    return run_command(scenario, folder, {"-o", "/dev/null"});
}

// The scenario's command, stopped as `stop` says.
RunResult run_stopped(const Scenario& scenario, const ScratchFolder& folder, const Stop& stop) {
    if (stop.injection.empty()) return run_command(scenario, folder, {}, stop.faults);
    return run_command(scenario, folder, {"-o", "/dev/null", "-e", stop.injection}, stop.faults);
}

// keepgen on the file with a limit it cannot reach (so that it pushes
// nothing out), under strace with `strace_options` or, with none, on its
// own, with the fault library's settings `faults`.
RunResult run_backup(const ScratchFolder& folder, const std::vector<std::string>& strace_options,
                     const std::string& faults = "") {
    RunOptions options;
    options.folder = folder.path();
    if (!strace_options.empty()) {
        options.under = {"strace", "-f", "-qq"};
        options.under.insert(options.under.end(), strace_options.begin(), strace_options.end());
    }
    return run_keepgen({"f.conf", "9"}, faults.empty() ? options : with_fault(faults, options));
}

// `runs` keepgen runs after a restore was put right, with a limit they
// cannot reach: each ends with 0, and the set and the file still hold every
// version from before, in order, none twice in a row, the file as the run
// before left it, nothing left over. A restore's gaps can show only on the
// second keepgen run after it. "" when all is well.
std::string backups_after(const Scenario& scenario, const ScratchFolder& folder, std::vector<std::string> newer, int runs) {
    Outcome before = outcome_in(folder);
    newer.push_back(before.file);
    std::ostringstream broken;
    std::string said;
    for (int run = 1; run <= runs; ++run) {
        RunResult backup = run_backup(folder, {});
        said += "\nkeepgen " + std::to_string(run) + " after it: " + backup.console + backup.standard_error;
        if (backup.status != 0) broken << "keepgen run " << run << " after it ended with " << backup.status << "; ";
    }
    broken << check_versions(scenario, outcome_in(folder), {before.file}, newer);
    return broken.str().empty() ? "" : broken.str() + said;
}

// A restore that had done all its work before it died (but for writing
// that it had, or ending) is complete: a second one would restore what
// then is generation 1. Its set is the one a complete restore gives; in
// place, with generations on top that hold a torn content or the version
// restored: what the file held when a restore repaired a rewrite that an
// earlier kill stopped, kept as the newest generation.
bool restore_complete(const Scenario& scenario, const Outcome& now) {
    if (scenario.command == Command::BACKUP || !now.others.empty() || now.file != scenario.before.at("f.B1")) {
        return false;
    }
    std::size_t complete = scenario.backed_up.size();
    if (now.generations.size() < complete ||
        !std::equal(scenario.backed_up.begin(), scenario.backed_up.end(), now.generations.begin())) {
        return false;
    }
    std::vector<std::string> versions = versions_before(scenario);
    for (std::size_t index = complete; index < now.generations.size(); ++index) {
        const std::string& generation = now.generations[index];
        bool torn = std::find(versions.begin(), versions.end(), generation) == versions.end();
        if (scenario.command != Command::RESTORE_IN_PLACE || !(torn || generation == now.file)) return false;
    }
    return true;
}

// One stopped run and the run after it, then the checks (for a restore,
// again once two keepgen runs have followed); "" when all is well. With
// `repair_stop`, the run after it is stopped too, and one more run of the
// same kind follows before the checks.
std::string fault_and_put_right(const Scenario& scenario, const Stop& stop, Then then = Then::THE_SAME_AGAIN,
                                const Stop& repair_stop = Stop()) {
    ScratchFolder folder;
    lay_out(scenario, folder);
    RunResult faulted = run_stopped(scenario, folder, stop);
    Outcome between = outcome_in(folder);
    std::ostringstream broken;
    // A restore that ends in failure says what it kept: before its file has
    // the new content, the set and the file are exactly as they were.
    if (!faulted.signalled && faulted.status != 0 && scenario.command != Command::BACKUP) {
        bool restored = faulted.standard_error.find(" restored") != std::string::npos;
        bool torn = faulted.standard_error.find("could not be rewritten whole") != std::string::npos;
        Files now;
        for (const std::string& name : list_folder(folder.path())) now[name] = read_file(folder / name);
        if (!restored && !torn && now != scenario.before) broken << "a failed restore changed the set or the file; ";
        if (restored && between.file != scenario.before.at("f.B1")) broken << "said restored, but is not; ";
        // A rewrite in place torn half-way: the content before is the newest
        // generation, as after the restore's backup, and what it restores is
        // in the copy it keeps to finish from.
        bool kept = std::any_of(between.others.begin(), between.others.end(), [&](const std::string& name) {
            return read_file(folder / name) == scenario.before.at("f.B1");
        });
        if (torn && (scenario.command != Command::RESTORE_IN_PLACE || between.generations != scenario.backed_up || !kept)) {
            broken << "a torn rewrite did not keep every version; ";
        }
    }
    const std::string& restored = scenario.command == Command::BACKUP ? scenario.before.at("f.conf")
                                                                      : scenario.before.at("f.B1");
    std::string repair_said;
    if (stops(repair_stop) && !(then == Then::THE_SAME_AGAIN && restore_complete(scenario, between))) {
        RunResult repairing = then == Then::A_BACKUP
                                  ? run_backup(folder, repair_stop.injection.empty()
                                                           ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"-o", "/dev/null", "-e",
                                                                                      repair_stop.injection},
                                               repair_stop.faults)
                                  : run_stopped(scenario, folder, repair_stop);
        repair_said = "\nthe run after it, stopped: status " + std::to_string(repairing.status) + "\n" +
                      repairing.console + repairing.standard_error;
    }
    if (then == Then::THE_SAME_AGAIN && restore_complete(scenario, outcome_in(folder))) {
        broken << backups_after(scenario, folder, {between.file, restored}, 2);
        std::string found = broken.str();
        return found.empty() ? "" : found + "\nfaulted: status " + std::to_string(faulted.status) + "\n" +
                                        faulted.console + faulted.standard_error + repair_said;
    }
    Outcome after;
    RunResult again;
    if (then == Then::A_BACKUP) {
        // A limit that the run cannot reach, so that it pushes nothing out:
        // every version must then be there.
        again = run_backup(folder, {});
        after = outcome_in(folder);
        // The file as before or as restored (or torn in place); what the run
        // found it to hold is backed up, unless every version had to be
        // kept, which it says with status 5.
        if (again.status != 0 && again.status != EXIT_NOT_BACKED_UP) broken << "the run after it ended with " << again.status << "; ";
        broken << check_versions(scenario, after, {file_before(scenario), scenario.before.at("f.B1"), between.file},
                                 {between.file});
    } else {
        again = run_again(scenario, folder, stop);
        after = outcome_in(folder);
        if (again.status != 0) broken << "the run after it ended with " << again.status << "; ";
        broken << (scenario.command == Command::BACKUP ? check_backup(scenario, after) : check_restore(scenario, after));
    }
    // Two keepgen runs after a restore: after the same restore again, two
    // more; after a keepgen run, one more.
    if (scenario.command != Command::BACKUP) {
        broken << backups_after(scenario, folder, {between.file, restored}, then == Then::A_BACKUP ? 1 : 2);
    }
    std::string found = broken.str();
    if (!found.empty()) {
        found += "\nfaulted: status " + std::to_string(faulted.status) + "\n" + faulted.console +
                 faulted.standard_error + repair_said + "\nafter: " + again.console + again.standard_error;
    }
    return found;
}

// The crash tests run where strace can kill a run before any call.
class TracedRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (sanitized()) GTEST_SKIP() << SANITIZED;
        if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
    }
};

class Crash : public TracedRuns, public ::testing::WithParamInterface<Scenario> {};

// Runs `work` for each index below `count`, several at a time (each run
// has a scratch folder of its own); one at a time in the sanitized build,
// whose allocator a child forked by one thread while another allocates may
// never get back (the harness's child allocates before its exec).
void in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    unsigned workers = sanitized() ? 1u : std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned worker = 0; worker < workers; ++worker) {
        threads.emplace_back([&] {
            for (std::size_t index = next++; index < count; index = next++) work(index);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// Runs `check` for each injection, several at a time, and expects each to
// find nothing wrong.
void check_each(const std::vector<std::string>& injections, const std::function<std::string(const std::string&)>& check) {
    std::vector<std::string> found(injections.size());
    in_parallel(injections.size(), [&](std::size_t index) { found[index] = check(injections[index]); });
    for (std::size_t index = 0; index < injections.size(); ++index) {
        EXPECT_EQ(found[index], "") << injections[index];
    }
}

// An injection before each of `calls` (by name, and how often each is
// made): SIGKILL there.
std::vector<std::string> kills_before(const std::map<std::string, int>& calls) {
    std::vector<std::string> injections;
    for (const auto& [call, count] : calls) {
        for (int nth = 1; nth <= count; ++nth) {
            injections.push_back("inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth));
        }
    }
    return injections;
}

// A kill before each system call of a normal run of the scenario.
std::vector<std::string> kills_of(const Scenario& scenario) { return kills_before(calls_of(scenario)); }

TEST_P(Crash, AKillBeforeAnySystemCallLosesNoVersion) {
    std::vector<std::string> injections = kills_of(GetParam());
    check_each(injections, [](const std::string& injection) { return fault_and_put_right(GetParam(), {injection, ""}); });
    std::printf("%s: %zu kill points\n", GetParam().name, injections.size());
}

TEST_P(Crash, AFullDiskOrAnIoErrorAtAnyWriteLosesNoVersion) {
    const char* const touched[] = {"write", "pwrite64", "fdatasync", "fsync", "linkat", "renameat2", "rename",
                                   "unlink", "ioctl", "copy_file_range", "ftruncate", "openat"};
    std::vector<std::string> injections;
    std::map<std::string, int> calls = calls_of(GetParam());
    for (const char* call : touched) {
        for (const char* error : {"ENOSPC", "EIO"}) {
            for (int nth = 1; nth <= calls[call]; ++nth) {
                injections.push_back(std::string("inject=") + call + ":error=" + error + ":when=" + std::to_string(nth));
            }
        }
    }
    check_each(injections, [](const std::string& injection) { return fault_and_put_right(GetParam(), {injection, ""}); });
    std::printf("%s: %zu error points\n", GetParam().name, injections.size());
}

class CrashOfARestore : public Crash {};

// A restore that dies is put right by the next keepgen run on the file as
// well as by the same restore.
TEST_P(CrashOfARestore, AKeepgenRunAfterItLosesNoVersion) {
    std::vector<std::string> injections = kills_of(GetParam());
    check_each(injections, [](const std::string& injection) {
        return fault_and_put_right(GetParam(), {injection, ""}, Then::A_BACKUP);
    });
    std::printf("%s: %zu kill points, each followed by keepgen\n", GetParam().name, injections.size());
}

std::vector<Scenario> restores() {
    std::vector<Scenario> found;
    for (const Scenario& scenario : scenarios()) {
        if (scenario.command != Command::BACKUP) found.push_back(scenario);
    }
    return found;
}

std::string name_of(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Scenarios, Crash, ::testing::ValuesIn(scenarios()), name_of);
INSTANTIATE_TEST_SUITE_P(Scenarios, CrashOfARestore, ::testing::ValuesIn(restores()), name_of);

// A power cut at any moment of a scenario loses no version either: the
// crash model of the fault library (tests/crash_model.cpp) crashes the
// command just before each of its changes (every call that can change what
// a crash leaves, the fault library's class "change": a name given, moved
// or taken, data written, a flush) and as it ends, and there undoes what
// was not flushed: every file's unflushed data, and of the unflushed name
// changes all (keep=0) or all but the first K (keep=K, for each K up to
// the number there were). Then the same next run as after a kill (the same
// restore again, or keepgen; after a restore also keepgen) must leave what
// it leaves after a kill. Unlike a kill, such a crash loses what was
// written but not flushed, so a missing flush fails here. The whole table
// runs, nothing sampled: every change point with every K. It needs no
// strace, and runs in the sanitized build too. And what a command that
// ended did must last through a power cut just after it, before any other
// run: the folder as a complete run leaves it.
class PowerCut : public ::testing::TestWithParam<Scenario> {};

// The changes (the class "change") a normal run of the scenario makes.
long changes_of(const Scenario& scenario) {
    ScratchFolder folder;
    lay_out(scenario, folder);
    std::string counts = folder.path() + ".counts";
    RunResult clean = run_command(scenario, folder, {}, "call=change;count=" + counts);
    EXPECT_EQ(clean.status, 0) << clean.console << clean.standard_error;
    return counted_calls(counts)["change"];
}

// A crash of the scenario at `point` keeping `kept` of its unflushed name
// changes (and with the crash model's further settings `model`), then
// `then`: what is wrong, or "". The number of unflushed name changes there
// were goes in `unflushed`.
std::string crash_and_put_right(const Scenario& scenario, long point, long kept, Then then, const std::string& report,
                                const std::string& model, long* unflushed) {
    std::string settings = "crash=" + std::to_string(point) + ";call=change;keep=" + std::to_string(kept) +
                           ";report=" + report + model;
    std::string broken = fault_and_put_right(scenario, {"", settings}, then);
    std::string said = file_exists(report) ? read_file(report) : "";
    unlink(report.c_str());
    std::size_t at = said.find("\nunflushed ");
    *unflushed = at == std::string::npos ? 0 : std::atol(said.c_str() + at + 11);
    if (said.empty()) broken += "no crash came; ";
    if (said.find("\ncannot") != std::string::npos) broken += "the crash model could not undo what it must; ";
    return broken.empty() ? "" : broken + "\ncrash: " + said;
}

// A crash just after the command ended, keeping `kept` of the name changes
// it left unflushed: what the command did must have lasted, the folder as
// a complete run leaves it, before any other run; "" when it is. The number
// of unflushed name changes there were goes in `unflushed`.
std::string crash_after_the_end(const Scenario& scenario, long end, long kept, const std::string& report,
                                long* unflushed) {
    ScratchFolder folder;
    lay_out(scenario, folder);
    RunResult crashed = run_command(scenario, folder, {}, "crash=" + std::to_string(end) + ";call=change;keep=" +
                                                              std::to_string(kept) + ";report=" + report);
    std::string said = file_exists(report) ? read_file(report) : "";
    unlink(report.c_str());
    std::size_t at = said.find("\nunflushed ");
    *unflushed = at == std::string::npos ? 0 : std::atol(said.c_str() + at + 11);
    Outcome after = outcome_in(folder);
    std::string broken = scenario.command == Command::BACKUP ? check_backup(scenario, after)
                         : restore_complete(scenario, after)  ? ""
                                                              : "the restore did not last; ";
    if (said.find("crash as the process ends") == std::string::npos) broken += "no crash as the command ended; ";
    return broken.empty() ? "" : broken + "\n" + crashed.console + crashed.standard_error + "\ncrash: " + said;
}

TEST_P(PowerCut, WhatACommandThatEndedDidLastsThroughAPowerCutAfterIt) {
    const Scenario& scenario = GetParam();
    long end = changes_of(scenario) + 1;
    ScratchFolder reports;
    long unflushed = 0;
    EXPECT_EQ(crash_after_the_end(scenario, end, 0, reports / "0", &unflushed), "") << "keep=0";
    for (long kept = 1; kept <= unflushed; ++kept) {
        long ignored = 0;
        EXPECT_EQ(crash_after_the_end(scenario, end, kept, reports / std::to_string(kept), &ignored), "")
            << "keep=" << kept;
    }
}

// The power-cut table of a scenario (with the crash model's further
// settings `model`): each crash that finds something wrong, and what; ""
// when none does.
std::string power_cut_table(const Scenario& scenario, const std::string& model) {
    std::vector<Then> thens = {Then::THE_SAME_AGAIN};
    if (scenario.command != Command::BACKUP) thens.push_back(Then::A_BACKUP);
    long points = changes_of(scenario) + 1;  // the last: as the command ends
    ScratchFolder reports;
    struct Case {
        long point;
        long kept;
        Then then;
    };
    std::string broken;
    auto run_all = [&](const std::vector<Case>& cases, std::vector<long>* unflushed) {
        std::vector<std::string> found(cases.size());
        unflushed->assign(cases.size(), 0);
        in_parallel(cases.size(), [&](std::size_t index) {
            found[index] = crash_and_put_right(scenario, cases[index].point, cases[index].kept, cases[index].then,
                                               reports / std::to_string(index), model, &(*unflushed)[index]);
        });
        for (std::size_t index = 0; index < cases.size(); ++index) {
            if (found[index].empty()) continue;
            const Case& entry = cases[index];
            broken += "crash before change " + std::to_string(entry.point) + ", keep=" + std::to_string(entry.kept) +
                      (entry.then == Then::A_BACKUP ? ", then keepgen" : "") + ": " + found[index] + "\n";
        }
    };
    // Every name change lost first, which tells how many there were; then
    // each prefix of them kept.
    std::vector<Case> lost;
    for (long point = 1; point <= points; ++point) {
        for (Then then : thens) lost.push_back({point, 0, then});
    }
    std::vector<long> unflushed;
    run_all(lost, &unflushed);
    std::vector<Case> prefixes;
    for (std::size_t index = 0; index < lost.size(); ++index) {
        for (long kept = 1; kept <= unflushed[index]; ++kept) prefixes.push_back({lost[index].point, kept, lost[index].then});
    }
    std::vector<long> ignored;
    run_all(prefixes, &ignored);
    std::printf("%s: %ld crash points, %zu crashes\n", scenario.name, points, lost.size() + prefixes.size());
    return broken;
}

TEST_P(PowerCut, APowerCutAtAnyChangeLosesNoVersion) { EXPECT_EQ(power_cut_table(GetParam(), ""), ""); }

// The power-cut table on an XFS image, whose generations are clones: keepgen
// names a clone before any flush of its data there, counting on XFS's log,
// which writes the clone before a name given after it. The crash model
// plays that log out with clone_ordered=1; under its default rule, which
// loses a clone's data as any unflushed data, such a backup would fail.
// Needs root (a loop device) and mkfs.xfs; the scenarios run one at a time,
// each in the image.
class PowerCutOnXfs : public ::testing::Test {};

TEST_F(PowerCutOnXfs, AClonedGenerationLastsUnderTheRuleOfXfsLog) {
    std::string unavailable = xfs_image_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ScratchFolder scratch;
    std::string found = on_xfs_image(scratch, [&](const std::string& mounted) -> std::string {
        // Every scratch folder of the runs, and the crash model's stash
        // beside it, in the image.
        setenv("TMPDIR", mounted.c_str(), 1);
        std::string broken;
        for (const Scenario& scenario : scenarios()) {
            std::string table = power_cut_table(scenario, ";clone_ordered=1");
            if (!table.empty()) broken += std::string(scenario.name) + ":\n" + table;
        }
        return broken;
    });
    if (found == NO_MOUNT_NAMESPACE || found == CANNOT_MOUNT) GTEST_SKIP() << found;
    EXPECT_EQ(found, "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCut, ::testing::ValuesIn(scenarios()), name_of);

// The repair itself killed at any moment: the states a rotation leaves when
// it is killed at each of its renames are put right by a run that is itself
// killed before each of its calls, then by one more run.
class CrashDuringRepair : public TracedRuns {};

TEST_F(CrashDuringRepair, AKillDuringTheRepairLosesNoVersionEither) {
    const Scenario& scenario = *std::find_if(scenarios().begin(), scenarios().end(), [](const Scenario& each) {
        return std::string(each.name) == "change_at_the_limit";
    });
    int points = 0;
    for (int rename = 1; rename <= 3; ++rename) {
        std::string first = "inject=renameat2:signal=SIGKILL:when=" + std::to_string(rename);
        // The calls of the run that repairs that state.
        std::map<std::string, int> calls;
        {
            ScratchFolder folder;
            lay_out(scenario, folder);
            run_command(scenario, folder, {"-o", "/dev/null", "-e", first});
            std::string trace = folder.path() + ".trace";
            run_command(scenario, folder, {"-o", trace});
            calls = calls_in(trace);
        }
        std::vector<std::string> seconds = kills_before(calls);
        points += static_cast<int>(seconds.size());
        check_each(seconds, [&](const std::string& second) -> std::string {
            ScratchFolder folder;
            lay_out(scenario, folder);
            run_command(scenario, folder, {"-o", "/dev/null", "-e", first});
            run_command(scenario, folder, {"-o", "/dev/null", "-e", second});
            RunResult last = run_command(scenario, folder, {"-o", "/dev/null"});
            std::string broken = check_backup(scenario, outcome_in(folder));
            if (last.status != 0) broken += "the last run ended with " + std::to_string(last.status) + "; ";
            return broken.empty() ? "" : first + ", then: " + broken + "\n" + last.console + last.standard_error;
        });
    }
    EXPECT_GT(points, 100);
    std::printf("%d kill points in the repair\n", points);
}

// Two kills in a row, for every scenario: the command killed before a call,
// then the run that puts it right (the same restore again, or keepgen; for
// a restore also keepgen) killed before one of its own calls, then one more
// run of that kind, judged as after one kill.
//
// The full table kills before every call of both runs (the first from a
// normal run's trace, the second from a trace of the run that repairs what
// that first kill left). It takes hours; it runs with
// --gtest_also_run_disabled_tests (--gtest_filter='*FullTable*' for it alone).
// The table CI runs differs in three ways, the first two exact:
//   - both kills come only before the calls that can change what lies on
//     the disk (KILL_POINTS: opens, writes, copies, clones, truncations,
//     links, renames, unlinks, changes of mode, owner and extended
//     attributes) and before the run's exit_group: a kill before any other
//     call leaves what a kill before the next of these leaves;
//   - first kills that leave the same state in the folder (the same names,
//     told apart from the random part of temporary names and with the
//     inodes that their tags carry as the names that have them, the same
//     contents and extended attributes' names) count once, through the
//     first of them;
//   - of the repairing run's kill points (in the order kills_before lists
//     them), only every REPAIR_STRIDE-th is taken, from an offset that
//     moves on by one for each state: where there are REPAIR_STRIDE states
//     or more, each place in that order is taken for one of them.
class CrashDuringRepairOf : public TracedRuns, public ::testing::WithParamInterface<std::tuple<Scenario, Then, bool>> {};

constexpr std::size_t REPAIR_STRIDE = 4;

const char* const KILL_POINTS[] = {
    "open", "openat", "creat", "write", "pwrite64", "writev", "pwritev", "copy_file_range", "sendfile", "ioctl",
    "ftruncate", "fallocate", "link", "linkat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
    "mkdirat", "rmdir", "symlink", "symlinkat", "fchmod", "fchmodat", "fchown", "fchownat", "setxattr",
    "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "utimensat", "exit_group"};

// The kills before each of `calls` that the table takes (see above).
std::vector<std::string> kill_points(std::map<std::string, int> calls, bool full) {
    if (!full) {
        std::map<std::string, int> changing;
        for (const char* call : KILL_POINTS) {
            if (calls.count(call) != 0) changing[call] = calls[call];
        }
        calls.swap(changing);
    }
    return kills_before(calls);
}

// What lies in the folder, told so that the same state gives the same text
// whatever the inodes and random names of the run that left it (see above).
std::string state_of(const ScratchFolder& folder) {
    std::vector<std::string> names = list_folder(folder.path());
    std::map<unsigned long long, std::string> by_inode;
    for (const std::string& name : names) by_inode[std::strtoull(inode_text(folder / name).c_str(), nullptr, 16)] = name;
    std::vector<std::string> entries;
    for (const std::string& name : names) {
        std::string told = name;
        std::size_t tag = name.find(".keepgen-");
        if (tag != std::string::npos) {
            // The parts of the tag but the last, the random one.
            told = name.substr(0, tag + 9);
            std::istringstream pieces(name.substr(tag + 9));
            std::vector<std::string> parts;
            for (std::string part; std::getline(pieces, part, '-');) parts.push_back(part);
            for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
                // A letter and a number of five hex digits or more: an inode
                // (counts and generation numbers are shorter).
                const std::string& part = parts[index];
                bool inode = part.size() > 5 && part[0] >= 'a' && part[0] <= 'z' &&
                             part.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
                if (inode) {
                    auto found = by_inode.find(std::strtoull(part.c_str() + 1, nullptr, 16));
                    told += part.substr(0, 1) + "{" + (found != by_inode.end() ? found->second : "?") + "}-";
                } else {
                    told += part + "-";
                }
            }
        }
        entries.push_back(told + "\n" + read_file(folder / name) + "\n" + attribute_names(folder / name));
    }
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (const std::string& entry : entries) state += entry + "\n";
    return state;
}

// The first kills of a table (see above): in the full one, one before
// each call; in the sampled one, one for each state they leave. A restore
// complete after the first kill has no repairing run, and is left out.
std::vector<std::string> first_kills(const Scenario& scenario, Then then, bool full) {
    std::vector<std::string> firsts = kill_points(calls_of(scenario), full);
    std::vector<std::string> states(firsts.size());
    std::vector<bool> complete(firsts.size());
    in_parallel(firsts.size(), [&](std::size_t index) {
        ScratchFolder folder;
        lay_out(scenario, folder);
        run_stopped(scenario, folder, {firsts[index], ""});
        states[index] = state_of(folder);
        complete[index] = then == Then::THE_SAME_AGAIN && restore_complete(scenario, outcome_in(folder));
    });
    std::vector<std::string> taken;
    std::set<std::string> seen;
    for (std::size_t index = 0; index < firsts.size(); ++index) {
        if (complete[index] || (!full && !seen.insert(states[index]).second)) continue;
        taken.push_back(firsts[index]);
    }
    std::printf("%s: %zu first kills, %zu taken\n", scenario.name, firsts.size(), taken.size());
    return taken;
}

// The run that repairs what `first` left (the same command again, or
// keepgen), under strace with `strace_options` or on its own with `faults`.
RunResult run_repair(const Scenario& scenario, const ScratchFolder& folder, Then then,
                     const std::vector<std::string>& strace_options, const std::string& faults = "") {
    if (then == Then::A_BACKUP) return run_backup(folder, strace_options, faults);
    return run_command(scenario, folder, strace_options, faults);
}

TEST_P(CrashDuringRepairOf, AKillAtAnyCallThenAKillDuringItsRepairLosesNoVersion) {
    const Scenario& scenario = std::get<0>(GetParam());
    Then then = std::get<1>(GetParam());
    bool full = std::get<2>(GetParam());
    std::vector<std::string> taken = first_kills(scenario, then, full);
    // The calls of the run that repairs what each of them left.
    std::vector<std::map<std::string, int>> repairs(taken.size());
    in_parallel(taken.size(), [&](std::size_t index) {
        ScratchFolder folder;
        lay_out(scenario, folder);
        run_stopped(scenario, folder, {taken[index], ""});
        std::string trace = folder.path() + ".trace";
        run_repair(scenario, folder, then, {"-o", trace});
        repairs[index] = calls_in(trace);
    });
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t index = 0; index < taken.size(); ++index) {
        std::vector<std::string> seconds = kill_points(repairs[index], full);
        for (std::size_t second = 0; second < seconds.size(); ++second) {
            if (full || second % REPAIR_STRIDE == index % REPAIR_STRIDE) {
                pairs.emplace_back(taken[index], seconds[second]);
            }
        }
    }
    std::vector<std::string> found(pairs.size());
    in_parallel(pairs.size(), [&](std::size_t index) {
        found[index] = fault_and_put_right(scenario, {pairs[index].first, ""}, then, {pairs[index].second, ""});
    });
    for (std::size_t index = 0; index < pairs.size(); ++index) {
        EXPECT_EQ(found[index], "") << pairs[index].first << ", then in the run after it " << pairs[index].second;
    }
    EXPECT_GT(pairs.size(), 0u);
    std::printf("%s: %zu kills in the repairs\n", scenario.name, pairs.size());
}

// A kill, then a power cut during the run that repairs what it left, then
// one more run of that kind, judged as after one kill: what the repair
// writes must be flushed as what a first run writes. The first kills are
// the two-kill table's. The power cuts, through the crash model, come
// before each change of the repairing run (the class "change") and as it
// ends; in the full table with every unflushed name change lost and with
// each prefix kept, in the sampled one only at every REPAIR_STRIDE-th of
// these points (from an offset that moves on by one for each state) and
// with the name changes all lost or all kept (the data not flushed is lost
// in both; the prefixes between are left to the full table).
TEST_P(CrashDuringRepairOf, AKillThenAPowerCutDuringItsRepairLosesNoVersion) {
    const Scenario& scenario = std::get<0>(GetParam());
    Then then = std::get<1>(GetParam());
    bool full = std::get<2>(GetParam());
    std::vector<std::string> taken = first_kills(scenario, then, full);
    // The changes of the run that repairs what each of them left.
    std::vector<long> changes(taken.size());
    in_parallel(taken.size(), [&](std::size_t index) {
        ScratchFolder folder;
        lay_out(scenario, folder);
        run_stopped(scenario, folder, {taken[index], ""});
        std::string counts = folder.path() + ".counts";
        run_repair(scenario, folder, then, {}, "call=change;count=" + counts);
        changes[index] = counted_calls(counts)["change"];
    });
    struct Case {
        std::string first;
        long point;
        long kept;
    };
    ScratchFolder reports;
    auto run_all = [&](const std::vector<Case>& cases, std::vector<long>* unflushed) {
        std::vector<std::string> found(cases.size());
        unflushed->assign(cases.size(), 0);
        in_parallel(cases.size(), [&](std::size_t index) {
            const Case& entry = cases[index];
            std::string report = reports / std::to_string(index);
            std::string settings = "crash=" + std::to_string(entry.point) + ";call=change;keep=" +
                                   std::to_string(entry.kept) + ";report=" + report;
            found[index] = fault_and_put_right(scenario, {entry.first, ""}, then, {"", settings});
            std::string said = file_exists(report) ? read_file(report) : "";
            unlink(report.c_str());
            std::size_t at = said.find("\nunflushed ");
            (*unflushed)[index] = at == std::string::npos ? 0 : std::atol(said.c_str() + at + 11);
            if (said.find("\ncannot") != std::string::npos) found[index] += "the crash model could not undo what it must; ";
            if (!found[index].empty()) found[index] += "\ncrash: " + said;
        });
        for (std::size_t index = 0; index < cases.size(); ++index) {
            EXPECT_EQ(found[index], "") << cases[index].first << ", then in the run after it a power cut before change "
                                        << cases[index].point << ", keep=" << cases[index].kept;
        }
    };
    std::vector<Case> lost;
    for (std::size_t index = 0; index < taken.size(); ++index) {
        for (long point = 1; point <= changes[index] + 1; ++point) {
            if (full || static_cast<std::size_t>(point) % REPAIR_STRIDE == index % REPAIR_STRIDE) {
                lost.push_back({taken[index], point, 0});
            }
        }
    }
    std::vector<long> unflushed;
    run_all(lost, &unflushed);
    std::vector<Case> kept;
    for (std::size_t index = 0; index < lost.size(); ++index) {
        for (long prefix = full ? 1 : unflushed[index]; prefix >= 1 && prefix <= unflushed[index]; ++prefix) {
            kept.push_back({lost[index].first, lost[index].point, prefix});
        }
    }
    std::vector<long> ignored;
    run_all(kept, &ignored);
    EXPECT_GT(lost.size(), 0u);
    std::printf("%s: %zu power cuts in the repairs\n", scenario.name, lost.size() + kept.size());
}

std::vector<std::tuple<Scenario, Then, bool>> repair_tables(bool full) {
    std::vector<std::tuple<Scenario, Then, bool>> tables;
    for (const Scenario& scenario : scenarios()) {
        tables.emplace_back(scenario, Then::THE_SAME_AGAIN, full);
        if (scenario.command != Command::BACKUP) tables.emplace_back(scenario, Then::A_BACKUP, full);
    }
    return tables;
}

std::string name_of_table(const ::testing::TestParamInfo<std::tuple<Scenario, Then, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Then::A_BACKUP ? "_then_keepgen" : "");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashDuringRepairOf, ::testing::ValuesIn(repair_tables(false)), name_of_table);
INSTANTIATE_TEST_SUITE_P(DISABLED_FullTable, CrashDuringRepairOf, ::testing::ValuesIn(repair_tables(true)),
                         name_of_table);

}  // namespace
