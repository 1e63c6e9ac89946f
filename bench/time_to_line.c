/* Times how long a program takes from its start to a line of its output that holds a text, over
   several runs, and prints the median, mean, minimum and maximum. After each run the program is
   asked to end (SIGTERM to its process group) and waited for, outside the timing.

   Usage: time_to_line RUNS TEXT PROGRAM [ARGS...] */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static void end_child(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

/* Milliseconds from the start of PROGRAM to TEXT in its standard output, or -1. */
static double one_run(const char *text, char **program) {
  int out[2];
  if (pipe(out) != 0) return -1;
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    execvp(program[0], program);
    _exit(127);
  }
  close(out[1]);
  size_t cap = 1 << 16, len = 0;
  char *seen = malloc(cap + 1);
  double took = -1;
  for (;;) {
    if (len == cap) {
      cap *= 2;
      seen = realloc(seen, cap + 1);
    }
    ssize_t n = read(out[0], seen + len, cap - len);
    if (n <= 0) break;
    len += (size_t)n;
    seen[len] = '\0';
    if (strstr(seen, text) != NULL) {
      took = now_ms() - start;
      break;
    }
  }
  free(seen);
  end_child(pid);
  close(out[0]);
  return took;
}

int main(int argc, char **argv) {
  if (argc < 4 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: time_to_line RUNS TEXT PROGRAM [ARGS...]\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  double *times = malloc(sizeof(double) * (size_t)runs);
  double sum = 0;
  for (int i = 0; i < runs; i++) {
    times[i] = one_run(argv[2], argv + 3);
    if (times[i] < 0) {
      fprintf(stderr, "%s never printed \"%s\"\n", argv[3], argv[2]);
      return 1;
    }
    sum += times[i];
  }
  qsort(times, (size_t)runs, sizeof(double), by_value);
  printf("median_ms %.2f\nmean_ms %.2f\nmin_ms %.2f\nmax_ms %.2f\nruns %d\n", times[runs / 2],
         sum / runs, times[0], times[runs - 1], runs);
  return 0;
}
