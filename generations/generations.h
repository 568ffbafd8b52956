// The generation store: how generations are named, found, compared,
// rotated and written. Files are reached only through the file services,
// messages only through the console and error reports.
//
// The operations write nothing and end nothing: they return what they
// found or did, tell the steps they take through a StoreProgress as they
// take them, and each program decides what to show and whether to end.
//
// Every name of a set is looked at, opened, renamed and erased at the
// handle of its folder (GenerationFolder), and a name counts as part of a
// file's history only when trust.h's rule says so, checked on the handle
// that is then used.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/names_at.h"

// Highest generation number; discovery never looks past it.
constexpr int MAX_GENERATION = 255;

// Block size of the comparison and the copy.
constexpr unsigned COPY_BUFFER_SIZE = 65280;

// What the store tells its caller while it works, each just before the
// step it names, so that the caller can show it as it happens. The store
// itself shows nothing; the defaults ignore every step.
class StoreProgress {
public:
    virtual ~StoreProgress() = default;
    // Another run holds the lock of the generations' folder; told once for
    // each wait.
    virtual void waiting_for_another_run() {}
    // The file is copied as generation `number` (see write_new_generation
    // for when this comes).
    virtual void backing_up(int /*number*/) {}
    // At the limit, the oldest generation leaves the set...
    virtual void erasing(const std::string& /*oldest*/) {}
    // ... and each of the others moves one number down.
    virtual void renaming(const std::string& /*from*/, const std::string& /*to*/) {}
    // A temporary file of the set's folder that is not the set's to touch
    // (it fails the trust rule, as `why` says: "it belongs to user 65534")
    // is left as it is.
    virtual void leaving_alone(const std::string& /*name*/, const std::string& /*why*/) {}
};

// ---- Names (text only) ----

// The folder part of the name (up to its last '/') followed by the
// file's name up to its first '.' that does not lead the name.
std::string generation_stem(const char* file_specification);

// The folder that holds the file's generations, in a form that can be
// opened ("." for a name without a folder part).
std::string generations_folder_of(const char* file_specification);

// ".B" and the number in lower-case hexadecimal (".Ba" for 10).
std::string generation_suffix(int number);

// The stem and the suffix of generation `number` ("CONFIG.Ba").
std::string generation_file_name(const char* file_specification, int number);

// The number of the generation of the set named `set` that `name` names
// (the set's name, ".B" and 1 to 255 in lower-case hexadecimal without a
// leading zero, compared as the file system compares names), or 0 when it
// names none.
int generation_number_of(const std::string& name, const std::string& set, bool exactly = false);

// ---- The folder of a set, held ----

// How a folder's lock is held: EXCLUSIVE by a run that changes the set,
// SHARED by one that only reads it, so that nothing moves meanwhile.
enum class LockMode { EXCLUSIVE, SHARED };

struct FolderState;

// The folder of the generations the store works on, held by its handle for
// the files of one folder that follow each other: its lock, one reading of
// the names that matter to the store there (generations and temporary
// files, the latter found by the set they are of), and whether names given,
// renamed or erased in it still wait for their flush. Owned by the program
// that works on it and handed to every operation; closed (and flushed, see
// let_go) when it goes.
class GenerationFolder {
public:
    GenerationFolder();
    ~GenerationFolder();
    GenerationFolder(const GenerationFolder&) = delete;
    GenerationFolder& operator=(const GenerationFolder&) = delete;

    FolderState& state() { return *state_; }
    const FolderState& state() const { return *state_; }

private:
    std::unique_ptr<FolderState> state_;
};

// What taking the folder's lock came to.
enum class Locking {
    LOCKED,           // held as asked
    UNLOCKED,         // the folder can be read but not locked (or not opened): the work goes on without
    INTERRUPTED,      // a signal came while waiting
    HELD_BY_ANOTHER,  // another user's process has held it for too long: `holder` tells whose
};

struct LockResult {
    Locking outcome = Locking::LOCKED;
    long process = 0;   // HELD_BY_ANOTHER: the process that holds it...
    std::string owner;  // ... and its owner
};

// Opens (or keeps, when it is already held, under this name or another)
// the folder of the file's generations, letting go of another held before,
// whose changed names are flushed first: 0, or -1 when it cannot be opened
// (error number set). `earlier_unflushed`, when given, is set to the name
// of that folder when its flush failed (no folder's name is empty); the
// error number is then that failure's.
int open_generation_folder(GenerationFolder& folder, const char* file_specification,
                           std::string* earlier_unflushed = nullptr);

