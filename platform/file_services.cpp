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
    int kept_number = error_number;
    int kept_code = system_return_code;
    close_file(handle);
    error_number = kept_number;
    system_return_code = kept_code;
}
