// keepgen-history: a file's generations listed, shown, compared and
// restored. Each operation writes its results to standard output and its
// errors to standard error ("keepgen-history: ..."), and returns the exit
// status.
#pragma once

#include <string>
#include <vector>

#include "generations/generations.h"

constexpr int HISTORY_DONE = 0;
constexpr int HISTORY_NONE_FOUND = 1;  // no file named has a generation
constexpr int HISTORY_ERROR = 2;       // a usage error or any failure

// For each file, its generations in number order (number, name, size,
// modification time, and a mark where the bytes equal the file's); then
// generations beyond a gap, entries at a generation's name that are no
// generation, other files that share the set, and temporary files that an
// interrupted keepgen left. HISTORY_NONE_FOUND when no file has one.
int list_files(const std::vector<std::string>& files);

// Writes generation `number`'s bytes to standard output.
int show_generation(int number, const std::string& file);

// Runs /usr/bin/diff -u between generation `number` and the file, or, when
// `other` is not 0, between generations `number` and `other`, each handed
// to diff as the file that was opened and checked: diff's status, or
// HISTORY_ERROR when a generation is missing.
int diff_generations(int number, int other, const std::string& file);

// Puts generation `number`'s content back into the file (see
// restore_generation in generations/restore.h), after keeping the current
// content as its newest generation with the generation limit `limit` (0:
// the one recorded on the newest generation). A file with several hard
// links is refused unless `in_place`; a generation that records another
// file, and a name that is itself a generation, always; one of a set that
// other files share and whose generation records no file, unless `force`.
// An interrupt is acted on once the file is whole again, with 128 + the
// signal's number.
int restore_file(int number, int limit, bool in_place, bool force, const std::string& file);

// Ends an in-place restore of the file that an interrupted run left
// unfinished and that cannot be finished by itself (the file changed since):
// the file keeps its content, and the copy the restore kept goes.
int end_restore(const std::string& file);

// A generation number as the user types it: decimal 1 to 255, or the end of
// the generation's name ("Ba", "B10", hexadecimal); 0 otherwise.
int parse_generation_number(const std::string& text);

// What the history tool says of a name that could not be used, after the
// name: the catalogue's own text for the error number ("does not exist"),
// or keepgen's report text for it.
std::string reason_for(int number);

// Writes "keepgen-history: TEXT" to standard error.
void complain(const std::string& text);

// A file named on the command line as the history tool works on it: the
// folder of its generations held, the file found there, its stem's set.
struct Subject {
    GenerationFolder folder;
    FileAtHand file;
    FileFound found;
    GenerationSet set;
};

// Opens the folder of `name`'s generations and finds the file there, its
// links followed as the store's rule allows: true; false with the reason
// said (a folder that cannot be opened, a link that is not followed).
bool open_subject(const std::string& name, Subject* subject);

// When the subject's name is itself one of its stem's generations: true,
// with the line that says whose ("hosts.B1 is generation 1 of hosts", or
// "... of the set of hosts, shared by A and B" where it records no file).
bool names_a_generation(Subject& subject, std::string* told);

// Why generation `number` of the subject's set, open on `generation`, is not
// the file's (it records another file that is still there, or one that has
// gone and was not renamed to it): "" when it may be read as the file's.
std::string not_the_files(Subject& subject, int number, int generation);

// other_histories, where the generation open on `generation` records no
// file: they may have written it.
std::vector<std::string> sharing_without_owner(Subject& subject, int generation);

// The files whose copies the subject's set may hold beside the file's own:
// the other regular files of its stem, and recorded_histories.
std::vector<std::string> other_histories(Subject& subject);

// Where the subject's set's generations record another file, or more than
// one, the files they record but the file itself: the set holds more than
// one history.
std::vector<std::string> recorded_histories(Subject& subject);

// The names shown as a sentence lists them ("a.ini, a.txt and a.conf").
std::string sharing_told(const std::vector<std::string>& names);
