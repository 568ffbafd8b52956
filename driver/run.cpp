#include "driver/run.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/process.h"

namespace {

// Set by the switch before the first file: every step gets its line.
bool verbose_mode = false;

// Writes the usage text and ends the process.
[[noreturn]] void print_usage() {
    console_write("KEEPGEN allows you to keep several backup copies of each file\n\r");
    console_write("specified. EVEN \\OS2\\*.INI files can be backed up.\n\r");
    console_write("\n\rUsage: KEEPGEN filespecs [filespecs..] [/V] num_of_backups\n\r");
    console_write("\n\r");
    console_write("For additional information, refer to the documentation provided.\n\r\n\r");
    end_process(EXIT_USAGE);
}

// In verbose mode, the line that announces the copy of the file as
// generation n.
void announce_backup(const char* file_specification, int number) {
    if (!verbose_mode) return;
    write_message("Backing %s as %s..\n\r", shown_name(file_specification).c_str(),
                  shown_name(generation_file_name(file_specification, number)).c_str());
}

// "Cannot open" for a name, with its report line.
void report_unopenable(const std::string& name) {
    format_message(message_buffer, sizeof message_buffer, "Cannot open %s\n\r", shown_name(name).c_str());
    report_error(" ");
    console_write(message_buffer);
}

// Generation n could not be created or named. When its folder has gone,
// only this file's work ends; any other refusal (denied, a full disk, a name
// taken by another run or planted) ends the run.
void report_unnamed_generation(const char* file_specification, int number) {
    report_unopenable(generation_file_name(file_specification, number));
    if (error_number != ERR_NOT_FOUND) end_process(EXIT_UNOPENABLE_GENERATION);
}

// The store's steps as the run shows them: in verbose mode, a line for each.
class RunProgress : public StoreProgress {
public:
    explicit RunProgress(const char* file_specification) : file_specification_(file_specification) {}
    void waiting_for_another_run() override {
        if (verbose_mode) console_write("..waiting for another keepgen run on these generations\n\r");
    }
    void backing_up(int number) override { announce_backup(file_specification_, number); }
    void erasing(const std::string& oldest) override {
        if (verbose_mode) write_message("Erasing %s\n\r", shown_name(oldest).c_str());
    }
    void renaming(const std::string& from, const std::string& to) override {
        if (verbose_mode) write_message("Renaming %s as %s\n\r", shown_name(from).c_str(), shown_name(to).c_str());
    }

private:
    const char* file_specification_;
};

// Writes a new generation of the file as generation n, at the limit after
// the rotation. False when the file could not be backed up and the run goes
// on; an interrupt, a want of memory for the copy and a failed rename end
// the run.
bool write_generation(const char* file_specification, int number, bool at_limit, int limit) {
    RunProgress progress(file_specification);
    switch (write_new_generation(file_specification, number, at_limit, limit, progress)) {
    case Writing::WRITTEN:
        return true;
    case Writing::WRITTEN_UNRECORDED:
        // Backed up, but a later run could not tell whose the set is.
        write_message("Cannot record whose generation %s is\n\r",
                      shown_name(generation_file_name(file_specification, number)).c_str());
        report_error("Cannot record whose generation it is");
        return false;
    case Writing::INTERRUPTED:
        end_if_interrupted();
        return false;
    case Writing::FILE_UNOPENABLE:
        report_unopenable(file_specification);
        return false;
    case Writing::NO_MEMORY:
        format_message(message_buffer, sizeof message_buffer, "Cannot allocate %u bytes for copying.\n\r",
                       COPY_BUFFER_SIZE);
        end_run(EXIT_NO_COPY_BUFFER, message_buffer, " ");
    case Writing::COPY_FAILED:
        report_error(" ");
        console_write("Read or write error during backup\n\r");
        return false;
    case Writing::NOT_ROTATED:
        end_run(error_number, "Renaming failed");
    case Writing::GENERATION_UNCREATABLE:
    case Writing::NOT_NAMED:
        report_unnamed_generation(file_specification, number);
        return false;
    }
    return false;
}

// The number of the file's newest generation, as discovery counts it. A
// probe that fails other than "not found" ends the run.
int find_latest_generation(const char* file_specification) {
    int latest = 0;
    if (count_generations(file_specification, &latest) != 0) {
        end_run(error_number, "Error finding latest file", "Error finding latest file");
    }
    if (verbose_mode) write_message("The last backup was %x for this file\n\r", static_cast<unsigned>(latest));
    return latest;
}

// What comparing the file with its newest generation decided.
enum class Due { NOTHING, NEW_GENERATION, NOT_BACKED_UP };

// Whether the file needs a new generation against generation `latest`:
// NOTHING when it is the same, or cannot be opened because it has gone or
// another program holds it locked (it is then skipped in silence);
// NOT_BACKED_UP, reported, when it cannot be opened for any other reason.
// A generation that cannot be opened and a want of memory end the run, and
// so does an interrupt.
Due backup_due(const char* file_specification, int latest) {
    Comparison found = compare_with_generation(file_specification, latest);
    switch (found) {
    case Comparison::GENERATION_UNOPENABLE:
        report_unopenable(generation_file_name(file_specification, latest));
        end_process(EXIT_UNOPENABLE_GENERATION);
    case Comparison::NO_MEMORY:
        format_message(message_buffer, sizeof message_buffer, "Cannot alocate %u bytes of memory\n\r",
                       COPY_BUFFER_SIZE);
        end_run(EXIT_NO_COMPARISON_BUFFERS, message_buffer, " ");
    case Comparison::INTERRUPTED:
        end_if_interrupted();
        break;
    case Comparison::NO_FILE:
        // Out of handles, say, the run must not pass over the file in silence.
        if (error_number == ERR_NOT_FOUND || error_number == ERR_ACCESS) return Due::NOTHING;
        report_unopenable(file_specification);
        return Due::NOT_BACKED_UP;
    case Comparison::SAME:
    case Comparison::CHANGED:
        break;
    }
    bool changed = found != Comparison::SAME;
    if (verbose_mode) console_write(changed ? "..file has changed since last backup\n\r" : "..file is same as backup.\n\r");
    return changed ? Due::NEW_GENERATION : Due::NOTHING;
}

// What the work on one file came to.
enum class Handled {
    DONE,           // backed up, unchanged, or passed over in silence
    NOT_BACKED_UP,  // reported: the file went without its backup
    SHARED,         // its set is another file's: passed over with its line
};

// Backs the file up into its set unless the set records another file as
// its owner; `claim` makes the set the file's own for the rest of the run
// once it may write into it.
Handled back_up(const char* file_specification, int limit, const std::function<void()>& claim) {
    int latest = find_latest_generation(file_specification);
    if (verbose_mode) {
        write_message("Most recent backup is: %s.B%x\n\r", shown_name(generation_stem(file_specification)).c_str(),
                      static_cast<unsigned>(latest));
    }
    if (latest >= 1) {
        SetOwner owner = owner_of_set(file_specification, latest);
        if (owner.kind == SetOwner::ANOTHER_FILE) {
            write_message("..file shares its generations with %s, skipped\n\r", shown_name(owner.name).c_str());
            return Handled::SHARED;
        }
    }
    claim();
    if (latest >= 1) {
        Due due = backup_due(file_specification, latest);
        if (due != Due::NEW_GENERATION) return due == Due::NOTHING ? Handled::DONE : Handled::NOT_BACKED_UP;
    }
    bool at_limit = false;
    int number = number_for_new_generation(file_specification, latest, limit, &at_limit);
    return write_generation(file_specification, number, at_limit, limit) ? Handled::DONE : Handled::NOT_BACKED_UP;
}

// What the run does with a file after putting right what an interrupted
// run left on its set.
enum class AfterRepair { GO_ON, GO_ON_NOT_BACKED_UP, SKIP };

// Shows the repair's line, and gives what the run does next.
AfterRepair told(const char* line, AfterRepair after) {
    console_write(line);
    return after;
}

// Puts right what an interrupted run left on the file's set, and says so in
// every mode, so that unattended runs show it. What cannot be put right for
// sure is left as it is, and the file is not backed up until it is seen to;
// a rename that fails ends the run as one of a rotation does.
AfterRepair put_right_what_was_left(const char* file_specification) {
    RepairResult repaired = repair_interrupted_work(file_specification);
    switch (repaired.outcome) {
    case Repair::NOTHING:
        return AfterRepair::GO_ON;
    case Repair::ROTATION_PUT_BACK:
        return told("..putting back an interrupted rotation\n\r", AfterRepair::GO_ON);
    case Repair::ROTATION_FINISHED:
        return told("..finishing an interrupted rotation\n\r", AfterRepair::GO_ON);
    case Repair::RESTORE_PUT_BACK:
        return told("..putting back an interrupted restore\n\r", AfterRepair::GO_ON);
    case Repair::RESTORE_FINISHED:
        return told("..finishing an interrupted restore\n\r", AfterRepair::GO_ON);
    case Repair::COPY_REMOVED:
        return told("..removing an unfinished copy of an interrupted run\n\r", AfterRepair::GO_ON);
    case Repair::EVERY_VERSION_KEPT:
        return told("..file changed after an interrupted restore: every version kept, not backed up\n\r",
                    AfterRepair::SKIP);
    case Repair::CANNOT:
        format_message(message_buffer, sizeof message_buffer,
                       "..cannot put right %s, left by an interrupted run: not backed up\n\r",
                       shown_name(repaired.left).c_str());
        return told(message_buffer, AfterRepair::SKIP);
    case Repair::RENAME_FAILED:
        end_run(error_number, "Renaming failed");
    case Repair::NOT_FLUSHED:
        report_error(" ");
        return told("Read or write error during backup\n\r", AfterRepair::GO_ON_NOT_BACKED_UP);
    }
    return AfterRepair::GO_ON;
}

// The file's work from its first line on, under the lock on its
// generations' folder, so that a run started meanwhile waits for it.
Handled process_file(const char* file_specification, int limit, const std::function<void()>& claim) {
    if (verbose_mode) console_write(" ");
    write_message("Processing %s..\n\r", shown_name(file_specification).c_str());
    RunProgress progress(file_specification);
    int folder = lock_generation_folder(file_specification, LockMode::EXCLUSIVE, progress);
    end_if_interrupted();
    AfterRepair after = put_right_what_was_left(file_specification);
    Handled handled = after == AfterRepair::SKIP ? Handled::NOT_BACKED_UP : back_up(file_specification, limit, claim);
    if (handled == Handled::DONE && after == AfterRepair::GO_ON_NOT_BACKED_UP) handled = Handled::NOT_BACKED_UP;
    unlock_generation_folder(folder);
    return handled;
}

// The first file of the run to use each set of generations: an open table
// of 8 bytes a slot, the file's place in the argument list beside 32 bits
// of its set's hash, so that a run over 10,000 files keeps 128 KiB for it.
// The exact set is worked out again only where the bits agree.
class SetOwners {
public:
    SetOwners(const ArgumentList& arguments, std::size_t files) : arguments_(arguments) {
        std::size_t capacity = 16;
        while (capacity < files + files / 3) capacity *= 2;
        slots_.assign(capacity, Slot{0, EMPTY});
    }

