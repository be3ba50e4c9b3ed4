// runner OUT PROGRAM [ARGS...]: runs PROGRAM and writes to OUT one line
// "wall user system maxrss_kib" (seconds, seconds, seconds, KiB), then
// exits with the program's status. Stands in for /usr/bin/time where that
// is not installed; standard input and output pass through.
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static double Seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("usage: runner OUT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    std::perror("runner");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::FILE *out = std::fopen(argv[1], "w");
  if (!out)
    return 2;
  std::fprintf(out, "%.3f %.3f %.3f %ld\n", wall, Seconds(usage.ru_utime), Seconds(usage.ru_stime), usage.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
