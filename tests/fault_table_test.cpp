// Every call of a class that a run makes fails, one run per call, and the
// run must still keep its promises: every set of generations is exactly as
// it was or exactly backed up (the new version on top, rotated at the
// limit), no other file appears, the files backed up stay untouched, and
// the exit status and messages are the ones its failure calls for.
//
// The calls are the ones tests/fault_injection.cpp intercepts; calls made
// inside the C library (the catalogue, the wildcard search) are not among
// them.
#include <algorithm>
#include <cctype>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

using Files = std::map<std::string, std::string>;

std::string sample(char seed, std::size_t size) {
    std::string content;
    for (std::size_t index = 0; index < size; ++index) content += static_cast<char>(seed + index % 13);
    return content;
}

const std::string NEW = sample('a', 65280 * 2 + 1000);
const std::string OTHER = sample('A', 70000);
const std::string LARGE = sample('0', 65280 * 130 + 5);  // past the copy's early writeback


// How a scenario's files are owned before the run, and who runs it.
enum class Owners { OURS, ANOTHER_USERS_FILE, FOREIGN_GROUP_UNPRIVILEGED };

// One file a scenario backs up: the names its set may have, and the set
// after a complete backup of the file (the new version on top, rotated at
// the limit), written out by hand.
struct Source {
    std::string file;
    std::vector<std::string> set_names;
    Files backed_up;
};

struct Scenario {
    const char* name;
    Files before;
    std::vector<std::string> arguments;  // after "/V"; the last is the limit
    std::vector<Source> sources;
    std::string base_faults = "";         // faults of every run of the scenario
    std::set<std::string> only_calls = {};  // empty: every class
    Owners owners = Owners::OURS;
};

constexpr std::size_t SPARSE_HOLE_START = 8192;  // the data before it fills whole 4 KiB blocks
constexpr std::size_t SPARSE_HOLE_END = (1 << 20) + 8192;

// What the sparse file reads as: data, zeros where the hole is, data.
std::string sparse_content() {
    return std::string(SPARSE_HOLE_START, 'h') + std::string(SPARSE_HOLE_END - SPARSE_HOLE_START, '\0') +
           std::string(3000, 't');
}

const std::vector<Scenario>& scenarios() {
    static const Files three = {{"x.ini", NEW}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}};
    static const std::vector<std::string> up_to_three = {"x.B1", "x.B2", "x.B3"};
    static const Files three_rotated = {{"x.B1", "v2"}, {"x.B2", "v3"}, {"x.B3", NEW}};
    static const std::vector<Scenario> all = {
        {"first_backup", {{"x.ini", NEW}}, {"x.ini", "3"}, {{"x.ini", {"x.B1"}, {{"x.B1", NEW}}}}},
        // A read that fails counts as a change: backed up, the set has the
        // file's content twice.
        {"unchanged", {{"x.ini", NEW}, {"x.B1", NEW}}, {"x.ini", "3"},
         {{"x.ini", {"x.B1", "x.B2"}, {{"x.B1", NEW}, {"x.B2", NEW}}}}},
        {"changed_below_the_limit", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "3"},
         {{"x.ini", {"x.B1", "x.B2"}, {{"x.B1", "v1"}, {"x.B2", NEW}}}}},
        {"rotation_of_four_at_limit_4", {{"x.ini", NEW}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}, {"x.B4", "v4"}},
         {"x.ini", "4"},
         {{"x.ini", {"x.B1", "x.B2", "x.B3", "x.B4"}, {{"x.B1", "v2"}, {"x.B2", "v3"}, {"x.B3", "v4"}, {"x.B4", NEW}}}}},
        {"rotation_at_limit_1", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "1"}, {{"x.ini", {"x.B1"}, {{"x.B1", NEW}}}}},
        {"two_files", {{"a.ini", NEW}, {"a.B1", "v1"}, {"b.ini", OTHER}}, {"a.ini", "b.ini", "3"},
         {{"a.ini", {"a.B1", "a.B2"}, {{"a.B1", "v1"}, {"a.B2", NEW}}}, {"b.ini", {"b.B1"}, {{"b.B1", OTHER}}}}},
        {"rotation_without_unnamed_files", three, {"x.ini", "3"}, {{"x.ini", up_to_three, three_rotated}},
         "call=open;nth=1;every=1;errno=95;tmpfile=1"},
        {"rotation_link_by_handle_refused", three, {"x.ini", "3"}, {{"x.ini", up_to_three, three_rotated}},
         "call=linkat;nth=1;every=1;errno=2;empty_path=1"},
        {"large_first_backup", {{"x.ini", LARGE}}, {"x.ini", "3"}, {{"x.ini", {"x.B1"}, {{"x.B1", LARGE}}}}, "",
         {"sync_file_range", "fdatasync"}},
        // Discovery looks at each name where the folder cannot be read.
        {"a_folder_that_cannot_be_read", three, {"x.ini", "3"}, {{"x.ini", up_to_three, three_rotated}},
         "call=readdir;nth=1;every=1;errno=13"},
        {"copy_through_the_buffer", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "1"}, {{"x.ini", {"x.B1"}, {{"x.B1", NEW}}}},
         "call=copy_file_range;nth=1;every=1;errno=18"},
        {"a_file_with_a_hole", {{"x.ini", sparse_content()}}, {"x.ini", "3"},
         {{"x.ini", {"x.B1"}, {{"x.B1", sparse_content()}}}}, "",
         {"lseek", "read", "write", "ioctl", "fstat", "copy_file_range"}},
        // Where no lease can be had, the file is watched and read once more.
        {"watched_without_a_lease", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "3"},
         {{"x.ini", {"x.B1", "x.B2"}, {{"x.B1", "v1"}, {"x.B2", NEW}}}}, "call=lease;nth=1;every=1;errno=11"},
        {"another_users_file", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "3"},
         {{"x.ini", {"x.B1", "x.B2"}, {{"x.B1", "v1"}, {"x.B2", NEW}}}}, "", {"fchown", "fstat"},
         Owners::ANOTHER_USERS_FILE},
        {"a_group_the_user_is_not_in", {{"x.ini", NEW}}, {"x.ini", "3"}, {{"x.ini", {"x.B1"}, {{"x.B1", NEW}}}}, "",
         {"fchown", "fchmod"}, Owners::FOREIGN_GROUP_UNPRIVILEGED},
    };
    return all;
}

