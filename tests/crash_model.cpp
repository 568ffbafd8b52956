// The fault library's crash model: what a power cut may take from a process
// that has not flushed, played out at a chosen call (the crash=N fault).
//
// What is recorded, from the first call on:
//   - for each folder, the name changes made in it since its last fsync
//     (or fdatasync): a name given (link, linkat, an open with O_CREAT that
//     made the name, an O_TMPFILE file linked in), a rename (the name taken
//     away and the one given, and the file it replaced, if any), an unlink,
//     a RENAME_EXCHANGE; one list for the process, in the order the changes
//     were made, each leaving it once its folder (both folders, for a
//     rename between two) has been flushed;
//   - for each file, whether data was written into it (write, pwrite,
//     copy_file_range, FICLONE or FICLONERANGE, ftruncate, an open with
//     O_TRUNC) since its last fsync or fdatasync, and if so its content at
//     that flush: empty for a file this process made and never flushed,
//     else a copy taken before the first such write.
//
// The crash, before the chosen call is made: every file with unflushed data
// gets back its content of its last flush (a new file: empty, length 0),
// wherever its names end up; of the unflushed name changes the first K
// (keep=K, 0 by default) are kept and the rest undone in reverse order: a
// name given is removed, a rename moved back, an unlink brought back with
// the file as it was, a file that a rename replaced put back at its name.
// So that what was unlinked or replaced can come back, the model links it
// into a stash folder before the call (stash=PATH; by default beside the
// folder of the first change, named after it with ".crash-stash-PID", on the
// same file system and outside the folders the program reads); the stash
// goes at the crash and when the process ends without one. Then the process
// is killed with SIGKILL: no exit handler runs, nothing more is flushed.
// report=FILE appends what the crash kept and undid, starting with the line
// "unflushed M kept K" (M: the unflushed changes there were); a line that
// starts with "cannot" tells a change the model could not undo.
//
// The crash states this gives: a prefix of the unflushed name changes in
// the order they were made, on top of everything flushed, with all data not
// flushed lost. That is what a journalling file system (ext4, XFS, Btrfs)
// keeps of one folder's names, and the least it keeps of a file's data. A
// file's fsync or fdatasync makes its data last, never a name (only a flush
// of the folder does that, though ext4 and XFS also keep a new file's name
// with its fsync), and sync_file_range makes nothing last.
// With clone_ordered=1 (off by default) a clone is logged among the name
// changes, as XFS logs it: it stands in the list at the place it was made
// instead of being lost as data, so it survives with a change made after
// it (a link of the clone) and any flush of a folder whose change came
// after it.
//
// Left out:
//   - states that keep a later name change of one folder without an earlier
//     one (another order than the one the changes were made in), and a
//     prefix of each folder's changes kept apart from the others';
//   - data partly kept: a file with unflushed writes has all or none of
//     them (none at the crash; all, when the process ends without one), never
//     some blocks, zeros or a size without its data;
//   - metadata other than names: modes, owners, extended attributes and
//     access lists are taken to last (they are logged with the inode,
//     before a name given to it later);
//   - folders made or removed (mkdir, rmdir), writes through a memory
//     mapping, writev and the like, truncate(2) by name, sync(2) and
//     syncfs(2), and opens with O_SYNC or O_DSYNC (whose writes count as
//     unflushed);
//   - what a process that ended without a crash left unflushed: it is kept
//     (a crash at the end of the process, crash=M+1 for M matching calls,
//     is the state at that moment); a later process does not lose it;
//   - calls made inside the C library, which the fault library does not
//     see, and files that cannot be read to copy (their content is left as
//     it is, and the report says "cannot").
#include "tests/crash_model.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace crash_model {

int busy = 0;

