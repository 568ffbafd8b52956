#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"

int lock_generation_folder(const char* file_specification, LockMode mode, StoreProgress& progress) {
    std::string folder_name = generations_folder_of(file_specification);
    int kept_number = error_number;
    int kept_code = system_return_code;
    int folder = open_folder(folder_name.c_str());
    bool told = false;
    int locked = 0;
    while (folder >= 0 && (locked = lock_folder(folder, mode == LockMode::SHARED)) == 0) {
        if (!told) progress.waiting_for_another_run();
        told = true;
        if (pending_interrupt() != 0) {
            close_file(folder);
            folder = -1;
            break;
        }
        pause_briefly();
    }
    if (folder >= 0 && locked < 0) {
        close_file(folder);
        folder = -1;
    }
    // Going on without the lock is no failure of the run's.
    error_number = kept_number;
    system_return_code = kept_code;
    return folder;
}

void unlock_generation_folder(int folder) {
    if (folder >= 0) close_file(folder);
}

int count_generations(const char* file_specification, int* latest) {
    *latest = 0;
    while (*latest < MAX_GENERATION) {
        std::string name = generation_file_name(file_specification, *latest + 1);
        error_number = 0;
        int handle = open_generation(name.c_str());
        if (handle < 0) return error_number == ERR_NOT_FOUND ? 0 : -1;
        close_file(handle);
        ++*latest;
    }
    return 0;
}
