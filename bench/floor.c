/*
 * The floors of the benchmark: what the least program doing keepgen's job
 * would do, in C, with nothing but the system calls the job cannot go
 * without. And the timer that runs keepgen and its peer in turns.
 *
 *   floor unchanged FOLDER
 *       reads FOLDER, and for each NAME.dat in it (in byte order) opens,
 *       reads and closes NAME.dat and NAME.B1, and compares the two
 *   floor calls FOLDER
 *       the same with exactly the system calls keepgen makes for an
 *       unchanged small file of a wildcard: the folder opened, locked and
 *       read once; for each file its open, its look (statx), its lease and
 *       shared lock, the same for NAME.B1 with its record lock in place of
 *       the lease and its owner record read (fgetxattr), one read of each,
 *       both closed
 *   floor readdir FOLDER
 *       reads FOLDER once, every entry and its kind, as keepgen's reading
 *       of a folder must at the least
 *   floor rchar COMMAND...
 *       runs COMMAND without a terminal and prints the bytes its reads
 *       returned (rchar of /proc/PID/io, read before it is reaped)
 *   floor write FOLDER NUMBER
 *       for each NAME.dat in FOLDER: reads it, creates NAME.B<NUMBER>,
 *       writes it, fdatasync, close; then one fsync of FOLDER
 *   floor clone FILE COPY
 *       clones FILE into a new COPY (FICLONE), fsync COPY, fsync its folder
 *   floor files FOLDER COUNT BYTES same|differ SUFFIX...
 *       makes COUNT sets of files fNNNNN SUFFIX of BYTES bytes each, with
 *       the same content for every suffix of a set, or a different one
 *   floor time RUNS PREPARE A... -- B...
 *       runs A and B in turns (A B A B ...), RUNS times each after one
 *       pair not counted, each without a terminal and with nothing on its
 *       standard streams; PREPARE, a shell command, before every run, not
 *       timed. Prints, in ms, A's median, min and max, B's median, min and
 *       max, and the median of the ratios A/B taken pair by pair.
 *   floor rounds RUNS PREPARE A... -- B... [-- C...]
 *       runs the commands in turns as time does, and prints each round's
 *       times in ms, one line a round, for ratios that need more than two
 *       commands
 *
 * Exit status 0, or 1 with a message on standard error when a step fails
 * (the timer does not judge what the commands return).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum { BUFFER_BYTES = 65536 };
static char first[BUFFER_BYTES], second[BUFFER_BYTES];

static void fail(const char *what, const char *name) {
  fprintf(stderr, "floor: %s %s: ", what, name);
  perror(NULL);
  exit(1);
}

static int by_bytes(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The stems of the NAME.dat files of FOLDER, sorted; their count in *count. */
static char **stems(const char *folder, size_t *count) {
  DIR *dir = opendir(folder);
  if (!dir) fail("cannot read", folder);
  char **names = NULL;
  size_t used = 0, room = 0;
  for (struct dirent *entry; (entry = readdir(dir));) {
    size_t length = strlen(entry->d_name);
    if (length <= 4 || strcmp(entry->d_name + length - 4, ".dat") != 0) continue;
    if (used == room) {
      room = room ? room * 2 : 1024;
      names = realloc(names, room * sizeof *names);
      if (!names) fail("no memory for", folder);
    }
    names[used] = strndup(entry->d_name, length - 4);
    if (!names[used++]) fail("no memory for", folder);
  }
  closedir(dir);
  qsort(names, used, sizeof *names, by_bytes);
  *count = used;
  return names;
}

/* Reads the whole of PATH into BUFFER (at most its size); returns the bytes.
 * One read answers for a file smaller than the buffer. */
static size_t read_file(const char *path, char *buffer) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  size_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer + total, BUFFER_BYTES - total);
    if (got < 0) fail("cannot read", path);
    total += (size_t)got;
    if (got == 0 || total < BUFFER_BYTES) break;
    total = 0; /* a large file: only its length and last block are kept */
  }
  close(fd);
  return total;
}

static int unchanged(const char *folder) {
  size_t count;
  char **names = stems(folder, &count);
  char path[4096];
  size_t differ = 0;
  for (size_t i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s/%s.dat", folder, names[i]);
    size_t a = read_file(path, first);
    snprintf(path, sizeof path, "%s/%s.B1", folder, names[i]);
    size_t b = read_file(path, second);
    differ += a != b || memcmp(first, second, a) != 0;
  }
  return differ > 0 ? 2 : 0;
}

static void count_break(int signal_number) { (void)signal_number; }

