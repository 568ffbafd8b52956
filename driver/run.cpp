#include "driver/run.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/command_line.h"
#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/interrupts.h"
#include "platform/process.h"
#include "platform/wildcards.h"

namespace {

// Set by the switch before the first file: every step gets its line.
bool verbose_mode = false;

// Without a console and without the switch, the run shows only what needs a
// person: no banner, no line for a file unchanged or backed up as expected.
bool quiet_mode = false;

// The first line of a file's work: its name, which in the quiet form only
// the lines about it carry.
void announce_file(const char* file_specification) {
    console_file(file_specification);
    if (quiet_mode) return;
    if (verbose_mode) console_write(" ");
    write_message("Processing %s..\n\r", shown_name(file_specification).c_str());
}

// Writes the usage text and ends the process.
[[noreturn]] void print_usage() {
    console_write("KEEPGEN allows you to keep several backup copies of each file\n\r");
    console_write("specified. EVEN \\OS2\\*.INI files can be backed up.\n\r");
    console_write("\n\rUsage: KEEPGEN filespecs [filespecs..] [/V] num_of_backups\n\r");
    console_write("\n\r");
    console_write("For additional information, refer to the documentation provided.\n\r\n\r");
    end_process(EXIT_USAGE);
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
void report_unnamed_generation(const std::string& generation) {
    report_unopenable(generation);
    if (error_number != ERR_NOT_FOUND) end_process(EXIT_UNOPENABLE_GENERATION);
}

// The store's steps as the run shows them: in verbose mode, a line for each.
class RunProgress : public StoreProgress {
public:
    RunProgress(const char* file_specification, const GenerationSet& set)
        : file_specification_(file_specification), set_(set) {}
    void waiting_for_another_run() override {
        if (verbose_mode) console_write("..waiting for another keepgen run on these generations\n\r");
    }
    void backing_up(int number) override {
        if (!verbose_mode) return;
        write_message("Backing %s as %s..\n\r", shown_name(file_specification_).c_str(),
                      shown_name(set_.shown(number)).c_str());
    }
    void erasing(const std::string& oldest) override {
        if (verbose_mode) write_message("Erasing %s\n\r", shown_name(oldest).c_str());
    }
    void renaming(const std::string& from, const std::string& to) override {
        if (verbose_mode) write_message("Renaming %s as %s\n\r", shown_name(from).c_str(), shown_name(to).c_str());
    }
    void leaving_alone(const std::string& name, const std::string& why) override {
        if (verbose_mode) {
            write_message("..leaving %s alone: %s, not this set's\n\r", shown_name(name).c_str(), shown_name(why).c_str());
        }
    }

private:
    const char* file_specification_;
    const GenerationSet& set_;
};

// One line for a file that is not backed up: the reason given, in every
// mode.
void not_backed_up(const std::string& why) { write_message("..%s: not backed up\n\r", why.c_str()); }

// A file that is there but could not be opened for the comparison or the
// copy: told with its reason, in every mode.
void report_unreadable(const Opened& opened) {
    if (opened.locked) {
        console_write("..file is locked by another program, not backed up\n\r");
        return;
    }
    report_error(" ");
    console_write("..file cannot be read, not backed up\n\r");
}

// Writes a new generation of the file as generation n, at the limit after
// the rotation. False when the file could not be backed up and the run goes
// on; an interrupt, a want of memory for the copy and a failed rename end
// the run.
bool write_generation(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set, int number, bool at_limit,
                      int limit) {
    RunProgress progress(file.specification.c_str(), set);
    WriteResult written = write_new_generation(folder, file, set, number, at_limit, limit, progress);
    switch (written.outcome) {
    case Writing::WRITTEN:
        return true;
    case Writing::WRITTEN_UNRECORDED:
        // Backed up, but a later run could not tell whose the set is.
        report_error("Cannot record whose generation it is");
        write_message("Cannot record whose generation %s is\n\r", shown_name(set.shown(number)).c_str());
        return false;
    case Writing::INTERRUPTED:
        end_if_interrupted();
        return false;
    case Writing::FILE_UNOPENABLE:
        if (written.locked) console_write("..file is locked by another program, not backed up\n\r");
        else report_unopenable(file.specification);
        return false;
    case Writing::NO_MEMORY:
        format_message(message_buffer, sizeof message_buffer, "Cannot allocate %u bytes for copying.\n\r",
                       COPY_BUFFER_SIZE);
        end_run(EXIT_NO_COPY_BUFFER, message_buffer, " ");
    case Writing::COPY_FAILED:
        report_error(" ");
        console_write("Read or write error during backup\n\r");
        return false;
    case Writing::FOREIGN:
    case Writing::NOT_THE_FILES:
        not_backed_up(shown_name(written.told));
        return false;
    case Writing::NOT_ROTATED:
        end_run(error_number, "Renaming failed");
    case Writing::UNPROBED: {
        std::string line = "Error finding latest file: " + shown_name(written.told);
        end_run(error_number, line.c_str(), "Error finding latest file");
    }
    case Writing::GENERATION_UNCREATABLE:
    case Writing::NOT_NAMED:
        report_unnamed_generation(set.shown(number));
        return false;
    case Writing::OLD_NOT_ERASED:
        report_error(" ");
        write_message("Cannot erase %s, the old generation 1 (the next run erases it)\n\r",
                      shown_name(written.told).c_str());
        return false;
    }
    return false;
}

// What the work on one file came to.
enum class Handled {
    DONE,           // backed up, unchanged, or passed over in silence
    NOT_BACKED_UP,  // reported: the file went without its backup
    SHARED,         // its set is another file's: passed over with its line
};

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
AfterRepair put_right_what_was_left(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set) {
    RunProgress progress(file.specification.c_str(), set);
    RepairResult repaired = repair_interrupted_work(folder, file, set, progress);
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
    case Repair::REWRITE_FINISHED:
        return told("..finishing an interrupted restore\n\r", AfterRepair::GO_ON);
    case Repair::COPY_REMOVED:
        return told("..removing an unfinished copy of an interrupted run\n\r", AfterRepair::GO_ON);
    case Repair::EVERY_VERSION_KEPT:
        return told("..file changed after an interrupted restore: every version kept, not backed up\n\r",
                    AfterRepair::SKIP);
    case Repair::REWRITE_UNFINISHED: {
        std::string name = shown_name(file.specification);
        format_message(message_buffer, sizeof message_buffer,
                       "..file changed after an interrupted restore of generation %d in place: every version kept, "
                       "not backed up (keepgen-history --restore %d --in-place %s finishes it, keepgen-history "
                       "--end-restore %s ends it)\n\r",
                       repaired.restored, repaired.restored, name.c_str(), name.c_str());
        return told(message_buffer, AfterRepair::SKIP);
    }
    case Repair::CANNOT:
        format_message(message_buffer, sizeof message_buffer,
                       "..cannot put right %s, left by an interrupted run: not backed up\n\r",
                       shown_name(repaired.left).c_str());
        return told(message_buffer, AfterRepair::SKIP);
    case Repair::FOREIGN:
        not_backed_up(shown_name(repaired.left));
        return AfterRepair::SKIP;
    case Repair::RENAME_FAILED:
        end_run(error_number, "Renaming failed");
    case Repair::ERASE_FAILED:
        report_error(" ");
        write_message("Cannot erase %s, left by an interrupted run (the next run tries again)\n\r",
                      shown_name(repaired.left).c_str());
        return AfterRepair::GO_ON_NOT_BACKED_UP;
    }
    return AfterRepair::GO_ON;
}

// What comparing the file with its newest generation decided: NOTHING when
// it is the same. A want of memory ends the run, and so does an interrupt.
bool backup_due(const Opened& file, const Opened& newest) {
    Comparison found = compare_with_generation(file, newest);
    switch (found) {
    case Comparison::NO_MEMORY:
        format_message(message_buffer, sizeof message_buffer, "Cannot alocate %u bytes of memory\n\r",
                       COPY_BUFFER_SIZE);
        end_run(EXIT_NO_COMPARISON_BUFFERS, message_buffer, " ");
    case Comparison::INTERRUPTED:
        end_if_interrupted();
        break;
    case Comparison::SAME:
    case Comparison::CHANGED:
        break;
    }
    bool changed = found != Comparison::SAME;
    if (verbose_mode) console_write(changed ? "..file has changed since last backup\n\r" : "..file is same as backup.\n\r");
    return changed;
}

// Closes the handles of a file's work as it ends.
class OpenFiles {
public:
    Opened file;
    Opened newest;
    ~OpenFiles() {
        if (file.handle >= 0) close_file(file.handle);
        if (newest.handle >= 0) close_file(newest.handle);
    }
};

// The file's set, found and discovered into `set` and `discovery`: the
// stem's, or the whole-name set where the stem's newest generation records
// another file. False, with its line, where neither can be the file's (or,
// records aside, another file of the run writes the stem's set).
bool settle_set(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set, bool matched,
                const char* claimed_by, Discovery* found) {
    Discovery discovery = discover_generations(folder, file, set);
    SetChoice choice = choose_set(folder, file, set, discovery);
    std::string sharer = choice.stem_owner.name;
    if (!choice.set.whole_name && choice.stem_owner.kind == SetOwner::NONE_RECORDED && claimed_by != nullptr) {
        sharer = claimed_by;
    }
    bool passed_over = choice.whole_name_impossible || sharer != choice.stem_owner.name;
    if ((passed_over || choice.set.whole_name) && discovery.newest.handle >= 0) {
        close_file(discovery.newest.handle);
        discovery.newest.handle = -1;
    }
    if (passed_over) {
        if (!matched || !quiet_mode) {
            write_message("..file shares its generations with %s, skipped\n\r", shown_name(sharer).c_str());
        }
        return false;
    }
    if (choice.set.whole_name) {
        set = choice.set;
        discovery = discover_generations(folder, file, set);
    }
    *found = std::move(discovery);
    return true;
}

// Backs the file up into its set unless the set records another file as
// its owner; `claim` makes the set the file's own for the rest of the run
// once it may write into it. The folder is locked, and what was left put
// right. A wildcard's match (`matched`) passed over for another file's set
// is the folder's set-up: its line is shown only where every step is.
Handled back_up(GenerationFolder& folder, FileAtHand& file, GenerationSet& set, int limit, bool matched,
                const char* claimed_by, const std::function<void()>& claim) {
    OpenFiles open;
    bool there = file.look.kind != EntryKind::MISSING;
    if (there) {
        open.file = open_file(folder, file);
        if (open.file.handle < 0 && error_number != ERR_NOT_FOUND) {
            report_unreadable(open.file);
            return Handled::NOT_BACKED_UP;
        }
        there = open.file.handle >= 0;
        if (there) file.look = open.file.look;
        else file.look.kind = EntryKind::MISSING;
    }
    Discovery discovery;
    if (!settle_set(folder, file, set, matched, claimed_by, &discovery)) return Handled::SHARED;
    open.newest = std::move(discovery.newest);
    switch (discovery.outcome) {
    case Discovered::UNREADABLE:
    case Discovered::UNOPENABLE: {
        std::string line = "Error finding latest file: " + shown_name(discovery.told);
        end_run(error_number, line.c_str(), "Error finding latest file");
    }
    case Discovered::FOREIGN:
    case Discovered::NOT_THE_FILES:
    case Discovered::LOCKED_BY_OTHER:
        not_backed_up(shown_name(discovery.told));
        return Handled::NOT_BACKED_UP;
    case Discovered::NONE:
    case Discovered::NEWEST:
        break;
    }
    int latest = discovery.latest;
    if (verbose_mode) {
        write_message("The last backup was %x for this file\n\r", static_cast<unsigned>(latest));
        write_message("Most recent backup is: %s.B%x\n\r", shown_name(set.folder_part + set.name).c_str(),
                      static_cast<unsigned>(latest));
    }
    if (!there) {
        // Gone, with generations: nothing to do, as after a removal. Without
        // any, the file cannot be backed up.
        if (latest >= 1) return Handled::DONE;
        if (verbose_mode) {
            write_message("Backing %s as %s..\n\r", shown_name(file.specification).c_str(),
                          shown_name(set.shown(1)).c_str());
        }
        error_number = ERR_NOT_FOUND;
        report_unopenable(file.specification);
        return Handled::NOT_BACKED_UP;
    }
    // A whole-name set is the file's only where its newest generation
    // records the file: a name of that form is never taken into a set.
    if (set.whole_name && latest >= 1 && owner_of_set(folder, file, open.newest.handle).kind != SetOwner::THIS_FILE) {
        not_backed_up(shown_name(set.shown(latest)) + " records no copy of this file, so it is not one of its generations");
        return Handled::NOT_BACKED_UP;
    }
    claim();
    if (latest >= 1 && !backup_due(open.file, open.newest)) return Handled::DONE;
    // The copy opens the file again, each attempt of its own.
    close_file(open.file.handle);
    open.file.handle = -1;
    if (open.newest.handle >= 0) close_file(open.newest.handle);
    open.newest.handle = -1;
    bool at_limit = false;
    int number = number_for_new_generation(folder, set, latest, limit, &at_limit);
    return write_generation(folder, file, set, number, at_limit, limit) ? Handled::DONE : Handled::NOT_BACKED_UP;
}

// What finding the file said, where that ends its work: told, and true.
bool refused_file(const FileFound& found, const FileAtHand& file) {
    switch (found.outcome) {
    case Finding::FOUND:
    case Finding::MISSING:
        return false;
    case Finding::LINK_REFUSED:
        write_message("..%s is a symbolic link of %s in a folder of %s: not followed, not backed up\n\r",
                      shown_name(found.link_name).c_str(), owner_shown(found.link.owner).c_str(),
                      owner_shown(found.folder_owner).c_str());
        return true;
    case Finding::NOT_REGULAR:
        error_number = ERR_ACCESS;
        report_unopenable(file.specification);
        return true;
    case Finding::UNREADABLE:
        report_unopenable(file.specification);
        return true;
    }
    return false;
}

// The file's work from its first line on, under the lock on its
// generations' folder, so that a run started meanwhile waits for it.
Handled process_file(GenerationFolder& folder, FileAtHand& file, const FileFound& found, GenerationSet& set, int limit,
                     bool matched, const char* claimed_by, const std::function<void()>& claim) {
    announce_file(file.specification.c_str());
    RunProgress progress(file.specification.c_str(), set);
    auto ours = [&]() {
        if (file.look.owner.empty()) {
            Look look;
            if (look_at(file.folder, file.name, &look) == 0) return look.owner;
        }
        return file.look.owner;
    };
    LockResult locked = lock_generation_folder(folder, LockMode::EXCLUSIVE, ours, progress);
    end_if_interrupted();
    if (locked.outcome == Locking::HELD_BY_ANOTHER) {
        not_backed_up("the lock of its folder is held by process " + std::to_string(locked.process) + " of " +
                      owner_shown(locked.owner));
        return Handled::NOT_BACKED_UP;
    }
    if (refused_file(found, file)) return Handled::NOT_BACKED_UP;
    AfterRepair after = put_right_what_was_left(folder, file, set);
    Handled handled =
        after == AfterRepair::SKIP ? Handled::NOT_BACKED_UP
                                   : back_up(folder, file, set, limit, matched, claimed_by, claim);
    // The lock stays for the next file of the folder; another run that asks
    // for it is handed it between two files.
    if (handled == Handled::DONE && after == AfterRepair::GO_ON_NOT_BACKED_UP) handled = Handled::NOT_BACKED_UP;
    return handled;
}

// The first file of the run to use each set of generations: an open table
// of 8 bytes a slot, the file's place in the argument list beside 32 bits
// of its set's hash, which also choose its slot, so that a run over 10,000
// files keeps 128 KiB for it and the table can grow as a pattern's matches
// come. The exact set is worked out again only where the bits agree.
class SetOwners {
public:
    SetOwners(const ArgumentList& arguments, std::size_t files) : arguments_(arguments) {
        std::size_t capacity = 16;
        while (capacity < files + files / 3) capacity *= 2;
        slots_.assign(capacity, Slot{0, EMPTY});
    }

