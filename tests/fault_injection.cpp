// A library preloaded into the real keepgen binary to make chosen system
// calls fail, so that failure paths are tested from outside the product.
//
// FAULT_INJECTION holds one or more faults split by '|'; each fault is a
// list of key=value pairs split by ';':
//   call=NAME    the kind of call: open (open, openat) read (read, pread,
//                preadv2) write (write, pwrite) lseek close unlink (unlink, unlinkat)
//                rename (rename, renameat, renameat2 and link) linkat fdatasync fsync
//                ftruncate
//                sync_file_range fstat fstatfs fchmod fchown xattr
//                (fgetxattr, fsetxattr, fremovexattr, lgetxattr) ioctl copy_file_range
//                (judged on the handle written to)
//                flock lock (fcntl lock requests) malloc (of the copy
//                buffer's size only, unless any_size=1) stat (lstat,
//                fstatat and statx of a name, judged on the name; statx
//                of a handle counts as fstat) readdir inotify
//                (inotify_init1, inotify_add_watch) lease (fcntl F_SETLEASE);
//                or two classes across the kinds: change (every call the
//                crash model records or that flushes: opens with O_CREAT,
//                O_TMPFILE or O_TRUNC, links, renames, unlinks, writes into
//                regular files, copy_file_range, FICLONE and FICLONERANGE,
//                ftruncate, fsync and fdatasync) and any (every call above)
//   nth=N        the Nth matching call is hit (1 = the first)
//   every=1      ... and every matching call after it
//   errno=N      the errno value of the failure (default EIO)
//   short=N      read/write/copy_file_range: transfer only N bytes instead of failing
//   signal=N     raise signal N at the call, then make the call normally
//   remove=NAME  remove the file NAME at the call, then make the call normally
//   truncate=NAME  cut the file NAME to zero length at the call, likewise
//   plant=KIND:NAME  put something at NAME at the call, as another process
//                might, then make the call normally: KIND is file (holding
//                "planted"), folder, link (a symbolic link to "planted") or
//                hardlink:OTHER:NAME (a hard link to the file OTHER)
//   path=GLOB    only calls on names (or handles opened from names) that
//                match this fnmatch(3) pattern; path=NEW: only calls on a
//                file being created (an open with O_CREAT or O_TMPFILE, and
//                every call on its handle, whose name becomes the one it is
//                linked or renamed to)
//   tmpfile=1    open: only opens with O_TMPFILE
//   empty_path=1 linkat: only links with AT_EMPTY_PATH
//   any_size=1   malloc: allocations of every size, the C library's too
//   count=FILE   at exit, append "NAME COUNT" for every call kind (change
//                and any among them), counting the calls that this fault's
//                path and selectors match
//   crash=N      a power cut just before the Nth matching call (of any kind
//                unless call= says which; call=change gives each point
//                where the state on the disk can differ), or as the process
//                ends when it makes only N-1: the crash model
//                (tests/crash_model.cpp) records from the first call what
//                has not been flushed, undoes it at that point and kills the
//                process with SIGKILL. Its settings, for all faults:
//   keep=K       of the name changes not flushed, the first K (in the order
//                they were made) survive the crash; the rest are undone in
//                reverse order (0, the default: all are lost). Data not
//                flushed is always lost
//   clone_ordered=1  a clone survives with the name changes made after it
//                instead of being lost as data (XFS's log); off by default
//   stash=PATH   the folder that keeps unlinked and replaced files alive
//                until the crash (made, and removed at the crash or the
//                end); by default beside the folder of the first change,
//                on the same file system
//   report=FILE  at the crash, append what it kept and undid: the line
//                "unflushed M kept K" first, and a line that starts with
//                "cannot" for each change it could not undo
//
// Only the calls named above are intercepted, and only where keepgen makes
// them itself: calls inside the C library (catopen, glob) go unseen. A name
// given relative to a folder's handle is judged as that folder's name (as
// it was opened) joined with it.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <string_view>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "generations/generations.h"
#include "tests/crash_model.h"

extern "C" void* __libc_malloc(size_t size);