// The name of the folder held ("" when none is), as a path to show.
std::string held_folder_name(const GenerationFolder& folder);

// Whether the folder held is that of the file's generations.
bool holds_folder_of(const GenerationFolder& folder, const char* file_specification);

// Takes the held folder's lock, waiting while another run holds one that
// excludes it (told to `progress`): a lock held by a process of the user
// the program runs as, or of `ours` (the file's owner), is waited for as
// long as it takes (`ours` is asked only when the lock is taken); one of
// any other user for ten seconds at most, since
// anyone who may read a folder may lock it. The reading of the folder is
// made again whenever the lock had been let go. The error number stays as
// it was.
LockResult lock_generation_folder(GenerationFolder& folder, LockMode mode,
                                  const std::function<std::string()>& ours, StoreProgress& progress);

// Takes the held folder's lock when it is free now (or keeps it, held
// across files and not asked for), without waiting, and makes the store's
// reading of the folder at once, handing every entry to `each` as well, so
// that a pattern of names of the folder is matched from the reading the
// store needs anyway: false where the lock is not free or the reading
// failed, when what `each` was handed is not the folder's whole list (the
// error number stays as it was).
bool read_folder_under_lock(GenerationFolder& folder, const std::function<void(const FolderEntry&)>& each);

// Lets go of the folder's lock (the folder stays open for the next file).
void unlock_generation_folder(GenerationFolder& folder);

// Flushes the names that the operations changed in the folder and that
// still wait for it: 0, or -1 with the error number of the failed flush (a
// failure of the run's, to be told). Called before the folder is let go of
// or another is taken, and as the program ends.
int flush_generation_folder(GenerationFolder& folder);

// ---- The file ----

// The file a set is kept for, as the store reached it: the name given, the
// folder that holds what it leads to (the folder of its generations, or
// through a symbolic link the link's target's), and what stands there.
struct FileAtHand {
    std::string specification;  // as given
    std::string own_name;       // the name given, within the generations' folder
    Look look;                  // of the file reached (kind MISSING when there is none)
    int folder = -1;            // the folder of the file reached (not owned here: see own_folder)
    std::string name;           // its name there
    bool through_link = false;
    std::string reached;        // through a link: the file reached, as a path to show
    std::shared_ptr<int> own_folder;  // a folder handle of its own, for a file reached through a link
};

// What looking for the file came to.
enum class Finding {
    FOUND,          // a regular file
    MISSING,        // nothing at the name (or a link that leads nowhere)
    NOT_REGULAR,    // a folder, a device, a FIFO: `look` tells which
    LINK_REFUSED,   // a symbolic link whose owner is neither the program's user nor its folder's: `link` tells
    UNREADABLE,     // the name cannot be looked at (error number set)
};

struct FileFound {
    Finding outcome = Finding::FOUND;
    Look link;  // LINK_REFUSED: the link refused, and in `folder_owner` the owner of its folder
    std::string folder_owner;
    std::string link_name;  // LINK_REFUSED: the link, as a path to show
};

// Looks for the file at its name in the held folder of its generations
// (which must be held for it): a symbolic link there, and one at each step
// after it, is followed only when it is owned by the user the program runs
// as or by the owner of the folder that holds it, as the kernel's rule for
// links in shared folders has it (here in every folder); what it leads to is
// then looked at from its own folder's handle. `known_regular` tells that a
// reading of the folder found a regular file there a moment ago, so that no
// look of its own is needed before the open.
FileFound find_file(GenerationFolder& folder, const char* file_specification, bool known_regular, FileAtHand* file);

// Opens the file found (find_file) for reading, as open_at does with
// Opening::FILE: the look made then, if any, must still hold.
Opened open_file(const GenerationFolder& folder, const FileAtHand& file);

// ---- The set ----

// A set of generations in its folder: its name (the stem's own name, or a
// file's whole name), its generation names built from it, and its owner,
// known once discovery has found its newest generation.
struct GenerationSet {
    std::string name;         // the set's own name: generations are name + ".B1", ...
    std::string folder_part;  // the folder part of the file's name as given ("" or "conf/")
    std::string owner;        // the set's owner: the owner of its newest generation (see trust.h)
    bool whole_name = false;  // a whole-name set (the file's own name), not the stem's

    // The name of generation `number` in the folder, and as a path to show.
    std::string generation(int number) const { return name + generation_suffix(number); }
    std::string shown(int number) const { return folder_part + generation(number); }
};

// The stem's set of the file: the set every file has unless another file
// owns it.
GenerationSet stem_set_of(const char* file_specification);

