#include <cstdio>
#include <cstring>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/process.h"

int verbose_mode = 0;

std::string generation_stem(const char* file_specification) {
    // The stem comes from the file's own name: a '.' in a folder name, or in
    // the "./" before a relative name, must not send generations elsewhere.
    const char* slash = std::strrchr(file_specification, '/');
    const char* name = slash != nullptr ? slash + 1 : file_specification;
    const char* scan = name;
    while (*scan == '.') ++scan;  // a hidden file's leading dots stay in the stem
    const char* dot = std::strchr(scan, '.');
    std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - file_specification)
                                        : std::strlen(file_specification);
    return std::string(file_specification, length);
}

std::string generation_file_name(const char* file_specification, int number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".B%x", static_cast<unsigned>(number));
    return generation_stem(file_specification) + suffix;
}

namespace {

// Ends the run when a generation cannot be probed for any reason but its
// absence: counting on would miss generations and reuse their numbers.
[[noreturn]] void end_with_failed_probe() {
    report_error("Error finding latest file");
    console_write("Error finding latest file");
    end_process(error_number);
}

}  // namespace

int find_latest_generation(const char* file_specification) {
    int latest = 0;
    while (latest < MAX_GENERATION) {
        std::string name = generation_file_name(file_specification, latest + 1);
        error_number = 0;
        int handle = open_generation(name.c_str());
        if (handle < 0) {
            if (error_number != ERR_NOT_FOUND) end_with_failed_probe();
            break;
        }
        close_file(handle);
        ++latest;
    }
    if (verbose_mode) write_message("The last backup was %x for this file\n\r", static_cast<unsigned>(latest));
    return latest;
}