namespace {

// Every call the model makes passes the interceptors unjudged.
struct Busy {
    Busy() { ++busy; }
    ~Busy() { --busy; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

using Key = std::pair<dev_t, ino_t>;  // a file or folder

// Set as the library reads its settings, which may be before the static
// constructors of this file have run: plain data only, so that none is
// constructed over it.
struct Settings {
    bool on;
    long keep;
    bool clone_ordered;
    char stash[PATH_MAX];
    char report[PATH_MAX];
} settings;

// A content kept in the stash (its entry), or none of these.
constexpr int EMPTY = -1;
constexpr int UNKNOWN = -2;

enum class Kind { GIVE, TAKE, MOVE, EXCHANGE, CLONE };

struct Change {
    Kind kind = Kind::GIVE;
    std::string name;  // the name given or taken; for a rename, the old name
    std::string to;    // a rename's new name
    Key folder{};
    Key to_folder{};
    bool folder_flushed = false;
    bool to_folder_flushed = false;
    int stash = -1;       // TAKE: the file taken; MOVE: the file it replaced
    Key file{};           // CLONE: the file cloned into
    int content = EMPTY;  // CLONE: its content before
};
std::vector<Change> changes;  // not flushed yet, in the order made

Change change_of(Kind kind, const std::string& name) {
    Change change;
    change.kind = kind;
    change.name = name;
    return change;
}

struct Unflushed {
    Key file;
    int content;  // at the last flush
};
std::vector<Unflushed> unflushed;

std::set<Key> fresh;                    // made by this process and never flushed
std::set<std::string> folders_seen;     // where to look for a file's names
std::string stash_path;                 // empty until made
int stash_entries = 0;

struct PendingClone {
    bool pending = false;
    Key file{};
    int content = EMPTY;
} pending_clone;

std::string absolute(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return name;
    return std::string(here) + "/" + name;
}

// The name with its folder part resolved, so that it stays valid and one
// folder has one spelling.
std::string canonical(const std::string& name) {
    std::size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    char resolved[PATH_MAX];
    if (base.empty() || base == "." || base == "..") {
        return realpath(name.c_str(), resolved) != nullptr ? std::string(resolved) : absolute(name);
    }
    if (realpath(folder.c_str(), resolved) == nullptr) return absolute(name);
    std::string path = resolved;
    return (path == "/" ? path : path + "/") + base;
}

std::string folder_part(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool key_of_name(const std::string& path, Key* key, bool* is_folder = nullptr) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return false;
    *key = {status.st_dev, status.st_ino};
    if (is_folder != nullptr) *is_folder = S_ISDIR(status.st_mode);
    return true;
}

bool key_of_handle(int handle, Key* key, mode_t* mode = nullptr) {
    struct stat status;
    if (fstat(handle, &status) != 0) return false;
    *key = {status.st_dev, status.st_ino};
    if (mode != nullptr) *mode = status.st_mode;
    return true;
}

// The folder that `canonical_name` stands in, noted as one where names are.
Key folder_of_name(const std::string& canonical_name) {
    std::string folder = folder_part(canonical_name);
    folders_seen.insert(folder);
    Key key{};
    key_of_name(folder, &key);
    return key;
}

// The folder of a handle's file from the name it was opened with (an
// O_TMPFILE handle's name is its folder; no name: the working folder),
// noted as one where names are.
std::string note_folder_of(const char* name) {
    std::string path = canonical(name != nullptr && name[0] != '\0' ? name : ".");
    Key key{};
    bool is_folder = false;
    std::string folder = key_of_name(path, &key, &is_folder) && is_folder ? path : folder_part(path);
    folders_seen.insert(folder);
    return folder;
}

std::string stash_entry(int entry) { return stash_path + "/" + std::to_string(entry); }

// Makes the stash beside `folder` (canonical) when there is none yet.
bool make_stash(const std::string& folder) {
    if (!stash_path.empty()) return true;
    std::string path = settings.stash;
    if (path.empty()) path = folder + ".crash-stash-" + std::to_string(getpid());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    stash_path = canonical(path);
    return true;
}

// Copies what `from` reads into `to` (both open), from the start.
bool copy_handle(int from, int to, bool positioned) {
    static char block[65536];
    for (off_t at = 0;;) {
        ssize_t got = positioned ? pread(from, block, sizeof block, at) : read(from, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t put = 0; put < got;) {
            ssize_t done = write(to, block + put, static_cast<size_t>(got - put));
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) return false;
            put += done;
        }
        at += got;
    }
}

// A copy of the file's content in the stash: its entry, or UNKNOWN.
int save_content(int handle, const char* name) {
    if (!make_stash(note_folder_of(name))) return UNKNOWN;
    int entry = stash_entries++;
    int copy = open(stash_entry(entry).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (copy < 0) return UNKNOWN;
    // The handle itself where it can be read (pread leaves its position),
    // else the file opened again for reading.
    char probe;
    bool copied = false;
    if (pread(handle, &probe, 0, 0) == 0) {
        copied = copy_handle(handle, copy, true);
    } else {
        std::string again = "/proc/self/fd/" + std::to_string(handle);
        int reading = open(again.c_str(), O_RDONLY | O_CLOEXEC);
        if (reading >= 0) {
            copied = copy_handle(reading, copy, false);
            close(reading);
        }
    }
    close(copy);
    if (!copied) {
        unlink(stash_entry(entry).c_str());
        return UNKNOWN;
    }
    return entry;
}

bool has_unflushed(const Key& file) {
    return std::any_of(unflushed.begin(), unflushed.end(), [&](const Unflushed& each) { return each.file == file; });
}

bool has_clone(const Key& file) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const Change& each) { return each.kind == Kind::CLONE && each.file == file; });
}

