// Makes the calls its arguments name, one step after another, so that the
// crash model of the fault library can be tested on calls chosen by hand
// (tests/crash_model_test.cpp). Each step is a word and its arguments:
//   new NAME TEXT        open with O_CREAT | O_EXCL, write TEXT
//   truncwrite NAME TEXT open with O_TRUNC, write TEXT
//   rewrite NAME TEXT    open, ftruncate to 0, pwrite TEXT
//   datasync NAME        fdatasync of the file
//   fsync FOLDER         fsync of the folder
//   rename A B           rename(2)
//   exchange A B         renameat2 with RENAME_EXCHANGE
//   link A B             link(2)
//   unlink A             unlink(2)
//   renameat F A B       renameat, linkat, unlinkat at a handle of folder F
//   linkat F A B
//   unlinkat F A
//   unnamed F TEXT NAME  an O_TMPFILE file in F, TEXT written, linked as NAME
//   unnamedat F TEXT NAME  the same through openat and linkat at F's handle
//   clone SOURCE F NAME  an O_TMPFILE file in F, FICLONE of SOURCE, linked
//                        as NAME
// Ends with 0 when every step worked, 2 at the first that did not.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool write_all(int handle, const char* text) {
    std::size_t length = std::strlen(text);
    return write(handle, text, length) == static_cast<ssize_t>(length);
}

// Links the unnamed file of `handle` as `name` (at `folder`, or the working
// folder): through AT_EMPTY_PATH, else through /proc.
bool link_unnamed(int handle, int folder, const char* name) {
    if (linkat(handle, "", folder, name, AT_EMPTY_PATH) == 0) return true;
    std::string entry = "/proc/self/fd/" + std::to_string(handle);
    return linkat(AT_FDCWD, entry.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
}

bool sync_handle(const char* name, int flags, bool data_only) {
    int handle = open(name, flags);
    if (handle < 0) return false;
    bool done = (data_only ? fdatasync(handle) : fsync(handle)) == 0;
    close(handle);
    return done;
}

// One step at `argument` (its word there); the number of arguments it
// took, or 0 when it failed.
int step(char** argument) {
    std::string word = argument[0];
    const char* first = argument[1];
    const char* second = first != nullptr ? argument[2] : nullptr;
    const char* third = second != nullptr ? argument[3] : nullptr;
    auto needs = [&](int count) {
        const char* given[] = {first, second, third};
        for (int index = 0; index < count; ++index) {
            if (given[index] == nullptr) return false;
        }
        return true;
    };
    if ((word == "new" || word == "truncwrite") && needs(2)) {
        int flags = word == "new" ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY | O_TRUNC;
        int handle = open(first, flags, 0644);
        bool done = handle >= 0 && write_all(handle, second);
        if (handle >= 0) close(handle);
        return done ? 3 : 0;
    }
    if (word == "rewrite" && needs(2)) {
        int handle = open(first, O_RDWR);
        std::size_t length = std::strlen(second);
        bool done = handle >= 0 && ftruncate(handle, 0) == 0 &&
                    pwrite(handle, second, length, 0) == static_cast<ssize_t>(length);
        if (handle >= 0) close(handle);
        return done ? 3 : 0;
    }
    if (word == "datasync" && needs(1)) return sync_handle(first, O_RDONLY, true) ? 2 : 0;
    if (word == "fsync" && needs(1)) return sync_handle(first, O_RDONLY | O_DIRECTORY, false) ? 2 : 0;
    if (word == "rename" && needs(2)) return rename(first, second) == 0 ? 3 : 0;
    if (word == "exchange" && needs(2)) {
        return renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0 ? 3 : 0;
    }
    if (word == "link" && needs(2)) return link(first, second) == 0 ? 3 : 0;
    if (word == "unlink" && needs(1)) return unlink(first) == 0 ? 2 : 0;
    if ((word == "renameat" || word == "linkat") && needs(3)) {
        int folder = open(first, O_RDONLY | O_DIRECTORY);
        bool done = folder >= 0 && (word == "renameat" ? renameat(folder, second, folder, third)
                                                       : linkat(folder, second, folder, third, 0)) == 0;
        if (folder >= 0) close(folder);
        return done ? 4 : 0;
    }
    if (word == "unlinkat" && needs(2)) {
        int folder = open(first, O_RDONLY | O_DIRECTORY);
        bool done = folder >= 0 && unlinkat(folder, second, 0) == 0;
        if (folder >= 0) close(folder);
        return done ? 3 : 0;
    }
    if ((word == "unnamed" || word == "unnamedat") && needs(3)) {
        int folder = word == "unnamedat" ? open(first, O_RDONLY | O_DIRECTORY) : AT_FDCWD;
        int handle = word == "unnamedat" ? openat(folder, ".", O_TMPFILE | O_WRONLY, 0644)
                                         : open(first, O_TMPFILE | O_WRONLY, 0644);
        bool done = handle >= 0 && write_all(handle, second) && link_unnamed(handle, folder, third);
        if (handle >= 0) close(handle);
        if (folder >= 0) close(folder);
        return done ? 4 : 0;
    }
    if (word == "clone" && needs(3)) {
        int source = open(first, O_RDONLY);
        int handle = open(second, O_TMPFILE | O_WRONLY, 0644);
        bool done = source >= 0 && handle >= 0 && ioctl(handle, FICLONE, source) == 0 &&
                    link_unnamed(handle, AT_FDCWD, third);
        if (source >= 0) close(source);
        if (handle >= 0) close(handle);
        return done ? 4 : 0;
    }
    return 0;
}

}  // namespace

int main(int count, char** arguments) {
    for (int at = 1; at < count;) {
        int taken = step(arguments + at);
        if (taken == 0) {
            std::fprintf(stderr, "crash_probe: %s failed: %s\n", arguments[at], std::strerror(errno));
            return 2;
        }
        at += taken;
    }
    return 0;
}
