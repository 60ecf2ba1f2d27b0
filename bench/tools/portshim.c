/* Runs the real ipmitool with "-p $BENCH_IPMI_PORT" added, so that the
 * exporter, which passes no port, talks to a simulated BMC on a private port
 * and leaves UDP 623 to others. Everything else (arguments, environment,
 * descriptors) goes through unchanged. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* port = getenv("BENCH_IPMI_PORT");
  const char* real = getenv("BENCH_IPMITOOL");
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
  execv(real, args);
  perror("portshim: execv");
  return 127;
}