namespace {

enum Call {
    OPEN, READ, WRITE, LSEEK, CLOSE, UNLINK, RENAME, LINKAT, FDATASYNC, FSYNC, SYNC_FILE_RANGE,
    FSTAT, FCHMOD, FCHOWN, XATTR, FLOCK, LOCK, MALLOC, IOCTL, COPY_FILE_RANGE, FSTATFS, STAT, READDIR, INOTIFY,
    LEASE, FTRUNCATE,
    CHANGE, ANY,  // classes across the kinds, counted beside each call's own kind
    CALL_KINDS
};
const char* const CALL_NAMES[CALL_KINDS] = {
    "open",  "read",   "write",  "lseek", "close", "unlink", "rename", "linkat", "fdatasync", "fsync",
    "sync_file_range", "fstat", "fchmod", "fchown", "xattr", "flock", "lock", "malloc",
    "ioctl", "copy_file_range", "fstatfs", "stat", "readdir", "inotify", "lease", "ftruncate", "change", "any"};

constexpr size_t TEXT = 512;

struct Fault {
    int call = -1;
    long nth = 0;
    bool every = false;
    int error = EIO;
    long short_count = -1;
    int signal = 0;
    bool tmpfile_only = false;
    bool empty_path_only = false;
    bool any_size = false;
    bool crash = false;
    char remove[TEXT] = "";
    char truncate[TEXT] = "";
    char plant[TEXT] = "";
    char path[TEXT] = "";
    char count_file[TEXT] = "";
    long counts[CALL_KINDS] = {};
};

constexpr int MAX_FAULTS = 8;
Fault faults[MAX_FAULTS];
int fault_count = 0;
bool loaded = false;
// Whether a write must tell whether it goes into a regular file: when the
// crash model records or changes are counted.
bool writes_told = false;

// What is known of each handle: the name it was opened from (or has been
// given since), and whether it was opened to create a file.
constexpr int TRACKED_HANDLES = 1024;
char handle_names[TRACKED_HANDLES][TEXT];
bool handle_created[TRACKED_HANDLES];

void copy_text(char* destination, const char* value, size_t length) {
    if (length >= TEXT) length = TEXT - 1;
    memcpy(destination, value, length);
    destination[length] = '\0';
}

void set_key(Fault& fault, const char* key, size_t key_length, const char* value, size_t value_length) {
    char text[TEXT];
    copy_text(text, value, value_length);
    auto key_is = [&](const char* name) { return strlen(name) == key_length && strncmp(key, name, key_length) == 0; };
    if (key_is("call")) {
        for (int kind = 0; kind < CALL_KINDS; ++kind) {
            if (strcmp(text, CALL_NAMES[kind]) == 0) fault.call = kind;
        }
    } else if (key_is("nth")) {
        fault.nth = atol(text);
    } else if (key_is("every")) {
        fault.every = atol(text) != 0;
    } else if (key_is("errno")) {
        fault.error = atoi(text);
    } else if (key_is("short")) {
        fault.short_count = atol(text);
    } else if (key_is("signal")) {
        fault.signal = atoi(text);
    } else if (key_is("tmpfile")) {
        fault.tmpfile_only = atol(text) != 0;
    } else if (key_is("any_size")) {
        fault.any_size = atol(text) != 0;
    } else if (key_is("empty_path")) {
        fault.empty_path_only = atol(text) != 0;
    } else if (key_is("truncate")) {
        copy_text(fault.truncate, value, value_length);
    } else if (key_is("plant")) {
        copy_text(fault.plant, value, value_length);
    } else if (key_is("remove")) {
        copy_text(fault.remove, value, value_length);
    } else if (key_is("path")) {
        copy_text(fault.path, value, value_length);
    } else if (key_is("count")) {
        copy_text(fault.count_file, value, value_length);
    } else if (key_is("crash")) {
        fault.crash = true;
        fault.nth = atol(text);
    } else if (key_is("keep")) {
        crash_model::set_keep(atol(text));
    } else if (key_is("clone_ordered")) {
        crash_model::set_clone_ordered(atol(text) != 0);
    } else if (key_is("stash")) {
        crash_model::set_stash(text);
    } else if (key_is("report")) {
        crash_model::set_report(text);
    }
}

void load_settings() {
    if (loaded) return;
    loaded = true;
    const char* text = getenv("FAULT_INJECTION");
    if (text == nullptr || *text == '\0') return;
    fault_count = 1;
    while (*text != '\0') {
        size_t length = strcspn(text, ";|");
        const char* equals = static_cast<const char*>(memchr(text, '=', length));
        if (equals != nullptr) {
            size_t key_length = static_cast<size_t>(equals - text);
            set_key(faults[fault_count - 1], text, key_length, equals + 1, length - key_length - 1);
        }
        text += length;
        if (*text == '|' && fault_count < MAX_FAULTS) ++fault_count;
        if (*text != '\0') ++text;
    }
    for (int index = 0; index < fault_count; ++index) {
        Fault& fault = faults[index];
        if (fault.crash && fault.call < 0) fault.call = ANY;
        if (fault.crash) crash_model::enable();
        if (fault.crash || fault.call == CHANGE) writes_told = true;
    }
}

// What the call works on: a name, or a handle; and its flags of interest.
struct Target {
    const char* name = nullptr;
    int handle = -1;
    bool creating = false;  // an open that creates a file
    bool tmpfile = false;
    bool empty_path = false;
    bool change = false;  // of the class "change"
    size_t size = 0;  // malloc
};

const char* name_of(const Target& target) {
    if (target.name != nullptr) return target.name;
    return target.handle >= 0 && target.handle < TRACKED_HANDLES ? handle_names[target.handle] : nullptr;
}

bool is_created(const Target& target) {
    return target.creating || (target.handle >= 0 && target.handle < TRACKED_HANDLES && handle_created[target.handle]);
}

bool matches(const Fault& fault, const Target& target) {
    if (fault.tmpfile_only && !target.tmpfile) return false;
    if (fault.empty_path_only && !target.empty_path) return false;
    if (target.size != 0 && !fault.any_size && target.size != COPY_BUFFER_SIZE) return false;
    if (fault.path[0] == '\0') return true;
    if (strcmp(fault.path, "NEW") == 0) return is_created(target);
    const char* name = name_of(target);
    return name != nullptr && fnmatch(fault.path, name, 0) == 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The name a handle was opened with (or has been given since), or nullptr.
const char* handle_name(int handle) {
    return handle >= 0 && handle < TRACKED_HANDLES && handle_names[handle][0] != '\0' ? handle_names[handle] : nullptr;
}

// Whether a write into the handle goes into a regular file, where that is
// asked (see writes_told).
bool writes_into_file(int handle) {
    load_settings();
    if (!writes_told || crash_model::busy != 0) return false;
    struct stat status;
    return next<int (*)(int, struct stat*)>("fstat")(handle, &status) == 0 && S_ISREG(status.st_mode);
}

void plant(const char* setting) {
    const char* colon = strchr(setting, ':');
    if (colon == nullptr) return;
    std::string_view kind(setting, static_cast<size_t>(colon - setting));
    const char* name = colon + 1;
    if (kind == "file") {
        int handle = next<int (*)(const char*, int, ...)>("open")(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (handle >= 0) {
            next<ssize_t (*)(int, const void*, size_t)>("write")(handle, "planted", 7);
            next<int (*)(int)>("close")(handle);
        }
    } else if (kind == "folder") {
        mkdir(name, 0755);
    } else if (kind == "link") {
        symlink("planted", name);
    } else if (kind == "hardlink") {
        const char* second = strchr(name, ':');
        if (second == nullptr) return;
        std::string other(name, static_cast<size_t>(second - name));
        next<int (*)(const char*, const char*)>("link")(other.c_str(), second + 1);
    }
}

enum Verdict { PASS, FAIL, SHORTEN };

// Counts the call for every fault it matches and decides its fate; the
// first fault that hits it decides. A signal is raised here when due.
Verdict judge(Call call, const Target& target, long* short_count = nullptr) {
    load_settings();
    if (crash_model::busy != 0) return PASS;  // the crash model's own calls
    Verdict verdict = PASS;
    for (int index = 0; index < fault_count; ++index) {
        Fault& fault = faults[index];
        if (!matches(fault, target)) continue;
        long number = ++fault.counts[call];
        ++fault.counts[ANY];
        if (target.change) ++fault.counts[CHANGE];
        // The call's number among the calls the fault selects, or 0.
        long selected = fault.call == ANY      ? fault.counts[ANY]
                        : fault.call == CHANGE ? (target.change ? fault.counts[CHANGE] : 0)
                        : call == fault.call   ? number
                                               : 0;
        if (fault.nth <= 0 || selected == 0) continue;
        // Before the call, whatever another fault would make of it.
        if (fault.crash) {
            if (selected != fault.nth) continue;
            char where[TEXT];
            snprintf(where, sizeof where, "before call %ld of the class %s (%s)", selected, CALL_NAMES[fault.call],
                     CALL_NAMES[call]);
            crash_model::crash(where);
        }
        if (verdict != PASS) continue;
        if (selected != fault.nth && !(fault.every && selected > fault.nth)) continue;
        if (fault.signal != 0 || fault.remove[0] != '\0' || fault.truncate[0] != '\0' || fault.plant[0] != '\0') {
            if (fault.remove[0] != '\0') next<int (*)(const char*)>("unlink")(fault.remove);
            if (fault.plant[0] != '\0') plant(fault.plant);
            if (fault.truncate[0] != '\0') ::truncate(fault.truncate, 0);
            if (fault.signal != 0) raise(fault.signal);
            continue;
        }
        if (fault.short_count >= 0 && (call == READ || call == WRITE || call == COPY_FILE_RANGE)) {
            if (short_count != nullptr) *short_count = fault.short_count;
            verdict = SHORTEN;
        } else {
            errno = fault.error;
            verdict = FAIL;
        }
    }
    return verdict;
}

Target on_handle(int handle) {
    Target target;
    target.handle = handle;
    return target;
}

Target on_name(const char* name) {
    Target target;
    target.name = name;
    return target;
}

void remember(int handle, const char* name, bool created) {
    if (handle < 0 || handle >= TRACKED_HANDLES) return;
    copy_text(handle_names[handle], name, strlen(name));
    handle_created[handle] = created;
}

// A file that has been renamed keeps its handles, which now carry the new name.
void rename_handles(const char* old_name, const char* new_name) {
    for (int handle = 0; handle < TRACKED_HANDLES; ++handle) {
        if (strcmp(handle_names[handle], old_name) == 0) copy_text(handle_names[handle], new_name, strlen(new_name));
    }
}

// `name` as the call at `directory` means it: joined with the name that
// the folder's handle was opened with, where it is relative to one (or,
// for a handle whose open the library did not see, with the folder's name
// under /proc).
const char* at_name(int directory, const char* name) {
    static char joined[2 * TEXT];
    if (name[0] == '/' || directory == AT_FDCWD || directory < 0) return name;
    char seen[TEXT];
    if (directory < TRACKED_HANDLES && handle_names[directory][0] != '\0') {
        copy_text(seen, handle_names[directory], strlen(handle_names[directory]));
    } else {
        char entry[64];
        snprintf(entry, sizeof entry, "/proc/self/fd/%d", directory);
        ssize_t length = readlink(entry, seen, sizeof seen - 1);
        if (length <= 0) return name;
        seen[length] = '\0';
    }
    if (strcmp(seen, ".") == 0) return name;
    snprintf(joined, sizeof joined, "%s/%s", seen, name);
    return joined;
}

// At exit: the counts; a crash set for one call past the last; the crash
// model's stash goes.
__attribute__((destructor)) void at_exit() {
    for (int index = 0; index < fault_count; ++index) {
        const Fault& fault = faults[index];
        if (fault.count_file[0] == '\0') continue;
        FILE* file = fopen(fault.count_file, "a");
        if (file == nullptr) continue;
        for (int kind = 0; kind < CALL_KINDS; ++kind) fprintf(file, "%s %ld\n", CALL_NAMES[kind], fault.counts[kind]);
        fclose(file);
    }
    for (int index = 0; index < fault_count; ++index) {
        const Fault& fault = faults[index];
        if (fault.crash && fault.call >= 0 && fault.nth == fault.counts[fault.call] + 1) {
            crash_model::crash("as the process ends");
        }
    }
    crash_model::finish();
}

int handle_in_proc_name(const char* name);

int open_through(const char* symbol, int directory, const char* name, int flags, mode_t mode, bool at) {
    // A file opened again through its handle's entry under /proc is the file
    // of that handle, under the name it was opened with.
    int reopened = handle_in_proc_name(name);
    std::string joined = at ? at_name(directory, name) : name;
    const char* known = reopened >= 0 && reopened < TRACKED_HANDLES ? handle_names[reopened] : joined.c_str();
    Target target = on_name(known);
    target.tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    target.creating = target.tmpfile || (flags & O_CREAT) != 0;
    target.change = target.creating || (flags & O_TRUNC) != 0;
    if (judge(OPEN, target) == FAIL) return -1;
    // What the crash model must know: whether the open makes the name, and
    // the content that a truncation takes.
    bool makes_name = !target.tmpfile && (flags & O_CREAT) != 0 && crash_model::missing(joined.c_str());
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && !makes_name) {
        crash_model::before_truncating_open(joined.c_str());
    }
    int handle;
    if (at) {
        handle = next<int (*)(int, const char*, int, ...)>(symbol)(directory, name, flags, mode);
    } else {
        handle = next<int (*)(const char*, int, ...)>(symbol)(name, flags, mode);
    }
    if (handle >= 0 && (target.tmpfile || makes_name)) {
        crash_model::created(handle);
        if (makes_name) crash_model::named(joined.c_str());
    }
    remember(handle, known, target.creating);
    return handle;
}

mode_t mode_argument(int flags, va_list values) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(values, mode_t) : 0;
}

int fcntl_through(const char* symbol, int handle, int command, void* argument) {
    bool lock_request = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                        command == F_OFD_SETLKW;
    if (lock_request && judge(LOCK, on_handle(handle)) == FAIL) return -1;
    if (command == F_SETLEASE && judge(LEASE, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, int, ...)>(symbol)(handle, command, argument);
}

// The handle behind a "/proc/self/fd/N" name, or -1.
int handle_in_proc_name(const char* name) {
    const char prefix[] = "/proc/self/fd/";
    if (strncmp(name, prefix, sizeof prefix - 1) != 0) return -1;
    return atoi(name + sizeof prefix - 1);
}

// The renames: judged on the old name, told to the crash model (which keeps
// a file the rename replaces alive first), and the handles renamed.
template <typename Rename>
int rename_through(const std::string& old_name, const std::string& new_name, unsigned flags, Rename rename_call) {
    Target target = on_name(old_name.c_str());
    target.change = true;
    if (judge(RENAME, target) == FAIL) return -1;
    int stash = crash_model::would_replace(old_name.c_str(), new_name.c_str(), flags)
                    ? crash_model::keep_alive(new_name.c_str())
                    : -1;
    int result = rename_call();
    if (result == 0) {
        crash_model::renamed(old_name.c_str(), new_name.c_str(), flags, stash);
        rename_handles(old_name.c_str(), new_name.c_str());
    } else {
        crash_model::release(stash);
    }
    return result;
}

// fstatat is judged on the name, or with AT_EMPTY_PATH and no name on the
// handle, as fstat.
Target stat_target(int directory, const char* name, int flags) {
    if ((flags & AT_EMPTY_PATH) != 0 && name[0] == '\0') return on_handle(directory);
    return on_name(at_name(directory, name));
}

}  // namespace

extern "C" {

int open(const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = mode_argument(flags, values);
    va_end(values);
    return open_through("open", 0, name, flags, mode, false);
}

int open64(const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = mode_argument(flags, values);
    va_end(values);
    return open_through("open64", 0, name, flags, mode, false);
}

int openat(int directory, const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = mode_argument(flags, values);
    va_end(values);
    return open_through("openat", directory, name, flags, mode, true);
}

int openat64(int directory, const char* name, int flags, ...) {
    va_list values;
    va_start(values, flags);
    mode_t mode = mode_argument(flags, values);
    va_end(values);
    return open_through("openat64", directory, name, flags, mode, true);
}

ssize_t read(int handle, void* buffer, size_t count) {
    long short_count = -1;
    Verdict verdict = judge(READ, on_handle(handle), &short_count);
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(short_count) < count) count = static_cast<size_t>(short_count);
    return next<ssize_t (*)(int, void*, size_t)>("read")(handle, buffer, count);
}

ssize_t pread(int handle, void* buffer, size_t count, off_t offset) {
    long short_count = -1;
    Verdict verdict = judge(READ, on_handle(handle), &short_count);
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(short_count) < count) count = static_cast<size_t>(short_count);
    return next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(handle, buffer, count, offset);
}

