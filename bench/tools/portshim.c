/* Runs the real ipmitool with "-p $BENCH_IPMI_PORT" added, so that the
 * exporter, which passes no port, talks to a simulated BMC on a private port
 * and leaves UDP 623 to others. Everything else (arguments, environment,
 * descriptors) goes through unchanged.
 *
 * With BENCH_SHIM_LOG set, the shim starts ipmitool as its child instead of
 * becoming it, and appends one line per run to that file:
 *   TAG START_NS END_NS
 * (CLOCK_MONOTONIC, TAG from BENCH_SHIM_TAG), taken just before the start and
 * just after the exit of ipmitool. That lets the benchmark tell the time
 * spent inside ipmitool from the time its caller spends around it, for the
 * exporter and the floor client alike: ipmitool against the simulator varies
 * by tens of milliseconds from run to run, far more than the difference
 * being measured. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const char* port = getenv("BENCH_IPMI_PORT");
  const char* real = getenv("BENCH_IPMITOOL");
  const char* log = getenv("BENCH_SHIM_LOG");
  if (!real) real = "/usr/bin/ipmitool";
  char** args = calloc((size_t)argc + 3, sizeof *args);
  if (!args) return 1;
  int n = 0;
  args[n++] = (char*)real;
  if (port && *port) {
    args[n++] = "-p";
    args[n++] = (char*)port;
  }
  for (int i = 1; i < argc; i++) args[n++] = argv[i];
  args[n] = NULL;
  if (!log || !*log) {
    execv(real, args);
    perror("portshim: execv");
    return 127;
  }

  /* ipmitool stays in our process group, so a kill of the group that the
   * exporter made for us reaches it too. */
  long long start = now_ns();
  pid_t pid;
  int rc = posix_spawn(&pid, real, NULL, NULL, args, environ);
  if (rc != 0) {
    fprintf(stderr, "portshim: %s: %s\n", real, strerror(rc));
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  long long end = now_ns();
  const char* tag = getenv("BENCH_SHIM_TAG");
  char line[1024];
  int len = snprintf(line, sizeof line, "%s %lld %lld", tag && *tag ? tag : "-", start, end);
  for (int i = 1; i < argc && len < (int)sizeof line - 2; i++)
    len += snprintf(line + len, sizeof line - 1 - (size_t)len, " %s", argv[i]);
  if (len > (int)sizeof line - 2) len = (int)sizeof line - 2;
  line[len++] = '\n';
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line, (size_t)len) != len)
      perror("portshim: log"); /* one write: O_APPEND keeps lines whole */
    close(fd);
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
