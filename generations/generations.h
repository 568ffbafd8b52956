// The generation store: how generations are named, found, compared,
// rotated and written. Files are reached only through the file services,
// messages only through the console and error reports.
//
// The operations write nothing and end nothing: they return what they
// found or did, and each program decides what to show and whether to end.
// Only the rotation, in verbose mode, writes its progress lines.
#pragma once

#include <functional>
#include <string>

// Highest generation number; discovery never looks past it.
constexpr int MAX_GENERATION = 255;

// Block size of the comparison and the copy.
constexpr unsigned COPY_BUFFER_SIZE = 65280;

// Process-wide: set by the driver before the first file; while it is 1 the
// store writes its progress lines.
extern int verbose_mode;

// The folder part of the name (up to its last '/') followed by the
// file's name up to its first '.' that does not lead the name. Text only.
std::string generation_stem(const char* file_specification);

// The folder that holds the file's generations, in a form that can be
// opened ("." for a name without a folder part).
std::string generations_folder_of(const char* file_specification);

// The stem, ".B" and the number in lower-case hexadecimal ("CONFIG.Ba").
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

// Takes the run's exclusive lock on the folder of the file's generations,
// waiting while another run holds it (in verbose mode one line says so),
// so that two runs never work on one set at the same time. Returns the
// locked folder's handle for unlock_generation_folder, or -1 when the folder
// cannot be opened or locked, and the work goes on without the lock, or when
// a signal arrived while waiting (pending_interrupt tells).
int lock_generation_folder(const char* file_specification);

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

// What preparing a new generation came to.
enum class Preparation {
    READY,                   // copied, flushed, not yet named
    FILE_UNOPENABLE,         // the file cannot be opened (error number set)
    NO_MEMORY,               // no memory for the copy's block (error number set)
    GENERATION_UNCREATABLE,  // the new generation cannot be created (error number set)
    COPY_FAILED,             // a read, write or flush failed, or a writer kept changing the file
    INTERRUPTED,             // a signal arrived; nothing is left of the copy
};

// Copies the file into a new, still unnamed generation file in the folder of
// generation n, flushed to disk, and gives its handle in `prepared`
// (READY). On every other outcome nothing is left behind. Writes nothing.
Preparation prepare_generation(const char* file_specification, int number, int* prepared);

// The number that a new generation of the file takes when its newest is
// `latest` and its limit `limit` (counted as at most the highest number
// whose name fits, and at least 1); `at_limit` tells whether the set is
// full, so that the new generation takes the top number after a rotation.
int number_for_new_generation(const char* file_specification, int latest, int limit, bool* at_limit);

// What writing a new generation came to.
enum class Writing { WRITTEN, NOT_COPIED, NOT_ROTATED, NOT_NAMED };

// Writes the file as generation n, so that it appears whole or not at all
// and a failure costs no old generation: the copy into an unnamed file
// first (its outcome in `prepared`), at the limit then the rotation, then
// the name, with the generation moved aside erased last. A rotation or a
// name that fails is undone, with the error number of the failure kept.
// `before_naming` runs once the copy is ready and the rotation made, just
// before the name is given. Writes nothing itself but the rotation's
// progress lines in verbose mode.
Writing write_new_generation(const char* file_specification, int number, bool at_limit, Preparation* prepared,
                             const std::function<void()>& before_naming);
