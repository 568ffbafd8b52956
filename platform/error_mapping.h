// The table form in which each platform maps its system's error codes onto
// the error numbers of file_services.h, one column per kind of operation.
#pragma once

#include <cstddef>

#include "platform/file_services.h"

// What a system error code means for each kind of operation. 0 in a column:
// the code is not expected there and counts as ERR_SYSTEM.
struct ErrorMapping {
    int code;
    int for_reading;
    int for_generation;
    int for_writing;
    int for_erase;
    int for_rename;
    int for_handle;
};

// The error number that `code` gives for `operation` in the table of `rows`
// rows: ERR_SYSTEM for a code it does not hold, or holds with 0 there.
int error_number_in(const ErrorMapping* table, std::size_t rows, FileOperation operation, int code);

// Stores the error number that the system error `code` gives for
// `operation` (and the code itself for ERR_SYSTEM), and returns `result`, so
// that a failing path can end with `return fail_with(...)`.
int fail_with(FileOperation operation, int code, int result = -1);

// Stores `number` as the error number and returns `result`.
int fail_with_number(int number, int result = -1);