// The content a write that comes now would lose at a crash: EMPTY for a
// new file never flushed (unless a clone logged since gave it content).
int content_before_write(int handle, const Key& file, const char* name) {
    if (fresh.count(file) != 0 && !has_clone(file)) {
        note_folder_of(name);
        return EMPTY;
    }
    return save_content(handle, name);
}

void drop_content(int content) {
    if (content >= 0) unlink(stash_entry(content).c_str());
}

// A name of the file `file` in a folder where names were seen or in the
// stash, or "".
std::string name_of_file(const Key& file) {
    std::vector<std::string> folders(folders_seen.begin(), folders_seen.end());
    if (!stash_path.empty()) folders.push_back(stash_path);
    for (const std::string& folder : folders) {
        DIR* listing = opendir(folder.c_str());
        if (listing == nullptr) continue;
        std::string found;
        while (dirent* entry = readdir(listing)) {
            struct stat status;
            if (fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
                status.st_dev == file.first && status.st_ino == file.second) {
                found = (folder == "/" ? folder : folder + "/") + entry->d_name;
                break;
            }
        }
        closedir(listing);
        if (!found.empty()) return found;
    }
    return "";
}

// Gives the file back `content`; a line for the report.
std::string put_content(const Key& file, int content) {
    std::string name = name_of_file(file);
    if (name.empty()) return "data lost: a file with no name left\n";
    if (content == UNKNOWN) return "cannot give back the data of " + name + ": it could not be read\n";
    int handle = open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return "cannot give back the data of " + name + ": " + std::strerror(errno) + "\n";
    bool done = true;
    if (content >= 0) {
        int saved = open(stash_entry(content).c_str(), O_RDONLY | O_CLOEXEC);
        done = saved >= 0 && copy_handle(saved, handle, false);
        if (saved >= 0) close(saved);
    }
    close(handle);
    if (!done) return "cannot give back the data of " + name + "\n";
    return "data lost: " + name + (content == EMPTY ? " (empty)" : " (as at its last flush)") + "\n";
}

std::string described(const Change& change) {
    switch (change.kind) {
    case Kind::GIVE: return "name " + change.name;
    case Kind::TAKE: return "unlink " + change.name;
    case Kind::MOVE: return "rename " + change.name + " -> " + change.to + (change.stash >= 0 ? " (replacing)" : "");
    case Kind::EXCHANGE: return "exchange " + change.name + " <-> " + change.to;
    case Kind::CLONE: return "clone into " + name_of_file(change.file);
    }
    return "";
}

bool relink(int stash, const std::string& name) {
    return stash >= 0 && link(stash_entry(stash).c_str(), name.c_str()) == 0;
}