// A class of calls to fail: one kind of call on one kind of file.
struct FaultClass {
    const char* call;
    const char* path;  // fnmatch pattern, "NEW" for the new generation, or "" for every call of the kind
    const char* failure;
};

const FaultClass FAULT_CLASSES[] = {
    {"open", "*.ini", "errno=5"},          {"open", "*.B*", "errno=5"},         {"open", "*.B*", "errno=13"},
    {"open", "NEW", "errno=28"},           {"open", "NEW", "errno=2"},          {"read", "*.ini", "errno=5"},
    {"read", "*.B*", "errno=5"},           {"write", "NEW", "errno=28"},        {"write", "NEW", "short=1"},
    {"write", "/dev/tty", "errno=5"},      {"lseek", "*.ini", "errno=5"},
    {"close", "*.ini", "errno=5"},         {"close", "*.B*", "errno=5"},        {"close", "NEW", "errno=5"},
    {"fstat", "*.ini", "errno=5"},         {"fstat", "*.B*", "errno=5"},        {"fstat", "NEW", "errno=5"},
    {"fchmod", "NEW", "errno=5"},          {"fchown", "NEW", "errno=5"},        {"xattr", "NEW", "errno=5"},
    {"unlink", "", "errno=13"},            {"rename", "", "errno=2"},           {"rename", "", "errno=16"},
    {"rename", "", "errno=13"},            {"linkat", "", "errno=17"},          {"linkat", "", "errno=28"},
    {"linkat", "", "errno=2"},             {"fdatasync", "", "errno=5"},        {"fsync", "", "errno=5"},
    {"sync_file_range", "", "errno=5"},    {"flock", "", "errno=11"},           {"lock", "", "errno=11"},
    {"malloc", "", "errno=12"},             {"ioctl", "", "errno=5"},            {"ioctl", "", "errno=28"},
    {"ioctl", "", "errno=95"},              {"lseek", "*.ini", "errno=22"},
    {"copy_file_range", "NEW", "errno=28"}, {"copy_file_range", "NEW", "errno=5"}, {"fstatfs", "", "errno=5"},
    {"stat", "*.B*", "errno=5"},            {"stat", "*.B*", "errno=13"},          {"readdir", "", "errno=5"},
    {"inotify", "", "errno=24"},            {"xattr", "*.B*", "errno=5"},
};