    // The file that already uses `set`, of the given set_identity_hash, or
    // nullptr; the folder held is the set's. The identities themselves are
    // made only where the bits agree.
    const char* owner_of(std::size_t hash, const GenerationSet& set, const GenerationFolder& folder) const {
        std::string identity;
        for (std::size_t at = tag_of(hash) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.index == EMPTY) return nullptr;
            const char* owner = arguments_.text(slot.index);
            if (slot.tag != tag_of(hash)) continue;
            if (identity.empty()) identity = set_identity(folder, set);
            std::string owners = holds_folder_of(folder, owner) ? set_identity(folder, stem_set_of(owner))
                                                                : set_identity_of(owner);
            if (owners == identity) return owner;
        }
    }

    void add(std::size_t hash, std::size_t index) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        put(Slot{tag_of(hash), static_cast<std::uint32_t>(index)});
        ++used_;
    }

private:
    struct Slot {
        std::uint32_t tag;
        std::uint32_t index;
    };
    static constexpr std::uint32_t EMPTY = 0xffffffff;
    static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    void put(Slot slot) {
        std::size_t at = slot.tag & (slots_.size() - 1);
        while (slots_[at].index != EMPTY) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = slot;
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{0, EMPTY});
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.index != EMPTY) put(slot);
        }
    }

    const ArgumentList& arguments_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// A file passed over before its work began, with the line that says why