/* One file of keepgen's unchanged check, call by call; 1 when it differs. */
static int check_as_keepgen(int folder, const char *name, const char *generation) {
  struct statx look;
  char record[512];
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int file = openat(folder, name, flags);
  if (file < 0) fail("cannot open", name);
  statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &look);
  int leased = fcntl(file, F_SETLEASE, F_RDLCK) == 0;
  flock(file, LOCK_SH | LOCK_NB);
  struct flock shared = {.l_type = F_RDLCK, .l_whence = SEEK_SET};
  if (!leased) fcntl(file, F_OFD_SETLK, &shared);
  int newest = openat(folder, generation, flags);
  if (newest < 0) fail("cannot open", generation);
  statx(newest, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &look);
  flock(newest, LOCK_SH | LOCK_NB);
  fcntl(newest, F_OFD_SETLK, &shared);
  fgetxattr(newest, "user.keepgen.owner", record, sizeof record);
  size_t size = (size_t)look.stx_size < BUFFER_BYTES ? (size_t)look.stx_size : BUFFER_BYTES;
  ssize_t a = pread(file, first, size, 0);
  ssize_t b = pread(newest, second, size, 0);
  close(file);
  close(newest);
  return a != b || a < 0 || memcmp(first, second, (size_t)a) != 0;
}

static int calls(const char *folder_name) {
  struct sigaction action = {.sa_handler = count_break, .sa_flags = SA_RESTART};
  sigaction(SIGIO, &action, NULL);
  int folder = open(folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || flock(folder, LOCK_EX | LOCK_NB) != 0) fail("cannot lock", folder_name);
  size_t count;
  char **names = stems(folder_name, &count);
  char name[4096], generation[4096];
  size_t differ = 0;
  for (size_t i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "%s.dat", names[i]);
    snprintf(generation, sizeof generation, "%s.B1", names[i]);
    differ += (size_t)check_as_keepgen(folder, name, generation);
  }
  close(folder);
  return differ > 0 ? 2 : 0;
}

static int read_whole_folder(const char *folder_name) {
  DIR *dir = opendir(folder_name);
  if (!dir) fail("cannot read", folder_name);
  size_t entries = 0, regular = 0;
  for (struct dirent *entry; (entry = readdir(dir));) {
    ++entries;
    regular += entry->d_type == DT_REG;
  }
  closedir(dir);
  return entries > regular + 2 ? 2 : 0;
}

static void flush_folder(const char *folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) fail("cannot flush", folder);
  close(fd);
}

static int write_generations(const char *folder, const char *number) {
  size_t count;
  char **names = stems(folder, &count);
  char path[4096];
  for (size_t i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s/%s.dat", folder, names[i]);
    size_t bytes = read_file(path, first);
    snprintf(path, sizeof path, "%s/%s.B%s", folder, names[i], number);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create", path);
    if (write(fd, first, bytes) != (ssize_t)bytes || fdatasync(fd) != 0) fail("cannot write", path);
    close(fd);
  }
  flush_folder(folder);
  return 0;
}

static int clone(const char *file, const char *copy) {
  int from = open(file, O_RDONLY | O_CLOEXEC);
  if (from < 0) fail("cannot open", file);
  int to = open(copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (to < 0) fail("cannot create", copy);
  if (ioctl(to, FICLONE, from) != 0) fail("cannot clone into", copy);
  if (fsync(to) != 0) fail("cannot flush", copy);
  close(to);
  close(from);
  char *slash = strrchr(copy, '/');
  if (!slash) {
    flush_folder(".");
  } else {
    *slash = '\0';
    flush_folder(slash == copy ? "/" : copy);
  }
  return 0;
}

static unsigned long long state = 88172645463325252ULL;
static unsigned long long next_random(void) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

static int make_files(const char *folder, long count, long bytes, int same, char **suffixes, int suffix_count) {
  if (bytes > BUFFER_BYTES) bytes = BUFFER_BYTES;
  char path[4096];
  for (long index = 1; index <= count; ++index) {
    for (int s = 0; s < suffix_count; ++s) {
      if (s == 0 || !same)
        for (long at = 0; at < bytes; at += 8) {
          unsigned long long word = next_random();
          memcpy(first + at, &word, (size_t)(bytes - at < 8 ? bytes - at : 8));
        }
      snprintf(path, sizeof path, "%s/f%05ld%s", folder, index, suffixes[s]);
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, first, (size_t)bytes) != bytes || close(fd) != 0) fail("cannot write", path);
    }
  }
  return 0;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Starts ARGV without a terminal (a session of its own), its standard
 * input and output on /dev/null and its standard error on a pipe, as under
 * cron or a journal; the pipe's end to read in *errors. */
static pid_t start_run(char **argv, int *errors) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) fail("cannot make a pipe for", argv[0]);
  pid_t child = fork();
  if (child < 0) fail("cannot start", argv[0]);
  if (child == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(pipe_ends[1], 2);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(pipe_ends[1]);
  *errors = pipe_ends[0];
  return child;
}

/* Reads the pipe to its end, as its reader would, and closes it. */
static void drain(int errors) {
  while (read(errors, first, sizeof first) > 0) {
  }
  close(errors);
}

