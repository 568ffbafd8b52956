// The generation store: how generations are named, found, compared,
// rotated and written. Files are reached only through the file services,
// messages only through the console and error reports.
//
// The operations write nothing and end nothing: they return what they
// found or did, tell the steps they take through a StoreProgress as they
// take them, and each program decides what to show and whether to end.
#pragma once

#include <map>
#include <string>
#include <vector>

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
};

// The folder part of the name (up to its last '/') followed by the
// file's name up to its first '.' that does not lead the name. Text only.
std::string generation_stem(const char* file_specification);

// The folder that holds the file's generations, in a form that can be
// opened ("." for a name without a folder part).
std::string generations_folder_of(const char* file_specification);

// ".B" and the number in lower-case hexadecimal (".Ba" for 10).
std::string generation_suffix(int number);

// The stem and the suffix of generation `number` ("CONFIG.Ba").
std::string generation_file_name(const char* file_specification, int number);

// The number of the generation of `stem` that `name` names (the stem, ".B"
// and 1 to 255 in lower-case hexadecimal without a leading zero, compared
// as the file system compares names), or 0 when it names none.
int generation_number_of(const std::string& name, const std::string& stem);

// True when the file is one of its own generations: its name is that of a
// generation of its own stem ("notes.B1"), or it is the same file (device
// and inode) as one of its existing generations. Such a file is never
// backed up into that set.
bool is_one_of_its_generations(const char* file_specification);

// What tells the set of generations that the file uses from any other: its
// folder's device and inode (its name, where it has none) and the stem's
// own name. Text only, apart from a look at the folder.
std::string generation_set_of(const char* file_specification);

// How a folder's lock is held: EXCLUSIVE by a run that changes the set,
// SHARED by one that only reads it, so that nothing moves meanwhile.
enum class LockMode { EXCLUSIVE, SHARED };

// Takes the lock on the folder of the file's generations, waiting while
// another run holds one that excludes it (told to `progress`), so that two
// runs never change one set at the same time and nothing reads a set while
// it changes. Returns the locked folder's handle for
// unlock_generation_folder, or -1 when the folder cannot be opened or
// locked, and the work goes on without the lock, or when a signal arrived
// while waiting (pending_interrupt tells). The error number stays as it was.
int lock_generation_folder(const char* file_specification, LockMode mode, StoreProgress& progress);

// Lets go of the lock that lock_generation_folder took (-1: none).
void unlock_generation_folder(int folder);

// The highest generation number whose generation file name fits the file
// system of the generations' folder (0 when not even generation 1's does).
int highest_fitting_generation(const char* file_specification);

// Counts the generations as discovery does: into `latest` the largest n
// such that generations 1 to n all exist, 0 when generation 1 does not. 0;
// or -1 when a probe fails other than "not found" (a symbolic link at a
// generation's name among them), with its error number: counting on would
// miss generations and reuse their numbers.
int count_generations(const char* file_specification, int* latest);

// What comparing the file with one of its generations found.
enum class Comparison {
    SAME,                   // exactly the same bytes
    CHANGED,                // they differ, the generation is missing, or a read failed
    NO_FILE,                // the file cannot be opened (error number set)
    GENERATION_UNOPENABLE,  // the generation exists but cannot be opened (error number set)
    NO_MEMORY,              // no memory for the two blocks (error number set)
    INTERRUPTED,            // a signal arrived; the files are closed
};

// Compares the file with generation n byte for byte, both open under their
// shared locks (sizes, and shared extents where both are real, answer
// without reading). A writer that touched the file meanwhile makes the
// answer CHANGED. Writes nothing.
Comparison compare_with_generation(const char* file_specification, int number);

