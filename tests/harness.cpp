/*
 * Starts keepgen in a child process under the conditions a test asks for and gathers its terminal
 * output, standard error and standard output over separate descriptors. The binary is chosen
 * before the fork; the child then applies limits, folder, user and environment and execs, while
 * the test process keeps the reading ends. Those are drained to their end before the child is
 * reaped, so a full pipe cannot block it. Set-up failures in the child become exit codes 125 to
 * 127, since an exception cannot cross the fork. The remaining helpers run a test body in a
 * private mount namespace, optionally on an XFS image, and handle scratch files.
 */
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr uid_t UNPRIVILEGED_ID = 65534;
constexpr int RUN_TIMEOUT_MS = 120000;

// Reads errno for the message, so the condition must be the last thing that could have changed it.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The build tree may sit in a folder that uid 65534 cannot enter, so
// unprivileged runs use a copy of the binary and its catalogue in a folder
// open to everyone, made once and removed when the tests end.
class StagedBinary {
public:
    StagedBinary() {
        std::string templ = "/tmp/keepgen-staged-XXXXXX";
        check(mkdtemp(&templ[0]) != nullptr, "mkdtemp");
        folder_ = templ;
        // mkdtemp makes the folder with mode 0700, which uid 65534 could not enter.
        chmod(folder_.c_str(), 0755);
        std::string built = keepgen_binary();
        // Keeps the trailing slash: "/b/keepgen" gives "/b/". Without a slash, npos + 1 wraps to 0
        // and the prefix is empty, which means the current folder.
        std::string built_folder = built.substr(0, built.rfind('/') + 1);
        write_file(folder_ + "/keepgen", read_file(built));
        chmod((folder_ + "/keepgen").c_str(), 0755);
        // The twin only where it is another program than the one staged.
        if (built != KEEPGEN_INTERPOSABLE_BINARY) {
            interposable_ = folder_ + "/keepgen-interposable";
            write_file(interposable_, read_file(KEEPGEN_INTERPOSABLE_BINARY));
            chmod(interposable_.c_str(), 0755);
        }
        write_file(folder_ + "/keepgen.cat", read_file(built_folder + "keepgen.cat"));
        chmod((folder_ + "/keepgen.cat").c_str(), 0644);
        write_file(folder_ + "/fault_injection.so", read_file(FAULT_LIBRARY));
        chmod((folder_ + "/fault_injection.so").c_str(), 0755);
    }
    ~StagedBinary() {
        // Has to name each file the constructor stages, because rmdir removes only an empty
        // folder. Unlinking a twin that was not staged merely fails.
        for (const char* name : {"/keepgen", "/keepgen-interposable", "/keepgen.cat", "/fault_injection.so"}) {
            unlink((folder_ + name).c_str());
        }
        rmdir(folder_.c_str());
    }
    std::string binary() const { return folder_ + "/keepgen"; }
    std::string interposable() const { return interposable_.empty() ? binary() : interposable_; }
    std::string fault_library() const { return folder_ + "/fault_injection.so"; }

private:
    std::string folder_;
    std::string interposable_;
};

const StagedBinary& staged() {
    // Made on the first call. Children forked later leave through _exit or an exec, neither of
    // which runs static destructors, so they do not remove the copy under the test process.
    static StagedBinary copy;
    return copy;
}

// A run that preloads a library (the fault library) or runs under
// KEEPGEN_TEST_UNDER (valgrind) needs the programs as they link with the
// shared C library: neither reaches into a statically linked program.
bool needs_interposable(const RunOptions& options) {
    // rfind from position 0 is a "starts with" test: "LD_PRELOAD=x" matches, "MY_LD_PRELOAD=x"
    // does not.
    auto preloads = [](const std::string& entry) { return entry.rfind("LD_PRELOAD=", 0) == 0; };
    // The variable counts only when the run has no wrapper of its own, the same precedence
    // exec_child follows. The words of the wrapper are searched too, as a command like env can set
    // the preload itself.
    return (options.under.empty() && std::getenv("KEEPGEN_TEST_UNDER") != nullptr) ||
           std::any_of(options.environment.begin(), options.environment.end(), preloads) ||
           std::any_of(options.under.begin(), options.under.end(), preloads);
}