// (none in the quiet form when `expected`: nothing there needs a person).
void write_skip(const char* file_specification, const char* line, bool expected = false) {
    if (expected && quiet_mode) return;
    announce_file(file_specification);
    console_write(line);
}

// Whether two files of one folder are the same file: named twice
// ("a.conf", "./a.conf"), or through a link.
bool same_file(GenerationFolder& folder, const FileAtHand& file, const char* other) {
    FileAtHand others;
    FileFound found = find_file(folder, other, false, &others);
    if (file.look.number == 0 && file.look.kind == EntryKind::REGULAR_FILE) {
        FileAtHand looked;
        find_file(folder, file.specification.c_str(), false, &looked);
        return found.outcome == Finding::FOUND && looked.look.same_file_as(others.look);
    }
    if (found.outcome != Finding::FOUND || file.look.kind != EntryKind::REGULAR_FILE) {
        return found.outcome == Finding::MISSING && file.look.kind == EntryKind::MISSING &&
               file.specification == other;
    }
    return others.look.same_file_as(file.look);
}

// Makes the names that the run gave, renamed and erased in the folder
// durable before it is let go of. A failed flush is a write error: the
// generations are complete, but a power cut could still take them.
void report_unflushed(const std::string& folder) {
    report_error(" ");
    write_message("Cannot flush the names of the new generations in %s to disk\n\r", shown_name(folder).c_str());
}