// What putting right the work that an interrupted run (a kill, a power cut)
// left on a set came to.
enum class Repair {
    NOTHING,              // nothing was left
    ROTATION_PUT_BACK,    // a rotation stopped part of the way: the set is as it was before it
    ROTATION_FINISHED,    // a rotation done but for the erasure of the old generation 1: erased
    RESTORE_PUT_BACK,     // a restore stopped before the file had its content: the set is as it was
    RESTORE_FINISHED,     // a restore done but for its last step: finished
    EVERY_VERSION_KEPT,   // the file changed after an interrupted restore: every version kept
    COPY_REMOVED,         // only an unfinished copy was left, and is gone
    CANNOT,               // what was left cannot be put right for sure: nothing changed
    RENAME_FAILED,        // a rename of the repair failed (error number set)
    NOT_FLUSHED,          // put right, but the folder's flush failed (error number set)
};

struct RepairResult {
    Repair outcome = Repair::NOTHING;
    std::string left;  // CANNOT: a file that was left
    int restored = 0;  // RESTORE_FINISHED: the generation the restore restored
};

// Puts right what an interrupted run left on the file's set, under the
// exclusive lock of its folder (taken by lock_generation_folder): a
// rotation stopped between two renames is put back, or finished where only
// the erasure of the old generation 1 was left; a restore is put back, or
// finished where the file has its new content; unfinished copies go. The
// folder is flushed after any change. Where the folder cannot be read, or
// is not locked, nothing is looked at.
RepairResult repair_interrupted_work(const char* file_specification);

// The number that a new generation of the file takes when its newest is
// `latest` and its limit `limit` (counted as at most the highest number
// whose name fits, and at least 1); `at_limit` tells whether the set is
// full, so that the new generation takes the top number after a rotation.
int number_for_new_generation(const char* file_specification, int latest, int limit, bool* at_limit);

// What writing a new generation came to: one outcome for the whole
// operation, with the error number set for every failure but INTERRUPTED.
enum class Writing {
    WRITTEN,                 // named, any rotation made, the oldest erased
    WRITTEN_UNRECORDED,      // ... but whose it is could not be recorded on it (error number set)
    FILE_UNOPENABLE,         // the file cannot be opened
    NO_MEMORY,               // no memory for the copy's block
    GENERATION_UNCREATABLE,  // the new generation cannot be created
    COPY_FAILED,             // a read, write or flush failed, or a writer kept changing the file
    INTERRUPTED,             // a signal arrived during the copy; nothing is left of it
    NOT_ROTATED,             // a rename of the rotation failed; every step undone
    NOT_NAMED,               // the name could not be given; every step undone
};

// Writes the file as generation n, so that it appears whole or not at all
// and a failure costs no old generation: the copy into an unnamed file
// first, on which whose it is (the file's name and inode) and `limit` are
// recorded, at the limit then the rotation, then the name, with the
// generation moved aside erased last. A rotation or a name that fails is undone, with
// the error number of the failure kept. `progress` hears of the copy below
// the limit before it starts; at the limit, of the rotation's steps, then of
// the copy just before its name is given, or before a failed copy's outcome
// is returned, so that the steps are told in the order they change the set.
Writing write_new_generation(const char* file_specification, int number, bool at_limit, int limit,
                             StoreProgress& progress);

// Whose a set is, as recorded on its newest generation, seen from a file
// that would write into it.
struct SetOwner {
    enum Kind {
        NONE_RECORDED,  // no usable record (or none can be kept here): the file may write into it
        THIS_FILE,      // recorded for this file, by its name or, renamed, by its inode
        ANOTHER_FILE,   // recorded for `name`, another file of the folder or one gone
    };
    Kind kind = NONE_RECORDED;
    std::string name;  // the name recorded
};

// Whose the set of the file is, by the record on generation `number`.
SetOwner owner_of_set(const char* file_specification, int number);

// The name recorded on generation `number` of the file's set as the file it
// was copied from, and the limit it was kept with: empty, and 0, where none
// (or none usable) is recorded.
std::string recorded_owner_name(const char* file_specification, int number);
int recorded_limit(const char* file_specification, int number);

