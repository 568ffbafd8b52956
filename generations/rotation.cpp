#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"

namespace {

// Renames generations moved - 1 down to 1 back up by one, then the moved-aside
// file back to generation 1, keeping the error number of the failure that
// called for the undo.
int undo_renames(const char* file_specification, int moved, const std::string& aside) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    int result = 0;
    for (int number = moved; number >= 2 && result == 0; --number) {
        std::string lower = generation_file_name(file_specification, number - 1);
        std::string current = generation_file_name(file_specification, number);
        if (rename_file(lower.c_str(), current.c_str()) != 0) result = -1;
    }
    if (result == 0 && rename_file(aside.c_str(), generation_file_name(file_specification, 1).c_str()) != 0) {
        result = -1;
    }
    error_number = kept_number;
    system_return_code = kept_code;
    return result;
}

}  // namespace

int rotate_generations(const char* file_specification, int latest, std::string* aside) {
    // Generation 1 is only moved aside: it is erased once the new generation
    // has its name, so that a failure until then can put everything back.
    std::string oldest = generation_file_name(file_specification, 1);
    if (verbose_mode) write_message("Erasing %s\n\r", shown_name(oldest).c_str());
    error_number = 0;
    if (move_aside(oldest.c_str(), aside) != 0) return -1;

    // Ascending, so each rename goes to the number just freed; rename_file
    // never replaces a name, so no generation can be renamed onto another.
    for (int number = 2; number <= latest; ++number) {
        error_number = 0;
        std::string lower = generation_file_name(file_specification, number - 1);
        std::string current = generation_file_name(file_specification, number);
        if (verbose_mode) write_message("Renaming %s as %s\n\r", shown_name(current).c_str(), shown_name(lower).c_str());
        if (rename_file(current.c_str(), lower.c_str()) != 0) {
            undo_renames(file_specification, number - 1, *aside);
            return -1;
        }
    }
    return 0;
}

int undo_rotation(const char* file_specification, int latest, const std::string& aside) {
    return undo_renames(file_specification, latest, aside);
}

void erase_moved_aside(const std::string& aside) { erase_file(aside.c_str()); }
