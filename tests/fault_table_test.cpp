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

struct Scenario {
    const char* name;
    Files before;
    std::vector<std::string> arguments;  // after "/V"; the last is the limit
    std::vector<std::string> sources;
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

std::vector<Scenario> scenarios() {
    const Files rotation_of_four = {{"x.ini", NEW}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}, {"x.B4", "v4"}};
    const Files three = {{"x.ini", NEW}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}};
    return {
        {"first backup", {{"x.ini", NEW}}, {"x.ini", "3"}, {"x.ini"}},
        {"unchanged", {{"x.ini", NEW}, {"x.B1", NEW}}, {"x.ini", "3"}, {"x.ini"}},
        {"changed below the limit", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "3"}, {"x.ini"}},
        {"rotation of four at limit 4", rotation_of_four, {"x.ini", "4"}, {"x.ini"}},
        {"rotation at limit 1", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "1"}, {"x.ini"}},
        {"two files", {{"a.ini", NEW}, {"a.B1", "v1"}, {"b.ini", OTHER}}, {"a.ini", "b.ini", "3"}, {"a.ini", "b.ini"}},
        {"rotation without unnamed files", three, {"x.ini", "3"}, {"x.ini"},
         "call=open;nth=1;every=1;errno=95;tmpfile=1"},
        {"rotation, link by handle refused", three, {"x.ini", "3"}, {"x.ini"},
         "call=linkat;nth=1;every=1;errno=2;empty_path=1"},
        {"large first backup", {{"x.ini", LARGE}}, {"x.ini", "3"}, {"x.ini"}, "", {"sync_file_range", "fdatasync"}},
        {"copy through the buffer", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "1"}, {"x.ini"},
         "call=copy_file_range;nth=1;every=1;errno=18"},
        {"a file with a hole", {{"x.ini", sparse_content()}}, {"x.ini", "3"}, {"x.ini"}, "",
         {"lseek", "read", "write", "ioctl", "fstat", "copy_file_range"}},
        {"another user's file", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "3"}, {"x.ini"}, "", {"fchown", "fstat"},
         Owners::ANOTHER_USERS_FILE},
        {"a group the user is not in", {{"x.ini", NEW}}, {"x.ini", "3"}, {"x.ini"}, "", {"fchown", "fchmod"},
         Owners::FOREIGN_GROUP_UNPRIVILEGED},
    };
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
    {"write", "/dev/tty", "errno=5"},      {"lseek", "*.ini", "errno=5"},       {"lseek", "*.B*", "errno=5"},
    {"close", "*.ini", "errno=5"},         {"close", "*.B*", "errno=5"},        {"close", "NEW", "errno=5"},
    {"fstat", "*.ini", "errno=5"},         {"fstat", "*.B*", "errno=5"},        {"fstat", "NEW", "errno=5"},
    {"fchmod", "NEW", "errno=5"},          {"fchown", "NEW", "errno=5"},        {"xattr", "NEW", "errno=5"},
    {"unlink", "", "errno=13"},            {"rename", "", "errno=2"},           {"rename", "", "errno=16"},
    {"rename", "", "errno=13"},            {"linkat", "", "errno=17"},          {"linkat", "", "errno=28"},
    {"linkat", "", "errno=2"},             {"fdatasync", "", "errno=5"},        {"fsync", "", "errno=5"},
    {"sync_file_range", "", "errno=5"},    {"flock", "", "errno=11"},           {"lock", "", "errno=11"},
    {"malloc", "", "errno=12"},             {"ioctl", "", "errno=5"},            {"ioctl", "", "errno=28"},
    {"ioctl", "", "errno=95"},              {"lseek", "*.ini", "errno=22"},
    {"copy_file_range", "NEW", "errno=28"}, {"copy_file_range", "NEW", "errno=5"}, {"fstatfs", "*.ini", "errno=5"},
};

std::string stem_of(const std::string& source) { return source.substr(0, source.find('.')); }

std::string hex(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(number));
    return text;
}

// The generations of a stem in the folder: number -> content.
std::map<int, std::string> generations_of(const Files& files, const std::string& stem) {
    std::map<int, std::string> found;
    for (int number = 1; number <= 255; ++number) {
        auto file = files.find(stem + ".B" + hex(number));
        if (file != files.end()) found[number] = file->second;
    }
    return found;
}

