#include "history/history.h"

#include <cstdio>
#include <string>
#include <vector>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/error_texts.h"
#include "platform/file_services.h"
#include "platform/history_services.h"
#include "platform/interrupts.h"
#include "platform/process.h"

namespace {

// The texts for when the catalogue cannot be read.
std::string fixed_reason_for(int number) {
    switch (number) {
    case ERR_NOT_FOUND: return "does not exist";
    case ERR_ACCESS: return "cannot be read (no right, a lock, or not a regular file)";
    case ERR_IN_USE: return "is in use";
    default: return "cannot be read (error " + std::to_string(number) + ")";
    }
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

// Says what was put right before the restore, as keepgen's runs say it.
void tell_repair(const RepairResult& repair, const std::string& name) {
    switch (repair.outcome) {
    case Repair::NOTHING: break;
    case Repair::ROTATION_PUT_BACK: complain(name + ": put back an interrupted rotation"); break;
    case Repair::ROTATION_FINISHED: complain(name + ": finished an interrupted rotation"); break;
    case Repair::RESTORE_PUT_BACK: complain(name + ": put back an interrupted restore"); break;
    case Repair::RESTORE_FINISHED: complain(name + ": finished an interrupted restore"); break;
    case Repair::EVERY_VERSION_KEPT:
        complain(name + ": changed after an interrupted restore: every version kept as a generation");
        break;
    case Repair::COPY_REMOVED: complain(name + ": removed an unfinished copy of an interrupted run"); break;
    case Repair::CANNOT:
        complain(name + ": " + shown_name(repair.left) +
                 ", left by an interrupted run, cannot be put right for sure: nothing changed");
        break;
    case Repair::RENAME_FAILED:
        complain(name + ": what an interrupted run left cannot be put right: " + reason_for(error_number));
        break;
    case Repair::NOT_FLUSHED:
        complain(name + ": what an interrupted run left is put right, but not flushed to disk: " +
                 reason_for(error_number));
        break;
    }
}

// Says why the restore of the file did not come about, and what is kept.
void complain_of_restore(Restoring restored, int number, const std::string& file) {
    std::string name = shown_name(file);
    std::string reason = reason_for(error_number);
    const std::string unchanged = "; nothing was changed";
    switch (restored) {
    case Restoring::RESTORED:
    case Restoring::INTERRUPTED:
    case Restoring::NOT_REPAIRED:
        break;
    case Restoring::RESTORED_UNFLUSHED:
        complain(name + ": generation " + std::to_string(number) +
                 " restored, but not all of it flushed to disk: " + reason);
        break;
    case Restoring::NO_GENERATION:
        complain(name + " has no generation " + std::to_string(number) + " that can be read");
        break;
    case Restoring::FILE_UNOPENABLE:
        complain(name + " " + reason);
        break;
    case Restoring::NOT_PREPARED:
        complain("generation " + std::to_string(number) + " cannot be copied beside " + name + ": " + reason +
                 unchanged);
        break;
    case Restoring::NOT_COUNTED:
        complain("the generations of " + name + " cannot be counted: " + reason);
        break;
    case Restoring::NOT_COMPARED:
        complain(name + " cannot be compared with its generations: " + reason);
        break;
    case Restoring::NOT_BACKED_UP:
        complain("the current content of " + name + " cannot be backed up: " + reason + unchanged);
        break;
    case Restoring::NOT_REPLACED:
        complain(name + " cannot be replaced: " + reason + unchanged);
        break;
    case Restoring::TORN:
        complain(name + " could not be rewritten whole: " + reason +
                 "; it may hold part of each version, and every version, its content before included, is kept "
                 "as a generation");
        break;
    case Restoring::NOT_PUT_BACK:
        complain(name + " cannot be replaced: " + reason +
                 "; its content before is kept as its newest generation, and the next keepgen run on it or the "
                 "same restore puts the set back");
        break;
    }
}

}  // namespace

void complain(const std::string& text) { (void)std::fprintf(stderr, "keepgen-history: %s\n", text.c_str()); }

std::string reason_for(int number) {
    const char* text = nullptr;
    if (history_catalogue_text(number, &text) == TextLookup::FOUND) return text;
    // keepgen's own report text for the others, the errno put in where it
    // has a place for it.
    if (catalogue_text(number, &text) != TextLookup::FOUND) return fixed_reason_for(number);
    std::string reason = text;
    std::size_t at = reason.find("%d");
    if (at != std::string::npos) reason.replace(at, 2, std::to_string(system_return_code));
    return reason;
}

int parse_generation_number(const std::string& text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    int number = std::stoi(text);
    return number >= 1 && number <= MAX_GENERATION ? number : 0;
}

namespace {

// Why the file's generation `number` is not to be read as the file's, said,
// with true; false when it may be.
bool refused(int number, const std::string& file) {
    std::string told;
    if (names_a_generation(file, &told)) {
        complain(told + ": name that file");
        return true;
    }
    std::string why = not_the_files(number, file);
    if (!why.empty()) complain(why);
    return !why.empty();
}

}  // namespace

int restore_file(int number, int limit, bool in_place, bool force, const std::string& file) {
    if (refused(number, file)) return HISTORY_ERROR;
    std::vector<std::string> others = sharing_without_owner(number, file);
    if (!others.empty() && !force) {
        complain(shown_name(file) + " shares its generations with " + sharing_told(others) + ", and generation " +
                 std::to_string(number) + " records no file: it may be a copy of another; --force restores it all the same");
        return HISTORY_ERROR;
    }
    if (limit == 0) limit = recorded_limit_of(file);
    if (limit == 0) {
        complain("--restore needs --limit L (1 to 255), the limit you give keepgen: " + shown_name(file) +
                 "'s newest generation records none");
        return HISTORY_ERROR;
    }
    // What a restore replaces: the target of a symbolic link, else the file.
    std::string target = entry_kind(file.c_str()) == EntryKind::SYMBOLIC_LINK ? resolved_path(file) : file;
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
    StoreProgress quiet;
    RestoreResult result = restore_generation(file.c_str(), target.c_str(), number, limit, in_place, quiet);
    Restoring restored = result.outcome;
    tell_repair(result.repair, shown_name(file));
    if (restored == Restoring::INTERRUPTED) {
        complain("stopped by signal " + std::to_string(pending_interrupt()) + " before anything was changed");
        return EXIT_SIGNAL_BASE + pending_interrupt();
    }
    complain_of_restore(restored, number, file);
    if (restored == Restoring::RESTORED) std::printf("%s: generation %d restored\n", shown_name(file).c_str(), number);
    if (int signal_number = pending_interrupt(); signal_number != 0) {
        complain("stopped by signal " + std::to_string(signal_number));
        return EXIT_SIGNAL_BASE + signal_number;
    }
    return restored == Restoring::RESTORED ? HISTORY_DONE : HISTORY_ERROR;
}

int show_generation(int number, const std::string& file) {
    if (refused(number, file)) return HISTORY_ERROR;
    std::string path = existing_generation(number, file);
    if (path.empty()) return HISTORY_ERROR;
    std::vector<std::string> others = sharing_without_owner(number, file);
    if (!others.empty()) {
        complain("the set of " + shown_name(file) + " is shared with " + sharing_told(others) + ": generation " +
                 std::to_string(number) + " records no file and may be a copy of another");
    }
    StoreProgress quiet;
    int folder = lock_generation_folder(file.c_str(), LockMode::SHARED, quiet);
    int generation = open_generation(path.c_str());
    if (generation < 0) {
        complain(shown_name(path) + " " + reason_for(error_number));
        unlock_generation_folder(folder);
        return HISTORY_ERROR;
    }
    std::string block(COPY_BUFFER_SIZE, '\0');
    long got;
    bool written = true;
    while ((got = read_full_block(generation, &block[0], COPY_BUFFER_SIZE)) > 0 && written) {
        written = std::fwrite(block.data(), 1, static_cast<std::size_t>(got), stdout) == static_cast<std::size_t>(got);
        if (got < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    close_file(generation);
    unlock_generation_folder(folder);
    if (got < 0) {
        complain("reading " + shown_name(path) + " failed");
        return HISTORY_ERROR;
    }
    return written && std::fflush(stdout) == 0 ? HISTORY_DONE : HISTORY_ERROR;
}

int diff_generations(int number, int other, const std::string& file) {
    if (refused(number, file) || (other != 0 && refused(other, file))) return HISTORY_ERROR;
    std::string first = existing_generation(number, file);
    std::string second = other != 0 ? existing_generation(other, file) : file;
    if (first.empty() || second.empty()) return HISTORY_ERROR;
    // A label says where a generation may be another file's.
    auto label = [&](const std::string& path, int generation) {
        std::vector<std::string> others = sharing_without_owner(generation, file);
        return path + " (generation " + std::to_string(generation) +
               (others.empty() ? "" : ", of a set shared with " + sharing_told(others)) + ")";
    };
    std::string first_label = label(first, number);
    std::string second_label = other != 0 ? label(second, other) : file + " (the file)";
    (void)std::fflush(stdout);
    int status = run_program("/usr/bin/diff", {"diff", "-u", "--label", first_label, "--label", second_label, first, second});
    if (status < 0) complain("cannot start diff");
    return status < 0 ? HISTORY_ERROR : status;
}