// The files of `files` at the names of a set.
Files set_in(const Files& files, const std::vector<std::string>& names) {
    Files set;
    for (const std::string& name : names) {
        auto file = files.find(name);
        if (file != files.end()) set.insert(*file);
    }
    return set;
}

// A temporary name of the kind keepgen's new files and moved-aside
// generations have while they are not yet where they belong.
bool is_temporary(const std::string& name) { return fnmatch(".*.keepgen-*", name.c_str(), FNM_PERIOD) == 0; }

Files folder_contents(const ScratchFolder& scratch) {
    Files files;
    for (const std::string& name : list_folder(scratch.path())) files[name] = read_file(scratch / name);
    return files;
}

// The console's lines for one source, from its "Processing" line on.
std::string console_for(const std::string& console, const std::string& source) {
    std::size_t start = console.find("Processing " + source + "..");
    if (start == std::string::npos) return "";
    std::size_t end = console.find("Processing ", start + 1);
    return console.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The checks that every faulted run must pass; returns what broke, or "".
std::string check_run(const Scenario& scenario, const FaultClass& fault, const Files& clean_after,
                      const RunResult& run, const Files& after) {
    std::ostringstream broken;
    const std::string call = fault.call;
    bool console_fault = std::string(fault.path) == "/dev/tty";

    for (const auto& [name, content] : after) {
        bool known = scenario.before.count(name) != 0;
        for (const Source& source : scenario.sources) {
            known = known || std::find(source.set_names.begin(), source.set_names.end(), name) != source.set_names.end();
        }
        // A temporary name can stay only where its removal was what failed.
        if (!known && !(call == "unlink" && is_temporary(name))) broken << "file " << name << " left; ";
    }
    for (const Source& source : scenario.sources) {
        const std::string& file = source.file;
        if (after.count(file) == 0 || after.at(file) != scenario.before.at(file)) broken << file << " changed; ";
    }

    for (const Source& entry : scenario.sources) {
        const std::string& source = entry.file;
        Files old_set = set_in(scenario.before, entry.set_names);
        Files now = set_in(after, entry.set_names);
        bool untouched = now == old_set;
        bool complete = now == entry.backed_up;
        if (!untouched && !complete) broken << "generations of " << source << " neither as they were nor backed up; ";
        std::string lines = console_for(run.console, source);
        bool said_failure = lines.find("Cannot open") != std::string::npos ||
                            lines.find("Read or write error") != std::string::npos ||
                            lines.find("not backed up") != std::string::npos ||
                            lines.find("Cannot flush") != std::string::npos;
        bool clean_backed_up = set_in(clean_after, entry.set_names) != old_set;
        if (run.status == EXIT_DONE && !console_fault) {
            if (said_failure) broken << source << ": a failure with status 0; ";
            // Only a file that could not be opened for the comparison is
            // skipped in silence, before any copy was announced.
            if (untouched && clean_backed_up && lines.find("Backing") != std::string::npos) {
                broken << source << " announced but not backed up, status 0; ";
            }
        }
        if (call == "fsync" && run.status == EXIT_NOT_BACKED_UP && !complete) {
            broken << source << ": a failed folder flush undid work; ";
        }
    }

    if (console_fault) {
        if (after != clean_after) broken << "console fault changed the outcome; ";
        return broken.str();
    }
    // Every report line stands beside its console message.
    std::size_t reported = count_of(run.console, "Cannot open") + count_of(run.console, "Read or write error") +
                           count_of(run.console, "Cannot record") + count_of(run.console, "cannot be read, not backed up") +
                           count_of(run.console, "Cannot flush") + count_of(run.console, "Cannot erase") +
                           count_of(run.console, "Cannot alocate") + count_of(run.console, "Cannot allocate") +
                           count_of(run.console, "Error finding latest file");
    if (count_of(run.standard_error, "\n") != reported) broken << "report lines do not match messages; ";
    // A file that another program holds locked is told without a report line.
    std::size_t told = reported + count_of(run.console, "locked by another program, not backed up");

    auto ends_with = [&](const std::string& tail) {
        return run.console.size() >= tail.size() && run.console.compare(run.console.size() - tail.size(), tail.size(), tail) == 0;
    };
    bool completed = ends_with("Successful completion!\n\r");
    switch (run.status) {
    case EXIT_DONE:
        if (!completed) broken << "status 0 without completion; ";
        break;
    case EXIT_NOT_BACKED_UP:
        if (completed || told == 0) broken << "status 5 unexplained; ";
        break;
    case EXIT_UNOPENABLE_GENERATION:
        if (!ends_with("\n\r") || run.console.rfind("Cannot open") == std::string::npos) broken << "status 1 unexplained; ";
        break;
    case EXIT_NO_COMPARISON_BUFFERS:
        if (!ends_with("Cannot alocate 65280 bytes of memory\n\r")) broken << "status 2 unexplained; ";
        break;
    case EXIT_NO_COPY_BUFFER:
        if (!ends_with("Cannot allocate 65280 bytes for copying.\n\r")) broken << "status 3 unexplained; ";
        break;
    // A failed probe or rename ends the run with its error number, the
    // probe's line naming what stands at the name.
    case ERR_IN_USE: case ERR_NOT_FOUND: case ERR_ACCESS:
    case ERR_TOO_MANY_FILES: case ERR_CROSS_DEVICE: case ERR_SYSTEM: {
        std::size_t last_line = run.console.rfind("\n\r");
        std::string last = last_line == std::string::npos ? run.console : run.console.substr(last_line + 2);
        if (last.rfind("Error finding latest file: ", 0) != 0 && !ends_with("Renaming failed")) {
            broken << "status " << run.status << " unexplained; ";
        }
        break;
    }
    default:
        broken << "unexpected status " << run.status << "; ";
    }
    if (run.signalled) broken << "killed by a signal; ";
    return broken.str();
}

// Lays out the scenario's files in the folder, owned as it says.
void prepare(const Scenario& scenario, const ScratchFolder& folder) {
    for (const auto& [name, content] : scenario.before) {
        if (content != sparse_content()) {
            write_file(folder / name, content);
            continue;
        }
        // The same bytes, with the zeros left as a hole.
        write_file(folder / name, content.substr(0, SPARSE_HOLE_START));
        int handle = open((folder / name).c_str(), O_WRONLY);
        std::string tail = content.substr(SPARSE_HOLE_END);
        if (handle < 0 || pwrite(handle, tail.data(), tail.size(), SPARSE_HOLE_END) != static_cast<ssize_t>(tail.size())) {
            throw std::runtime_error("cannot lay out the sparse file");
        }
        close(handle);
    }
    switch (scenario.owners) {
    case Owners::OURS: break;
    case Owners::ANOTHER_USERS_FILE:
        // Its set is its own owner's, as a run as root makes it.
        for (const auto& [name, content] : scenario.before) (void)chown((folder / name).c_str(), 65534, 65534);
        break;
    case Owners::FOREIGN_GROUP_UNPRIVILEGED:
        folder.give_to_unprivileged_user();
        chown((folder / "x.ini").c_str(), 65534, 0);
        chmod((folder / "x.ini").c_str(), 0640);
        break;
    }
}

std::string joined(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    return first + "|" + second;
}

// The calls of each class that a clean run of the scenario makes: one run,
// counting every call kind on each kind of path at once.
std::map<std::string, long> calls_per_class(const Scenario& scenario, const std::vector<std::string>& arguments,
                                            RunOptions options, Files* clean_after) {
    ScratchFolder counting;
    prepare(scenario, counting);
    options.folder = counting.path();
    const char* const paths[] = {"", "*.ini", "*.B*", "NEW", "/dev/tty"};
    std::string settings = scenario.base_faults;
    for (std::size_t index = 0; index < sizeof paths / sizeof paths[0]; ++index) {
        std::string path = *paths[index] ? std::string(";path=") + paths[index] : "";
        settings = joined(settings, "count=" + counting.path() + ".counts" + std::to_string(index) + path);
    }
    RunResult clean = run_keepgen(arguments, with_fault(settings, options));
    EXPECT_EQ(clean.status, EXIT_DONE) << scenario.name << "\n" << clean.console << clean.standard_error;
    *clean_after = folder_contents(counting);
    std::map<std::string, long> calls;
    for (std::size_t index = 0; index < sizeof paths / sizeof paths[0]; ++index) {
        for (const auto& [call, count] : counted_calls(counting.path() + ".counts" + std::to_string(index))) {
            calls[call + " " + paths[index]] = count;
        }
    }
    return calls;
}

std::string class_name(const FaultClass& fault) { return std::string(fault.call) + " " + fault.path; }

bool applies(const Scenario& scenario, const FaultClass& fault) {
    return scenario.only_calls.empty() || scenario.only_calls.count(fault.call) != 0;
}

// Scenarios of other owners need root to set the owners.
bool can_run(const Scenario& scenario) { return scenario.owners == Owners::OURS || running_as_root(); }

std::vector<std::string> arguments_of(const Scenario& scenario) {
    std::vector<std::string> arguments{"/V"};
    arguments.insert(arguments.end(), scenario.arguments.begin(), scenario.arguments.end());
    return arguments;
}

RunOptions options_of(const Scenario& scenario) {
    RunOptions options;
    options.unprivileged = scenario.owners == Owners::FOREIGN_GROUP_UNPRIVILEGED;
    return options;
}

// Fails each call of the classes that `wanted` picks once, one run per call,
// and checks every run.
void fail_every_call(const Scenario& scenario, bool (*wanted)(const FaultClass&)) {
    std::vector<std::string> arguments = arguments_of(scenario);
    RunOptions options = options_of(scenario);
    Files clean_after;
    std::map<std::string, long> calls = calls_per_class(scenario, arguments, options, &clean_after);
    for (const FaultClass& fault : FAULT_CLASSES) {
        if (!wanted(fault) || !applies(scenario, fault)) continue;
        std::string path = *fault.path ? std::string(";path=") + fault.path : "";
        for (long nth = 1; nth <= calls[class_name(fault)]; ++nth) {
            ScratchFolder scratch;
            prepare(scenario, scratch);
            options.folder = scratch.path();
            std::string settings = std::string("call=") + fault.call + ";nth=" + std::to_string(nth) + ";" +
                                   fault.failure + path;
            RunResult run = run_keepgen(arguments, with_fault(joined(scenario.base_faults, settings), options));
            std::string broken = check_run(scenario, fault, clean_after, run, folder_contents(scratch));
            EXPECT_EQ(broken, "") << scenario.name << ", " << settings << "\nconsole: " << run.console
                                  << "\nstderr: " << run.standard_error << "status " << run.status;
        }
    }
}

bool is_allocation(const FaultClass& fault) { return std::string(fault.call) == "malloc"; }
bool is_not_allocation(const FaultClass& fault) { return !is_allocation(fault); }

// A scenario shows as its name in the test's messages.
void PrintTo(const Scenario& scenario, std::ostream* stream) { *stream << scenario.name; }

class FaultTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultTable, EveryFailingCallKeepsTheGenerationsWhole) {
    if (!can_run(GetParam())) GTEST_SKIP() << "needs root to give the files other owners";
    fail_every_call(GetParam(), is_not_allocation);
}