bool flush_folder_names(GenerationFolder& folder) {
    std::string name = held_folder_name(folder);
    if (flush_generation_folder(folder) == 0) return true;
    report_unflushed(name);
    return false;
}

// Backs the file up unless it is one of its own generations, another file
// of the run already uses its set, or its set records another file as its
// owner. False when it could not be backed up, or a name typed was skipped
// for sharing its set, and the run goes on.
bool handle_file(const ArgumentList& arguments, std::size_t index, int limit, SetOwners& owners,
                 GenerationFolder& folder) {
    const char* file_specification = arguments.text(index);
    bool matched = arguments.matched(index);
    std::string unflushed;
    int opened = open_generation_folder(folder, file_specification, &unflushed);
    if (!unflushed.empty()) report_unflushed(unflushed);
    bool flushed = unflushed.empty();
    if (opened != 0) {
        write_skip(file_specification, "");
        report_unopenable(file_specification);
        console_file("");
        return false;
    }
    FileAtHand file;
    // A wildcard's match that the reading of its folder said is a regular
    // file needs no look; one that is a link to a regular file is looked at
    // as a name typed is.
    FileFound found = find_file(folder, file_specification, arguments.known_regular(index), &file);
    GenerationSet set = stem_set_of(file_specification);
    if (is_one_of_its_generations(folder, file, set)) {
        // A wildcard's match goes in silence; a name typed is answered.
        if (!matched) write_skip(file_specification, "..file is one of its own generations, skipped\n\r", true);
        return flushed;
    }
    std::size_t hash = set_identity_hash(folder, set);
    const char* owner = owners.owner_of(hash, set, folder);
    // A name that a wildcard found and that is passed over for its set is
    // the set-up of the folder, not a failure; a name typed is a failure.
    // The same file named twice ("a.conf", "./a.conf") is handled once.
    if (owner != nullptr && same_file(folder, file, owner)) return flushed;
    // Another file of the run that uses the stem's set records itself on it,
    // so that this one gets its whole-name set; where nothing can be
    // recorded, it is passed over, since two files of one set would
    // overwrite each other's history.
    Handled handled = process_file(folder, file, found, set, limit, matched, owner, [&] {
        if (owner == nullptr && !set.whole_name) owners.add(hash, index);
    });
    return flushed && (handled == Handled::DONE || (handled == Handled::SHARED && matched));
}

