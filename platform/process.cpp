#include "platform/process.h"

#include "platform/console.h"

void end_run(int status, const char* message, const char* report_prefix) {
    if (report_prefix != nullptr) report_error(report_prefix);
    console_write(message);
    end_process(status);
}