ssize_t pread64(int handle, void* buffer, size_t count, off64_t offset) {
    return pread(handle, buffer, count, offset);
}

ssize_t preadv2(int handle, const struct iovec* vector, int count, off_t offset, int flags) {
    long short_count = -1;
    Verdict verdict = judge(READ, on_handle(handle), &short_count);
    if (verdict == FAIL) return -1;
    iovec first = count > 0 ? vector[0] : iovec{};
    if (verdict == SHORTEN && count > 0 && static_cast<size_t>(short_count) < first.iov_len) {
        first.iov_len = static_cast<size_t>(short_count);
        return next<ssize_t (*)(int, const iovec*, int, off_t, int)>("preadv2")(handle, &first, 1, offset, flags);
    }
    return next<ssize_t (*)(int, const iovec*, int, off_t, int)>("preadv2")(handle, vector, count, offset, flags);
}

ssize_t preadv64v2(int handle, const struct iovec* vector, int count, off64_t offset, int flags) {
    return preadv2(handle, vector, count, offset, flags);
}

ssize_t pwrite(int handle, const void* buffer, size_t count, off_t offset) {
    long short_count = -1;
    Target target = on_handle(handle);
    target.change = writes_into_file(handle);
    Verdict verdict = judge(WRITE, target, &short_count);
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(short_count) < count) count = static_cast<size_t>(short_count);
    crash_model::before_write(handle, handle_name(handle));
    return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(handle, buffer, count, offset);
}

