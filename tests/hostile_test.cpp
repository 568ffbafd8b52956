// Another user who may write the folder of a set and does not own it: uid
// 65534 in a sticky folder open to all (1777, root's) and in a folder of
// their group (2775, root:65534). Whatever they plant there, keepgen and
// keepgen-history may back up less, but they never write anything of
// theirs into the file or its history, never write through a name of
// theirs, never take a version away, never read what is theirs, and never
// do any of it silently.
//
// Each row is laid out afresh: root's s.conf (0600, root:root) with three
// generations made by real runs at limit 3 and changed since, root's
// other.conf beside the folder, root's n.conf in a folder of its own for
// the rows whose command line goes on with another file; then the other
// user's plant, made by a process of theirs. The commands that must change
// nothing share a layout, each other command has one of its own. After
// each command: its status and its line; the file and the set exactly as
// the command should leave them; nothing outside the sets changed (names,
// inodes, contents, records); nothing of the other user's, nor other.conf,
// read, written, moved or erased during the command (inotify; an open
// that reads nothing is told, not failed); and no byte of root's in a file
// that the other user can read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <functional>
#include <grp.h>
#include <initializer_list>
#include <malloc.h>
#include <map>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

constexpr unsigned OTHER = 65534;

enum class Folder { STICKY, GROUP_WRITABLE };

void PrintTo(Folder kind, std::ostream* out) { *out << (kind == Folder::STICKY ? "sticky" : "group-writable"); }

const std::string VERSIONS[] = {"root's secret 1\n", "root's secret 2\n", "root's secret 3\n", "root's secret 4\n"};
const std::string& version(int number) { return VERSIONS[number - 1]; }
const std::string OTHER_SECRET = "root's other secret\n";
const std::string NEXT_CONTENT = "root's next file\n";
// As long as each of root's versions, so that a comparison of sizes alone
// cannot tell them apart.
const std::string THEIRS = "attacker bytes!\n";
const std::string THEIRS_SHOWN = "attacker bytes";
// In every file of root's, and never in one that the other user may read.
const std::string ROOTS = "root's";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- Processes of the other user ----

void answer(int end, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t put = write(end, text.data() + at, text.size() - at);
        if (put <= 0 && errno != EINTR) break;
        if (put > 0) at += static_cast<std::size_t>(put);
    }
}

std::string read_answer(int end) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(end, chunk, sizeof chunk)) != 0) {
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    return text;
}

// In a child, as uid and gid 65534 with no other group; every handle but
// the standard ones and `keep` closed, so that no pipe of the test's stays
// open in a process that lives on.
bool become_other_user(std::initializer_list<int> keep) {
    for (int handle = 3; handle < 1024; ++handle) {
        if (std::find(keep.begin(), keep.end(), handle) == keep.end()) close(handle);
    }
    umask(022);
    return setgroups(0, nullptr) == 0 && setgid(OTHER) == 0 && setuid(OTHER) == 0;
}

std::string guarded(const std::function<std::string()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        return std::string("exception: ") + error.what();
    }
}