// What tells the set from any other: its folder's device and file number
// and the set's name as the file system compares names. The folder must be
// held for it; set_identity_of opens the folder of the file's stem set
// for a look of its own.
std::string set_identity(const GenerationFolder& folder, const GenerationSet& set);
// A hash of the set's identity, worked out from its parts without making
// it: two sets of one identity in the folder held give the same hash.
std::size_t set_identity_hash(const GenerationFolder& folder, const GenerationSet& set);
std::string set_identity_of(const char* file_specification);

// True when the file is one of its own generations: its name is that of a
// generation of its stem ("notes.B1"), or it is the same file as one of the
// set's existing generations (a link to one, or another name of it). Such
// a file is never backed up into that set.
bool is_one_of_its_generations(GenerationFolder& folder, const FileAtHand& file, const GenerationSet& set);

// The highest generation number whose name fits the file system of the
// folder (0 when not even generation 1's does).
int highest_fitting_generation(const GenerationFolder& folder, const GenerationSet& set);

// ---- Discovery ----

// What finding the set's newest generation came to.
enum class Discovered {
    NONE,             // no generation yet
    NEWEST,           // generation `latest` is open, passes the rule, and its owner is the set's
    FOREIGN,          // a name at one of the set's numbers fails the rule: `told` says which and why
    NOT_THE_FILES,    // the set is another user's than the file's: `told` names both and the fix
    LOCKED_BY_OTHER,  // another user's process locks the newest generation: `told` names it
    UNOPENABLE,       // the newest generation passes the rule but cannot be opened (error number set)
    UNREADABLE,       // the folder's names cannot be read (error number set)
};

struct Discovery {
    Discovered outcome = Discovered::NONE;
    int latest = 0;
    Opened newest;     // NEWEST, NOT_THE_FILES: generation `latest`, open; close it with close_file
    std::string told;  // FOREIGN, NOT_THE_FILES, LOCKED_BY_OTHER, UNOPENABLE: what stands where, and whose
};

// Counts the set's generations from the folder's reading: the largest n
// such that generations 1 to n all stand there. Then opens generation n
// and decides, by the rule of trust.h on what was opened, whose the set is
// (into set.owner) and whether the file is the set's. A name at 1 to n
// that is no regular file stops the file (FOREIGN); so does a newest
// generation of another user. A lock that the program's own user or the
// set's owner holds on it is UNOPENABLE, as any other failure to open it.
Discovery discover_generations(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set);

// ---- Comparison ----

// What comparing the file with one of its generations found.
enum class Comparison {
    SAME,                   // exactly the same bytes
    CHANGED,                // they differ, or a read failed
    NO_MEMORY,              // no memory for the two blocks (error number set)
    INTERRUPTED,            // a signal arrived; the files are closed
};

// Compares the open file (open_file) with the open generation byte for
// byte, the file under its lease or shared locks (sizes, and shared extents
// where both are real, answer without reading; of two files with holes in
// the same places only the data is read). A writer that touched the
// file meanwhile makes the answer CHANGED. Writes nothing; closes neither.
Comparison compare_with_generation(const Opened& file, const Opened& generation);

// ---- Repair ----

// What putting right the work that an interrupted run (a kill, a power cut)
// left on a set came to.
enum class Repair {
    NOTHING,              // nothing was left
    ROTATION_PUT_BACK,    // a rotation stopped part of the way: the set is as it was before it
    ROTATION_FINISHED,    // a rotation done but for the erasure of the old generation 1: erased
    RESTORE_PUT_BACK,     // a restore stopped before the file had its content: the set is as it was
    RESTORE_FINISHED,     // a restore done but for its last step: finished
    EVERY_VERSION_KEPT,   // the file changed after a restore stopped before its file changed: every version kept
    REWRITE_FINISHED,     // a rewrite in place stopped part of the way: done from the copy it kept
    REWRITE_UNFINISHED,   // a rewrite in place stopped, and the file holds another content since: its copy is
                          // kept (`left`), and the set and the file are left as they are until it is finished
    COPY_REMOVED,         // only an unfinished copy was left, and is gone
    CANNOT,               // what was left cannot be put right for sure: nothing changed
    FOREIGN,              // a generation the repair would move fails the rule: `left` tells; nothing changed
    RENAME_FAILED,        // a rename of the repair failed (error number set)
    ERASE_FAILED,         // what was left is put right but for an erasure that failed (error number set)
};

struct RepairResult {
    Repair outcome = Repair::NOTHING;
    std::string left;    // CANNOT, ERASE_FAILED: a file that was left, as a path to show; FOREIGN: what fails
    int restored = 0;    // RESTORE_FINISHED, REWRITE_*: the generation the restore restored
};

