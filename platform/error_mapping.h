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
