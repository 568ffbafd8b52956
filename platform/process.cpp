#include "platform/process.h"

#include <cstdlib>

#include "platform/console.h"
#include "platform/file_services.h"

void end_process(int status) {
    end_console();
    std::exit(status);
}

void end_run(int status, const char* message, const char* report_prefix) {
    if (report_prefix != nullptr) report_error(report_prefix);
    console_write(message);
    end_process(status);
}
