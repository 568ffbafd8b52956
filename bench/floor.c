/*
 * The floors of the benchmark: what the least program doing keepgen's job
 * would do, in C, with nothing but the system calls the job cannot go
 * without. And the timer that runs keepgen and its peer in turns.
 *
 *   floor unchanged FOLDER
 *       reads FOLDER, and for each NAME.dat in it (in byte order) opens,
 *       reads and closes NAME.dat and NAME.B1, and compares the two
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
#include <sys/stat.h>
#include <sys/wait.h>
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

/* One run of ARGV, without a terminal (a session of its own) and with its
 * standard streams on /dev/null; its time in ms. */
static double timed_run(const char *prepare, char **argv) {
  if (prepare[0] && strcmp(prepare, "true") != 0 && system(prepare) == -1) fail("cannot run", prepare);
  double start = now_ms();
  pid_t child = fork();
  if (child < 0) fail("cannot start", argv[0]);
  if (child == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
  }
  return now_ms() - start;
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
  fputs("usage: floor unchanged FOLDER | write FOLDER NUMBER | clone FILE COPY |\n"
        "       files FOLDER COUNT BYTES same|differ SUFFIX... | time RUNS PREPARE A... -- B...\n",
        stderr);
  return 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "unchanged") == 0) return unchanged(argv[2]);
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