ssize_t pwrite64(int handle, const void* buffer, size_t count, off64_t offset) {
    return pwrite(handle, buffer, count, offset);
}

int ioctl(int handle, unsigned long request, ...) {
    va_list values;
    va_start(values, request);
    void* argument = va_arg(values, void*);
    va_end(values);
    Target target = on_handle(handle);
    bool clone = request == FICLONE || request == FICLONERANGE;
    target.change = clone;
    if (judge(IOCTL, target) == FAIL) return -1;
    if (clone) crash_model::before_clone(handle, handle_name(handle));
    int result = next<int (*)(int, unsigned long, ...)>("ioctl")(handle, request, argument);
    if (clone) crash_model::cloned(handle, result == 0);
    return result;
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t count, unsigned flags) {
    long short_count = -1;
    Target target = on_handle(out);
    target.change = true;
    Verdict verdict = judge(COPY_FILE_RANGE, target, &short_count);
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(short_count) < count) count = static_cast<size_t>(short_count);
    crash_model::before_write(out, handle_name(out));
    return next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range")(
        in, in_offset, out, out_offset, count, flags);
}

int fstatfs(int handle, struct statfs* status) {
    if (judge(FSTATFS, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, struct statfs*)>("fstatfs")(handle, status);
}

int fstatfs64(int handle, struct statfs64* status) {
    if (judge(FSTATFS, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, struct statfs64*)>("fstatfs64")(handle, status);
}

ssize_t write(int handle, const void* buffer, size_t count) {
    long short_count = -1;
    Target target = on_handle(handle);
    target.change = writes_into_file(handle);
    Verdict verdict = judge(WRITE, target, &short_count);
    if (verdict == FAIL) return -1;
    if (verdict == SHORTEN && static_cast<size_t>(short_count) < count) count = static_cast<size_t>(short_count);
    crash_model::before_write(handle, handle_name(handle));
    return next<ssize_t (*)(int, const void*, size_t)>("write")(handle, buffer, count);
}

off_t lseek(int handle, off_t offset, int whence) {
    if (judge(LSEEK, on_handle(handle)) == FAIL) return -1;
    return next<off_t (*)(int, off_t, int)>("lseek")(handle, offset, whence);
}

off64_t lseek64(int handle, off64_t offset, int whence) {
    if (judge(LSEEK, on_handle(handle)) == FAIL) return -1;
    return next<off64_t (*)(int, off64_t, int)>("lseek64")(handle, offset, whence);
}

int close(int handle) {
    if (judge(CLOSE, on_handle(handle)) == FAIL) return -1;
    int result = next<int (*)(int)>("close")(handle);
    if (result == 0 && handle >= 0 && handle < TRACKED_HANDLES) {
        handle_names[handle][0] = '\0';
        handle_created[handle] = false;
    }
    return result;
}

int unlink(const char* name) {
    Target target = on_name(name);
    target.change = true;
    if (judge(UNLINK, target) == FAIL) return -1;
    int stash = crash_model::keep_alive(name);
    int result = next<int (*)(const char*)>("unlink")(name);
    if (result == 0) crash_model::unlinked(name, stash);
    else crash_model::release(stash);
    return result;
}

int unlinkat(int directory, const char* name, int flags) {
    std::string joined = at_name(directory, name);
    Target target = on_name(joined.c_str());
    target.change = true;
    if (judge(UNLINK, target) == FAIL) return -1;
    // The crash model leaves folders out.
    bool file = (flags & AT_REMOVEDIR) == 0;
    int stash = file ? crash_model::keep_alive(joined.c_str()) : -1;
    int result = next<int (*)(int, const char*, int)>("unlinkat")(directory, name, flags);
    if (result == 0 && file) crash_model::unlinked(joined.c_str(), stash);
    else crash_model::release(stash);
    return result;
}

int rename(const char* old_name, const char* new_name) {
    return rename_through(old_name, new_name, 0, [&] {
        return next<int (*)(const char*, const char*)>("rename")(old_name, new_name);
    });
}

int renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name, unsigned flags) {
    std::string from = at_name(old_directory, old_name);
    return rename_through(from, at_name(new_directory, new_name), flags, [&] {
        return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
            old_directory, old_name, new_directory, new_name, flags);
    });
}