// The first eight bytes of a name, as unsigned bytes from the highest
// down and zeros past its end: one number orders names as strcmp does up
// to there.
std::uint64_t name_prefix(const char* name) {
    std::uint64_t prefix = 0;
    int bytes = 0;
    for (; bytes < 8 && name[bytes] != '\0'; ++bytes) prefix = prefix << 8 | static_cast<unsigned char>(name[bytes]);
    return bytes == 0 ? 0 : prefix << (8 * (8 - bytes));
}

// Adds the matches of the pattern at `index` to the end of the arguments,
// from the reading of their folder that the store makes under the folder's
// lock, so that the folder is read once for the pattern and for the store;
// where the lock is not free or the folder cannot be opened or read, by
// add_matching_files as any pattern. False when the folder held before was
// let go of with its names unflushed (told).
bool add_matches_of_pattern(ArgumentList& arguments, std::size_t index, GenerationFolder& folder) {
    const std::string pattern = arguments.text(index);
    const std::string names = names_pattern_of(pattern);
    const std::string folder_part = pattern.substr(0, pattern.rfind('/') + 1);
    std::string unflushed;
    // Each match as its path and NUL in `paths`, by where it starts there,
    // its name's first bytes as one number (see name_prefix) and whether
    // the reading said it is a regular file itself.
    struct Match {
        std::uint64_t prefix;
        std::size_t at;
        bool regular;
    };
    std::string paths;
    std::vector<Match> found;
    bool read = open_generation_folder(folder, pattern.c_str(), &unflushed) == 0 &&
                read_folder_under_lock(folder, [&](const FolderEntry& entry) {
                    if (entry.kind == EntryKind::FOLDER || !names_match(names, entry.name, entry.length)) return;
                    found.push_back(Match{name_prefix(entry.name), paths.size(), entry.kind == EntryKind::REGULAR_FILE});
                    paths.append(folder_part).append(entry.name).push_back('\0');
                });
    if (!unflushed.empty()) report_unflushed(unflushed);
    MatchedArguments matches(arguments, 0);
    if (!read) {
        if (!add_matching_files(pattern, matches)) arguments.add(pattern.c_str(), false);
        return unflushed.empty();
    }
    // A link, or an entry whose kind the reading did not tell, counts where
    // it leads to a regular file, as the expansion of any pattern has it.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Match& match) {
                                   return !match.regular && !leads_to_regular_file(paths.c_str() + match.at);
                               }),
                found.end());
    if (found.empty()) {
        arguments.add(pattern.c_str(), false);
        return unflushed.empty();
    }
    // In the order of strcmp: the paths share their folder part, and most
    // of their names differ in their first eight bytes.
    std::sort(found.begin(), found.end(), [&](const Match& left, const Match& right) {
        if (left.prefix != right.prefix) return left.prefix < right.prefix;
        return std::strcmp(paths.c_str() + left.at, paths.c_str() + right.at) < 0;
    });
    matches.reserve(found.size(), paths.size());
    for (const Match& match : found) matches.add(paths.c_str() + match.at, match.regular);
    return unflushed.empty();
}

}  // namespace

