// Every system call that a run makes fails once, one run per call, and the
// run must still keep its promises: the exit status and messages that its
// failure calls for, the files it backs up untouched, and every generation
// a whole version of its file, in order, none lost beyond the oldest one
// that a started rotation gives up.
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

using Files = std::map<std::string, std::string>;

struct Scenario {
    const char* name;
    Files before;
    std::vector<std::string> arguments;  // after "/V"
    std::vector<std::string> sources;
};

std::string sample(char seed, std::size_t size) {
    std::string content;
    for (std::size_t index = 0; index < size; ++index) content += static_cast<char>(seed + index % 13);
    return content;
}

const std::string NEW = sample('a', 65280 * 2 + 1000);
const std::string OTHER = sample('A', 70000);

std::vector<Scenario> scenarios() {
    return {
        {"first backup", {{"x.ini", NEW}}, {"x.ini", "3"}, {"x.ini"}},
        {"unchanged", {{"x.ini", NEW}, {"x.B1", NEW}}, {"x.ini", "3"}, {"x.ini"}},
        {"changed below the limit", {{"x.ini", NEW}, {"x.B1", "v1"}}, {"x.ini", "3"}, {"x.ini"}},
        {"rotation of four at limit 4",
         {{"x.ini", NEW}, {"x.B1", "v1"}, {"x.B2", "v2"}, {"x.B3", "v3"}, {"x.B4", "v4"}},
         {"x.ini", "4"},
         {"x.ini"}},
        {"two files", {{"a.ini", NEW}, {"a.B1", "v1"}, {"b.ini", OTHER}}, {"a.ini", "b.ini", "3"}, {"a.ini", "b.ini"}},
    };
}

// A class of calls to fail: one kind of call on one kind of file.
struct FaultClass {
    const char* call;
    const char* path;  // fnmatch pattern, or "" for every call of the kind
    const char* failure;
};

const FaultClass FAULT_CLASSES[] = {
    {"open", "*.ini", "errno=5"},       {"open", "*.B*", "errno=5"},       {"open", "*.B*", "errno=13"},
    {"read", "*.ini", "errno=5"},       {"read", "*.B*", "errno=5"},       {"write", "*.B*", "errno=28"},
    {"write", "*.B*", "short=1"},       {"write", "/dev/tty", "errno=5"},  {"lseek", "*.ini", "errno=5"},
    {"lseek", "*.B*", "errno=5"},       {"close", "*.ini", "errno=5"},     {"close", "*.B*", "errno=5"},
    {"unlink", "", "errno=13"},         {"rename", "", "errno=2"},         {"rename", "", "errno=16"},
    {"fdatasync", "", "errno=5"},       {"flock", "", "errno=11"},         {"lock", "", "errno=11"},
    {"malloc", "", "errno=12"},
};

std::string stem_of(const std::string& source) { return source.substr(0, source.find('.')); }

