#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/file_services.h"

void open_missing_standard_handles() {
    for (int handle = 0; handle <= 2; ++handle) {
        if (fcntl(handle, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free handle: this one, as the lower ones are open.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != handle) close(opened);
    }
}

void end_process(int status) {
    flush_changed_folders();
    std::exit(status);
}
