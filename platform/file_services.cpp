#include "platform/file_services.h"

#include "platform/error_mapping.h"

int error_number = 0;
int system_return_code = 0;

int fail_with(FileOperation operation, int code, int result) {
    error_number = error_number_for(operation, code);
    if (error_number == ERR_SYSTEM) system_return_code = code;
    return result;
}

int fail_with_number(int number, int result) {
    error_number = number;
    return result;
}

void close_keeping_error(int handle) {
    KeptError kept;
    close_file(handle);
    kept.restore();
}