int renameat(int old_directory, const char* old_name, int new_directory, const char* new_name) {
    std::string from = at_name(old_directory, old_name);
    return rename_through(from, at_name(new_directory, new_name), 0, [&] {
        return next<int (*)(int, const char*, int, const char*)>("renameat")(old_directory, old_name, new_directory,
                                                                              new_name);
    });
}

int link(const char* old_name, const char* new_name) {
    Target target = on_name(old_name);
    target.change = true;
    if (judge(RENAME, target) == FAIL) return -1;
    int result = next<int (*)(const char*, const char*)>("link")(old_name, new_name);
    if (result == 0) crash_model::named(new_name);
    return result;
}

int linkat(int old_directory, const char* old_name, int new_directory, const char* new_name, int flags) {
    // The handle of the file being named: the AT_EMPTY_PATH form names the
    // handle itself, the other form its entry under /proc.
    bool empty_path = (flags & AT_EMPTY_PATH) != 0 && old_name[0] == '\0';
    int handle = empty_path ? old_directory : handle_in_proc_name(old_name);
    std::string to = at_name(new_directory, new_name);
    Target target = on_name(to.c_str());
    target.empty_path = empty_path;
    target.creating = handle >= 0 && handle < TRACKED_HANDLES && handle_created[handle];
    target.change = true;
    if (judge(LINKAT, target) == FAIL) return -1;
    int result = next<int (*)(int, const char*, int, const char*, int)>("linkat")(old_directory, old_name,
                                                                                   new_directory, new_name, flags);
    if (result == 0) crash_model::named(to.c_str());
    if (result == 0 && handle >= 0 && handle < TRACKED_HANDLES) {
        copy_text(handle_names[handle], to.c_str(), to.size());
    }
    return result;
}

