#include "platform/records.h"

#include <cerrno>
#include <sys/xattr.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"

namespace {

// The longest fact the store records: a name of 255 bytes and a number.
constexpr std::size_t LONGEST_FACT = 512;

bool none_possible(int code) { return code == ENOTSUP || code == EOPNOTSUPP; }

}  // namespace

Recorded record_fact(int handle, const char* key, const std::string& value) {
    while (fsetxattr(handle, key, value.data(), value.size(), 0) != 0) {
        if (errno == EINTR) continue;
        if (none_possible(errno)) return Recorded::NOT_TAKEN;
        fail_with(FileOperation::HANDLE, errno);
        return Recorded::FAILED;
    }
    return Recorded::DONE;
}

int recorded_fact(int handle, const char* key, std::string* value) {
    char text[LONGEST_FACT];
    for (;;) {
        ssize_t length = fgetxattr(handle, key, text, sizeof text);
        if (length >= 0) {
            value->assign(text, static_cast<std::size_t>(length));
            return 1;
        }
        if (errno == EINTR) continue;
        // Longer than any the store records: not one of its facts.
        if (errno == ENODATA || errno == ERANGE || none_possible(errno)) return 0;
        return fail_with(FileOperation::HANDLE, errno);
    }
}

int forget_fact(int handle, const char* key) {
    while (fremovexattr(handle, key) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENODATA || none_possible(errno)) return 0;
        return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}