bool is_generation_name(const std::string& name, const std::string& stem) {
    if (name.rfind(stem + ".B", 0) != 0) return false;
    std::string digits = name.substr(stem.size() + 2);
    return !digits.empty() && digits.size() <= 2 && digits[0] != '0' &&
           digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ".NAME.keepgen-XXXXXX", X a letter or digit.
bool is_temporary_name(const std::string& name) {
    const std::string mark = ".keepgen-";
    if (name.size() < 2 + mark.size() + 6 || name[0] != '.') return false;
    std::string suffix = name.substr(name.size() - 6);
    return name.compare(name.size() - 6 - mark.size(), mark.size(), mark) == 0 &&
           std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The set after a complete backup of `content`: on top below the limit,
// otherwise at the top number after the others moved down.
std::map<int, std::string> backed_up(std::map<int, std::string> old, const std::string& content, int limit) {
    int latest = old.empty() ? 0 : old.rbegin()->first;
    if (latest < limit) {
        old[latest + 1] = content;
        return old;
    }
    std::map<int, std::string> rotated;
    for (int number = 2; number <= latest; ++number) rotated[number - 1] = old[number];
    rotated[latest] = content;
    return rotated;
}

Files folder_contents(const ScratchFolder& scratch) {
    Files files;
    for (const std::string& name : list_folder(scratch.path())) files[name] = read_file(scratch / name);
    return files;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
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
    int limit = std::stoi(scenario.arguments.back());

    for (const auto& [name, content] : after) {
        bool known = scenario.before.count(name) != 0;
        for (const std::string& source : scenario.sources) known = known || is_generation_name(name, stem_of(source));
        // A temporary name can stay only where its removal was what failed.
        if (!known && !(call == "unlink" && is_temporary_name(name))) broken << "file " << name << " left; ";
    }
    for (const std::string& source : scenario.sources) {
        if (after.count(source) == 0 || after.at(source) != scenario.before.at(source)) broken << source << " changed; ";
    }

    for (const std::string& source : scenario.sources) {
        std::string stem = stem_of(source);
        std::map<int, std::string> old_set = generations_of(scenario.before, stem);
        std::map<int, std::string> now = generations_of(after, stem);
        bool untouched = now == old_set;
        bool complete = now == backed_up(old_set, scenario.before.at(source), limit);
        if (!untouched && !complete) broken << "generations of " << source << " neither as they were nor backed up; ";
        std::string lines = console_for(run.console, source);
        bool said_failure = lines.find("Cannot open") != std::string::npos ||
                            lines.find("Read or write error") != std::string::npos;
        bool clean_backed_up = generations_of(clean_after, stem) != old_set;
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
                           count_of(run.console, "Cannot alocate") + count_of(run.console, "Cannot allocate") +
                           count_of(run.console, "Error finding latest file");
    if (count_of(run.standard_error, "\n") != reported) broken << "report lines do not match messages; ";

    auto ends_with = [&](const std::string& tail) {
        return run.console.size() >= tail.size() && run.console.compare(run.console.size() - tail.size(), tail.size(), tail) == 0;
    };
    bool completed = ends_with("Successful completion!\n\r");
    switch (run.status) {
    case EXIT_DONE:
        if (!completed) broken << "status 0 without completion; ";
        break;
    case EXIT_NOT_BACKED_UP:
        if (completed || reported == 0) broken << "status 5 unexplained; ";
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
    // A failed probe or rename ends the run with its error number.
    case ERR_IN_USE: case ERR_NOT_FOUND: case ERR_ACCESS:
    case ERR_TOO_MANY_FILES: case ERR_CROSS_DEVICE: case ERR_SYSTEM:
        if (!ends_with("Error finding latest file") && !ends_with("Renaming failed")) {
            broken << "status " << run.status << " unexplained; ";
        }
        break;
    default:
        broken << "unexpected status " << run.status << "; ";
    }
    if (run.signalled) broken << "killed by a signal; ";
    return broken.str();
}

std::map<std::string, long> read_counts(const std::string& path) {
    std::map<std::string, long> counts;
    std::istringstream lines(file_exists(path) ? read_file(path) : "");
    std::string name;
    long count;
    while (lines >> name >> count) counts[name] += count;
    return counts;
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
        chown((folder / "x.ini").c_str(), 65534, 65534);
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

class FaultTable : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fault_injection_works()) GTEST_SKIP() << "fault injection does not work in a sanitized build";
    }
};

TEST_F(FaultTable, EveryFailingCallKeepsTheGenerationsWhole) {
    std::map<std::string, int> points_per_class;
    int points = 0;
    for (const Scenario& scenario : scenarios()) {
        if (scenario.owners != Owners::OURS && !running_as_root()) continue;  // needs root to set owners
        std::vector<std::string> arguments{"/V"};
        arguments.insert(arguments.end(), scenario.arguments.begin(), scenario.arguments.end());
        RunOptions options;
        options.unprivileged = scenario.owners == Owners::FOREIGN_GROUP_UNPRIVILEGED;
        for (const FaultClass& fault : FAULT_CLASSES) {
            std::string class_name = std::string(fault.call) + " " + fault.path + " " + fault.failure;
            points_per_class[class_name] += 0;
            if (!scenario.only_calls.empty() && scenario.only_calls.count(fault.call) == 0) continue;
            std::string path = *fault.path ? std::string(";path=") + fault.path : "";

            // Count this class's calls in a clean run.
            ScratchFolder counting;
            prepare(scenario, counting);
            std::string count_file = counting.path() + ".counts";
            options.folder = counting.path();
            RunResult clean = run_keepgen(arguments, with_fault(joined(scenario.base_faults, "count=" + count_file + path), options));
            ASSERT_EQ(clean.status, EXIT_DONE) << scenario.name << "\n" << clean.console << clean.standard_error;
            Files clean_after = folder_contents(counting);
            long calls = read_counts(count_file)[fault.call];
            unlink(count_file.c_str());

            for (long nth = 1; nth <= calls; ++nth) {
                ScratchFolder scratch;
                prepare(scenario, scratch);
                options.folder = scratch.path();
                std::string settings = std::string("call=") + fault.call + ";nth=" + std::to_string(nth) + ";" +
                                       fault.failure + path;
                RunResult run = run_keepgen(arguments, with_fault(joined(scenario.base_faults, settings), options));
                std::string broken = check_run(scenario, fault, clean_after, run, folder_contents(scratch));
                EXPECT_EQ(broken, "") << scenario.name << ", " << settings << "\nconsole: " << run.console
                                      << "\nstderr: " << run.standard_error << "status " << run.status;
                ++points;
                ++points_per_class[class_name];
            }
        }
    }
    std::printf("fault points covered: %d\n", points);
    for (const auto& [name, count] : points_per_class) {
        std::printf("  %-28s %d\n", name.c_str(), count);
        // Without root the scenarios of other owners are left out, and
        // with them the only calls that change owners and bits.
        bool needs_root = name.rfind("fchown", 0) == 0 || name.rfind("fchmod", 0) == 0;
        if (!needs_root || running_as_root()) {
            EXPECT_GT(count, 0) << name << " never hit a call";
        }
    }
}

}  // namespace