TEST_P(FaultTable, EveryFailingAllocationKeepsTheGenerationsWhole) {
    if (!allocation_faults_work()) GTEST_SKIP() << NO_ALLOCATION_FAULTS;
    if (!can_run(GetParam())) GTEST_SKIP() << "needs root to give the files other owners";
    fail_every_call(GetParam(), is_allocation);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultTable, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Every class of fault hits at least one call of some scenario, so that no
// row of the table goes untried.
TEST(FaultTableCoverage, EveryClassHitsACall) {
    std::map<std::string, long> hits;
    for (const Scenario& scenario : scenarios()) {
        if (!can_run(scenario)) continue;
        Files clean_after;
        std::map<std::string, long> calls = calls_per_class(scenario, arguments_of(scenario), options_of(scenario),
                                                            &clean_after);
        for (const FaultClass& fault : FAULT_CLASSES) {
            if (applies(scenario, fault)) hits[class_name(fault)] += calls[class_name(fault)];
        }
    }
    for (const FaultClass& fault : FAULT_CLASSES) {
        if (is_allocation(fault) && !allocation_faults_work()) continue;  // see NO_ALLOCATION_FAULTS
        std::string name = class_name(fault);
        std::printf("  %-28s %ld\n", (name + " " + fault.failure).c_str(), hits[name]);
        // Without root the scenarios of other owners are left out, and
        // with them the only calls that change owners and bits.
        bool needs_root = name.rfind("fchown", 0) == 0 || name.rfind("fchmod", 0) == 0;
        if (!needs_root || running_as_root()) {
            EXPECT_GT(hits[name], 0) << name << " never hit a call";
        }
    }
}

}  // namespace
