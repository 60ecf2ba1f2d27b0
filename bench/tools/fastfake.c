/* A stand-in for ipmitool that answers at once from a fixture, for timing
 * what the exporter itself costs around its children. It skips ipmitool's
 * options, joins the command words with "_" and copies
 * $FASTFAKE_DIR/<words>.txt to standard output: "sdr elist full" ->
 * sdr_elist_full.txt. A missing fixture fails as ipmitool does (exit 1).
 * Built static, so that its own start-up is a bare exec. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* dir = getenv("FASTFAKE_DIR");
  char path[4096];
  size_t n = 0;
  if (!dir) dir = ".";
  n = (size_t)snprintf(path, sizeof path, "%s/", dir);
  int words = 0;
  for (int i = 1; i < argc && n < sizeof path - 8; i++) {
    const char* a = argv[i];
    if (!strcmp(a, "-H") || !strcmp(a, "-U") || !strcmp(a, "-I") || !strcmp(a, "-p") ||
        !strcmp(a, "-P") || !strcmp(a, "-C") || !strcmp(a, "-L")) {
      i++;
      continue;
    }
    if (a[0] == '-') continue;
    n += (size_t)snprintf(path + n, sizeof path - n, "%s%s", words++ ? "_" : "", a);
  }
  if (n >= sizeof path - 8) return 2;
  strcpy(path + n, ".txt");
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "fastfake: no fixture %s\n", path);
    return 1;
  }
  static char buf[1 << 16];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < got;) {
      ssize_t w = write(1, buf + off, (size_t)(got - off));
      if (w <= 0) return 1;
      off += w;
    }
  }
  return 0;
}