// A temporary file that an interrupted run left on a set, and what it is.
struct Leftover {
    enum Kind {
        ROTATION_MARKER,      // generation 1, moved aside by a rotation of `count` generations
        RESTORE_MARKER,       // generation 1, moved aside by a restore of generation `restored`
        RESTORE_PLACEHOLDER,  // the empty marker of a restore of generation `restored`
        UNFINISHED_COPY,      // a copy that never got its name
        UNKNOWN,              // of an earlier keepgen, or of none: it may hold the only copy of a version
    };
    std::string path;
    Kind kind = UNKNOWN;
    int count = 0;
    int restored = 0;
};

// The set of a file's generations as one reading of its folder shows it.
struct SetListing {
    std::map<int, std::string> generations;  // number: the path of what stands at its name
    std::vector<std::string> sharing;        // other files of the same stem, by path
    std::vector<Leftover> leftovers;         // temporary files of this set's interrupted runs
};

// Reads the folder of the file's generations once, in name order: 0, or -1
// when the folder cannot be read (error number set). Entries at generation
// names are listed whatever they are; the file's own name is not among the
// files that share the set.
int list_generation_set(const char* file_specification, SetListing* listing);

// The latest generation of a listing (a set's or a folder set's) as
// discovery counts it: the largest n such that generations 1 to n are listed.
int latest_listed(const std::map<int, std::string>& generations);

// A set of generations as a folder's reading shows it, with the files of
// the folder that have its stem.
struct FolderSet {
    std::string stem;                        // the stem's own name
    std::vector<std::string> files;          // the files with that stem, by own name, in name order
    std::map<int, std::string> generations;  // number: the path of what stands at its name
    std::vector<Leftover> leftovers;         // temporary files of its interrupted runs
};

// Reads `folder` once, under its shared lock, and gives every set in it
// that has generations or leftovers, in the order of their stems: 0, or -1
// when the folder cannot be read (error number set).
int list_folder_sets(const std::string& folder, std::vector<FolderSet>* sets);

// What a restore came to, with the error number set for every failure.
enum class Restoring {
    RESTORED,            // the file holds generation n's content
    RESTORED_UNFLUSHED,  // it does, but what makes that last did not all reach the disk
    INTERRUPTED,         // a signal came while waiting for the lock; nothing changed
    NOT_REPAIRED,        // an interrupted run's work could not be put right; nothing changed
    NO_GENERATION,       // generation n cannot be opened
    FILE_UNOPENABLE,     // the file cannot be opened for reading
    NOT_PREPARED,        // generation n's content cannot be copied beside the file
    NOT_COUNTED,         // the generations cannot be counted
    NOT_COMPARED,        // the file cannot be compared with its newest generation
    NOT_BACKED_UP,       // the file's content cannot be kept as a generation
    NOT_REPLACED,        // the file cannot be given the content; nothing changed
    TORN,                // a rewrite in place failed half-way: every version kept as a generation
    NOT_PUT_BACK,        // a failure whose backup could not be taken back: the next run's repair does
};

struct RestoreResult {
    Restoring outcome = Restoring::RESTORED;
    RepairResult repair;  // what was put right first
};

// Puts generation `number`'s content back into `target` (the file, or what
// a link at its name leads to), under the exclusive lock of the folder of
// the file's generations, so that a crash at any moment loses no version:
// what an interrupted run left is put right first; then the content is
// copied into a new unnamed file beside the target, with its owner, group,
// permission bits and access list, and flushed; then the file's current
// content is kept as its newest generation, as keepgen would keep it with
// limit `limit`, under a marker that says what the restore is doing;
// then the folders are flushed, the new file takes the target's place (or,
// `in_place`, the target is rewritten with it, flushed and read back), the
// folders are flushed, and only then is the marker erased. A failure before
// the target has its content takes the backup back, so that the set and the
// file are as they were. Generation `number` is the one that has the number
// when the restore starts, whatever the backup renumbers; a restore of it
// that an interrupted run had brought as far as the target's new content is
// only finished.
RestoreResult restore_generation(const char* file_specification, const char* target, int number, int limit,
                                 bool in_place, StoreProgress& progress);