std::string binary_to_run(const RunOptions& options) {
    bool interposed = needs_interposable(options);
    // An explicit binary is swapped for its twin only when it is exactly one of the two known
    // builds; other paths are used as given. It is not staged either, so an unprivileged run must
    // be able to reach it.
    if (!options.binary.empty()) {
        if (interposed && options.binary == KEEPGEN_BINARY) return KEEPGEN_INTERPOSABLE_BINARY;
        if (interposed && options.binary == KEEPGEN_HISTORY_BINARY) return KEEPGEN_HISTORY_INTERPOSABLE_BINARY;
        return options.binary;
    }
    if (options.unprivileged && geteuid() == 0) return interposed ? staged().interposable() : staged().binary();
    if (interposed) return KEEPGEN_INTERPOSABLE_BINARY;
    return keepgen_binary();
}

// The process settings a run asks for, made in the child before the exec.
void set_up_child(const RunOptions& options) {
    // An ignored signal stays ignored across an exec, so keepgen starts with this setting.
    for (int number : options.ignored_signals) signal(number, SIG_IGN);
    if (options.file_size_limit >= 0) {
        // Soft and hard limit are set alike, so an unprivileged keepgen cannot raise it again.
        // Zero is a real limit here; only negative values leave it unchanged.
        struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.nice_limit >= 0) {
        struct rlimit limit = {static_cast<rlim_t>(options.nice_limit), static_cast<rlim_t>(options.nice_limit)};
        if (setrlimit(RLIMIT_NICE, &limit) != 0) _exit(126);
    }
    if (options.open_files_limit >= 0) {
        struct rlimit limit = {static_cast<rlim_t>(options.open_files_limit), static_cast<rlim_t>(options.open_files_limit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (options.standard_error_to_closed_pipe) {
        // Once the read end is closed, a write to standard error raises SIGPIPE, or fails with
        // EPIPE where that signal is ignored. The copy made by dup2 keeps the write end open after
        // both originals are closed.
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0) _exit(126);
        close(ends[0]);
        close(ends[1]);
    }
    // Comes last because the pipe above would otherwise be given the freed numbers.
    for (int handle : options.closed_handles) close(handle);
}

// Keeps running in the terminal's foreground group, with TOSTOP set, while
// keepgen runs in a process group of its own: in the background of the
// same session, as a shell's "&" would start it.
void run_in_background(const std::function<void()>& exec) {
    struct termios settings;
    if (tcgetattr(STDIN_FILENO, &settings) != 0) _exit(126);
    settings.c_lflag |= TOSTOP;
    // Done before the fork, so the background process is sure to start with TOSTOP set; from a
    // background group, tcsetattr would itself raise SIGTTOU.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) _exit(126);
    pid_t background = fork();
    if (background < 0) _exit(126);
    if (background == 0) {
        // The new group is not the terminal's foreground group, which remains that of the waiting
        // parent.
        if (setpgid(0, 0) != 0) _exit(126);
        exec();
    }
    int status = 0;
    // WUNTRACED makes the wait return for a stopped child as well; without it a keepgen stopped by
    // SIGTTOU would never be noticed here.
    while (waitpid(background, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        kill(background, SIGKILL);
        _exit(125);  // stopped, as by SIGTTOU
    }
    // Passes the end on as a shell does: death by SIGTERM (15) becomes 143. This process itself
    // exits normally, so finish() leaves `signalled` false for a background run.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Ends this process when `parent` does (at once, where it already has).
void die_with(pid_t parent) {
    // The order matters: a parent that died before prctl sends no signal, but getppid then no
    // longer returns its pid. Checking first would leave a gap between the two calls.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
}

// The test process forked the child as `parent`.
[[noreturn]] void exec_child(const std::vector<std::string>& arguments, const RunOptions& options,
                             const std::string& binary, int out, int err, pid_t parent) {
    // dup2 leaves the copies without close-on-exec, so they survive the exec while the original
    // pipe ends close. With a terminal, this also takes both outputs off it, so the console holds
    // only what is written to the terminal itself.
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Before the change of user, which may not raise a limit again.
    set_up_child(options);
    // Still as the original user, so the folder need not be open to uid 65534. A relative binary
    // path is resolved from here on against this folder.
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(126);
    if (options.unprivileged && geteuid() == 0) {
        // The user goes last, since changing the groups needs the root rights that setuid gives
        // up.
        if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 || setuid(UNPRIVILEGED_ID) != 0) _exit(126);
    }
    // KEEPGEN_TEST_UNDER, a command such as "valgrind -q --error-exitcode=99",
    // runs every keepgen of the tests under that command.
    std::vector<std::string> wrapper = options.under;
    // Words are split at white space with no regard for quotes, so an argument containing a space
    // cannot be given this way.
    if (const char* under = std::getenv("KEEPGEN_TEST_UNDER"); under != nullptr && wrapper.empty()) {
        std::istringstream words(under);
        for (std::string word; words >> word;) wrapper.push_back(word);
    }
    std::string program_name = options.program_name.empty() ? binary : options.program_name;
    // Both arrays point into strings owned by wrapper, program_name, binary, arguments and
    // options, so none of these may change before the exec.
    std::vector<char*> argv;
    for (std::string& word : wrapper) argv.push_back(&word[0]);
    // Under a wrapper this word is what the wrapper starts, so it must be the real path and
    // program_name has no effect: {"strace", "-f"} gives "strace -f <binary> <arguments>".
    argv.push_back(const_cast<char*>(wrapper.empty() ? program_name.c_str() : binary.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    for (const std::string& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // A run whose test is killed goes with it, and so does a mount namespace
    // it would otherwise keep alive; set after the change of user, which
    // clears it, and again in a background run's own process, whose parent
    // is this one.
    die_with(parent);
    // Lets the lambda tell whether it runs in this process or in the one run_in_background forked.
    pid_t own = getpid();
    auto exec = [&] {
        if (getpid() != own) die_with(own);
        if (wrapper.empty()) {
            execve(binary.c_str(), argv.data(), envp.data());
        } else {
            // execvp searches PATH, so the wrapper may be a bare command name; it takes its
            // environment from `environ`.
            environ = envp.data();
            execvp(argv[0], argv.data());
        }
        _exit(127);
    };
    if (options.background_with_tostop) run_in_background(exec);
    exec();
    _exit(127);
}

// Reads every open descriptor until each reports its end (EIO for the
// terminal's master side once the child has gone).
void collect(pid_t child, int* fds, std::string* sinks, int count) {
    int open_count = count;
    while (open_count > 0) {
        std::vector<pollfd> watched;
        for (int index = 0; index < count; ++index) {
            if (fds[index] >= 0) watched.push_back({fds[index], POLLIN, 0});
        }
        // The timeout starts afresh each round, so it bounds the silence on all descriptors
        // together, not the length of the run.
        int ready = poll(watched.data(), watched.size(), RUN_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(child, SIGKILL);
            throw std::runtime_error("keepgen did not finish in time");
        }
        for (const pollfd& entry : watched) {
            // A hang-up or error may come without POLLIN; reading on any event is what reveals the
            // end of the stream.
            if (entry.revents == 0) continue;
            // Positions shift once a descriptor is closed: with fds {-1, 7, 9}, the first watched
            // entry is 7 and belongs to index 1.
            int index = static_cast<int>(std::find(fds, fds + count, entry.fd) - fds);
            char chunk[65536];
            ssize_t got = read(entry.fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[index].append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[index]);
                fds[index] = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

bool wait_until_sleeping_in(pid_t pid, const std::string& function) {
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    // 2000 tries 5 ms apart make ten seconds. An unreadable wchan counts as not sleeping yet.
    for (int tries = 0; tries < 2000; ++tries) {
        std::ifstream stream(wchan);
        std::string where;
        if (stream >> where && where.find(function) != std::string::npos) return true;
        usleep(5000);
    }
    return false;
}

std::string keepgen_binary() {
    return std::getenv("KEEPGEN_TEST_UNDER") != nullptr ? KEEPGEN_INTERPOSABLE_BINARY : KEEPGEN_BINARY;
}

std::string fault_library(bool unprivileged) {
    return unprivileged && geteuid() == 0 ? staged().fault_library() : FAULT_LIBRARY;
}

bool running_as_root() { return geteuid() == 0; }

const std::string NO_MOUNT_NAMESPACE = "no mount namespace";

std::string in_private_mount_namespace(const std::function<std::string()>& body) {
    int ends[2];
    // Close-on-exec keeps programs started by the body from holding the write end, which would
    // delay the end of the stream for the reader.
    check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    pid_t parent = getpid();
    pid_t child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        close(ends[0]);
        // A test killed meanwhile takes the child, and with it whatever it
        // mounted, along.
        die_with(parent);
        std::string answer;
        // Without root, a new mount namespace is only allowed together with a user namespace that
        // grants the needed capability.
        int flags = geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        // Where "/" is a shared mount, new mounts would spread back to the original namespace
        // unless the whole tree is made private first.
        if (unshare(flags) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            answer = NO_MOUNT_NAMESPACE;
        } else {
            try {
                answer = body();
            } catch (const std::exception& error) {
                answer = std::string("exception: ") + error.what();
            }
        }
        std::size_t at = 0;
        while (at < answer.size()) {
            ssize_t put = write(ends[1], answer.data() + at, answer.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        // _exit skips static destructors and stdio buffers inherited from the test process, which
        // would otherwise be run and flushed twice.
        _exit(0);
    }
    // While the parent holds a write end, its read below can never report the end.
    close(ends[1]);
    std::string answer;
    char chunk[4096];
    ssize_t got;
    while ((got = read(ends[0], chunk, sizeof chunk)) != 0) {
        if (got > 0) answer.append(chunk, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Changes the answer, so one cut short by a crash cannot pass for a complete one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the child ended abnormally)";
    return answer;
}

std::string xfs_image_unavailable() {
    if (!running_as_root()) return "needs root to attach a loop device";
    if (std::system("command -v mkfs.xfs > /dev/null 2>&1") != 0) return "needs mkfs.xfs (xfsprogs)";
    return "";
}

const std::string CANNOT_MOUNT = "cannot mount";

std::string on_xfs_image(const ScratchFolder& scratch, const std::function<std::string(const std::string& mounted)>& body) {
    std::string image = scratch / "xfs.img";
    std::string mounted = scratch / "xfs";
    // mkfs.xfs refuses images under 300 MB; the image's blocks are only
    // allocated as written.
    int handle = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // 320 << 20 is 335,544,320 bytes. mkdir fails on an existing folder, so each scratch folder
    // serves for one call.
    bool made = handle >= 0 && ftruncate(handle, 320LL << 20) == 0 && mkdir(mounted.c_str(), 0755) == 0;
    if (handle >= 0) close(handle);
    if (!made) return "cannot make an image in " + scratch.path();
    if (std::system(("mkfs.xfs -q " + image).c_str()) != 0) return "mkfs.xfs failed";
    return in_private_mount_namespace([&]() -> std::string {
        if (std::system(("mount -o loop " + image + " " + mounted).c_str()) != 0) return CANNOT_MOUNT;
        return body(mounted);
    });
}

KeepgenProcess::KeepgenProcess(const std::vector<std::string>& arguments, const RunOptions& options) {
    // Chosen before the fork, so that staging happens in the test process and its errors can still
    // reach the test as exceptions.
    std::string binary = binary_to_run(options);
    pid_t parent = getpid();
    int out[2], err[2];
    check(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");
    if (options.controlling_terminal) {
        struct termios raw = {};
        // Raw mode turns off echo and newline translation, so console text arrives as written,
        // "\n" not becoming "\r\n".
        cfmakeraw(&raw);
        pid_ = forkpty(&master_, nullptr, &raw, nullptr);
    } else {
        pid_ = fork();
        // A new session has no controlling terminal, so opening /dev/tty fails in keepgen.
        if (pid_ == 0) setsid();
    }
    check(pid_ >= 0, "fork");
    if (pid_ == 0) exec_child(arguments, options, binary, out[1], err[1], parent);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

KeepgenProcess::~KeepgenProcess() {
    // finish() sets pid_ to -1, so a finished run is not killed or reaped again. Otherwise
    // finish() is used here to close the descriptors and reap the child.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        finish();
    }
}

bool KeepgenProcess::wait_for_console(const std::string& text) {
    constexpr int WAIT_MS = 10000;
    auto started = std::chrono::steady_clock::now();
    while (master_ >= 0 && console_.find(text) == std::string::npos) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (waited.count() >= WAIT_MS) return false;
        pollfd watched = {master_, POLLIN, 0};
        // Only the time left is granted: after 9400 ms, poll gets 600. Text that arrives in small
        // pieces therefore does not extend the wait.
        int ready = poll(&watched, 1, static_cast<int>(WAIT_MS - waited.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[4096];
        ssize_t got = read(master_, chunk, sizeof chunk);
        if (got <= 0 && errno != EINTR) return false;
        if (got > 0) console_.append(chunk, static_cast<std::size_t>(got));
    }
    return console_.find(text) != std::string::npos;
}

// To be called once per object, as collect closes the descriptors and the wait uses up the pid.
RunResult KeepgenProcess::finish() {
    RunResult result;
    std::string sinks[3];
    int fds[3] = {master_, err_, out_};
    if (master_ < 0) {
        fds[0] = err_;
        fds[1] = out_;
        // The shift by one keeps standard error in sinks[1] and standard output in sinks[2], with
        // the console in sinks[0] left empty.
        collect(pid_, fds, sinks + 1, 2);
    } else {
        collect(pid_, fds, sinks, 3);
    }
    result.console = console_ + sinks[0];
    result.standard_error = sinks[1];
    result.standard_output = sinks[2];

    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) check(errno == EINTR, "waitpid");
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        result.signalled = true;
        // SIGKILL (9) gives 137; `signalled` tells this apart from a plain exit with 137.
        result.status = 128 + WTERMSIG(status);
    } else {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

RunResult run_keepgen(const std::vector<std::string>& arguments, const RunOptions& options) {
    return KeepgenProcess(arguments, options).finish();
}

ScratchFolder::ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/keepgen-test-XXXXXX";
    check(mkdtemp(&templ[0]) != nullptr, "mkdtemp");
    path_ = templ;
}

namespace {
// Pre-order, so that a folder a test made unreadable opens again before
// its entries are visited.
int make_removable(const char* path, const struct stat* status, int kind, struct FTW*) {
    // The mask drops the file type from st_mode and keeps the permission bits, so 0555 becomes
    // 0755.
    if (kind == FTW_D || kind == FTW_DNR) chmod(path, (status->st_mode & 07777) | S_IRWXU);
    return 0;
}
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
int give_entry(const char* path, const struct stat*, int, struct FTW*) {
    // lchown changes a symbolic link itself, not the file it points to.
    return lchown(path, UNPRIVILEGED_ID, UNPRIVILEGED_ID);
}
}  // namespace

ScratchFolder::~ScratchFolder() {
    nftw(path_.c_str(), make_removable, 16, FTW_PHYS);
    // FTW_DEPTH visits entries before their folder, which must be empty to be removed; FTW_PHYS
    // keeps the walk from following links out of the scratch folder.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void ScratchFolder::give_to_unprivileged_user() const {
    if (running_as_root()) nftw(path_.c_str(), give_entry, 16, FTW_PHYS);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    check(static_cast<bool>(stream), "open for writing");
    stream << content;
    check(static_cast<bool>(stream), "write");
}

std::string read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    // For an empty file this sets the failbit on `content`, but str() still returns "".
    content << stream.rdbuf();
    return content.str();
}

bool file_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> list_folder(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    check(folder != nullptr, "opendir");
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    // readdir promises no order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}