// Puts right what an interrupted run left on the set, under the exclusive
// lock of its folder (see repair.cpp for what each state is and what
// becomes of it). Temporary files that fail the rule of trust.h are left as
// they are and told to `progress`. Where the folder cannot be read, or is
// not locked, nothing is looked at.
RepairResult repair_interrupted_work(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set,
                                     StoreProgress& progress);

// ---- Writing ----

// The number that a new generation of the set takes when its newest is
// `latest` and its limit `limit` (counted as at most the highest number
// whose name fits, and at least 1); `at_limit` tells whether the set is
// full, so that the new generation takes the top number after a rotation.
int number_for_new_generation(const GenerationFolder& folder, const GenerationSet& set, int latest, int limit,
                              bool* at_limit);

// What writing a new generation came to: one outcome for the whole
// operation, with the error number set for every failure but INTERRUPTED.
enum class Writing {
    WRITTEN,                 // named, any rotation made, the oldest erased
    WRITTEN_UNRECORDED,      // ... but whose it is could not be recorded on it (error number set)
    FILE_UNOPENABLE,         // the file cannot be opened (`locked` tells of a lock)
    NO_MEMORY,               // no memory for the copy's block
    GENERATION_UNCREATABLE,  // the new generation cannot be created
    COPY_FAILED,             // a read, write or flush failed, or a writer kept changing the file
    INTERRUPTED,             // a signal arrived during the copy; nothing is left of it
    FOREIGN,                 // a generation to rotate fails the rule: `told`; nothing moved
    UNPROBED,                // a generation to rotate cannot be looked at (error number set): `told`; nothing moved
    NOT_THE_FILES,           // the copy would belong to another user than the set: `told`; nothing made
    NOT_ROTATED,             // a rename of the rotation failed; every step undone
    NOT_NAMED,               // the name could not be given; every step undone
    OLD_NOT_ERASED,          // named, but the old generation 1 could not be erased (error number set)
};

struct WriteResult {
    Writing outcome = Writing::WRITTEN;
    bool locked = false;
    std::string told;
};

// Writes the file as generation n, so that it appears whole or not at all
// and a failure costs no old generation (see rotation.cpp for the steps and
// what a crash after each leaves): the copy into an unnamed file first, on
// which whose it is and `limit` are recorded, at the limit then the
// rotation, then the name, with the generation moved aside erased last.
// `progress` hears of the copy below the limit before it starts; at the
// limit, of the rotation's steps, then of the copy just before its name is
// given, or before a failed copy's outcome is returned, so that the steps
// are told in the order they change the set.
WriteResult write_new_generation(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set, int number,
                                 bool at_limit, int limit, StoreProgress& progress);

// ---- Owner records ----

// Whose a set is, as recorded on its newest generation, seen from a file
// that would write into it.
struct SetOwner {
    enum Kind {
        NONE_RECORDED,  // no usable record (or none can be kept here): the file may write into it
        THIS_FILE,      // recorded for this file, by its name or, renamed, by its identity
        ANOTHER_FILE,   // recorded for `name`, another file of the folder or one gone
    };
    Kind kind = NONE_RECORDED;
    std::string name;  // the name recorded
};

// Whose the set is, by the record on its newest generation, open on
// `newest`.
SetOwner owner_of_set(GenerationFolder& folder, const FileAtHand& file, int newest);

// The name recorded on the generation open on `generation` as the file it
// was copied from, and the limit it was kept with: empty, and 0, where none
// (or none usable) is recorded.
std::string recorded_owner_name(int generation);
int recorded_limit(int generation);

// ---- Whose set a file uses ----

// The file's whole-name set: generations named after its whole own name
// ("issue.net.B1"), for a file whose stem's set is another file's. A file
// whose own name is its stem has none (`possible` false).
GenerationSet whole_name_set_of(const char* file_specification, bool* possible);

// Which set the file uses: its stem's, unless the stem's newest generation
// (as `stem` discovered it: one that may be a set's by the rule of trust.h,
// NEWEST or NOT_THE_FILES) records another file as its owner, when the file
// has its whole-name set instead. The file found (find_file, and opened, so
// that its owner is known).
struct SetChoice {
    GenerationSet set;
    SetOwner stem_owner;           // as the stem's newest generation records it
    bool whole_name_impossible = false;  // another file's stem set, and no whole-name set for this one
};
SetChoice choose_set(GenerationFolder& folder, const FileAtHand& file, const GenerationSet& stem_set,
                     const Discovery& stem);
