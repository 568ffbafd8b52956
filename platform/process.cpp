#include "platform/process.h"

#include <cstdlib>

#include "platform/file_services.h"

void end_process(int status) {
    flush_changed_folders();
    std::exit(status);
}
