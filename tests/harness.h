// Runs the real keepgen binary under a pseudo-terminal and hands back, each
// on its own, what it showed on the console, what it wrote to standard
// error and to standard output, and how it ended.
#pragma once

#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

struct RunOptions {
    std::string folder;                    // working folder; empty: the test's own
    bool unprivileged = false;             // as uid/gid 65534 when the tests run as root
    bool controlling_terminal = true;      // false: no terminal at all
    std::vector<std::string> environment;  // extra NAME=value entries
    std::string binary;                    // empty: the keepgen of this build
    std::string program_name;              // argument 0; empty: the binary's path
    std::vector<int> closed_handles;       // handles keepgen starts without
    std::vector<int> ignored_signals;      // signals ignored when keepgen starts
    bool standard_error_to_closed_pipe = false;
    long file_size_limit = -1;             // RLIMIT_FSIZE in bytes; -1: unchanged
    long open_files_limit = -1;            // RLIMIT_NOFILE; -1: unchanged
    long nice_limit = -1;                  // RLIMIT_NICE; -1: unchanged
    bool background_with_tostop = false;   // in the background of a terminal with TOSTOP set
    std::vector<std::string> under;        // a command that runs the binary (strace ...); empty: none
};

struct RunResult {
    std::string console;
    std::string standard_error;
    std::string standard_output;
    int status = -1;  // exit status, or 128 + signal when killed
    bool signalled = false;
};

RunResult run_keepgen(const std::vector<std::string>& arguments, const RunOptions& options = {});

// A keepgen run that goes on while the test looks at it; finish() waits for
// its end. A run not finished is killed when the object goes.
class KeepgenProcess {
public:
    KeepgenProcess(const std::vector<std::string>& arguments, const RunOptions& options = {});
    ~KeepgenProcess();
    KeepgenProcess(const KeepgenProcess&) = delete;
    KeepgenProcess& operator=(const KeepgenProcess&) = delete;
    pid_t pid() const { return pid_; }
    // Reads the console until `text` has been shown, for up to ten seconds:
    // true when it was. What was read stays part of finish()'s console.
    bool wait_for_console(const std::string& text);
    RunResult finish();

private:
    pid_t pid_ = -1;
    std::string console_;
    int master_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Waits until the process sleeps in the kernel function whose name holds
// `function` (/proc/PID/wchan: "wait_for_partner" for an open of a FIFO
// without its other end, "lease" for an open that waits for a lease to be
// given back), for up to ten seconds: true when it does.
bool wait_until_sleeping_in(pid_t pid, const std::string& function);

// The path of the keepgen binary under test: under KEEPGEN_TEST_UNDER
// (valgrind), its twin linked with the shared C library.
std::string keepgen_binary();

// The path of the fault library for a run as the tests' user, or for an
// unprivileged one (a copy that uid 65534 can read).
std::string fault_library(bool unprivileged = false);

bool running_as_root();

// What in_private_mount_namespace answers when no namespace can be had.
extern const std::string NO_MOUNT_NAMESPACE;

// Runs `body` in a child process with a mount namespace of its own (and,
// without root, a user namespace), so that whatever it mounts goes away
// with the child on every path. Returns the body's answer, or
// NO_MOUNT_NAMESPACE.
std::string in_private_mount_namespace(const std::function<std::string()>& body);

// A folder of its own under the temporary folder, removed with everything in
// it when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Hands the folder and all in it to uid/gid 65534 (when root).
    void give_to_unprivileged_user() const;

private:
    std::string path_;
};

// Why an XFS image cannot be had here, "" when it can: it needs root (for a
// loop device) and mkfs.xfs.
std::string xfs_image_unavailable();

// What on_xfs_image answers when the image could not be mounted.
extern const std::string CANNOT_MOUNT;

// Makes an XFS image in `scratch` and runs `body` with the image mounted at
// a folder of `scratch`, in a mount namespace of its own, so that the mount
// and its auto-clearing loop device go with it on every path. Returns the
// body's answer, NO_MOUNT_NAMESPACE or CANNOT_MOUNT (both reasons to skip),
// or what went wrong in making the image.
std::string on_xfs_image(const ScratchFolder& scratch, const std::function<std::string(const std::string& mounted)>& body);

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> list_folder(const std::string& path);