    // The file that already uses `set`, or nullptr.
    const char* owner_of(std::size_t hash, const std::string& set) const {
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.index == EMPTY) return nullptr;
            const char* owner = arguments_.text(slot.index);
            if (slot.tag == tag_of(hash) && generation_set_of(owner) == set) return owner;
        }
    }

    void add(std::size_t hash, std::size_t index) {
        std::size_t at = hash & (slots_.size() - 1);
        while (slots_[at].index != EMPTY) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = Slot{tag_of(hash), static_cast<std::uint32_t>(index)};
    }

private:
    struct Slot {
        std::uint32_t tag;
        std::uint32_t index;
    };
    static constexpr std::uint32_t EMPTY = 0xffffffff;
    static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    const ArgumentList& arguments_;
    std::vector<Slot> slots_;
};

void write_skip(const char* file_specification, const char* line) {
    if (verbose_mode) console_write(" ");
    write_message("Processing %s..\n\r", shown_name(file_specification).c_str());
    console_write(line);
}

// Backs the file up unless it is one of its own generations, another file
// of the run already uses its set, or its set records another file as its
// owner. False when it could not be backed up, or a name typed was skipped
// for sharing its set, and the run goes on.
bool handle_file(const ArgumentList& arguments, std::size_t index, int limit, SetOwners& owners) {
    const char* file_specification = arguments.text(index);
    bool matched = arguments.matched(index);
    if (is_one_of_its_generations(file_specification)) {
        // A wildcard's match goes in silence; a name typed is answered.
        if (!matched) write_skip(file_specification, "..file is one of its own generations, skipped\n\r");
        return true;
    }
    std::string set = generation_set_of(file_specification);
    std::size_t hash = std::hash<std::string>()(set);
    const char* owner = owners.owner_of(hash, set);
    // A name that a wildcard found and that is passed over for its set is
    // the set-up of the folder, not a failure; a name typed is a failure.
    if (owner == nullptr) {
        Handled handled = process_file(file_specification, limit, [&] { owners.add(hash, index); });
        return handled == Handled::DONE || (handled == Handled::SHARED && matched);
    }
    // The same file named twice ("a.conf", "./a.conf") is handled once.
    std::string file = file_identity(file_specification, true);
    std::string owners_file = file_identity(owner, true);
    bool same_file = file.empty() ? owners_file.empty() && std::strcmp(owner, file_specification) == 0
                                  : owners_file == file;
    if (same_file) return true;
    // Two files of one set would overwrite each other's history, and each
    // would look changed against the other's newest generation.
    format_message(message_buffer, sizeof message_buffer, "..file shares its generations with %s, skipped\n\r",
                   shown_name(owner).c_str());
    std::string line = message_buffer;
    write_skip(file_specification, line.c_str());
    return matched;
}