int fdatasync(int handle) {
    Target target = on_handle(handle);
    target.change = true;
    if (judge(FDATASYNC, target) == FAIL) return -1;
    int result = next<int (*)(int)>("fdatasync")(handle);
    if (result == 0) crash_model::flushed(handle);
    return result;
}

int fsync(int handle) {
    Target target = on_handle(handle);
    target.change = true;
    if (judge(FSYNC, target) == FAIL) return -1;
    int result = next<int (*)(int)>("fsync")(handle);
    if (result == 0) crash_model::flushed(handle);
    return result;
}

int ftruncate(int handle, off_t size) {
    Target target = on_handle(handle);
    target.change = true;
    if (judge(FTRUNCATE, target) == FAIL) return -1;
    crash_model::before_write(handle, handle_name(handle));
    return next<int (*)(int, off_t)>("ftruncate")(handle, size);
}

int ftruncate64(int handle, off64_t size) {
    Target target = on_handle(handle);
    target.change = true;
    if (judge(FTRUNCATE, target) == FAIL) return -1;
    crash_model::before_write(handle, handle_name(handle));
    return next<int (*)(int, off64_t)>("ftruncate64")(handle, size);
}

int sync_file_range(int handle, off64_t offset, off64_t count, unsigned int flags) {
    if (judge(SYNC_FILE_RANGE, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range")(handle, offset, count, flags);
}

int fstat(int handle, struct stat* status) {
    if (judge(FSTAT, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, struct stat*)>("fstat")(handle, status);
}

int fstat64(int handle, struct stat64* status) {
    if (judge(FSTAT, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, struct stat64*)>("fstat64")(handle, status);
}

int fchmod(int handle, mode_t mode) {
    if (judge(FCHMOD, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, mode_t)>("fchmod")(handle, mode);
}

int fchown(int handle, uid_t owner, gid_t group) {
    if (judge(FCHOWN, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, uid_t, gid_t)>("fchown")(handle, owner, group);
}

ssize_t fgetxattr(int handle, const char* attribute, void* value, size_t size) {
    if (judge(XATTR, on_handle(handle)) == FAIL) return -1;
    return next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr")(handle, attribute, value, size);
}

int fsetxattr(int handle, const char* attribute, const void* value, size_t size, int flags) {
    if (judge(XATTR, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(handle, attribute, value, size, flags);
}

ssize_t lgetxattr(const char* name, const char* attribute, void* value, size_t size) {
    if (judge(XATTR, on_name(name)) == FAIL) return -1;
    return next<ssize_t (*)(const char*, const char*, void*, size_t)>("lgetxattr")(name, attribute, value, size);
}

int fremovexattr(int handle, const char* attribute) {
    if (judge(XATTR, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, const char*)>("fremovexattr")(handle, attribute);
}

int flock(int handle, int operation) {
    if (judge(FLOCK, on_handle(handle)) == FAIL) return -1;
    return next<int (*)(int, int)>("flock")(handle, operation);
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

int lstat(const char* name, struct stat* status) {
    if (judge(STAT, on_name(name)) == FAIL) return -1;
    return next<int (*)(const char*, struct stat*)>("lstat")(name, status);
}

int lstat64(const char* name, struct stat64* status) {
    if (judge(STAT, on_name(name)) == FAIL) return -1;
    return next<int (*)(const char*, struct stat64*)>("lstat64")(name, status);
}

int statx(int directory, const char* name, int flags, unsigned mask, struct statx* status) {
    bool of_handle = (flags & AT_EMPTY_PATH) != 0 && name[0] == '\0';
    if (judge(of_handle ? FSTAT : STAT, of_handle ? on_handle(directory) : on_name(at_name(directory, name))) == FAIL) {
        return -1;
    }
    return next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx")(directory, name, flags, mask, status);
}

int fstatat(int directory, const char* name, struct stat* status, int flags) {
    Target target = stat_target(directory, name, flags);
    if (judge((flags & AT_EMPTY_PATH) != 0 && name[0] == '\0' ? FSTAT : STAT, target) == FAIL) return -1;
    return next<int (*)(int, const char*, struct stat*, int)>("fstatat")(directory, name, status, flags);
}

int fstatat64(int directory, const char* name, struct stat64* status, int flags) {
    Target target = stat_target(directory, name, flags);
    if (judge((flags & AT_EMPTY_PATH) != 0 && name[0] == '\0' ? FSTAT : STAT, target) == FAIL) return -1;
    return next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(directory, name, status, flags);
}

struct dirent* readdir(DIR* folder) {
    if (judge(READDIR, on_handle(dirfd(folder))) == FAIL) return nullptr;
    return next<struct dirent* (*)(DIR*)>("readdir")(folder);
}

struct dirent64* readdir64(DIR* folder) {
    if (judge(READDIR, on_handle(dirfd(folder))) == FAIL) return nullptr;
    return next<struct dirent64* (*)(DIR*)>("readdir64")(folder);
}

int inotify_init1(int flags) {
    if (judge(INOTIFY, Target()) == FAIL) return -1;
    return next<int (*)(int)>("inotify_init1")(flags);
}

int inotify_add_watch(int handle, const char* name, uint32_t mask) {
    if (judge(INOTIFY, on_name(name)) == FAIL) return -1;
    return next<int (*)(int, const char*, uint32_t)>("inotify_add_watch")(handle, name, mask);
}

void* malloc(size_t size) {
    Target target;
    target.size = size != 0 ? size : 1;
    if (judge(MALLOC, target) == FAIL) return nullptr;
    return __libc_malloc(size);
}

}  // extern "C"