// Undoes one change; a line for the report.
std::string undo(const Change& change) {
    std::string what = described(change);
    bool done = false;
    switch (change.kind) {
    case Kind::GIVE: done = unlink(change.name.c_str()) == 0; break;
    case Kind::TAKE: done = relink(change.stash, change.name); break;
    case Kind::MOVE:
        done = renameat2(AT_FDCWD, change.to.c_str(), AT_FDCWD, change.name.c_str(), RENAME_NOREPLACE) == 0 ||
               ((errno == EINVAL || errno == ENOSYS) && rename(change.to.c_str(), change.name.c_str()) == 0);
        if (done && change.stash >= 0) done = relink(change.stash, change.to);
        break;
    case Kind::EXCHANGE:
        done = renameat2(AT_FDCWD, change.to.c_str(), AT_FDCWD, change.name.c_str(), RENAME_EXCHANGE) == 0;
        break;
    case Kind::CLONE: {
        std::string line = put_content(change.file, change.content);
        return line.rfind("cannot", 0) == 0 ? line : "undone: " + what + "\n";
    }
    }
    if (!done) return "cannot undo: " + what + ": " + std::strerror(errno) + "\n";
    return "undone: " + what + "\n";
}

void remove_stash() {
    if (stash_path.empty()) return;
    DIR* listing = opendir(stash_path.c_str());
    if (listing != nullptr) {
        while (dirent* entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                unlinkat(dirfd(listing), entry->d_name, 0);
            }
        }
        closedir(listing);
    }
    rmdir(stash_path.c_str());
    stash_path.clear();
}

// A change that has reached the disk lets go of what it kept.
void forget(const Change& change) {
    if (change.stash >= 0) unlink(stash_entry(change.stash).c_str());
    if (change.kind == Kind::CLONE) drop_content(change.content);
}

void flush_folder(const Key& folder) {
    long last_touched = -1;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        Change& change = changes[index];
        if (change.kind == Kind::CLONE) continue;
        bool touched = false;
        if (change.folder == folder) change.folder_flushed = touched = true;
        if ((change.kind == Kind::MOVE || change.kind == Kind::EXCHANGE) && change.to_folder == folder) {
            change.to_folder_flushed = touched = true;
        }
        if (touched) last_touched = static_cast<long>(index);
    }
    std::vector<Change> left;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const Change& change = changes[index];
        bool lasting = false;
        switch (change.kind) {
        case Kind::GIVE: case Kind::TAKE: lasting = change.folder_flushed; break;
        case Kind::MOVE: case Kind::EXCHANGE: lasting = change.folder_flushed && change.to_folder_flushed; break;
        // Logged before a change that is now on the disk.
        case Kind::CLONE: lasting = static_cast<long>(index) < last_touched; break;
        }
        if (lasting) forget(change);
        else left.push_back(change);
    }
    changes.swap(left);
}

void flush_file(const Key& file) {
    std::vector<Unflushed> left;
    for (const Unflushed& each : unflushed) {
        if (each.file == file) drop_content(each.content);
        else left.push_back(each);
    }
    unflushed.swap(left);
    fresh.erase(file);
    std::vector<Change> kept;
    for (const Change& change : changes) {
        if (change.kind == Kind::CLONE && change.file == file) forget(change);
        else kept.push_back(change);
    }
    changes.swap(kept);
}

// The calls of the program are recorded, not the model's own.
bool recording() { return settings.on && busy == 0; }

}  // namespace

void set_keep(long kept) { settings.keep = kept < 0 ? 0 : kept; }
void set_clone_ordered(bool ordered) { settings.clone_ordered = ordered; }
void set_stash(const char* path) { snprintf(settings.stash, sizeof settings.stash, "%s", path); }
void set_report(const char* path) { snprintf(settings.report, sizeof settings.report, "%s", path); }
void enable() { settings.on = true; }
bool enabled() { return settings.on; }

int keep_alive(const char* name) {
    if (!recording()) return -1;
    Busy busy_here;
    std::string path = canonical(name);
    if (!make_stash(folder_part(path))) return -1;
    int entry = stash_entries++;
    return link(path.c_str(), stash_entry(entry).c_str()) == 0 ? entry : -1;
}

void release(int stash) {
    if (!recording() || stash < 0) return;
    Busy busy_here;
    unlink(stash_entry(stash).c_str());
}

