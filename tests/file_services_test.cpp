/*
 * Exercises the file services against a real scratch folder: opening, reading, writing, linking
 * new files, erasing, renaming, moving aside, temporary names and locks. A service reports failure
 * through its return value and leaves the cause in the global `error_number`, so a test clears or
 * presets that number before a call and reads it straight after. `number_from` reduces a service
 * call on one name to that number, which lets tables of cases drive several services alike.
 * Anything that would spoil the test process, such as mounts, resource limits or a change of user,
 * happens in a forked child that answers through its exit status.
 */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/extents.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/new_files.h"
#include "platform/ownership.h"
#include "platform/temporary_names.h"
#include "platform/writer_watch.h"
#include "tests/harness.h"
#include "tests/locks.h"

namespace {

// Runs `body` in a child process (as uid 65534 when asked and root) and
// returns its result, which must fit an exit status.
int in_child(const std::function<int()>& body, bool unprivileged = false) {
    // The child starts as a copy of the test process, so it has the open folder handle and the
    // captured variables, but what it changes in memory does not come back. An EXPECT inside
    // `body` would not be counted by the parent either, which is why bodies return a distinct
    // small number for each thing that can go wrong.
    pid_t child = fork();
    if (child == 0) {
        // The groups go first and the user last: once the user id is given up, the process has no
        // right left to change its groups. 250 marks a failed change of user, so bodies should not
        // return it themselves.
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(250);
        }
        // `_exit` ends the child without running exit handlers or destructors, so the copied
        // fixture does not tear down the scratch folder that the parent still uses, and buffered
        // output is not written twice.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and is told as 255. An exit status keeps eight
    // bits, so a body returning 256 would look like 0, a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Uses `lstat`, so a link at the path would give its own mode and not its target's. The mask keeps
// the permission bits together with set-user-id, set-group-id and sticky, and drops the file type.
mode_t mode_of(const std::string& path) {
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Gives each test a fresh scratch folder, an open handle on it and a known starting state. The
// handle is closed in TearDown, before the member `scratch` is destroyed.
class FileServices : public ::testing::Test {
protected:
    void SetUp() override {
        error_number = 0;
        system_return_code = 0;
        // Modes of new files depend on the umask, so it is fixed here: with 022 a request for 0666
        // comes out as 0644, whatever the umask of the shell that started the tests. TearDown puts
        // the old one back.
        saved_umask = umask(022);
        folder = open_folder(scratch.path().c_str());
        ASSERT_GE(folder, 0);
    }
    void TearDown() override {
        close(folder);
        umask(saved_umask);
    }

    ScratchFolder scratch;
    mode_t saved_umask = 0;
    int folder = -1;
};

// A name relative to an open folder, as the store names one: the folder that
// its folder part names, opened (-1 when it cannot be), and its own name.
struct NameAt {
    // Either borrowed from the caller (a name without a slash) or opened here; `opened` tells
    // which, and the destructor closes only the second kind.
    int folder = -1;
    std::string name;
    bool opened = false;  // the folder is the name's own, to be closed
    NameAt(int base, const std::string& relative) {
        // Splits at the last slash: "sticky/theirs" opens "sticky" below `base` and keeps
        // "theirs", while "file" stays whole and uses `base` itself.
        std::size_t slash = relative.rfind('/');
        name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        if (slash == std::string::npos) {
            folder = base;
        } else {
            folder = open_folder_at(base, relative.substr(0, slash));
            // Stays false when the folder could not be opened, so the destructor does not close
            // -1. The failed open's error number is left for `number_from` to return.
            opened = folder >= 0;
        }
    }
    ~NameAt() {
        if (opened) close(folder);
    }
};

// The handle that open_at gives, or -1.
int opened_at(int folder, const std::string& name, Opening how) { return open_at(folder, name, how).handle; }

// A new file for `name` in the folder, its handle (-1 when it cannot be made).
int new_file_at(int folder, const std::string& name, unsigned bits, NewFile* made) {
    // The handle is returned for convenience and is also in `made`, so there is one handle to
    // close, not two. The caller must link and close the new file, or discard it.
    return create_new_file_at(folder, name, bits, made) == 0 ? made->handle : -1;
}

// The services as the generation store calls them, each on one name.
enum class Service { READ, GENERATION, CREATE, ERASE, RENAME_FROM, RENAME_TO };

const char* service_name(Service service) {
    // Indexed by the value of the enum, so the texts must stand in the order of Service. A service
    // added there needs its text at the same place here.
    static const char* const names[] = {"open_at for a file", "open_at for a generation", "create_new_file_at",
                                        "erase_at",           "rename_at from",           "rename_at onto"};
    return names[static_cast<int>(service)];
}

// The error number that `service` leaves for `name` (relative to the open
// folder `base`, whose folder part is opened first, as the store opens a
// name's folder), or 0 when it succeeded (a file opened is closed again, a
// new file discarded, a rename undone). Renames go from `name` to
// `free_name`, or from `existing` onto `name`, in the name's folder.
int number_from(int base, Service service, const std::string& name, const std::string& free_name = "free",
                const std::string& existing = "file") {
    // Cleared so that a number left by an earlier call cannot pass for this one's.
    error_number = 0;
    NameAt at(base, name);
    // A folder part that cannot be opened ends the call here, before the service itself runs.
    // "nofolder/x" and "file/x" therefore give the number of the failed folder open, whichever
    // service was asked for.
    if (at.folder < 0) return error_number;
    int handle = -1;
    switch (service) {
    case Service::READ: handle = opened_at(at.folder, at.name, Opening::FILE); break;
    case Service::GENERATION: handle = opened_at(at.folder, at.name, Opening::GENERATION); break;
    case Service::CREATE: {
        NewFile made;
        if (new_file_at(at.folder, at.name, 0644, &made) < 0) return error_number;
        // Only the name tells whether it can be given.
        int linked = link_new_file(made);
        // Taken before the cleanup below, so that the number returned is the link's and does not
        // depend on what discarding does.
        int number = error_number;
        if (linked == 0) {
            close(made.handle);
            // The raw system call removes the name, so a fault in `erase_at` cannot disturb a case
            // about creating.
            unlinkat(at.folder, at.name.c_str(), 0);
            return 0;
        }
        discard_new_file(made);
        return number;
    }
    // Unlike a rename, a successful erase is not undone: the file is gone for the cases after it.
    case Service::ERASE: return erase_at(at.folder, at.name) == 0 ? 0 : error_number;
    case Service::RENAME_FROM:
        if (rename_at(at.folder, at.name, free_name) != 0) return error_number;
        // Puts the file back under its name so that later cases find it. The result is not
        // checked; a failed undo would show as a missing file in a later case.
        rename_at(at.folder, free_name, at.name);
        return 0;
    case Service::RENAME_TO:
        // `existing` is looked up in the folder of `name`, not in `base`. The default "file" must
        // stand there, or the number returned would tell of a missing source and not of the target
        // name being tested.
        if (rename_at(at.folder, existing, at.name) != 0) return error_number;
        rename_at(at.folder, at.name, existing);
        return 0;
    }
    // Only the two opens come this far; the other services have returned inside the switch.
    if (handle < 0) return error_number;
    close_file(handle);
    return 0;
}

// One expected failure: the service, the name it is given and the number it must leave. `name` is
// a plain pointer, so a string it comes from must outlive the table, as `long_name` does below.
struct RealFailure {
    const char* name;  // relative to the scratch folder
    Service service;
    int number;
};

// Each failure made for real, and the number that the condition it reports
// stands for: a missing file or folder, or a name that cannot be used, is
// not found; a link where a generation should be is refused.
TEST_F(FileServices, RealFailuresOfEveryServiceGiveTheNumberOfTheirCondition) {
    // Serves twice: as the non-folder in "file/x" and as the source of renames onto a name that
    // cannot be used. Since each of those cases must fail, its content is checked again at the
    // end.
    write_file(scratch / "file", "x");
    ASSERT_EQ(symlink("loop", (scratch / "loop").c_str()), 0);
    // One character more than the file system allows in a name: where the limit is 255, the name
    // has 256.
    std::string long_name(pathconf(scratch.path().c_str(), _PC_NAME_MAX) + 1, 'n');
    const Service every[] = {Service::READ,  Service::GENERATION,  Service::CREATE,
                             Service::ERASE, Service::RENAME_FROM, Service::RENAME_TO};
    std::vector<RealFailure> cases;
    // Four names for six services make 24 cases; the four services that need an existing file add
    // one each and the two for "loop" make 30.
    for (Service service : every) {
        cases.push_back({"nofolder/x", service, ERR_NOT_FOUND});  // ENOENT
        cases.push_back({"file/x", service, ERR_NOT_FOUND});      // ENOTDIR
        cases.push_back({"loop/x", service, ERR_NOT_FOUND});      // ELOOP: a folder part that leads nowhere
        cases.push_back({long_name.c_str(), service, ERR_NOT_FOUND});  // ENAMETOOLONG
    }
    // CREATE and RENAME_TO are left out because a missing name is just what they need to succeed.
    for (Service service : {Service::READ, Service::GENERATION, Service::ERASE, Service::RENAME_FROM}) {
        cases.push_back({"missing", service, ERR_NOT_FOUND});  // ENOENT
    }
    cases.push_back({"loop", Service::READ, ERR_NOT_FOUND});     // ELOOP: the opens never follow a link
    cases.push_back({"loop", Service::GENERATION, ERR_ACCESS});  // ELOOP: a link at a generation's name
    for (const RealFailure& entry : cases) {
        EXPECT_EQ(number_from(folder, entry.service, entry.name), entry.number)
            << service_name(entry.service) << " " << std::string(entry.name).substr(0, 20);
    }
    EXPECT_EQ(read_file(scratch / "file"), "x");
}

// Failures that only another file system, another user or a mount can
// make, each in a child with a mount namespace of its own.
TEST_F(FileServices, FileSystemsThatRefuseGiveTheNumberOfTheirCondition) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount";
    std::string read_only = scratch / "read-only";
    std::string full = scratch / "full";
    for (const std::string& folder : {read_only, full}) mkdir(folder.c_str(), 0755);
    // Must be written before the child mounts the folder read-only over itself.
    write_file(read_only + "/file", "x");
    write_file(scratch / "mounted", "x");
    write_file(scratch / "over", "y");
    // The mounts live in the child's own namespace and vanish when it exits, so there is nothing
    // to unmount and the parent sees its folders unchanged.
    int outcome = in_child([&] {
        // A new namespace may still pass mounts on to the one it was copied from, so all its mount
        // points are made private before anything is mounted. 90 means that the setting up failed
        // and turns into a skip, not a failure.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
        // A bind mount becomes read-only through a second, remounting call, hence the two steps.
        // The tmpfs gets a single inode, which its own root folder uses up, so a new file finds
        // none. The last mount lays "over" on "mounted", which makes that plain file a mount
        // point.
        if (mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
            mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,nr_inodes=1") != 0 ||
            mount((scratch / "over").c_str(), (scratch / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return 90;
        }
        const RealFailure cases[] = {
            {"read-only/new", Service::CREATE, ERR_ACCESS},        // EROFS
            {"read-only/file", Service::ERASE, ERR_ACCESS},        // EROFS
            {"read-only/file", Service::RENAME_FROM, ERR_ACCESS},  // EROFS
            {"full/new", Service::CREATE, ERR_ACCESS},             // ENOSPC: no inode left
            {"mounted", Service::ERASE, ERR_IN_USE},               // EBUSY: a mount point
            {"mounted", Service::RENAME_FROM, ERR_IN_USE},         // EBUSY
        };
        // A handle opened before the mounts sees the folders without them.
        int mounted = open_folder(scratch.path().c_str());
        // Raised before each check, so a failure in the third case returns 3 and 0 is left for
        // success. With six cases the count cannot reach 90.
        int failed = 0;
        for (const RealFailure& entry : cases) {
            ++failed;
            if (number_from(mounted, entry.service, entry.name) != entry.number) return failed;
        }
        return 0;
    });
    if (outcome == 90) GTEST_SKIP() << "cannot mount here";
    EXPECT_EQ(outcome, 0) << "the case that failed, counted from 1";
}

// Conditions that no test here can bring about for real, each with the
// reason, and the number its condition stands for.
TEST(ErrnoMapping, ConditionsThatCannotBeMadeHereGiveTheirNumbers) {
    using Op = FileOperation;
    // Asks the mapping function directly, since the calls cannot be made to fail so. The operation
    // matters as much as the code: ENOSPC is ERR_ACCESS for a read open but ERR_SYSTEM for a
    // rename, and EDQUOT is ERR_ACCESS for an open for writing but ERR_SHORT_WRITE on a handle.
    // `why` is printed when a row fails.
    const struct {
        int code;
        Op operation;
        int number;
        const char* why;
    } rows[] = {
        {EPERM, Op::OPEN_FOR_READING, ERR_ACCESS, "only a security module refuses a read open so"},
        {EPERM, Op::OPEN_FOR_WRITING, ERR_ACCESS, "only a security module refuses an unnamed file so"},
        {EAGAIN, Op::OPEN_FOR_WRITING, ERR_ACCESS, "no other process can lock an unnamed new file"},
        {EBUSY, Op::OPEN_FOR_READING, ERR_ACCESS, "devices, which give it, are never opened"},
        {ETXTBSY, Op::OPEN_FOR_WRITING, ERR_ACCESS, "no named file is opened for writing"},
        {ETXTBSY, Op::ERASE, ERR_IN_USE, "Linux erases and renames running programs"},
        {ETXTBSY, Op::RENAME, ERR_IN_USE, "Linux erases and renames running programs"},
        {ENOSPC, Op::OPEN_FOR_READING, ERR_ACCESS, "a read open allocates nothing"},
        {EDQUOT, Op::OPEN_FOR_WRITING, ERR_ACCESS, "needs a file system with quotas turned on"},
        {EDQUOT, Op::HANDLE, ERR_SHORT_WRITE, "needs a file system with quotas turned on"},
        {EISDIR, Op::OPEN_FOR_READING, ERR_ACCESS, "a folder is refused by its type before the open"},
        {ENXIO, Op::OPEN_FOR_READING, ERR_ACCESS, "sockets and devices are refused by type before the open"},
        {ENFILE, Op::OPEN_FOR_READING, ERR_TOO_MANY_FILES, "filling the system's file table starves the machine"},
        {ENOTEMPTY, Op::RENAME, ERR_ACCESS, "a rename never replaces, so an existing folder is refused first"},
        {EIO, Op::OPEN_FOR_READING, ERR_SYSTEM, "needs a failing device"},
        {EIO, Op::RENAME, ERR_SYSTEM, "needs a failing device"},
        {EMLINK, Op::OPEN_FOR_WRITING, ERR_SYSTEM, "needs a file with the file system's most links"},
        {ENOSPC, Op::RENAME, ERR_SYSTEM, "needs a folder that cannot grow by one entry"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(error_number_for(row.operation, row.code), row.number) << strerror(row.code) << ": " << row.why;
    }
}

TEST_F(FileServices, EmptyNamesAreNotFoundWithoutAskingTheSystem) {
    for (Opening how : {Opening::FILE, Opening::GENERATION, Opening::REWRITING}) {
        error_number = 0;
        EXPECT_EQ(opened_at(folder, "", how), -1);
        EXPECT_EQ(error_number, ERR_NOT_FOUND);
    }
    NewFile made;
    error_number = 0;
    EXPECT_EQ(new_file_at(folder, "", 0644, &made), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    error_number = 0;
    std::string aside;
    // Failure is 1 here and for `rename_at`, while the opens, `erase_at` and `look_at` give -1, so
    // a caller cannot test them all in the same way.
    EXPECT_EQ(move_aside_at(folder, "", "", "", &aside), 1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    error_number = 0;
    EXPECT_EQ(erase_at(folder, ""), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    Look look;
    error_number = 0;
    EXPECT_EQ(look_at(folder, "", &look), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    // The file exists so that only the empty name, on either side of the rename, can be the reason
    // for the refusal.
    write_file(scratch / "a", "x");
    for (auto names : {std::make_pair(std::string(), std::string("a")), std::make_pair(std::string("a"), std::string())}) {
        error_number = 0;
        EXPECT_EQ(rename_at(folder, names.first, names.second), 1);
        EXPECT_EQ(error_number, ERR_NOT_FOUND);
    }
}

TEST_F(FileServices, MissingFilesAndFoldersAreNotFound) {
    for (const char* name : {"missing", "nofolder/file"}) {
        EXPECT_EQ(number_from(folder, Service::READ, name), ERR_NOT_FOUND) << name;
        EXPECT_EQ(number_from(folder, Service::ERASE, name), ERR_NOT_FOUND) << name;
    }
    EXPECT_EQ(number_from(folder, Service::CREATE, "nofolder/file"), ERR_NOT_FOUND);
    EXPECT_EQ(number_from(folder, Service::RENAME_FROM, "missing"), ERR_NOT_FOUND);
    Look look;
    error_number = 0;
    EXPECT_EQ(look_at(folder, "missing", &look), -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
    // A look at a missing name fails and still fills in the kind, so a caller can tell "nothing
    // there" from the look alone.
    EXPECT_EQ(look.kind, EntryKind::MISSING);
}

TEST_F(FileServices, ReadsAndTellsTheEndWithoutMovingThePosition) {
    write_file(scratch / "empty", "");
    write_file(scratch / "data", "abcdef");
    int empty = opened_at(folder, "empty", Opening::FILE);
    ASSERT_GE(empty, 0);
    EXPECT_EQ(at_end_of_file(empty), 1);
    char buffer[16];
    // A read at the end returns 0 and is no error. The number is preset to an unrelated value,
    // which shows both a wrongly set number and a wrongly cleared one.
    error_number = ERR_IN_USE;  // a read at the end must leave it as it was
    EXPECT_EQ(read_block(empty, buffer, sizeof buffer), 0);
    EXPECT_EQ(error_number, ERR_IN_USE);
    EXPECT_EQ(close_file(empty), 0);

    int data = opened_at(folder, "data", Opening::FILE);
    ASSERT_GE(data, 0);
    EXPECT_EQ(at_end_of_file(data), 0);
    EXPECT_EQ(read_block(data, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(at_end_of_file(data), 0);
    // Asks for 16 bytes with 2 left: a short read near the end is a normal result. Getting "ef"
    // also proves that the end check before it did not move the position past the first 4 bytes.
    EXPECT_EQ(read_block(data, buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(at_end_of_file(data), 1);
    EXPECT_EQ(read_block(data, buffer, sizeof buffer), 0);
    EXPECT_EQ(close_file(data), 0);
}

TEST_F(FileServices, HandlesUsedWrongOrClosedTwiceAreBadHandles) {
    write_file(scratch / "data", "abc");
    int reading = opened_at(folder, "data", Opening::FILE);
    ASSERT_GE(reading, 0);
    EXPECT_EQ(write_block(reading, "x", 1), -1);
    EXPECT_EQ(error_number, ERR_BAD_HANDLE);
    EXPECT_EQ(close_file(reading), 0);
    // Nothing may open a file between the first close and the checks below. The system gives out
    // the lowest free handle number, so a new file would take this one and the stale handle would
    // look good again.
    error_number = 0;
    EXPECT_EQ(close_file(reading), -1);
    EXPECT_EQ(error_number, ERR_BAD_HANDLE);
    error_number = 0;
    char buffer[4];
    EXPECT_EQ(read_block(reading, buffer, 4), -1);
    EXPECT_EQ(error_number, ERR_BAD_HANDLE);
    error_number = 0;
    EXPECT_EQ(at_end_of_file(reading), -1);
    EXPECT_EQ(error_number, ERR_BAD_HANDLE);
}

TEST_F(FileServices, ANewFileHasNoNameUntilItIsLinked) {
    // The umask of 022 alone would turn 0777 into 0755 and 04755 would keep its execute bits, yet
    // both must come out as 0644: a new file gets neither execute nor set-user-id bits, whatever
    // is asked. 0600 and 0640 hold nothing to take away.
    const struct {
        unsigned asked;
        mode_t created;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0666, 0644}, {0777, 0644}, {04755, 0644}};
    for (const auto& entry : cases) {
        // The mode goes into the name in decimal, so 0600 gives "new384". The name is removed at
        // the end of each round, because the next one expects an empty folder.
        std::string name = scratch / ("new" + std::to_string(entry.asked));
        NewFile made;
        int handle = new_file_at(folder, "new" + std::to_string(entry.asked), entry.asked, &made);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(write_block(handle, "data", 4), 4);
        EXPECT_EQ(list_folder(scratch.path()).size(), 0u) << "visible before its link";
        // Linking has to come before closing: a file without a name is gone once its last handle
        // is closed.
        EXPECT_EQ(link_new_file(made), 0);
        EXPECT_EQ(close_file(handle), 0);
        EXPECT_EQ(list_folder(scratch.path()), std::vector<std::string>{"new" + std::to_string(entry.asked)});
        EXPECT_EQ(mode_of(name), entry.created) << std::oct << entry.asked;
        EXPECT_EQ(read_file(name), "data");
        unlink(name.c_str());
    }
}

TEST_F(FileServices, ADiscardedNewFileLeavesNothing) {
    NewFile made;
    int handle = new_file_at(folder, "gone", 0644, &made);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(write_block(handle, "data", 4), 4);
    // Both globals get nonzero values that the cleanup would have to overwrite or clear to fail
    // the test. Callers discard a file after an error and report that error afterwards.
    error_number = ERR_SHORT_WRITE;
    system_return_code = 7;
    discard_new_file(made);
    EXPECT_EQ(error_number, ERR_SHORT_WRITE);  // cleanup keeps the cause
    EXPECT_EQ(system_return_code, 7);
    EXPECT_EQ(list_folder(scratch.path()).size(), 0u);
}

TEST_F(FileServices, ANewFileNeverTakesANameThatExists) {
    write_file(scratch / "target", "keep");
    write_file(scratch / "file", "old");
    ASSERT_EQ(link((scratch / "target").c_str(), (scratch / "hard").c_str()), 0);
    ASSERT_EQ(symlink("target", (scratch / "link").c_str()), 0);
    // A link to nothing still takes up its name. Had the linking followed it, a file "absent"
    // would appear, which is checked after the loop.
    ASSERT_EQ(symlink("absent", (scratch / "dangling").c_str()), 0);
    mkdir((scratch / "folder").c_str(), 0755);
    for (const char* name : {"file", "hard", "link", "dangling", "folder"}) {
        SCOPED_TRACE(name);
        NewFile made;
        // Making the file succeeds even though the name is taken; the refusal comes at the link.
        // The file then still belongs to the caller, who must discard it.
        int handle = new_file_at(folder, name, 0644, &made);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(write_block(handle, "new", 3), 3);
        error_number = 0;
        EXPECT_EQ(link_new_file(made), -1);
        EXPECT_EQ(error_number, ERR_ACCESS);
        discard_new_file(made);
    }
    EXPECT_EQ(read_file(scratch / "target"), "keep");
    EXPECT_EQ(read_file(scratch / "file"), "old");
    EXPECT_FALSE(file_exists(scratch / "absent"));
    EXPECT_EQ(list_folder(scratch.path()),
              (std::vector<std::string>{"dangling", "file", "folder", "hard", "link", "target"}));
}

TEST_F(FileServices, NoOpenFollowsALinkAtTheName) {
    write_file(scratch / "target", "keep");
    ASSERT_EQ(symlink("target", (scratch / "link").c_str()), 0);
    EXPECT_EQ(number_from(folder, Service::GENERATION, "link"), ERR_ACCESS);
    EXPECT_EQ(number_from(folder, Service::READ, "link"), ERR_NOT_FOUND);
    // The same file opens under its own name, so the refusals above are due to the link and not to
    // its target.
    EXPECT_EQ(number_from(folder, Service::GENERATION, "target"), 0);
    EXPECT_EQ(read_file(scratch / "target"), "keep");
}

// What an open found is the look the store goes on with: the file's kind,
// identity and owner; and an open that expected another file (the name was
// taken away meanwhile) is refused.
TEST_F(FileServices, AnOpenGivesItsLookAndRefusesAnotherFileThanExpected) {
    write_file(scratch / "a", "abc");
    write_file(scratch / "b", "b");
    Look looked;
    ASSERT_EQ(look_at(folder, "a", &looked), 0);
    EXPECT_EQ(looked.kind, EntryKind::REGULAR_FILE);
    EXPECT_EQ(looked.size, 3);
    EXPECT_EQ(looked.owner, std::to_string(geteuid()));
    EXPECT_TRUE(is_runners(looked.owner));
    Opened opened = open_at(folder, "a", Opening::FILE, &looked);
    ASSERT_GE(opened.handle, 0);
    EXPECT_TRUE(opened.look.same_file_as(looked));
    close_file(opened.handle);
    // Plain `rename` is used because it replaces "a", which `rename_at` refuses to do. The name
    // now leads to the file that was "b", so the earlier look no longer fits it and the open must
    // fail as if the file were gone.
    ASSERT_EQ(rename((scratch / "b").c_str(), (scratch / "a").c_str()), 0);
    Opened other = open_at(folder, "a", Opening::FILE, &looked);
    EXPECT_EQ(other.handle, -1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
}

TEST_F(FileServices, MoveAsideTakesAFreeHiddenNameBesideTheFile) {
    write_file(scratch / "x.B1", "v1");
    std::string aside;
    EXPECT_EQ(move_aside_at(folder, "x.B1", "r2-i1f", "x", &aside), 0);
    EXPECT_FALSE(file_exists(scratch / "x.B1"));
    EXPECT_TRUE(is_temporary_name(aside.c_str())) << aside;
    // Reads the new name back into its parts: the tag and the original name can be recovered from
    // the name alone, with no other record.
    TemporaryName read;
    ASSERT_TRUE(read_temporary_name(aside, &read));
    EXPECT_EQ(read.tag, "r2-i1f");
    EXPECT_EQ(read.name, "x.B1");
    EXPECT_EQ(read_file(scratch / aside), "v1");
    error_number = 0;
    EXPECT_EQ(move_aside_at(folder, "x.B1", "r2-i1f", "x", &aside), 1);
    EXPECT_EQ(error_number, ERR_NOT_FOUND);
}

TEST(TemporaryName, IsTheHiddenKeepgenPatternOnly) {
    // The rows fix the pattern: a leading dot, a name that is not empty, ".keepgen-", an optional
    // tag with a hyphen, then exactly six letters or digits. Five or seven are refused, and so are
    // a tag with a capital or an underscore and an empty tag. Only the part after the last slash
    // counts, and where ".keepgen-" occurs twice the last one divides the name.
    const struct {
        const char* name;
        bool temporary;
        const char* tag;
        const char* owner;
    } cases[] = {
        {".x.B1.keepgen-a1B2c3", true, "", "x.B1"},
        {"dir/.x.B1.keepgen-Zz0099", true, "", "x.B1"},
        {".x.B1.keepgen-n-a1B2c3", true, "n", "x.B1"},
        {".x.B1.keepgen-r3-i1a2b-a1B2c3", true, "r3-i1a2b", "x.B1"},
        {".a.keepgen-b.B1.keepgen-r3-a1B2c3", true, "r3", "a.keepgen-b.B1"},
        {"x.B1.keepgen-a1B2c3", false, "", ""},
        {".x.B1.keepgen-a1B2c", false, "", ""},
        {".x.B1.keepgen-a1B2c34", false, "", ""},
        {".x.B1.keepgen-a1B2c-", false, "", ""},
        {".x.B1.keepgen-R3-a1B2c3", false, "", ""},
        {".x.B1.keepgen-r3_i1-a1B2c3", false, "", ""},
        {".x.B1.keepgen--a1B2c3", false, "", ""},
        {".keepgen-a1B2c3", false, "", ""},
        {".x.B1.keepgen-a1B2c3/x.ini", false, "", ""},
        {"x.ini", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(is_temporary_name(entry.name), entry.temporary) << entry.name;
        // New for each row, so that after a refusal the empty fields show that nothing was half
        // filled in.
        TemporaryName read;
        EXPECT_EQ(read_temporary_name(entry.name, &read), entry.temporary) << entry.name;
        EXPECT_EQ(read.tag, entry.tag) << entry.name;
        EXPECT_EQ(read.name, entry.owner) << entry.name;
        EXPECT_EQ(read.cut, "") << entry.name;
    }
}

// Where the whole would not fit, the name it is for is cut short, never
// the tag, and the hash of whose it is goes with it, so that a name cut
// short is never taken for another's by its start alone.
TEST(TemporaryName, FitsTheLongestNameByCuttingTheFilesNameShort) {
    const std::string long_name(250, 'n');
    std::string temporary = temporary_name_for("dir/" + long_name, "r3-i1a2b3c", 255, "the set");
    // The limit of 255 holds for the name alone; the four characters of "dir/" come on top.
    EXPECT_EQ(temporary.size(), 4 + 255u);
    EXPECT_TRUE(is_temporary_name(temporary.c_str())) << temporary;
    TemporaryName read;
    ASSERT_TRUE(read_temporary_name(temporary, &read));
    EXPECT_EQ(read.tag, "r3-i1a2b3c");
    EXPECT_EQ(read.cut, owner_hash("the set"));
    // What is left of 255 for the file's name: 1 for the dot, 9 for ".keepgen-", 11 for the ten
    // characters of the tag and its hyphen, 10 for the hash part and 6 for the ending leave 218 of
    // the 250 letters.
    EXPECT_EQ(read.name, long_name.substr(0, 255 - 1 - 9 - 11 - 10 - 6));
    std::string untagged = temporary_name_for(long_name, "", 255, "another set");
    ASSERT_TRUE(read_temporary_name(untagged, &read));
    EXPECT_EQ(read.tag, "");
    EXPECT_EQ(read.cut, owner_hash("another set"));
    EXPECT_NE(owner_hash("the set"), owner_hash("another set"));
    // A name that fits is not cut and carries no hash: 1 + 4 + 9 + 6 makes 20 characters.
    EXPECT_EQ(temporary_name_for("x.B1", "", 255).size(), 1 + 4 + 9 + 6u);
}

TEST_F(FileServices, RefusesAnythingButARegularFileAtOnce) {
    mkdir((scratch / "folder").c_str(), 0755);
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so an open that did not refuse it or avoid waiting would hang the test.
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
    for (const char* name : {"folder", "fifo"}) {
        EXPECT_EQ(number_from(folder, Service::READ, name), ERR_ACCESS) << name;
        EXPECT_EQ(number_from(folder, Service::GENERATION, name), ERR_ACCESS) << name;
    }
    int devices = open_folder("/dev");
    ASSERT_GE(devices, 0);
    EXPECT_EQ(number_from(devices, Service::READ, "null"), ERR_ACCESS);
    close(devices);
    EXPECT_EQ(number_from(folder, Service::ERASE, "folder"), ERR_ACCESS);
    Look look;
    ASSERT_EQ(look_at(folder, "fifo", &look), 0);
    EXPECT_EQ(look.kind, EntryKind::OTHER);
    EXPECT_STREQ(look.other_kind, "a FIFO");
}

TEST_F(FileServices, KeepsNamesWithWhiteSpaceAsTheyAre) {
    NewFile made;
    ASSERT_GE(new_file_at(folder, " spaced ", 0644, &made), 0);
    EXPECT_EQ(link_new_file(made), 0);
    close_file(made.handle);
    EXPECT_TRUE(file_exists(scratch / " spaced "));
    EXPECT_FALSE(file_exists(scratch / "spaced"));
    EXPECT_EQ(rename_at(folder, " spaced ", " moved"), 0);
    EXPECT_EQ(erase_at(folder, " moved"), 0);
}

TEST_F(FileServices, RenameMovesButNeverReplaces) {
    write_file(scratch / "a", "A");
    write_file(scratch / "b", "B");
    ASSERT_EQ(symlink("absent", (scratch / "dangling").c_str()), 0);
    // With "missing" as the source both names are wrong, and the taken target must decide: the
    // number is ERR_ACCESS, not ERR_NOT_FOUND.
    for (const char* source : {"a", "missing"}) {
        for (const char* target : {"b", "dangling"}) {
            error_number = 0;
            EXPECT_EQ(rename_at(folder, source, target), 1) << source << target;
            EXPECT_EQ(error_number, ERR_ACCESS) << source << " onto " << target;
        }
    }
    EXPECT_EQ(read_file(scratch / "a"), "A");
    EXPECT_EQ(read_file(scratch / "b"), "B");
    EXPECT_EQ(rename_at(folder, "a", "c"), 0);
    EXPECT_FALSE(file_exists(scratch / "a"));
    EXPECT_EQ(read_file(scratch / "c"), "A");
}

TEST_F(FileServices, AWriteTheSystemCutsShortIsAShortWrite) {
    std::string name = scratch / "limited";
    std::string block(65280, 'x');
    int outcome = in_child([&] {
        // Going past the file size limit raises SIGXFSZ, which kills the process by default.
        // Ignored, it lets the write return an error instead.
        signal(SIGXFSZ, SIG_IGN);
        // The first block of 65280 fits. The second finds room for 34720 bytes, so it is cut short
        // and reported as -1, and the third finds none. The bytes that did fit stay, which is why
        // the parent reads 100000. The limit is set in the child because it would hold for every
        // later write of the process.
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        NewFile made;
        int handle = new_file_at(folder, "limited", 0644, &made);
        if (write_block(handle, block.data(), 65280) != 65280) return 1;
        if (write_block(handle, block.data(), 65280) != -1 || error_number != ERR_SHORT_WRITE) return 2;
        // Past the file size limit a write takes nothing: the disk took
        // less than asked, as the report says.
        if (write_block(handle, block.data(), 65280) != -1 || error_number != ERR_SHORT_WRITE) return 3;
        if (link_new_file(made) != 0) return 5;
        return 0;
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(read_file(name).size(), 100000u);
}

TEST_F(FileServices, AFullDiskFailsTheWriteAndKeepsWhatWasWritten) {
    std::string mount_point = scratch / "small";
    mkdir(mount_point.c_str(), 0755);
    std::string block(65280, 'x');
    // In a child with a mount namespace of its own, as root or not.
    int outcome = in_child([&] {
        // Mounting needs privileges; a user without them gets them inside a user namespace of his
        // own, where the system permits that.
        if (geteuid() != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 90;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return 90;
        int small = open_folder(mount_point.c_str());
        NewFile made;
        int handle = new_file_at(small, "file", 0644, &made);
        if (handle < 0) return 1;
        long written = 0;
        while (write_block(handle, block.data(), 4096) == 4096) written += 4096;
        // 64k is 65536 bytes, or at most 16 blocks of 4096. At least one must have gone in, or the
        // failure would not be that of a disk filling up.
        if (written == 0 || written > 65536) return 2;
        if (error_number != ERR_SHORT_WRITE) return 3;
        return 0;
    });
    if (outcome == 90) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(outcome, 0);
}

TEST_F(FileServices, RaisesTheHandleLimitBeforeGivingUp) {
    write_file(scratch / "f", "x");
    int outcome = in_child([&] {
        // A soft limit of 16 under a hard limit of 48. The opens must raise the first to the
        // second by themselves and fail only when 48 is used up.
        struct rlimit limit = {16, 48};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
        int opened = 0;
        while (opened_at(folder, "f", Opening::GENERATION) >= 0) ++opened;
        if (error_number != ERR_TOO_MANY_FILES) return 1;
        getrlimit(RLIMIT_NOFILE, &limit);
        // `opened` stays below 48 because handles inherited from the test process count too; more
        // than 16 proves that opens went on after the raise.
        if (limit.rlim_cur != 48 || opened <= 16) return 2;
        // With no raise left and no handle free, every open gives up the same way.
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        // "f" has no folder part, so no folder has to be opened first and the number comes from
        // the service itself.
        if (number_from(folder, Service::GENERATION, "f") != ERR_TOO_MANY_FILES) return 3;
        if (number_from(folder, Service::CREATE, "f") != ERR_TOO_MANY_FILES) return 4;
        return 0;
    });
    EXPECT_EQ(outcome, 0);
}

TEST_F(FileServices, PermissionsOfAnUnprivilegedUserAreAccessErrors) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    std::string locked = scratch / "locked";
    // Owned by root with mode 0755: others may look inside but not add, remove or rename entries.
    mkdir(locked.c_str(), 0755);
    write_file(locked + "/inside", "x");
    write_file(scratch / "secret", "x");
    chmod((scratch / "secret").c_str(), 0600);
    // The other user needs search permission on the scratch folder even through the handle opened
    // earlier; without it each case would be refused for the wrong reason.
    chmod(scratch.path().c_str(), 0755);
    // A shared folder with the sticky bit: only a file's owner may erase or
    // rename it (EPERM).
    std::string sticky = scratch / "sticky";
    mkdir(sticky.c_str(), 01777);
    // `mkdir` is subject to the umask, which takes 01777 down to 01755. The folder must be
    // writable by all, so that the sticky bit is what refuses the erase and the rename.
    chmod(sticky.c_str(), 01777);
    write_file(sticky + "/theirs", "x");
    int outcome = in_child(
        [&] {
            if (number_from(folder, Service::READ, "secret") != ERR_ACCESS) return 1;
            if (number_from(folder, Service::GENERATION, "secret") != ERR_ACCESS) return 5;
            if (number_from(folder, Service::ERASE, "sticky/theirs") != ERR_ACCESS) return 6;
            if (number_from(folder, Service::RENAME_FROM, "sticky/theirs", "mine") != ERR_ACCESS) return 7;
            if (number_from(folder, Service::CREATE, "locked/new") != ERR_ACCESS) return 2;
            if (number_from(folder, Service::ERASE, "locked/inside") != ERR_ACCESS) return 3;
            if (number_from(folder, Service::RENAME_FROM, "locked/inside", "moved") != ERR_ACCESS) return 4;
            return 0;
        },
        true);
    EXPECT_EQ(outcome, 0);
    EXPECT_TRUE(file_exists(locked + "/inside"));
    EXPECT_TRUE(file_exists(sticky + "/theirs"));
}

TEST_F(FileServices, OpensGiveWayToTheLocksOfOtherProcesses) {
    // Shared and read locks let an open go ahead and exclusive and write locks stop it, in each of
    // the three families of locks.
    const struct {
        Lock held;
        bool reading_allowed;
    } cases[] = {
        {Lock::FLOCK_SHARED, true}, {Lock::FLOCK_EXCLUSIVE, false}, {Lock::POSIX_READ, true},
        {Lock::POSIX_WRITE, false}, {Lock::OFD_READ, true},         {Lock::OFD_WRITE, false},
    };
    std::string name = scratch / "shared";
    write_file(name, "content");
    for (const auto& entry : cases) {
        SCOPED_TRACE(lock_name(entry.held));
        LockHolder holder(name, entry.held);
        ASSERT_TRUE(holder.granted());
        for (Opening how : {Opening::FILE, Opening::GENERATION}) {
            error_number = 0;
            Opened reading = open_at(folder, "shared", how);
            EXPECT_EQ(reading.handle >= 0, entry.reading_allowed);
            if (reading.handle >= 0) {
                close_file(reading.handle);
            } else {
                EXPECT_EQ(error_number, ERR_ACCESS);
                // The number is the same ERR_ACCESS that missing permissions give, so this flag is
                // what tells a locked file apart.
                EXPECT_TRUE(reading.locked);
            }
        }
    }
}

// A generation is read under shared locks of both families; the file to
// copy under a shared flock lock and its lease (which makes a writer's
// open wait instead: the writer watch's tests show that), or a record lock
// where no lease is granted.
TEST_F(FileServices, OpenFilesKeepLockRespectingWritersOut) {
    const Lock all[] = {Lock::FLOCK_SHARED, Lock::FLOCK_EXCLUSIVE, Lock::POSIX_READ,
                        Lock::POSIX_WRITE,  Lock::OFD_READ,        Lock::OFD_WRITE};
    std::string name = scratch / "busy";
    write_file(name, "content");
    for (Opening how : {Opening::GENERATION, Opening::FILE}) {
        Opened opened = open_at(folder, "busy", how);
        ASSERT_GE(opened.handle, 0);
        for (Lock lock : all) {
            // Locks that only read can stand beside the ones the open holds; the exclusive ones
            // must be refused.
            bool shared = lock == Lock::FLOCK_SHARED || lock == Lock::POSIX_READ || lock == Lock::OFD_READ;
            // A lock for writing opens the file for writing, which a lease makes wait.
            if (opened.leased && !shared && lock != Lock::FLOCK_EXCLUSIVE) continue;
            // Tried from another process because POSIX record locks do not conflict within one. A
            // lock that is granted goes when the child exits, so it cannot disturb the next round.
            bool granted = in_child([&] { return take_lock(name, lock) ? 1 : 0; }) == 1;
            EXPECT_EQ(granted, shared) << lock_name(lock);
        }
        close_file(opened.handle);
    }
    // Closing releases every lock.
    EXPECT_EQ(in_child([&] { return take_lock(name, Lock::FLOCK_EXCLUSIVE) && take_lock(name, Lock::OFD_WRITE); }), 1);
}

}  // namespace
