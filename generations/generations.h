// The generation store: how generations are named, found, compared,
// rotated and written. Files are reached only through the file services,
// messages only through the console and error reports.
//
// Fatal failures end the process inside these operations with the run's
// exit status; every other outcome is a result.
#pragma once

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

// The stem, ".B" and the number in lower-case hexadecimal ("CONFIG.Ba").
std::string generation_file_name(const char* file_specification, int number);

// The largest n such that generations 1 to n all exist, 0 when generation 1
// does not. A probe that fails other than "not found" ends the process with
// its error number.
int find_latest_generation(const char* file_specification);

// 0: the file holds exactly the bytes of generation n; 1: it differs, the
// generation is missing or a read failed; -1: the file cannot be opened.
int file_differs_from_generation(const char* file_specification, int number);

// Erases generation 1: 0, or -1 when the erase failed (not reported).
int erase_oldest_generation(const char* file_specification);

// Renames generation i to i - 1 for i = 2 to latest; a failed rename ends
// the process with its error number.
void shift_generations_down(const char* file_specification, int latest);

// Writes the file as generation n. A file or generation that cannot be
// opened, and a read, write or flush error, are reported and the call
// returns; fatal failures end the process.
void copy_to_generation(const char* file_specification, int number);