bool would_replace(const char* from, const char* to, unsigned flags) {
    if (!recording() || (flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0) return false;
    Busy busy_here;
    Key target{}, source{};
    if (!key_of_name(to, &target)) return false;
    return !key_of_name(from, &source) || source != target;
}

void unlinked(const char* name, int stash) {
    if (!recording()) return;
    Busy busy_here;
    Change change = change_of(Kind::TAKE, canonical(name));
    change.folder = folder_of_name(change.name);
    change.stash = stash;
    changes.push_back(change);
}

void renamed(const char* from, const char* to, unsigned flags, int stash) {
    if (!recording()) return;
    Busy busy_here;
    Change change = change_of((flags & RENAME_EXCHANGE) != 0 ? Kind::EXCHANGE : Kind::MOVE, canonical(from));
    change.to = canonical(to);
    change.folder = folder_of_name(change.name);
    change.to_folder = folder_of_name(change.to);
    change.stash = stash;
    changes.push_back(change);
}

void named(const char* name) {
    if (!recording()) return;
    Busy busy_here;
    Change change = change_of(Kind::GIVE, canonical(name));
    change.folder = folder_of_name(change.name);
    changes.push_back(change);
}

bool missing(const char* name) {
    if (!recording()) return false;
    Busy busy_here;
    struct stat status;
    return lstat(name, &status) != 0 && errno == ENOENT;
}

void created(int handle) {
    if (!recording()) return;
    Busy busy_here;
    Key file{};
    if (key_of_handle(handle, &file)) fresh.insert(file);
}

void before_write(int handle, const char* name) {
    if (!recording()) return;
    Busy busy_here;
    Key file{};
    mode_t mode = 0;
    if (!key_of_handle(handle, &file, &mode) || !S_ISREG(mode) || has_unflushed(file)) return;
    unflushed.push_back({file, content_before_write(handle, file, name)});
}

void before_truncating_open(const char* name) {
    if (!recording()) return;
    Busy busy_here;
    int handle = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return;
    Key file{};
    mode_t mode = 0;
    if (key_of_handle(handle, &file, &mode) && S_ISREG(mode) && !has_unflushed(file)) {
        unflushed.push_back({file, content_before_write(handle, file, name)});
    }
    close(handle);
}

void before_clone(int handle, const char* name) {
    if (!recording()) return;
    Key file{};
    mode_t mode = 0;
    {
        Busy busy_here;
        if (!key_of_handle(handle, &file, &mode) || !S_ISREG(mode)) return;
    }
    // A file with unflushed writes before the clone loses its data as any.
    if (!settings.clone_ordered || has_unflushed(file)) {
        before_write(handle, name);
        return;
    }
    Busy busy_here;
    pending_clone = {true, file, content_before_write(handle, file, name)};
}

void cloned(int, bool succeeded) {
    if (!recording() || !pending_clone.pending) return;
    Busy busy_here;
    pending_clone.pending = false;
    if (!succeeded) {
        drop_content(pending_clone.content);
        return;
    }
    Change change = change_of(Kind::CLONE, "");
    change.file = pending_clone.file;
    change.content = pending_clone.content;
    changes.push_back(change);
}

void flushed(int handle) {
    if (!recording()) return;
    Busy busy_here;
    Key key{};
    mode_t mode = 0;
    if (!key_of_handle(handle, &key, &mode)) return;
    if (S_ISDIR(mode)) flush_folder(key);
    else if (S_ISREG(mode)) flush_file(key);
}

void crash(const char* where) {
    Busy busy_here;
    std::size_t total = changes.size();
    std::size_t kept = std::min(total, static_cast<std::size_t>(settings.keep));
    std::string report = std::string("crash ") + where + "\nunflushed " + std::to_string(total) + " kept " +
                         std::to_string(kept) + "\n";
    for (std::size_t index = 0; index < kept; ++index) report += "kept: " + described(changes[index]) + "\n";
    // The data first, through the names the files have now; then the names.
    for (const Unflushed& each : unflushed) report += put_content(each.file, each.content);
    for (std::size_t index = total; index > kept; --index) report += undo(changes[index - 1]);
    remove_stash();
    if (settings.report[0] != '\0') {
        int file = open(settings.report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file >= 0) {
            (void)!write(file, report.data(), report.size());
            close(file);
        }
    }
    kill(getpid(), SIGKILL);
    _exit(128 + SIGKILL);
}

void finish() {
    if (!recording()) return;
    Busy busy_here;
    remove_stash();
}

}  // namespace crash_model
