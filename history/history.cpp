#include "history/history.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/paths.h"

namespace {

void complain(const std::string& text) { (void)std::fprintf(stderr, "keepgen-history: %s\n", text.c_str()); }

// What the file services' error number says of a name that could not be
// used.
std::string reason_for(int number) {
    switch (number) {
    case ERR_NOT_FOUND: return "does not exist";
    case ERR_ACCESS: return "cannot be read (no right, a lock, or not a regular file)";
    case ERR_IN_USE: return "is in use";
    default: return "cannot be read (error " + std::to_string(number) + ")";
    }
}

// The lock of the generations' folder, shared: keepgen's runs take it
// exclusive, so nothing moves while it is held. Waits while a run holds
// it; a folder that cannot be locked is read without.
class SharedFolderLock {
public:
    explicit SharedFolderLock(const std::string& folder) : handle_(open_folder(folder.c_str())) {
        while (handle_ >= 0 && lock_folder(handle_, true) == 0) pause_briefly();
    }
    ~SharedFolderLock() {
        if (handle_ >= 0) close_file(handle_);
    }
    SharedFolderLock(const SharedFolderLock&) = delete;
    SharedFolderLock& operator=(const SharedFolderLock&) = delete;

private:
    int handle_;
};

// A file's set of generations and its neighbours, as the folder holds them.
struct SetView {
    std::string stem;
    std::string folder_part;  // with its separator, as the name has it
    std::map<int, std::string> generations;  // number: the entry's path
    std::vector<std::string> sharing;        // other files of the same stem
    std::vector<std::string> leftovers;      // temporary files of an interrupted run
};

bool read_set(const std::string& file, SetView* view) {
    view->stem = generation_stem(file.c_str());
    std::size_t folder_length = folder_part_length(view->stem);
    view->folder_part = view->stem.substr(0, folder_length);
    std::string own = view->stem.substr(folder_length);
    std::vector<std::string> names;
    if (names_in_folder(folder_named_by(view->folder_part).c_str(), &names) != 0) return false;
    std::sort(names.begin(), names.end());
    std::string own_file = name_as_compared(file.substr(folder_part_length(file)));
    std::string leftover_start = name_as_compared("." + own + ".B");
    for (const std::string& name : names) {
        std::string path = view->folder_part + name;
        if (int number = generation_number_of(name, own); number != 0) {
            view->generations[number] = path;
        } else if (is_temporary_name(path.c_str())) {
            if (name_as_compared(name).compare(0, leftover_start.size(), leftover_start) == 0) {
                view->leftovers.push_back(path);
            }
        } else if (name_as_compared(name) != own_file &&
                   name_as_compared(generation_stem(path.c_str())) == name_as_compared(view->stem)) {
            view->sharing.push_back(path);
        }
    }
    return true;
}

std::string local_time(long long seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    char text[40] = "";
    if (localtime_r(&when, &parts) != nullptr) (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
    return text;
}

std::string number_in_name(int number) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "B%x", static_cast<unsigned>(number));
    return text;
}

// One line of the listing for generation `number` at `path`.
void list_generation(const std::string& file, int number, const std::string& path, bool beyond_gap) {
    std::string mark;
    switch (entry_kind(path.c_str())) {
    case EntryKind::SYMBOLIC_LINK: mark = "a symbolic link, never followed"; break;
    case EntryKind::FOLDER: mark = "a folder, not a generation"; break;
    case EntryKind::OTHER: mark = "not a regular file"; break;
    case EntryKind::MISSING: mark = "gone while listed"; break;
    case EntryKind::REGULAR_FILE: break;
    }
    if (!mark.empty()) {
        std::printf("  %3d  %-4s  %s\n", number, number_in_name(number).c_str(), mark.c_str());
        return;
    }
    long long size = 0;
    long long modified = 0;
    entry_size_and_time(path.c_str(), &size, &modified);
    std::string notes;
    if (compare_with_generation(file.c_str(), number) == Comparison::SAME) notes += "  same as the file";
    if (beyond_gap) notes += "  beyond a gap: keepgen does not count it";
    std::printf("  %3d  %-4s %12lld  %s%s\n", number, number_in_name(number).c_str(), size,
                local_time(modified).c_str(), notes.c_str());
}