/* One run of ARGV as start_run starts it; its time in ms. */
static double timed_run(const char *prepare, char **argv) {
  if (prepare[0] && strcmp(prepare, "true") != 0 && system(prepare) == -1) fail("cannot run", prepare);
  double start = now_ms();
  int errors;
  pid_t child = start_run(argv, &errors);
  drain(errors);
  int status;
  while (waitpid(child, &status, 0) < 0) {
  }
  return now_ms() - start;
}

/* The bytes that the reads of ARGV returned, from its /proc entry while it
 * is still a zombie. */
static int read_bytes(char **argv) {
  int errors;
  pid_t child = start_run(argv, &errors);
  drain(errors);
  siginfo_t info;
  while (waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT) != 0) {
  }
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/io", (int)child);
  FILE *io = fopen(path, "r");
  long long bytes = -1;
  while (io && fgets(line, sizeof line, io))
    if (sscanf(line, "rchar: %lld", &bytes) == 1) break;
  if (io) fclose(io);
  int status;
  waitpid(child, &status, 0);
  if (bytes < 0) fail("cannot read the io counts of", argv[0]);
  printf("%lld\n", bytes);
  return 0;
}

/* RUNS rounds of the commands in turn, after one not counted: each
 * round's times on a line. */
static int rounds(int runs, const char *prepare, char ***commands, int count) {
  for (int round = 0; round <= runs; ++round) {
    for (int c = 0; c < count; ++c) {
      double ms = timed_run(prepare, commands[c]);
      if (round > 0) printf(c + 1 < count ? "%.3f " : "%.3f\n", ms);
    }
  }
  return 0;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static const char *figure(double ms, char *text) {
  sprintf(text, ms < 10 ? "%.2f" : "%.1f", ms);
  return text;
}

static int time_pair(int runs, const char *prepare, char **a, char **b) {
  double *times_a = calloc((size_t)runs, sizeof(double));
  double *times_b = calloc((size_t)runs, sizeof(double));
  double *ratios = calloc((size_t)runs, sizeof(double));
  if (!times_a || !times_b || !ratios) fail("no memory for", "the times");
  timed_run(prepare, a);
  timed_run(prepare, b);
  for (int i = 0; i < runs; ++i) {
    times_a[i] = timed_run(prepare, a);
    times_b[i] = timed_run(prepare, b);
    ratios[i] = times_a[i] / times_b[i];
  }
  double ratio = median(ratios, runs);
  double median_a = median(times_a, runs), median_b = median(times_b, runs);
  char t[6][32];
  printf("%s %s %s %s %s %s %.3f\n", figure(median_a, t[0]), figure(times_a[0], t[1]), figure(times_a[runs - 1], t[2]),
         figure(median_b, t[3]), figure(times_b[0], t[4]), figure(times_b[runs - 1], t[5]), ratio);
  return 0;
}

static int usage(void) {
  fputs("usage: floor unchanged FOLDER | calls FOLDER | readdir FOLDER | write FOLDER NUMBER |\n"
        "       clone FILE COPY | files FOLDER COUNT BYTES same|differ SUFFIX... | rchar COMMAND... |\n"
        "       time RUNS PREPARE A... -- B... | rounds RUNS PREPARE A... -- B... [-- C...]\n",
        stderr);
  return 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "unchanged") == 0) return unchanged(argv[2]);
  if (argc == 3 && strcmp(argv[1], "calls") == 0) return calls(argv[2]);
  if (argc == 3 && strcmp(argv[1], "readdir") == 0) return read_whole_folder(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "rchar") == 0) return read_bytes(argv + 2);
  if (argc >= 7 && strcmp(argv[1], "rounds") == 0 && atoi(argv[2]) > 0) {
    char **commands[8];
    int count = 0;
    commands[count++] = argv + 4;
    for (int at = 4; at < argc && count < 8; ++at) {
      if (strcmp(argv[at], "--") != 0) continue;
      argv[at] = NULL;
      if (at + 1 >= argc) return usage();
      commands[count++] = argv + at + 1;
    }
    if (count < 2) return usage();
    return rounds(atoi(argv[2]), argv[3], commands, count);
  }
  if (argc == 4 && strcmp(argv[1], "write") == 0) return write_generations(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "clone") == 0) return clone(argv[2], argv[3]);
  if (argc >= 7 && strcmp(argv[1], "files") == 0)
    return make_files(argv[2], atol(argv[3]), atol(argv[4]), strcmp(argv[5], "same") == 0, argv + 6, argc - 6);
  if (argc >= 7 && strcmp(argv[1], "time") == 0 && atoi(argv[2]) > 0) {
    int split = 4;
    while (split < argc && strcmp(argv[split], "--") != 0) ++split;
    if (split == 4 || split >= argc - 1) return usage();
    argv[split] = NULL;
    return time_pair(atoi(argv[2]), argv[3], argv + 4, argv + split + 1);
  }
  return usage();
}
