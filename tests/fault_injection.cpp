// A library preloaded into the real keepgen binary to make one chosen system
// call fail, so that failure paths are tested from outside the product.
//
// Settings come from FAULT_INJECTION, a list of key=value pairs split by ';':
//   call=NAME    open read write lseek close unlink rename fdatasync flock
//                lock (fcntl lock requests) malloc (of 65,280 bytes only)
//   nth=N        the Nth matching call is hit (1 = the first)
//   every=1      ... and every matching call after it
//   errno=N      the errno value of the failure (default EIO)
//   short=N      read/write: transfer only N bytes instead of failing
//   signal=N     raise signal N at the call, then make the call normally
//   remove=NAME  remove the file NAME at the call, then make the call normally
//   truncate=NAME  cut the file NAME to zero length at the call, likewise
//   path=GLOB    only calls on names (or handles opened from names) that
//                match this fnmatch(3) pattern
//   count=FILE   at exit, append "NAME COUNT" for every call kind, counting
//                the calls that match path
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" void* __libc_malloc(size_t size);

namespace {

enum Call { OPEN, READ, WRITE, LSEEK, CLOSE, UNLINK, RENAME, FDATASYNC, FLOCK, LOCK, MALLOC, CALL_KINDS };
const char* const CALL_NAMES[CALL_KINDS] = {"open",   "read",      "write", "lseek", "close", "unlink",
                                            "rename", "fdatasync", "flock", "lock",  "malloc"};

struct Settings {
    bool loaded = false;
    int call = -1;
    long nth = 0;
    bool every = false;
    int error = EIO;
    long short_count = -1;
    int signal = 0;
    char remove[512] = "";
    char truncate[512] = "";
    char path[512] = "";
    char count_file[512] = "";
};

Settings settings;
long counts[CALL_KINDS];

constexpr int TRACKED_HANDLES = 1024;
char handle_paths[TRACKED_HANDLES][512];

void copy_value(char* destination, size_t size, const char* value, size_t length) {
    if (length >= size) length = size - 1;
    memcpy(destination, value, length);
    destination[length] = '\0';
}

void load_settings() {
    if (settings.loaded) return;
    settings.loaded = true;
    const char* text = getenv("FAULT_INJECTION");
    if (text == nullptr) return;
    while (*text != '\0') {
        const char* end = strchr(text, ';');
        size_t length = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
        const char* equals = static_cast<const char*>(memchr(text, '=', length));
        if (equals != nullptr) {
            size_t key_length = static_cast<size_t>(equals - text);
            const char* value = equals + 1;
            size_t value_length = length - key_length - 1;
            char number[64];
            copy_value(number, sizeof number, value, value_length);
            auto key_is = [&](const char* key) { return strlen(key) == key_length && strncmp(text, key, key_length) == 0; };
            if (key_is("call")) {
                for (int kind = 0; kind < CALL_KINDS; ++kind) {
                    if (strcmp(number, CALL_NAMES[kind]) == 0) settings.call = kind;
                }
            } else if (key_is("nth")) {
                settings.nth = atol(number);
            } else if (key_is("every")) {
                settings.every = atol(number) != 0;
            } else if (key_is("errno")) {
                settings.error = atoi(number);
            } else if (key_is("short")) {
                settings.short_count = atol(number);
            } else if (key_is("signal")) {
                settings.signal = atoi(number);
            } else if (key_is("truncate")) {
                copy_value(settings.truncate, sizeof settings.truncate, value, value_length);
            } else if (key_is("remove")) {
                copy_value(settings.remove, sizeof settings.remove, value, value_length);
            } else if (key_is("path")) {
                copy_value(settings.path, sizeof settings.path, value, value_length);
            } else if (key_is("count")) {
                copy_value(settings.count_file, sizeof settings.count_file, value, value_length);
            }
        }
        text += length;
        if (*text == ';') ++text;
    }
}

bool path_matches(const char* name) {
    if (settings.path[0] == '\0') return true;
    return name != nullptr && fnmatch(settings.path, name, 0) == 0;
}

const char* handle_path(int handle) {
    return handle >= 0 && handle < TRACKED_HANDLES ? handle_paths[handle] : nullptr;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

enum Verdict { PASS, FAIL, SHORTEN };

// Counts the call and decides its fate; a signal is raised here when due.
Verdict judge(Call call, const char* name) {
    load_settings();
    if (!path_matches(name)) return PASS;
    long number = ++counts[call];
    if (call != settings.call || settings.nth <= 0) return PASS;
    if (number != settings.nth && !(settings.every && number > settings.nth)) return PASS;
    if (settings.signal != 0 || settings.remove[0] != '\0' || settings.truncate[0] != '\0') {
        if (settings.remove[0] != '\0') next<int (*)(const char*)>("unlink")(settings.remove);
        if (settings.truncate[0] != '\0') ::truncate(settings.truncate, 0);
        if (settings.signal != 0) raise(settings.signal);
        return PASS;
    }
    if (settings.short_count >= 0 && (call == READ || call == WRITE)) return SHORTEN;
    errno = settings.error;
    return FAIL;
}

void remember(int handle, const char* name) {
    if (handle >= 0 && handle < TRACKED_HANDLES) copy_value(handle_paths[handle], 512, name, strlen(name));
}

__attribute__((destructor)) void write_counts() {
    if (settings.count_file[0] == '\0') return;
    FILE* file = fopen(settings.count_file, "a");
    if (file == nullptr) return;
    for (int kind = 0; kind < CALL_KINDS; ++kind) fprintf(file, "%s %ld\n", CALL_NAMES[kind], counts[kind]);
    fclose(file);
}

int open_through(const char* symbol, int directory, const char* name, int flags, mode_t mode, bool at) {
    if (judge(OPEN, name) == FAIL) return -1;
    int handle;
    if (at) {
        handle = next<int (*)(int, const char*, int, ...)>(symbol)(directory, name, flags, mode);
    } else {
        handle = next<int (*)(const char*, int, ...)>(symbol)(name, flags, mode);
    }
    remember(handle, name);
    return handle;
}

}  // namespace

extern "C" {

int open(const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(values, mode_t) : 0;
    va_end(values);
    return open_through("open", 0, name, flags, mode, false);
}

int open64(const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(values, mode_t) : 0;
    va_end(values);
    return open_through("open64", 0, name, flags, mode, false);
}

int openat(int directory, const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(values, mode_t) : 0;
    va_end(values);
    return open_through("openat", directory, name, flags, mode, true);
}

ssize_t read(int handle, void* buffer, size_t count) {
    Verdict verdict = judge(READ, handle_path(handle));
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(settings.short_count) < count) count = settings.short_count;
    return next<ssize_t (*)(int, void*, size_t)>("read")(handle, buffer, count);
}

ssize_t write(int handle, const void* buffer, size_t count) {
    Verdict verdict = judge(WRITE, handle_path(handle));
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(settings.short_count) < count) count = settings.short_count;
    return next<ssize_t (*)(int, const void*, size_t)>("write")(handle, buffer, count);
}