// Lists one file; true when it has at least one generation.
bool list_file(const std::string& file, bool* failed) {
    SharedFolderLock lock(generations_folder_of(file.c_str()));
    SetView view;
    if (!read_set(file, &view)) {
        complain("cannot list the folder of " + shown_name(file) + ": it " + reason_for(error_number));
        *failed = true;
        return false;
    }
    std::printf("%s\n", shown_name(file).c_str());
    int counted = 0;
    while (view.generations.count(counted + 1) != 0) ++counted;
    bool any = false;
    for (const auto& [number, path] : view.generations) {
        list_generation(file, number, path, number > counted);
        any = any || entry_kind(path.c_str()) == EntryKind::REGULAR_FILE;
    }
    if (view.generations.empty()) std::printf("  no generations\n");
    for (const std::string& other : view.sharing) {
        std::printf("  shares its generations with %s\n", shown_name(other).c_str());
    }
    for (const std::string& leftover : view.leftovers) {
        std::printf("  %s: left over by an interrupted keepgen run, may be removed\n", shown_name(leftover).c_str());
    }
    return any;
}

// The path of generation `number` of the file when a regular file stands
// there; otherwise says why not and gives "".
std::string existing_generation(int number, const std::string& file) {
    std::string path = generation_file_name(file.c_str(), number);
    EntryKind kind = entry_kind(path.c_str());
    if (kind == EntryKind::REGULAR_FILE) return path;
    complain(shown_name(file) + " has no generation " + std::to_string(number) +
             (kind == EntryKind::MISSING ? "" : ": " + shown_name(path) + " is not a regular file"));
    return "";
}

// Copies the rest of `from` into `to` block by block: the count of bytes
// copied, or -1 when a read or a write fails.
long long copy_rest(int from, int to) {
    std::vector<char> block(COPY_BUFFER_SIZE);
    long long copied = 0;
    for (;;) {
        long got = read_full_block(from, block.data(), COPY_BUFFER_SIZE);
        if (got < 0 || (got > 0 && write_block(to, block.data(), static_cast<unsigned>(got)) < 0)) return -1;
        copied += got;
        if (got < static_cast<long>(COPY_BUFFER_SIZE)) return copied;
    }
}

// The file's current content kept as its newest generation, as keepgen
// keeps it: nothing when the newest generation holds it already. True when
// it is kept; false, with nothing changed, when it cannot be.
bool back_up_current(const std::string& file, int limit) {
    const char* name = file.c_str();
    int latest = 0;
    if (count_generations(name, &latest) != 0) {
        complain("the generations of " + shown_name(file) + " cannot be counted: " + reason_for(error_number));
        return false;
    }
    if (latest >= 1) {
        Comparison found = compare_with_generation(name, latest);
        if (found == Comparison::SAME) return true;
        if (found != Comparison::CHANGED) {
            complain(shown_name(file) + " cannot be compared with its generations: " + reason_for(error_number));
            return false;
        }
    }
    bool at_limit = false;
    int number = number_for_new_generation(name, latest, limit, &at_limit);
    Preparation prepared = Preparation::READY;
    if (write_new_generation(name, number, at_limit, &prepared, [] {}) != Writing::WRITTEN) {
        complain("the current content of " + shown_name(file) + " cannot be backed up: " + reason_for(error_number));
        return false;
    }
    return true;
}

// A new file with the old one's owner, group, permission bits and access
// list, holding the rest of `source`, put in the old one's place in one step.
bool replace_whole(const std::string& target, int source) {
    int old_file = open_for_reading(target.c_str());
    if (old_file < 0) return false;
    int bits = permission_bits(old_file);
    int made = create_new_file(target.c_str(), 0600);
    // The bits first: taking the owner's group may take group bits away
    // again where the group cannot be the file's.
    bool done = made >= 0 && bits >= 0 && set_permission_bits(made, static_cast<unsigned>(bits)) == 0 &&
                give_ownership_of(made, old_file) == 0 && copy_access_acl(made, old_file) == 0 &&
                copy_rest(source, made) >= 0 && flush_file(made) == 0;
    close_file(old_file);
    if (done && replace_with_new_file(made) == 0) {
        close_file(made);
        return flush_changed_folders() == 0;
    }
    if (made >= 0) discard_new_file(made);
    return false;
}

// The same file (its inode, its other names) rewritten under exclusive
// locks with the rest of `source` and cut to its length.
bool rewrite_in_place(const std::string& target, int source) {
    int file = open_for_rewriting(target.c_str());
    if (file < 0) return false;
    long long length = copy_rest(source, file);
    bool done = length >= 0 && set_file_size(file, length) == 0 && flush_file(file) == 0;
    close_file(file);
    return done;
}

