/*
 * Turns a code into an error number through a table: the first row with that code decides, and the
 * failed operation picks the column.
 */
#include "platform/error_mapping.h"

namespace {

int column(const ErrorMapping& row, FileOperation operation) {
    switch (operation) {
    case FileOperation::OPEN_FOR_READING: return row.for_reading;
    case FileOperation::OPEN_GENERATION: return row.for_generation;
    case FileOperation::OPEN_FOR_WRITING: return row.for_writing;
    case FileOperation::ERASE: return row.for_erase;
    case FileOperation::RENAME: return row.for_rename;
    case FileOperation::HANDLE: return row.for_handle;
    }
    return 0;
}

}  // namespace

int error_number_in(const ErrorMapping* table, std::size_t rows, FileOperation operation, int code) {
    for (std::size_t index = 0; index < rows; ++index) {
        if (table[index].code != code) continue;
        int number = column(table[index], operation);
        // A 0 in the column means no number for this operation, which gives ERR_SYSTEM, as does a
        // code without a row.
        return number != 0 ? number : ERR_SYSTEM;
    }
    return ERR_SYSTEM;
}
