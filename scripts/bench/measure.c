// Runs one program and prints what it cost: wall time with sub-millisecond precision, peak
// resident memory, CPU time and the exit status. The benchmark runs every tool through this
// one wrapper so that all columns are measured the same way.
//
//   measure [-i INPUT] [-o OUTPUT] [-t] [-d DIR] -- PROGRAM [ARG...]
//
// -i INPUT   the program's standard input (default /dev/null)
// -o OUTPUT  where the program's standard output and error are kept (default: discarded)
// -t         standard output and error are a pseudo-terminal (80x24) instead of a pipe;
//            standard input stays INPUT, so a program that waits for a key press on a
//            terminal reads its byte (or end of input) from INPUT and never blocks
// -d DIR     working directory of the program
//
// Prints one line on standard output:
//   wall_ms=... maxrss_kib=... user_ms=... sys_ms=... status=... out_bytes=...
// status is the exit code, or 128+signal. In both modes the wrapper drains the program's
// output itself, so a pipe and a terminal cost the program the same except for what the
// program itself does differently. Exits 2 if the program could not be started.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double Milliseconds(const struct timespec* from, const struct timespec* to) {
  return (double)(to->tv_sec - from->tv_sec) * 1e3 + (double)(to->tv_nsec - from->tv_nsec) / 1e6;
}

static double TimevalMs(const struct timeval* tv) {
  return (double)tv->tv_sec * 1e3 + (double)tv->tv_usec / 1e3;
}

static void Usage(void) {
  fprintf(stderr, "usage: measure [-i INPUT] [-o OUTPUT] [-t] [-d DIR] -- PROGRAM [ARG...]\n");
  exit(2);
}

int main(int argc, char** argv) {
  const char* input = "/dev/null";
  const char* output = NULL;
  const char* dir = NULL;
  int useTerminal = 0;
  int opt;
  while ((opt = getopt(argc, argv, "+i:o:td:")) != -1) {
    switch (opt) {
      case 'i': input = optarg; break;
      case 'o': output = optarg; break;
      case 't': useTerminal = 1; break;
      case 'd': dir = optarg; break;
      default: Usage();
    }
  }
  if (optind >= argc) Usage();

  int inFd = open(input, O_RDONLY | O_CLOEXEC);
  if (inFd < 0) {
    fprintf(stderr, "measure: %s: %s\n", input, strerror(errno));
    return 2;
  }
  int keepFd = -1;
  if (output != NULL) {
    keepFd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (keepFd < 0) {
      fprintf(stderr, "measure: %s: %s\n", output, strerror(errno));
      return 2;
    }
  }

  // readFd is the parent's end of the program's output; writeFd the child's.
  int readFd = -1;
  int writeFd = -1;
  if (useTerminal) {
    struct winsize size = {.ws_row = 24, .ws_col = 80};
    if (openpty(&readFd, &writeFd, NULL, NULL, &size) != 0) {
      perror("measure: openpty");
      return 2;
    }
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      perror("measure: pipe");
      return 2;
    }
    readFd = fds[0];
    writeFd = fds[1];
  }
  fcntl(readFd, F_SETFD, FD_CLOEXEC);

  // A failed exec is reported through this pipe, so the wrapper can tell it from a program exit.
  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    perror("measure: pipe");
    return 2;
  }

  struct timespec start;
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    perror("measure: fork");
    return 2;
  }
  if (child == 0) {
    if (useTerminal) {
      setsid();
      ioctl(writeFd, TIOCSCTTY, 0);
    }
    if (dir != NULL && chdir(dir) != 0) {
      int e = errno;
      (void)!write(execPipe[1], &e, sizeof e);
      _exit(127);
    }
    dup2(inFd, STDIN_FILENO);
    dup2(writeFd, STDOUT_FILENO);
    dup2(writeFd, STDERR_FILENO);
    execvp(argv[optind], argv + optind);
    int e = errno;
    (void)!write(execPipe[1], &e, sizeof e);
    _exit(127);
  }
  close(writeFd);
  close(execPipe[1]);
  close(inFd);

  // Drain the program's output until it closes its end (a pseudo-terminal reports EIO then).
  size_t outBytes = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(readFd, buffer, sizeof buffer);
    if (n > 0) {
      outBytes += (size_t)n;
      if (keepFd >= 0) (void)!write(keepFd, buffer, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }

  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  int execError = 0;
  if (read(execPipe[0], &execError, sizeof execError) == (ssize_t)sizeof execError) {
    fprintf(stderr, "measure: %s: %s\n", argv[optind], strerror(execError));
    return 2;
  }

  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("wall_ms=%.3f maxrss_kib=%ld user_ms=%.1f sys_ms=%.1f status=%d out_bytes=%zu\n",
         Milliseconds(&start, &end), usage.ru_maxrss, TimevalMs(&usage.ru_utime),
         TimevalMs(&usage.ru_stime), code, outBytes);
  return 0;
}