// Makes the names of the run's new and renamed generations durable. A
// failed flush is a write error: the generations are complete, but a power
// cut could still take them.
bool flush_folders() {
    if (flush_changed_folders() == 0) return true;
    report_error(" ");
    console_write("Read or write error during backup\n\r");
    return false;
}

}  // namespace

void run_backups(const ArgumentList& arguments) {
    int refused = raise_priority();
    if (refused != 0) write_message("DosSetPriority returns %ld\n\r", static_cast<long>(refused));
    console_write("KEEPGEN V1.0: keeps numbered backup generations of files\n\r");
    std::size_t count = arguments.size();
    if (count < 3) print_usage();

    // Only an argument as typed can be the switch: a name that a wildcard
    // found is a file. The arguments live until the process ends, and the
    // run goes through them in place.
    auto is_switch = [&](std::size_t index) {
        return !arguments.matched(index) && is_verbose_switch(arguments.text(index));
    };
    std::size_t files = 0;
    for (std::size_t index = 1; index < count - 1; ++index) {
        if (is_switch(index)) verbose_mode = true; else ++files;
    }
    int limit = parse_generation_limit(arguments.text(count - 1));
    if (limit < 1) end_run(EXIT_BAD_LIMIT, "Number of backups must be a positive number");
    // Discovery never reports more than 255, so a higher limit would write
    // generation 256 again and again over the same file.
    if (limit > MAX_GENERATION) limit = MAX_GENERATION;

    bool all_backed_up = true;
    SetOwners owners(arguments, files);
    for (std::size_t index = 1; index < count - 1; ++index) {
        if (is_switch(index)) continue;
        end_if_interrupted();
        if (!handle_file(arguments, index, limit, owners)) all_backed_up = false;
    }
    end_if_interrupted();
    if (!flush_folders()) all_backed_up = false;
    if (!all_backed_up) end_process(EXIT_NOT_BACKED_UP);
    if (verbose_mode) console_write("Successful completion!\n\r");
    end_process(EXIT_DONE);
}