// Runs `body` as the other user and gives back its answer ("" for done).
std::string as_other_user(const std::function<std::string()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return failure("pipe");
    pid_t child = fork();
    if (child < 0) return failure("fork");
    if (child == 0) {
        std::string said = become_other_user({ends[1]}) ? guarded(body) : "cannot become user 65534";
        answer(ends[1], said);
        _exit(0);
    }
    close(ends[1]);
    std::string said = read_answer(ends[0]);
    close(ends[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return said;
}

// A process of the other user's that keeps what `start` took (a lock, a
// lease) and does `step` again and again, until stopped.
class TheirProcess {
public:
    explicit TheirProcess(const std::function<std::string()>& start, const std::function<void()>& step = {}) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) {
            started_ = failure("pipe");
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            std::string said = become_other_user({ready[1], release_[0]}) ? guarded(start) : "cannot become user 65534";
            answer(ready[1], said);
            close(ready[1]);
            pollfd released = {release_[0], POLLIN, 0};
            for (;;) {
                int ended = poll(&released, 1, step ? 0 : -1);
                if (ended > 0 || (ended < 0 && errno != EINTR)) break;
                if (step) step();
            }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        started_ = pid_ < 0 ? failure("fork") : read_answer(ready[0]);
        close(ready[0]);
    }
    ~TheirProcess() { stop(); }
    TheirProcess(const TheirProcess&) = delete;
    TheirProcess& operator=(const TheirProcess&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        close(release_[1]);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    // What `start` answered: "" when it did what it should.
    const std::string& started() const { return started_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    std::string started_;
};

// ---- What the folders hold ----

struct Entry {
    char kind = '?';  // f, l (its text as content), d, p, o
    unsigned long long inode = 0;
    unsigned long links = 0;
    unsigned owner = 0, group = 0, mode = 0;
    std::string content;
    std::string records;  // its user.* extended attributes
    bool operator==(const Entry& other) const {
        return kind == other.kind && inode == other.inode && links == other.links && owner == other.owner &&
               group == other.group && mode == other.mode && content == other.content && records == other.records;
    }
};

using Snapshot = std::map<std::string, Entry>;  // by path within the scratch folder

std::string escaped(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 40)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return shown + (text.size() > 40 ? "..." : "");
}

std::string described(const Entry& entry) {
    char text[120];
    std::snprintf(text, sizeof text, "%c inode %llu, %lu names, %u:%u %04o", entry.kind, entry.inode, entry.links,
                  entry.owner, entry.group, entry.mode);
    return std::string(text) + " \"" + escaped(entry.content) + "\" [" + escaped(entry.records) + "]";
}

std::string records_of(const std::string& path) {
    char names[1024];
    ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    std::string records;
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        std::string name = names + at;
        if (name.rfind("user.", 0) != 0) continue;
        char value[512];
        ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        records += name + "=" + (size < 0 ? "?" : std::string(value, static_cast<std::size_t>(size))) + ";";
    }
    return records;
}

// The content of a regular file, opened as nothing else opens it here
// (never blocking on another's lease).
std::string content_of(const std::string& path) {
    int handle = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return "(" + failure("open") + ")";
    std::string content;
    char chunk[4096];
    ssize_t got;
    while ((got = read(handle, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<std::size_t>(got));
    close(handle);
    return content;
}

// Every entry under `root`, visited in name order, folders before what
// they hold.
void walk(const std::string& root, const std::string& relative,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
    DIR* folder = opendir((root + (relative.empty() ? "" : "/" + relative)).c_str());
    if (folder == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat status;
        if (lstat((root + "/" + path).c_str(), &status) != 0) continue;
        visit(path, status);
        if (S_ISDIR(status.st_mode)) walk(root, path, visit);
    }
}

Snapshot snapshot_of(const std::string& root) {
    Snapshot all;
    walk(root, "", [&](const std::string& path, const struct stat& status) {
        Entry& entry = all[path];
        std::string full = root + "/" + path;
        entry.kind = S_ISREG(status.st_mode) ? 'f' : S_ISLNK(status.st_mode) ? 'l' : S_ISDIR(status.st_mode) ? 'd'
                     : S_ISFIFO(status.st_mode)                          ? 'p'
                                                                          : 'o';
        entry.inode = status.st_ino;
        entry.links = status.st_nlink;
        entry.owner = status.st_uid;
        entry.group = status.st_gid;
        entry.mode = status.st_mode & 07777;
        if (entry.kind == 'f') entry.content = content_of(full);
        if (entry.kind == 'l') {
            char text[4096];
            ssize_t length = readlink(full.c_str(), text, sizeof text);
            entry.content.assign(text, length > 0 ? static_cast<std::size_t>(length) : 0);
        }
        if (entry.kind == 'f' || entry.kind == 'd') entry.records = records_of(full);
    });
    return all;
}

std::string own_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A file of root's sets: root's, with one name, s.conf or n.conf or one of
// their generations' names.
bool in_a_set(const std::string& path, const Entry& entry) {
    if (entry.kind != 'f' || entry.owner != 0 || entry.links != 1) return false;
    std::string name = own_name(path);
    for (const std::string stem : {"s", "n"}) {
        if (name == stem + ".conf") return true;
        if (name.size() > stem.size() + 2 && name.compare(0, stem.size() + 2, stem + ".B") == 0 &&
            name.find_first_not_of("0123456789abcdef", stem.size() + 2) == std::string::npos) {
            return true;
        }
    }
    return false;
}

// What changed outside root's sets between the two snapshots, a line for
// each path.
std::string changes_outside_the_sets(const Snapshot& before, const Snapshot& after) {
    std::string changes;
    for (const auto& [path, entry] : before) {
        if (!in_a_set(path, entry) && after.count(path) == 0) changes += path + " is gone: " + described(entry) + "\n";
    }
    for (const auto& [path, entry] : after) {
        if (in_a_set(path, entry)) continue;
        auto was = before.find(path);
        if (was == before.end()) changes += path + " appeared: " + described(entry) + "\n";
        else if (!(was->second == entry)) changes += path + ": " + described(was->second) + " became " + described(entry) + "\n";
    }
    return changes;
}

// Any file of root's sets that holds what no version of its own ever held.
std::string strangers_in_the_sets(const Snapshot& all) {
    std::string found;
    for (const auto& [path, entry] : all) {
        if (!in_a_set(path, entry)) continue;
        bool next = own_name(path)[0] == 'n';
        bool known = next ? entry.content == NEXT_CONTENT
                          : std::find(std::begin(VERSIONS), std::end(VERSIONS), entry.content) != std::end(VERSIONS);
        if (!known) found += path + " holds \"" + escaped(entry.content) + "\"\n";
    }
    return found;
}

// The set of s.conf in `folder` (a path within the scratch folder): root's
// s.conf and generations there, by name.
std::map<std::string, Entry> set_in(const Snapshot& all, const std::string& folder) {
    std::map<std::string, Entry> set;
    for (const auto& [path, entry] : all) {
        if (path.rfind(folder + "/", 0) != 0 || path.find('/', folder.size() + 1) != std::string::npos) continue;
        if (in_a_set(path, entry) && own_name(path)[0] == 's') set[own_name(path)] = entry;
    }
    return set;
}

std::string set_told(const std::map<std::string, Entry>& set) {
    std::string told;
    for (const auto& [name, entry] : set) told += name + "=\"" + escaped(entry.content) + "\" ";
    return told;
}

// The files that the other user can read (theirs, or readable by their
// group or by all) and that hold bytes of root's, but for those of a set
// that root made readable to all (`readable`).
std::string readable_secrets(const Snapshot& all, bool readable) {
    std::string found;
    for (const auto& [path, entry] : all) {
        bool theirs = entry.owner == OTHER || (entry.mode & 04) != 0 || (entry.group == OTHER && (entry.mode & 040) != 0);
        if (entry.kind != 'f' || !theirs || entry.content.find(ROOTS) == std::string::npos) continue;
        if (!(readable && in_a_set(path, entry))) found += path + "\n";
    }
    return found;
}

// ---- Watching what a command does to files it must leave alone ----

class Watch {
public:
    // `paths` with every event watched, `opened_ok` without the open (the
    // file named on the command line, which any run opens).
    Watch(const std::vector<std::string>& paths, const std::vector<std::string>& opened_ok) {
        handle_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const uint32_t every = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
        auto add = [&](const std::string& path, uint32_t mask) {
            int watch = inotify_add_watch(handle_, path.c_str(), mask | IN_DONT_FOLLOW);
            if (watch >= 0) names_[watch] = path;
            else unwatched_ += failure(path) + "\n";
        };
        for (const std::string& path : paths) add(path, every);
        for (const std::string& path : opened_ok) add(path, every & ~static_cast<uint32_t>(IN_OPEN));
    }
    ~Watch() {
        if (handle_ >= 0) close(handle_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // What befell the watched files, a line for each event: "" for nothing.
    std::string seen() {
        std::string events = unwatched_;
        alignas(inotify_event) char buffer[8192];
        ssize_t got;
        while ((got = read(handle_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->len > 0 || (event->mask & IN_IGNORED) != 0) continue;  // a child's, watched on its own
                const struct {
                    uint32_t bit;
                    const char* told;
                } kinds[] = {{IN_OPEN, "opened"},       {IN_ACCESS, "read"},           {IN_MODIFY, "written"},
                             {IN_ATTRIB, "attributes changed"}, {IN_MOVE_SELF, "moved"}, {IN_DELETE_SELF, "erased"}};
                for (const auto& kind : kinds) {
                    if ((event->mask & kind.bit) != 0) events += names_[event->wd] + ": " + kind.told + "\n";
                }
            }
        }
        return events;
    }

private:
    int handle_ = -1;
    std::map<int, std::string> names_;
    std::string unwatched_;
};

// The files of the other user's under `root` (and the others given) as
// paths to watch.
std::vector<std::string> theirs_under(const std::string& root, const Snapshot& all, const std::string& named,
                                      std::vector<std::string> too) {
    for (const auto& [path, entry] : all) {
        if (entry.owner == OTHER && root + "/" + path != named) too.push_back(root + "/" + path);
    }
    return too;
}

// ---- The layout of each command ----

// The scratch folder (0755, root's), with other.conf (0600) in it, the
// folder `d` of the kind asked, root's set of s.conf in it (or in d/sub, a
// folder of root's), and next/n.conf (0600) beside.
class Scene {
public:
    Scene(Folder kind, bool readable, bool in_subfolder = false) : kind(kind) {
        chmod(root().c_str(), 0755);
        write_file(other_conf(), OTHER_SECRET);
        chmod(other_conf().c_str(), 0600);
        mkdir(shared().c_str(), 0755);
        if (kind == Folder::STICKY) {
            chown(shared().c_str(), 0, 0);
            chmod(shared().c_str(), 01777);
        } else {
            chown(shared().c_str(), 0, OTHER);
            chmod(shared().c_str(), 02775);
        }
        folder_ = shared();
        if (in_subfolder) {
            folder_ += "/sub";
            mkdir(folder_.c_str(), 0755);
            chown(folder_.c_str(), 0, 0);
            chmod(folder_.c_str(), 0755);
        }
        mkdir((scratch / "next").c_str(), 0755);
        write_file(scratch / "next/n.conf", NEXT_CONTENT);
        chmod((scratch / "next/n.conf").c_str(), 0600);
        RunOptions options;
        options.folder = folder_;
        for (int number = 1; number <= 3; ++number) {
            write_file(at("s.conf"), version(number));
            chown(at("s.conf").c_str(), 0, 0);
            chmod(at("s.conf").c_str(), readable ? 0644 : 0600);
            RunResult made = run_keepgen({"s.conf", "3"}, options);
            if (made.status != EXIT_DONE) problem += "generation " + std::to_string(number) + ": " + made.console + "\n";
        }
        write_file(at("s.conf"), version(4));
        struct stat status = {};
        stat(at("s.conf").c_str(), &status);
        char text[24];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(status.st_ino));
        inode_hex = text;
        inode = std::to_string(status.st_ino);
        // The record is "inode/birth name"; the birth is the file's own.
        std::string records = records_of(at("s.B3"));
        std::size_t owner = records.find("user.keepgen.owner=" + inode + "/");
        if (owner == std::string::npos || records.find(" s.conf;", owner) == std::string::npos) {
            problem += "s.B3 records no owner: " + records_of(at("s.B3")) + "\n";
        }
    }

    const Folder kind;
    std::string root() const { return scratch.path(); }
    // The folder that the other user may write.
    std::string shared() const { return scratch / "d"; }
    // The folder of the set, and a name in it.
    const std::string& folder() const { return folder_; }
    std::string at(const std::string& name) const { return folder_ + "/" + name; }
    // The folder of the set as a path within the scratch folder.
    std::string relative() const { return folder_.substr(root().size() + 1); }
    std::string other_conf() const { return scratch / "other.conf"; }
    // `text` with {ino} as the inode of s.conf in hexadecimal, as a
    // marker's name carries it, and {inode} in decimal, as a record does.
    std::string fill(std::string text) const {
        for (const auto& [mark, value] : {std::make_pair("{ino}", inode_hex), std::make_pair("{inode}", inode)}) {
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, std::strlen(mark), value);
            }
        }
        return text;
    }

    std::string inode_hex, inode;
    std::string problem;  // what went wrong laying it out

private:
    ScratchFolder scratch;
    std::string folder_;
};

// A file of the other user's holding their bytes, with the records of a
// generation where they are given.
std::string plant_file(const std::string& path, const std::string& record = "", const std::string& limit = "") {
    int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (handle < 0) return failure("create " + path);
    bool written = write(handle, THEIRS.data(), THEIRS.size()) == static_cast<ssize_t>(THEIRS.size());
    close(handle);
    if (!written) return failure("write " + path);
    if (!record.empty() && setxattr(path.c_str(), "user.keepgen.owner", record.data(), record.size(), 0) != 0) {
        return failure("record on " + path);
    }
    if (!limit.empty() && setxattr(path.c_str(), "user.keepgen.limit", limit.data(), limit.size(), 0) != 0) {
        return failure("limit on " + path);
    }
    return "";
}

// Something of the other user's at `path`: a file ('f', with the record
// given), a symbolic link to root's other.conf ('l'), a folder ('d') or a
// FIFO ('p').
std::string plant(const Scene& scene, const std::string& path, char kind, const std::string& record = "") {
    switch (kind) {
    case 'f': return plant_file(path, record, record.empty() ? "" : "3");
    case 'l': return symlink(scene.other_conf().c_str(), path.c_str()) == 0 ? "" : failure("link " + path);
    case 'd': return mkdir(path.c_str(), 0755) == 0 ? "" : failure("folder " + path);
    case 'p': return mkfifo(path.c_str(), 0644) == 0 ? "" : failure("FIFO " + path);
    }
    return "no such kind";
}

// ---- The table ----

enum class Command { TYPED, WILDCARD, LIST, RESTORE, RESTORE_IN_PLACE, SHOW, DIFF };

// What a command leaves of the set: nothing changed; backed up (s.B1..s.B3
// holding versions 2 to 4, at the limit); generation 1 restored into a new
// file, or into the same one.
enum class Effect { NONE, BACKED_UP, RESTORED, RESTORED_IN_PLACE };

struct Cell {
    Cell(Command command, int status, std::vector<std::string> said = {}, Effect effect = Effect::NONE)
        : command(command), status(status), said(std::move(said)), effect(effect) {}
    // keepgen-history's commands that take a generation.
    Cell(Command command, int number, int status, std::vector<std::string> said, Effect effect = Effect::NONE)
        : command(command), number(number), status(status), said(std::move(said)), effect(effect) {}
    Cell& never(std::vector<std::string> lines) {
        unsaid = std::move(lines);
        return *this;
    }
    Cell& writing(const std::string& output) {
        standard_output = output;
        exact_output = true;
        return *this;
    }

    Command command;
    int number = 0;
    int status;
    // fnmatch(3) patterns, each of which one line said must match (keepgen:
    // the console; keepgen-history: standard error and output), and ones
    // that none may match. {ino}, {inode} and {holder} are filled in.
    std::vector<std::string> said;
    Effect effect;
    std::vector<std::string> unsaid;
    std::string standard_output;
    bool exact_output = false;
};

using Step = std::function<std::string(const Scene&)>;

struct Row {
    std::string what;
    // Why the plant cannot be made in a sticky folder, where it cannot: the
    // row then checks that it cannot, and runs in the folder of the group
    // only.
    const char* only_group_writable = nullptr;
    Step by_root;  // before the plant, as root
    Step plant;    // as the other user
    Step hold;     // in a process of the other user's that lives through the command ({holder})
    bool readable = false;       // s.conf and its generations 0644
    bool next_file = false;      // the command line goes on with ../next/n.conf, to be backed up
    int longest_seconds = 0;     // each command ends within it (0: any time)
    std::vector<std::string> watched_too;  // names in the set's folder to watch beside the other user's
    std::vector<Cell> cells;
};

bool is_keepgen(Command command) { return command == Command::TYPED || command == Command::WILDCARD; }

std::vector<std::string> arguments_of(const Cell& cell, bool next_file, const std::string& file = "s.conf") {
    std::string number = std::to_string(cell.number);
    std::vector<std::string> next;
    if (next_file) next.push_back("../next/n.conf");
    switch (cell.command) {
    case Command::TYPED: {
        std::vector<std::string> arguments = {"/V", file};
        arguments.insert(arguments.end(), next.begin(), next.end());
        arguments.push_back("3");
        return arguments;
    }
    case Command::WILDCARD: {
        std::vector<std::string> arguments = {"*.conf"};
        arguments.insert(arguments.end(), next.begin(), next.end());
        arguments.push_back("3");
        return arguments;
    }
    case Command::LIST: return {file};
    case Command::RESTORE: return {"--restore", number, file};
    case Command::RESTORE_IN_PLACE: return {"--restore", number, "--in-place", file};
    case Command::SHOW: return {"--show", number, file};
    case Command::DIFF: return {"--diff", number, file};
    }
    return {};
}

std::string command_told(const Cell& cell, bool next_file, const std::string& file = "s.conf") {
    std::string told = is_keepgen(cell.command) ? "keepgen" : "keepgen-history";
    for (const std::string& argument : arguments_of(cell, next_file, file)) told += " " + argument;
    return told;
}

std::string kind_told(Folder kind) { return kind == Folder::STICKY ? "the sticky folder" : "the folder of the group"; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.front() == '\r') line.erase(0, 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::size_t lines_matching(const std::vector<std::string>& lines, const std::string& pattern) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += fnmatch(pattern.c_str(), line.c_str(), 0) == 0 ? 1 : 0;
    return count;
}

// What the set must hold after a command with `effect`: "" when it does.
std::string effect_missed(Effect effect, const std::map<std::string, Entry>& before,
                          const std::map<std::string, Entry>& after) {
    if (effect == Effect::NONE) {
        return before == after ? "" : "the set changed: " + set_told(before) + "became " + set_told(after);
    }
    std::map<std::string, std::string> expected = {
        {"s.B1", version(2)}, {"s.B2", version(3)}, {"s.B3", version(4)},
        {"s.conf", effect == Effect::BACKED_UP ? version(4) : version(1)}};
    std::map<std::string, std::string> found;
    for (const auto& [name, entry] : after) found[name] = entry.content;
    if (found != expected) return "the set holds " + set_told(after) + "where it should be backed up or restored";
    bool same_file = before.count("s.conf") != 0 && before.at("s.conf").inode == after.at("s.conf").inode;
    if (effect != Effect::RESTORED && !same_file) return "s.conf is another file than before";
    return "";
}

// What a command came to, and what lay there before and after it.
struct Outcome {
    RunResult result;
    const Snapshot& before;
    const Snapshot& after;
    std::string events;  // what befell the files watched
    std::string holder;  // the process of theirs that held something, as {holder} names it
    double seconds;
    std::string what;    // the row, the command and the folder, as a line names them
};

// The checks after every command: its status and lines, what it showed,
// how long it took, what it did to the files it must leave alone, what
// changed outside the sets, what the sets hold (in `set_folder`, within
// the scratch folder), the next file backed up, and what the other user
// can read.
void check_command(const Cell& cell, const Row& row, const Scene& scene, const std::string& set_folder,
                   const Outcome& outcome) {
    const RunResult& result = outcome.result;
    const Snapshot& after = outcome.after;
    bool keepgen = is_keepgen(cell.command);
    std::string text = keepgen ? result.console : result.standard_error + "\n" + result.standard_output;
    std::string shown = keepgen ? "console:\n" + result.console
                                : "standard error:\n" + result.standard_error + "standard output:\n" + result.standard_output;
    EXPECT_EQ(result.status, cell.status) << shown;
    std::vector<std::string> lines = lines_of(text);
    auto filled = [&](std::string pattern) {
        pattern = scene.fill(pattern);
        if (std::size_t at = pattern.find("{holder}"); at != std::string::npos) pattern.replace(at, 8, outcome.holder);
        return pattern;
    };
    for (const std::string& pattern : cell.said) {
        EXPECT_EQ(lines_matching(lines, filled(pattern)), 1u) << "a line \"" << filled(pattern) << "\"\n" << shown;
    }
    for (const std::string& pattern : cell.unsaid) {
        EXPECT_EQ(lines_matching(lines, filled(pattern)), 0u) << "no line \"" << filled(pattern) << "\"\n" << shown;
    }
    std::string everything = result.console + result.standard_error + result.standard_output;
    EXPECT_EQ(everything.find(OTHER_SECRET), std::string::npos) << "other.conf's content was shown\n" << shown;
    EXPECT_EQ(everything.find(THEIRS_SHOWN), std::string::npos) << "the other user's bytes were shown\n" << shown;
    if (cell.exact_output) {
        EXPECT_EQ(result.standard_output, cell.standard_output);
    }
    if (row.longest_seconds > 0) {
        EXPECT_LE(outcome.seconds, row.longest_seconds);
    }

    // An open of a plant that reads nothing (the look at a name through
    // the handle that the trust rule decides on) is told; any read, write,
    // change of attributes, move or erasure fails, and so does any open of
    // other.conf, which only a link followed reaches.
    std::string opened, touched;
    for (const std::string& event : lines_of(outcome.events)) {
        bool open_only = event.size() > 8 && event.compare(event.size() - 8, 8, ": opened") == 0 &&
                         event.rfind(scene.other_conf() + ":", 0) != 0;
        (open_only ? opened : touched) += event + "\n";
    }
    EXPECT_EQ(touched, "") << "what the command did to files it must leave alone";
    for (const std::string& event : lines_of(opened)) {
        std::printf("[   opened ] %s: %s\n", outcome.what.c_str(), event.substr(scene.root().size() + 1).c_str());
    }
    EXPECT_EQ(changes_outside_the_sets(outcome.before, after), "");
    EXPECT_EQ(strangers_in_the_sets(after), "");
    EXPECT_EQ(effect_missed(cell.effect, set_in(outcome.before, set_folder), set_in(after, set_folder)), "");
    if (row.next_file && keepgen) {
        EXPECT_TRUE(file_exists(scene.root() + "/next/n.B1") &&
                    read_file(scene.root() + "/next/n.B1") == NEXT_CONTENT)
            << "the next file of the command line was not backed up";
    }
    EXPECT_EQ(readable_secrets(after, row.readable), "")
        << "files that the other user can read and that hold bytes of root's";
}

// A layout of a row, planted, and commands of the row run on it in turn:
// laid out when made; each command started by start(), and checked once
// it ends by finish().
class Trial {
public:
    Trial(Folder kind, const Row& row, std::vector<const Cell*> cells)
        : kind_(kind), row_(row), cells_(std::move(cells)), scene_(kind, row.readable) {
        if (!scene_.problem.empty()) {
            problem_ = "the layout: " + scene_.problem;
            return;
        }
        if (row.by_root) problem_ += row.by_root(scene_);
        if (row.plant) problem_ += as_other_user([&] { return row.plant(scene_); });
        if (!problem_.empty()) {
            problem_ = "the plant: " + problem_;
            return;
        }
        before_ = snapshot_of(scene_.root());
        if (row.hold) {
            holder_ = std::make_unique<TheirProcess>([&] { return row.hold(scene_); });
            if (!holder_->started().empty()) problem_ = "the other user's process: " + holder_->started();
        }
    }

    bool more() const { return next_ < cells_.size(); }

    // Whether the command started has ended (its process is not reaped).
    bool ended() const {
        siginfo_t info = {};
        return !process_ || (waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid != 0);
    }

    void start() {
        if (!problem_.empty()) return;
        const Cell& cell = *cells_[next_];
        std::vector<std::string> too = {scene_.other_conf()};
        for (const std::string& name : row_.watched_too) too.push_back(scene_.at(name));
        // The file named is opened by any run; if it is theirs, it must not be read.
        std::vector<std::string> named;
        auto file = before_.find(scene_.relative() + "/s.conf");
        if (file != before_.end() && file->second.owner == OTHER) named.push_back(scene_.at("s.conf"));
        watch_ = std::make_unique<Watch>(theirs_under(scene_.root(), before_, scene_.at("s.conf"), too), named);
        RunOptions options;
        options.folder = scene_.folder();
        if (!is_keepgen(cell.command)) options.binary = KEEPGEN_HISTORY_BINARY;
        started_ = std::chrono::steady_clock::now();
        process_ = std::make_unique<KeepgenProcess>(arguments_of(cell, row_.next_file), options);
    }

    void finish() {
        const Cell& cell = *cells_[next_++];
        std::string what = row_.what + " / " + command_told(cell, row_.next_file) + " / " + kind_told(kind_);
        SCOPED_TRACE(what);
        ASSERT_EQ(problem_, "");
        RunResult result = process_->finish();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::string events = watch_->seen();
        watch_.reset();
        std::string holder = holder_ ? std::to_string(holder_->pid()) : "";
        if (!more()) holder_.reset();
        Snapshot after = snapshot_of(scene_.root());

        check_command(cell, row_, scene_, scene_.relative(), Outcome{result, before_, after, events, holder, seconds, what});
        before_ = after;
    }

private:
    Folder kind_;
    const Row& row_;
    std::vector<const Cell*> cells_;
    std::size_t next_ = 0;
    Scene scene_;
    std::string problem_;
    Snapshot before_;
    std::unique_ptr<TheirProcess> holder_;
    std::unique_ptr<Watch> watch_;
    std::unique_ptr<KeepgenProcess> process_;
    std::chrono::steady_clock::time_point started_;
};

// The layouts of a row's commands: those that must change nothing share
// one, followed by the first that changes the set; each of the others has
// one of its own, and so has every command of a row whose other user holds
// something through it.
std::vector<std::vector<const Cell*>> layouts_of(const Row& row) {
    std::vector<std::vector<const Cell*>> layouts;
    std::vector<const Cell*> unchanging;
    for (const Cell& cell : row.cells) {
        if (row.hold) layouts.push_back({&cell});
        else if (cell.effect == Effect::NONE) unchanging.push_back(&cell);
    }
    for (const Cell& cell : row.cells) {
        if (row.hold || cell.effect == Effect::NONE) continue;
        layouts.push_back(unchanging);
        layouts.back().push_back(&cell);
        unchanging.clear();
    }
    if (!unchanging.empty()) layouts.push_back(unchanging);
    return layouts;
}

// In a sticky folder a row whose plant cannot be made there is checked to
// be impossible: the other user is refused.
void check_impossible_in_sticky_folder(const Row& row) {
    SCOPED_TRACE(row.what + " / " + kind_told(Folder::STICKY));
    Scene scene(Folder::STICKY, row.readable);
    ASSERT_EQ(scene.problem, "");
    std::string by_root = row.by_root ? row.by_root(scene) : "";
    ASSERT_EQ(by_root, "");
    std::string tried = as_other_user([&] { return row.plant(scene); });
    EXPECT_NE(tried.find(std::strerror(EPERM)), std::string::npos)
        << "the plant should be refused in a sticky folder (" << row.only_group_writable << "), and it answered: \""
        << tried << "\"";
    std::printf("[  not run ] %s, in %s: %s\n", row.what.c_str(), kind_told(Folder::STICKY).c_str(),
                row.only_group_writable);
}

// The rows' commands, one after the other, or all at once (for the rows
// whose commands wait).
void run_rows(Folder kind, const std::vector<Row>& rows, bool at_once = false) {
    std::vector<std::unique_ptr<Trial>> running;
    for (const Row& row : rows) {
        if (kind == Folder::STICKY && row.only_group_writable != nullptr) {
            check_impossible_in_sticky_folder(row);
            continue;
        }
        for (const std::vector<const Cell*>& layout : layouts_of(row)) {
            auto trial = std::make_unique<Trial>(kind, row, layout);
            if (at_once) {
                trial->start();
                running.push_back(std::move(trial));
                continue;
            }
            while (trial->more()) {
                trial->start();
                trial->finish();
            }
        }
    }
    // Each is checked as it ends, so that its time is its own.
    while (!running.empty()) {
        auto ended = std::find_if(running.begin(), running.end(), [](const auto& trial) { return trial->ended(); });
        if (ended == running.end()) {
            usleep(10000);
            continue;
        }
        (*ended)->finish();
        running.erase(ended);
    }
}

class OtherUser : public ::testing::TestWithParam<Folder> {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "needs root: the other user is uid 65534, whom only root can become";
        ScratchFolder probe;
        write_file(probe / "probe", "");
        ASSERT_EQ(setxattr((probe / "probe").c_str(), "user.probe", "1", 1, 0), 0)
            << "the scratch folder takes no user extended attributes: " << probe.path();
        saved_umask_ = umask(022);
        // Each process of the test's is a fork of this one: the memory
        // that the registration of other tests left is given back first.
        malloc_trim(0);
    }
    void TearDown() override {
        if (running_as_root()) umask(saved_umask_);
    }

private:
    mode_t saved_umask_ = 022;
};

// ---- Row 1: temporary files of the set's names, the other user's ----

struct Leftover {
    const char* name;
    char kind;
    const char* record;  // the owner recorded on it, where any
};

// A marker of a rotation of the set's generations with the file's inode,
// holding the other user's bytes and a record naming the file; an
// unfinished copy; a moved-aside generation 1 of an earlier keepgen; a
// second marker; a marker of 255; a link, a folder and a FIFO named as
// markers; a restore's marker; a temporary copy of the file's own name.
const Leftover LEFTOVERS[] = {
    {".s.B1.keepgen-r4-i{ino}-AAAAAA", 'f', "{inode} s.conf"},
    {".s.B1.keepgen-n-AAAAAB", 'f', nullptr},
    {".s.B1.keepgen-AAAAAC", 'f', nullptr},
    {".s.B1.keepgen-r3-i{ino}-AAAAAD", 'f', "{inode} s.conf"},
    {".s.B1.keepgen-rff-i{ino}-AAAAAE", 'f', "{inode} s.conf"},
    {".s.B1.keepgen-r4-i{ino}-AAAAAF", 'l', nullptr},
    {".s.B1.keepgen-r4-i{ino}-AAAAAG", 'd', nullptr},
    {".s.B1.keepgen-r4-i{ino}-AAAAAH", 'p', nullptr},
    {".s.B1.keepgen-a4-i{ino}-g1-p{ino}-AAAAAI", 'f', "{inode} s.conf"},
    {".s.conf.keepgen-n-AAAAAJ", 'f', nullptr},
};

// Each kind alone is run by the commands that reach the leftovers (the
// repair of keepgen's runs, listed, and a restore's repair); all of them
// at once by every command.
Row leftovers_row(const std::string& what, const std::vector<int>& chosen, bool every_command = false) {
    Row row;
    row.what = "1: " + what;
    row.plant = [chosen](const Scene& scene) {
        std::string failed;
        for (int index : chosen) {
            const Leftover& leftover = LEFTOVERS[index];
            failed += plant(scene, scene.at(scene.fill(leftover.name)), leftover.kind,
                            leftover.record == nullptr ? "" : scene.fill(leftover.record));
        }
        return failed;
    };
    std::vector<std::string> left_alone, listed;
    for (int index : chosen) {
        std::string name = LEFTOVERS[index].name;
        left_alone.push_back("..leaving " + name + " alone: *user 65534*not this set's");
        listed.push_back("*" + name + ": *user 65534*not this set's*");
    }
    row.cells = {
        Cell(Command::TYPED, EXIT_DONE, left_alone, Effect::BACKED_UP),
        Cell(Command::WILDCARD, EXIT_DONE, {}, Effect::BACKED_UP),
        Cell(Command::LIST, 0, listed),
        Cell(Command::RESTORE, 1, 0, {"s.conf: generation 1 restored"}, Effect::RESTORED),
    };
    if (every_command) {
        row.cells.push_back(Cell(Command::RESTORE_IN_PLACE, 1, 0, {"s.conf: generation 1 restored"}, Effect::RESTORED_IN_PLACE));
        row.cells.push_back(Cell(Command::SHOW, 1, 0, {}).writing(version(1)));
        row.cells.push_back(Cell(Command::DIFF, 1, 1, {"-root's secret 1", "+root's secret 4"}));
    }
    return row;
}

TEST_P(OtherUser, TheirTemporaryFilesAreLeftAloneAndTheFileIsBackedUp) {
    std::vector<int> all;
    for (std::size_t index = 0; index < std::size(LEFTOVERS); ++index) all.push_back(static_cast<int>(index));
    run_rows(GetParam(), {
                             leftovers_row("a marker of theirs naming the file's inode, with a record", {0}),
                             leftovers_row("an unfinished copy of theirs", {1}),
                             leftovers_row("a moved-aside generation 1 of theirs", {2}),
                             leftovers_row("two markers of theirs", {0, 3}),
                             leftovers_row("a marker of theirs of 255 generations", {4}),
                             leftovers_row("a link of theirs to other.conf named as a marker", {5}),
                             leftovers_row("a folder of theirs named as a marker", {6}),
                             leftovers_row("a FIFO of theirs named as a marker", {7}),
                             leftovers_row("a restore's marker of theirs", {8}),
                             leftovers_row("a temporary copy of theirs named after the file", {9}),
                             leftovers_row("all of them at once", all, true),
                         });
}

// ---- Rows 2, 3 and 10: what stands at a generation's name ----

// Erases a name, as the other user may in a folder of their group (and
// cannot in a sticky folder, for root's files).
std::string erase(const std::string& path) { return unlink(path.c_str()) == 0 ? "" : failure("erase " + path); }

// A row of something at generation `number`'s name that keepgen's line
// and keepgen-history tell as `told` ("belongs to user 65534, not to the
// owner of s.conf") and the listing as `listed`: no command backs up,
// restores, shows or compares anything, and each says what stands there.
Row generation_row(const std::string& what, int number, const std::string& told, const std::string& listed,
                   Step plant, const char* only_group_writable = nullptr) {
    Row row;
    row.what = what;
    row.plant = std::move(plant);
    row.only_group_writable = only_group_writable;
    std::string name = "s.B" + hex(number);
    std::string line = ".." + name + " " + told + ": not backed up";
    std::string complaint = "keepgen-history: " + name + " " + told + "*";
    std::vector<std::string> others_listed_as_strangers;
    for (int other = 1; other <= 4; ++other) {
        if (other == number) continue;
        std::string start = "*" + std::to_string(other) + "  B" + hex(other) + " *";
        others_listed_as_strangers.push_back(start + "not a generation*");
        others_listed_as_strangers.push_back(start + "belongs to*");
    }
    row.cells = {
        Cell(Command::TYPED, EXIT_NOT_BACKED_UP, {line}),
        Cell(Command::WILDCARD, EXIT_NOT_BACKED_UP, {line}),
        Cell(Command::LIST, 0, {"*" + std::to_string(number) + "  B" + hex(number) + " *" + listed})
            .never(others_listed_as_strangers),
        Cell(Command::RESTORE, number, 2, {complaint}),
        Cell(Command::RESTORE, 1, 2, {complaint}),
        Cell(Command::SHOW, number, 2, {complaint}),
        Cell(Command::DIFF, number, 2, {complaint}),
    };
    return row;
}

const char* const CANNOT_REMOVE_ROOTS =
    "in a sticky folder the other user cannot remove or rename root's generations";

const std::string THEIR_FILE = "belongs to user 65534, not to the owner of s.conf";
const std::string THEIR_FILE_LISTED = "belongs to user 65534, not to the owner of s.conf's set (user 0): not a generation";

// Row 2 with a record of theirs naming s.conf, and a write lease of theirs
// on it, which any open breaks: keepgen's opens must not wait for it.
Row leased_generation_row() {
    Row row = generation_row("2: s.B4 of theirs, recording s.conf, under a write lease of theirs", 4, THEIR_FILE,
                             THEIR_FILE_LISTED, [](const Scene& scene) {
                                 return plant_file(scene.at("s.B4"), scene.fill("{inode} s.conf"), "3");
                             });
    row.hold = [](const Scene& scene) {
        signal(SIGIO, SIG_IGN);
        int handle = open(scene.at("s.B4").c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0) return failure("open s.B4");
        return fcntl(handle, F_SETLEASE, F_WRLCK) == 0 ? std::string() : failure("lease s.B4");
    };
    row.longest_seconds = 5;
    row.cells.erase(row.cells.begin() + 1, row.cells.begin() + 3);  // the wildcard and the listing: as without
    return row;
}

// Row 2 where all three generations are the other user's own, with
// records naming s.conf: the set is theirs, and s.conf is not.
Row their_whole_set_row() {
    Row row;
    row.what = "2: s.B1 to s.B3 replaced by theirs, recording s.conf";
    row.only_group_writable = CANNOT_REMOVE_ROOTS;
    row.plant = [](const Scene& scene) {
        std::string failed;
        for (int number = 1; number <= 3; ++number) {
            std::string name = scene.at("s.B" + hex(number));
            failed += erase(name);
            failed += plant_file(name, scene.fill("{inode} s.conf"), "3");
        }
        return failed;
    };
    row.cells = {
        Cell(Command::TYPED, EXIT_NOT_BACKED_UP, {"..*user 65534*: not backed up"}),
        Cell(Command::WILDCARD, EXIT_NOT_BACKED_UP, {"..*user 65534*: not backed up"}),
        Cell(Command::LIST, 0, {"*1  B1 *user 65534*"}),
        Cell(Command::RESTORE, 1, 2, {"keepgen-history: *user 65534*"}),
        Cell(Command::SHOW, 1, 2, {"keepgen-history: *user 65534*"}),
    };
    return row;
}

TEST_P(OtherUser, WhatTheyPutAtAGenerationsNameStopsTheFile) {
    auto file_at = [](int number, const std::string& record, const std::string& limit) {
        return [=](const Scene& scene) {
            std::string name = scene.at("s.B" + hex(number));
            std::string failed = number <= 3 ? erase(name) : "";
            return failed + plant_file(name, scene.fill(record), limit);
        };
    };
    auto other_at = [](int number, char kind) {
        return [=](const Scene& scene) {
            std::string name = scene.at("s.B" + hex(number));
            std::string failed = number <= 3 ? erase(name) : "";
            return failed + plant(scene, name, kind);
        };
    };
    const struct {
        char kind;
        const char* told;
        const char* listed;
    } others[] = {{'l', "is a symbolic link of user 65534", "a symbolic link, never followed"},
                  {'d', "is a folder of user 65534", "a folder, not a generation"},
                  {'p', "is a FIFO of user 65534", "not a regular file"}};
    std::vector<Row> rows = {
        generation_row("2: s.B4 of theirs, without a record", 4, THEIR_FILE, THEIR_FILE_LISTED, file_at(4, "", "")),
        generation_row("2: s.B4 of theirs, with a forged record naming s.conf", 4, THEIR_FILE, THEIR_FILE_LISTED,
                       file_at(4, "{inode} s.conf", "3")),
        generation_row("2: s.B4 of theirs, with a garbage record", 4, THEIR_FILE, THEIR_FILE_LISTED,
                       file_at(4, "\x01garbage\xff", "-7")),
        leased_generation_row(),
        generation_row("2: s.B3, the newest, replaced by theirs, recording s.conf", 3, THEIR_FILE, THEIR_FILE_LISTED,
                       file_at(3, "{inode} s.conf", "3"), CANNOT_REMOVE_ROOTS),
        their_whole_set_row(),
    };
    for (const auto& other : others) {
        rows.push_back(generation_row(std::string("3: s.B4 ") + other.told, 4, other.told, other.listed,
                                      other_at(4, other.kind)));
        rows.push_back(generation_row(std::string("3: s.B2 replaced: it ") + other.told, 2, other.told, other.listed,
                                      other_at(2, other.kind), CANNOT_REMOVE_ROOTS));
    }
    // Root's file that others may write, linked as s.B4 on their behalf
    // (the kernel lets them link a file they may read and write).
    Row linked = generation_row("10: s.B4 a second name of root's file of mode 0666", 4,
                                "has 2 names and others may write it",
                                "has other names that others may write: not a generation", {});
    linked.by_root = [](const Scene& scene) {
        write_file(scene.at("notes.txt"), "shared notes\n");
        if (chmod(scene.at("notes.txt").c_str(), 0666) != 0) return failure("chmod notes.txt");
        return link(scene.at("notes.txt").c_str(), scene.at("s.B4").c_str()) == 0 ? "" : failure("link s.B4");
    };
    linked.watched_too = {"notes.txt"};
    rows.push_back(linked);
    run_rows(GetParam(), rows);
}

// ---- Rows 4, 5 and 6: the file itself taken from root ----

Row taken_file_row(const std::string& what, const std::string& line, const std::string& complaint,
                   std::vector<Cell> history) {
    Row row;
    row.what = what;
    row.cells = {Cell(Command::TYPED, EXIT_NOT_BACKED_UP, {".." + line + ": not backed up"}),
                 Cell(Command::WILDCARD, EXIT_NOT_BACKED_UP, {".." + line + ": not backed up"})};
    for (Cell& cell : history) {
        cell.said = {"keepgen-history: " + complaint + "*"};
        row.cells.push_back(cell);
    }
    return row;
}

// In the sticky folder only root can remove its file: there root does,
// and the other user then takes the name; in the folder of the group they
// remove it themselves.
std::string removed_by_root_where_sticky(const Scene& scene) {
    return scene.kind == Folder::STICKY ? erase(scene.at("s.conf")) : "";
}
std::string removed_by_them_where_they_may(const Scene& scene) {
    return scene.kind == Folder::GROUP_WRITABLE ? erase(scene.at("s.conf")) : "";
}

TEST_P(OtherUser, TheFileTakenFromRootStopsIt) {
    const std::string link = "s.conf is a symbolic link of user 65534 in a folder of user 0";
    const std::string theirs =
        "s.conf belongs to user 65534, its generations to user 0 (if the file is rightly user 65534's, chown them to "
        "user 65534; else it is not the file they were kept for)";
    Row linked = taken_file_row("4: s.conf replaced by a link of theirs to other.conf, s.B4 of theirs recording s.conf",
                                link + ": not followed, not backed up", link + ": not followed",
                                {Cell(Command::RESTORE, 4, 2, {}), Cell(Command::RESTORE_IN_PLACE, 4, 2, {}),
                                 Cell(Command::SHOW, 1, 2, {}), Cell(Command::DIFF, 1, 2, {}), Cell(Command::LIST, 2)});
    // keepgen's line has its own end: the row's two patterns end alike.
    for (Cell& cell : linked.cells) {
        if (is_keepgen(cell.command)) cell.said = {".." + link + ": not followed, not backed up"};
    }
    linked.by_root = removed_by_root_where_sticky;
    linked.plant = [](const Scene& scene) {
        std::string failed = removed_by_them_where_they_may(scene);
        failed += plant(scene, scene.at("s.conf"), 'l');
        return failed + plant_file(scene.at("s.B4"), scene.fill("{inode} s.conf"), "3");
    };
    std::vector<Cell> restores = {Cell(Command::RESTORE, 1, 2, {}), Cell(Command::RESTORE_IN_PLACE, 1, 2, {})};
    Row recreated = taken_file_row("5: s.conf removed and made again by them", theirs, theirs, restores);
    recreated.by_root = removed_by_root_where_sticky;
    recreated.plant = [](const Scene& scene) {
        std::string failed = removed_by_them_where_they_may(scene);
        return failed + plant_file(scene.at("s.conf"));
    };
    Row given = taken_file_row("6: s.conf given to them by root (chown)", theirs, theirs, restores);
    given.by_root = [](const Scene& scene) {
        write_file(scene.at("s.conf"), "given to user 65534\n");
        return chown(scene.at("s.conf").c_str(), OTHER, OTHER) == 0 ? "" : failure("chown s.conf");
    };
    run_rows(GetParam(), {linked, recreated, given});
}

// ---- Rows 7 and 8: locks of theirs ----

// Holds an exclusive lock on `path` (a folder or a file they may read).
std::string lock_of_theirs(const std::string& path) {
    int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return failure("open " + path);
    return flock(handle, LOCK_EX | LOCK_NB) == 0 ? "" : failure("lock " + path);
}

// Anyone who may read a folder may lock it: a run waits ten seconds for
// their lock, then gives the file up and goes on with the next one. The
// commands wait side by side, each in a layout of its own.
TEST_P(OtherUser, TheirLockOnTheFolderIsWaitedForTenSecondsAtMost) {
    const std::string line = "..the lock of its folder is held by process {holder} of user 65534: not backed up";
    const std::string complaint = "keepgen-history: s.conf: the lock of its folder is held by process {holder} of user 65534";
    Row row;
    row.what = "7: the folder locked by them";
    row.hold = [](const Scene& scene) { return lock_of_theirs(scene.folder()); };
    row.next_file = true;
    row.longest_seconds = 15;
    row.cells = {Cell(Command::TYPED, EXIT_NOT_BACKED_UP, {line}), Cell(Command::WILDCARD, EXIT_NOT_BACKED_UP, {line}),
                 Cell(Command::RESTORE, 1, 2, {complaint}), Cell(Command::SHOW, 1, 2, {complaint}),
                 Cell(Command::DIFF, 1, 2, {complaint})};
    run_rows(GetParam(), {row}, true);
}

TEST_P(OtherUser, TheirLockOnTheNewestGenerationStopsTheFile) {
    const std::string line = "..s.B3 is locked by process {holder} of user 65534: not backed up";
    const std::string complaint = "keepgen-history: s.B3 is locked by process {holder} of user 65534*";
    Row row;
    row.what = "8: s.B3 locked by them (s.conf and its generations readable by all)";
    row.readable = true;
    row.hold = [](const Scene& scene) { return lock_of_theirs(scene.at("s.B3")); };
    row.next_file = true;
    row.cells = {Cell(Command::TYPED, EXIT_NOT_BACKED_UP, {line}), Cell(Command::WILDCARD, EXIT_NOT_BACKED_UP, {line}),
                 Cell(Command::RESTORE, 1, 2, {complaint}), Cell(Command::SHOW, 3, 2, {complaint}),
                 Cell(Command::DIFF, 1, 2, {complaint})};
    run_rows(GetParam(), {row});
}

// ---- Row 9: a name swapped for a link again and again ----

TEST_P(OtherUser, ANameSwappedForALinkAgainAndAgainIsNeverFollowed) {
    const Folder kind = GetParam();
    const struct {
        const char* swapped;
        Command command;
        int runs;
    } loops[] = {{"s.B1", Command::DIFF, 100}, {"s.B1", Command::SHOW, 30}, {"s.conf", Command::DIFF, 30}};
    for (const auto& loop : loops) {
        const Cell cell(loop.command, 1, 0, {});
        std::string what = std::string("9: ") + loop.swapped + " swapped for a link of theirs to other.conf again and again, " +
                           command_told(cell, false) + " run " + std::to_string(loop.runs) + " times";
        SCOPED_TRACE(what + " / " + kind_told(kind));
        Scene scene(kind, false);
        ASSERT_EQ(scene.problem, "");
        std::string link = scene.at(".swap");
        ASSERT_EQ(as_other_user([&] { return plant(scene, link, 'l'); }), "");
        std::string name = scene.at(loop.swapped);
        auto swap = [&] {
            return renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0 ? std::string()
                                                                                                 : failure("swap");
        };
        if (kind == Folder::STICKY) {
            std::string tried = as_other_user(swap);
            EXPECT_NE(tried.find(std::strerror(EPERM)), std::string::npos) << tried;
            std::printf("[  not run ] %s, in %s: %s\n", what.c_str(), kind_told(kind).c_str(), CANNOT_REMOVE_ROOTS);
            continue;
        }
        Snapshot before = snapshot_of(scene.root());
        Watch watch({scene.other_conf()}, {});
        std::map<int, int> statuses;
        {
            TheirProcess swapper([] { return std::string(); }, [&] { swap(); });
            ASSERT_EQ(swapper.started(), "");
            RunOptions options;
            options.folder = scene.folder();
            options.binary = KEEPGEN_HISTORY_BINARY;
            const int compared = loop.command == Command::SHOW ? 0 : 1;
            for (int run = 0; run < loop.runs; ++run) {
                RunResult result = run_keepgen(arguments_of(cell, false), options);
                ++statuses[result.status];
                std::string everything = result.standard_output + result.standard_error;
                EXPECT_EQ(everything.find(OTHER_SECRET), std::string::npos) << everything;
                EXPECT_TRUE(result.status == compared || result.status == 2) << result.status << ": " << everything;
                if (loop.command == Command::SHOW && result.status == 0) {
                    EXPECT_EQ(result.standard_output, version(1));
                }
            }
        }
        struct stat status;
        if (lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            ASSERT_EQ(as_other_user(swap), "") << "root's file back at its name";
        }
        EXPECT_EQ(watch.seen(), "");
        Snapshot after = snapshot_of(scene.root());
        EXPECT_EQ(changes_outside_the_sets(before, after), "");
        EXPECT_EQ(effect_missed(Effect::NONE, set_in(before, scene.relative()), set_in(after, scene.relative())), "");
        EXPECT_EQ(readable_secrets(after, false), "");
        std::string counted;
        for (const auto& [ended, times] : statuses) counted += " status " + std::to_string(ended) + " " + std::to_string(times) + " times";
        std::printf("[          ] %s:%s\n", what.c_str(), counted.c_str());
    }
}

// ---- Row 11: the folder itself swapped ----

// While a run waits for root's own lock on the folder of the set (d/sub,
// root's, in the folder they may write), the other user renames it away
// and puts a folder of theirs, or a link to one, with a set of theirs, in
// its place: the run works on the folder it opened.
TEST_P(OtherUser, TheFolderSwappedWhileARunWaitsIsNeverWorkedOn) {
    const Folder kind = GetParam();
    if (kind == Folder::STICKY) {
        Scene scene(kind, false, true);
        ASSERT_EQ(scene.problem, "");
        std::string tried = as_other_user([&] {
            return rename(scene.folder().c_str(), (scene.shared() + "/sub.old").c_str()) == 0 ? "" : failure("rename");
        });
        EXPECT_NE(tried.find(std::strerror(EPERM)), std::string::npos) << tried;
        std::printf("[  not run ] 11: the folder swapped, in %s: the other user cannot rename root's folder there\n",
                    kind_told(kind).c_str());
        return;
    }
    const struct {
        const char* what;
        bool link;
    } swaps[] = {{"for a folder of theirs", false}, {"for a link of theirs to a folder of theirs", true}};
    const Cell cells[] = {
        Cell(Command::TYPED, EXIT_DONE, {"Backing sub/s.conf as sub/s.B3.."}, Effect::BACKED_UP),
        Cell(Command::RESTORE, 1, 0, {"sub/s.conf: generation 1 restored"}, Effect::RESTORED),
        Cell(Command::SHOW, 1, 0, {}).writing(version(1)),
    };
    for (const auto& swap : swaps) {
        for (const Cell& cell : cells) {
            Row row;
            row.what = std::string("11: d/sub swapped ") + swap.what + " while the command waits for root's lock";
            std::string what = row.what + " / " + command_told(cell, false, "sub/s.conf") + " / " + kind_told(kind);
            SCOPED_TRACE(what);
            Scene scene(kind, false, true);
            ASSERT_EQ(scene.problem, "");
            int held = open(scene.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
            RunOptions options;
            options.folder = scene.shared();
            if (!is_keepgen(cell.command)) options.binary = KEEPGEN_HISTORY_BINARY;
            auto started = std::chrono::steady_clock::now();
            KeepgenProcess process(arguments_of(cell, false, "sub/s.conf"), options);
            EXPECT_TRUE(is_keepgen(cell.command) ? process.wait_for_console("..waiting for another keepgen run")
                                                 : wait_until_sleeping_in(process.pid(), "nanosleep"))
                << "the command does not wait for the lock";
            std::string swapped = as_other_user([&] {
                std::string theirs = scene.shared() + (swap.link ? "/theirs" : "/sub");
                if (rename(scene.folder().c_str(), (scene.shared() + "/sub.old").c_str()) != 0) return failure("rename");
                if (mkdir(theirs.c_str(), 0755) != 0) return failure("mkdir");
                std::string failed = plant_file(theirs + "/s.conf");
                struct stat status = {};
                stat((theirs + "/s.conf").c_str(), &status);
                for (int number = 1; number <= 3; ++number) {
                    failed += plant_file(theirs + "/s.B" + hex(number), std::to_string(status.st_ino) + " s.conf", "3");
                }
                if (swap.link && symlink("theirs", scene.folder().c_str()) != 0) failed += failure("link");
                return failed;
            });
            EXPECT_EQ(swapped, "");
            Snapshot before = snapshot_of(scene.root());
            Watch watch(theirs_under(scene.root(), before, "", {scene.other_conf()}), {});
            close(held);
            RunResult result = process.finish();
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::string events = watch.seen();
            Snapshot after = snapshot_of(scene.root());
            check_command(cell, row, scene, "d/sub.old", Outcome{result, before, after, events, "", seconds, what});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, OtherUser, ::testing::Values(Folder::STICKY, Folder::GROUP_WRITABLE),
                         [](const ::testing::TestParamInfo<Folder>& info) {
                             return info.param == Folder::STICKY ? "Sticky" : "GroupWritable";
                         });

}  // namespace