off_t lseek(int handle, off_t offset, int whence) {
    if (judge(LSEEK, handle_path(handle)) == FAIL) return -1;
    return next<off_t (*)(int, off_t, int)>("lseek")(handle, offset, whence);
}

off64_t lseek64(int handle, off64_t offset, int whence) {
    if (judge(LSEEK, handle_path(handle)) == FAIL) return -1;
    return next<off64_t (*)(int, off64_t, int)>("lseek64")(handle, offset, whence);
}

int close(int handle) {
    if (judge(CLOSE, handle_path(handle)) == FAIL) return -1;
    int result = next<int (*)(int)>("close")(handle);
    if (result == 0 && handle >= 0 && handle < TRACKED_HANDLES) handle_paths[handle][0] = '\0';
    return result;
}

int unlink(const char* name) {
    if (judge(UNLINK, name) == FAIL) return -1;
    return next<int (*)(const char*)>("unlink")(name);
}

int rename(const char* old_name, const char* new_name) {
    if (judge(RENAME, old_name) == FAIL) return -1;
    return next<int (*)(const char*, const char*)>("rename")(old_name, new_name);
}

int renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name, unsigned flags) {
    if (judge(RENAME, old_name) == FAIL) return -1;
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(old_directory, old_name,
                                                                                      new_directory, new_name, flags);
}

int link(const char* old_name, const char* new_name) {
    if (judge(RENAME, old_name) == FAIL) return -1;
    return next<int (*)(const char*, const char*)>("link")(old_name, new_name);
}

int fdatasync(int handle) {
    if (judge(FDATASYNC, handle_path(handle)) == FAIL) return -1;
    return next<int (*)(int)>("fdatasync")(handle);
}

int flock(int handle, int operation) {
    if (judge(FLOCK, handle_path(handle)) == FAIL) return -1;
    return next<int (*)(int, int)>("flock")(handle, operation);
}

static int fcntl_through(const char* symbol, int handle, int command, void* argument) {
    bool lock_request = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                        command == F_OFD_SETLKW;
    if (lock_request && judge(LOCK, handle_path(handle)) == FAIL) return -1;
    return next<int (*)(int, int, ...)>(symbol)(handle, command, argument);
}

int fcntl(int handle, int command, ...) {
    va_list values;
    va_start(values, command);
    void* argument = va_arg(values, void*);
    va_end(values);
    return fcntl_through("fcntl", handle, command, argument);
}

int fcntl64(int handle, int command, ...) {
    va_list values;
    va_start(values, command);
    void* argument = va_arg(values, void*);
    va_end(values);
    return fcntl_through("fcntl64", handle, command, argument);
}

void* malloc(size_t size) {
    if (size == 65280 && judge(MALLOC, nullptr) == FAIL) return nullptr;
    return __libc_malloc(size);
}

}  // extern "C"