void run_backups(ArgumentList& arguments) {
    int refused = raise_priority();
    std::size_t count = arguments.size();
    // Only an argument as typed can be the switch: a name that a wildcard
    // found is a file. The arguments live until the process ends, and the
    // run goes through them in place.
    auto is_switch = [&](std::size_t index) {
        return !arguments.matched(index) && is_verbose_switch(arguments.text(index));
    };
    std::size_t files = 0;
    for (std::size_t index = 1; index + 1 < count; ++index) {
        if (is_switch(index)) verbose_mode = true; else ++files;
    }
    quiet_mode = !verbose_mode && !has_console() && count >= 3;
    set_console_quiet(quiet_mode);
    if (!quiet_mode) {
        if (refused != 0) write_message("DosSetPriority returns %ld\n\r", static_cast<long>(refused));
        console_write("KEEPGEN V1.0: keeps numbered backup generations of files\n\r");
    }
    if (count < 3) print_usage();
    int limit = parse_generation_limit(arguments.text(count - 1));
    if (limit < 1) end_run(EXIT_BAD_LIMIT, "Number of backups must be a positive number");
    // Discovery never reports more than 255, so a higher limit would write
    // generation 256 again and again over the same file.
    if (limit > MAX_GENERATION) limit = MAX_GENERATION;

    bool all_backed_up = true;
    SetOwners owners(arguments, files);
    GenerationFolder folder;
    for (std::size_t index = 1; index < count - 1; ++index) {
        if (is_switch(index)) continue;
        end_if_interrupted();
        if (!arguments.deferred(index)) {
            if (!handle_file(arguments, index, limit, owners, folder)) all_backed_up = false;
            console_file("");
            continue;
        }
        // A pattern's matches go after the arguments, in their order, and
        // are handled in its place.
        std::size_t first = arguments.size();
        if (!add_matches_of_pattern(arguments, index, folder)) all_backed_up = false;
        for (std::size_t match = first; match < arguments.size(); ++match) {
            end_if_interrupted();
            if (!handle_file(arguments, match, limit, owners, folder)) all_backed_up = false;
            console_file("");
        }
    }
    end_if_interrupted();
    if (!flush_folder_names(folder)) all_backed_up = false;
    if (!all_backed_up) end_process(EXIT_NOT_BACKED_UP);
    if (verbose_mode) console_write("Successful completion!\n\r");
    end_process(EXIT_DONE);
}
