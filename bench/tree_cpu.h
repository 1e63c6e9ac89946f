/* CPU time (user and system, in milliseconds) used so far by this process and its children,
   such as a web view's web and network processes. Wall time on a loaded machine varies several
   times over; the CPU time a piece of work takes varies far less, so the benchmarks report both.
   Read from /proc; the clock's tick (10 ms) is the resolution. */
#ifndef QUARVEL_BENCH_TREE_CPU_H
#define QUARVEL_BENCH_TREE_CPU_H

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* utime + stime of one process in ticks; 0 when it cannot be read. */
static inline unsigned long long bench_process_ticks(const char* pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  /* The fields after the command name, which ends at the last ')'. */
  const char* p = strrchr(text, ')');
  if (p == NULL) return 0;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return utime + stime;
}

static inline double bench_tree_cpu_ms(void) {
  unsigned long long ticks = bench_process_ticks("self");
  DIR* tasks = opendir("/proc/self/task");
  if (tasks != NULL) {
    struct dirent* task;
    while ((task = readdir(tasks)) != NULL) {
      if (task->d_name[0] == '.') continue;
      char path[320], children[4096];
      snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
      FILE* f = fopen(path, "r");
      if (f == NULL) continue;
      size_t n = fread(children, 1, sizeof children - 1, f);
      fclose(f);
      children[n] = '\0';
      for (char* pid = strtok(children, " \n"); pid != NULL; pid = strtok(NULL, " \n"))
        ticks += bench_process_ticks(pid);
    }
    closedir(tasks);
  }
  return (double)ticks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

#endif