// What a restore replaces: the target of a symbolic link, else the file.
std::string restore_target(const std::string& file) {
    if (entry_kind(file.c_str()) != EntryKind::SYMBOLIC_LINK) return file;
    char resolved[PATH_MAX];
    return realpath(file.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

int restore_generation(int number, int limit, bool in_place, const std::string& file) {
    std::string target = restore_target(file);
    if (target.empty()) {
        complain(shown_name(file) + " leads nowhere");
        return HISTORY_ERROR;
    }
    unsigned long links = 0;
    if (file_identity(target.c_str(), false, &links).empty()) {
        complain(shown_name(file) + " does not exist");
        return HISTORY_ERROR;
    }
    if (links > 1 && !in_place) {
        complain(shown_name(file) + " has " + std::to_string(links) + " names (hard links): restore it with --in-place");
        return HISTORY_ERROR;
    }
    int folder = lock_generation_folder(file.c_str());
    if (int signal_number = pending_interrupt(); signal_number != 0) {
        complain("stopped by signal " + std::to_string(signal_number) + " before anything was changed");
        return 128 + signal_number;
    }
    // Generation n as the listing showed it: opened before the backup below
    // can renumber the set, and read from this handle whatever its name
    // becomes (or when the rotation erases it).
    int generation = open_generation(generation_file_name(file.c_str(), number).c_str());
    int status = HISTORY_ERROR;
    if (generation < 0) {
        complain(shown_name(file) + " has no generation " + std::to_string(number) + " that can be read");
    } else if (int probe = open_for_reading(file.c_str()); probe < 0) {
        complain(shown_name(file) + " " + reason_for(error_number));
    } else {
        close_file(probe);
        if (back_up_current(file, limit)) {
            bool restored = in_place ? rewrite_in_place(target, generation) : replace_whole(target, generation);
            if (restored) {
                std::printf("%s: generation %d restored\n", shown_name(file).c_str(), number);
                status = HISTORY_DONE;
            } else {
                complain(shown_name(file) + " cannot be replaced: " + reason_for(error_number) +
                         "; its content before is kept as its newest generation");
            }
        }
    }
    if (generation >= 0) close_file(generation);
    unlock_generation_folder(folder);
    if (int signal_number = pending_interrupt(); signal_number != 0) {
        complain("stopped by signal " + std::to_string(signal_number));
        return 128 + signal_number;
    }
    return status;
}

int parse_generation_number(const std::string& text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    int number = std::stoi(text);
    return number >= 1 && number <= MAX_GENERATION ? number : 0;
}

int list_generations(const std::vector<std::string>& files) {
    bool any = false;
    bool failed = false;
    for (const std::string& file : files) any = list_file(file, &failed) || any;
    if (std::fflush(stdout) != 0 || failed) return HISTORY_ERROR;
    return any ? HISTORY_DONE : HISTORY_NONE_FOUND;
}

int show_generation(int number, const std::string& file) {
    std::string path = existing_generation(number, file);
    if (path.empty()) return HISTORY_ERROR;
    SharedFolderLock lock(generations_folder_of(file.c_str()));
    int generation = open_generation(path.c_str());
    if (generation < 0) {
        complain(shown_name(path) + " " + reason_for(error_number));
        return HISTORY_ERROR;
    }
    std::vector<char> block(COPY_BUFFER_SIZE);
    long got;
    bool written = true;
    while ((got = read_full_block(generation, block.data(), COPY_BUFFER_SIZE)) > 0 && written) {
        written = std::fwrite(block.data(), 1, static_cast<std::size_t>(got), stdout) == static_cast<std::size_t>(got);
        if (got < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    close_file(generation);
    if (got < 0) {
        complain("reading " + shown_name(path) + " failed");
        return HISTORY_ERROR;
    }
    return written && std::fflush(stdout) == 0 ? HISTORY_DONE : HISTORY_ERROR;
}

int diff_generations(int number, int other, const std::string& file) {
    std::string first = existing_generation(number, file);
    std::string second = other != 0 ? existing_generation(other, file) : file;
    if (first.empty() || second.empty()) return HISTORY_ERROR;
    std::string first_label = first + " (generation " + std::to_string(number) + ")";
    std::string second_label = other != 0 ? second + " (generation " + std::to_string(other) + ")" : file + " (the file)";
    (void)std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        complain("cannot start diff");
        return HISTORY_ERROR;
    }
    if (child == 0) {
        // diff as it would run from a shell: default dispositions, nothing
        // blocked.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) (void)std::signal(signal_number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const char* arguments[] = {"diff",        "-u", "--label", first_label.c_str(), "--label", second_label.c_str(),
                                   first.c_str(), second.c_str(), nullptr};
        execv("/usr/bin/diff", const_cast<char* const*>(arguments));
        _exit(HISTORY_ERROR);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return HISTORY_ERROR;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : HISTORY_ERROR;
}