// The generations of a stem in the folder: number -> content.
std::map<int, std::string> generations_of(const Files& files, const std::string& stem) {
    std::map<int, std::string> found;
    for (const auto& [name, content] : files) {
        if (name.rfind(stem + ".B", 0) != 0) continue;
        std::string digits = name.substr(stem.size() + 2);
        char* end = nullptr;
        long number = std::strtol(digits.c_str(), &end, 16);
        if (!digits.empty() && *end == '\0') found[static_cast<int>(number)] = content;
    }
    return found;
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

bool is_prefix(const std::string& part, const std::string& whole) {
    return part.size() < whole.size() && whole.compare(0, part.size(), part) == 0;
}

// The checks that every faulted run must pass; returns what broke, or "".
std::string check_run(const Scenario& scenario, const FaultClass& fault, const RunResult& clean, const RunResult& run,
                      const Files& after) {
    std::ostringstream broken;
    bool console_fault = std::string(fault.path) == "/dev/tty";
    const std::string call = fault.call;
    bool partial_allowed = call == "read" || call == "write" || call == "fdatasync" || call == "lseek";

    for (const auto& [name, content] : after) {
        bool is_generation = false;
        for (const std::string& source : scenario.sources) {
            if (name.rfind(stem_of(source) + ".B", 0) == 0) is_generation = true;
        }
        auto was = scenario.before.find(name);
        if (!is_generation && (was == scenario.before.end() || was->second != content)) {
            broken << "file " << name << " created or changed outside the generations; ";
        }
    }
    for (const std::string& source : scenario.sources) {
        if (after.count(source) == 0 || after.at(source) != scenario.before.at(source)) broken << source << " changed; ";
    }

    for (const std::string& source : scenario.sources) {
        const std::string& content = scenario.before.at(source);
        std::map<int, std::string> old_generations = generations_of(scenario.before, stem_of(source));
        std::map<int, std::string> generations = generations_of(after, stem_of(source));
        // Every generation is an old version, the file, or (after a failed
        // read, write or flush) the first part of the file.
        for (const auto& [number, held] : generations) {
            bool old = false;
            for (const auto& [old_number, old_content] : old_generations) old = old || held == old_content;
            if (!old && held != content && !(partial_allowed && is_prefix(held, content))) {
                broken << "generation " << number << " of " << source << " is no version; ";
            }
        }
        // Old versions keep their order; only the oldest may go, and only
        // when the set was at its limit.
        int last_number = 0;
        for (const auto& [old_number, old_content] : old_generations) {
            int now = 0;
            for (const auto& [number, held] : generations) {
                if (held == old_content) now = number;
            }
            if (now == 0) {
                if (old_number != 1 || old_generations.size() < 4) broken << "version " << old_number << " lost; ";
            } else if (now < last_number) {
                broken << "versions out of order; ";
            }
            if (now != 0) last_number = now;
        }
        // A run that ends with status 0 and says nothing about the file has
        // either backed it up or skipped it untouched.
        std::string lines = console_for(run.console, source);
        bool said_failure = lines.find("Cannot open") != std::string::npos ||
                            lines.find("Read or write error") != std::string::npos;
        if (run.status == 0 && !said_failure && !console_fault) {
            bool backed_up = !generations.empty() && generations.rbegin()->second == content;
            if (!backed_up && generations != old_generations) broken << source << " neither backed up nor untouched; ";
        }
    }

    if (console_fault) {
        if (run.status != clean.status || run.standard_error != clean.standard_error) broken << "console fault changed the run; ";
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
    switch (run.status) {
    case 0:
        if (!ends_with("Successful completion!\n\r")) broken << "status 0 without completion; ";
        break;
    case 1:
        if (!ends_with("\n\r") || run.console.rfind("Cannot open") == std::string::npos) broken << "status 1 unexplained; ";
        break;
    case 2:
        if (!ends_with("Cannot alocate 65280 bytes of memory\n\r")) broken << "status 2 unexplained; ";
        break;
    case 3:
        if (!ends_with("Cannot allocate 65280 bytes for copying.\n\r")) broken << "status 3 unexplained; ";
        break;
    case 9: case 23: case 24: case 25: case 44: case 60:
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

class FaultTable : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fault_injection_works()) GTEST_SKIP() << "fault injection does not work in a sanitized build";
    }
};

TEST_F(FaultTable, EveryFailingCallKeepsTheGenerationsWhole) {
    int points = 0;
    for (const Scenario& scenario : scenarios()) {
        std::vector<std::string> arguments{"/V"};
        arguments.insert(arguments.end(), scenario.arguments.begin(), scenario.arguments.end());
        for (const FaultClass& fault : FAULT_CLASSES) {
            // Count this class's calls in a clean run.
            ScratchFolder counting;
            for (const auto& [name, content] : scenario.before) write_file(counting / name, content);
            std::string count_file = counting.path() + ".counts";
            RunOptions options;
            options.folder = counting.path();
            std::string filter = std::string("count=") + count_file + (*fault.path ? std::string(";path=") + fault.path : "");
            RunResult clean = run_keepgen(arguments, with_fault(filter, options));
            ASSERT_EQ(clean.status, 0) << scenario.name;
            long calls = read_counts(count_file)[fault.call];
            unlink(count_file.c_str());

            for (long nth = 1; nth <= calls; ++nth) {
                ScratchFolder scratch;
                for (const auto& [name, content] : scenario.before) write_file(scratch / name, content);
                RunOptions faulted;
                faulted.folder = scratch.path();
                std::string settings = std::string("call=") + fault.call + ";nth=" + std::to_string(nth) + ";" +
                                       fault.failure + (*fault.path ? std::string(";path=") + fault.path : "");
                RunResult run = run_keepgen(arguments, with_fault(settings, faulted));
                std::string broken = check_run(scenario, fault, clean, run, folder_contents(scratch));
                EXPECT_EQ(broken, "") << scenario.name << ", " << settings << "\nconsole: " << run.console
                                      << "\nstderr: " << run.standard_error << "status " << run.status;
                ++points;
            }
        }
    }
    std::printf("fault points covered: %d\n", points);
    EXPECT_GT(points, 100);
}

}  // namespace
