#!/usr/bin/env python3
"""Memory per held fleet target. Prints figures; asserts nothing.

  bench/fleet_held.py [--build build-bench-rel] [--targets 1000]

corvane with a fleet module and the fast fake ipmitool (answers at once from
the fixtures) is scraped at /ipmi for --targets distinct targets, one after
another: every target's state (client, collectors, caches, its own registry)
stays held, and no two scrapes run at once, so no thread's malloc arena is
counted as a target's. RSS is read after the first 100 targets and after
all; the growth between them, divided by the targets added, is the cost of
one held target (target: under 64 KiB). Once with the designed families
only, once with extra_metrics: [sensors, status]. Loopback only; every
process started here is stopped by its PID.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

MODULE = """modules:
  default:
    user: admin
    password: bench
    cache_ttl: 1h
    targets: [10.0.0.0/8]
{extra}fleet:
  max_targets: {max_targets}
  target_idle: 1h
"""


def held(binary, fastbin, n, extra):
    settings = MODULE.format(extra=extra, max_targets=n + 10)
    with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary, settings=settings) as e:
        e.start()
        warm = 100
        rss = {}
        for i in range(n):
            target = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
            status = b.get(e.port, "/ipmi?target=" + target)[0]
            if status != 200:
                raise RuntimeError("scrape of %s: status %d" % (target, status))
            if i + 1 in (warm, n):
                rss[i + 1] = b.rss_mib(e.pid)
        per = 1024 * (rss[n] - rss[warm]) / (n - warm)
        return rss[warm], rss[n], per


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(b.ROOT, "build-bench-rel"))
    ap.add_argument("--targets", type=int, default=1000)
    args = ap.parse_args()
    if args.targets <= 100:
        sys.exit("--targets must be over 100")
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "corvane")
    fastbin = os.path.join(build, "bench-tools", "fastbin")
    if not os.path.exists(os.path.join(fastbin, "ipmitool")):
        sys.exit(fastbin + "/ipmitool missing: run scripts/bench once")
    print(b.machine())
    for name, extra in (("designed families", ""),
                        ("extra_metrics: [sensors, status]",
                         "    extra_metrics: [sensors, status]\n")):
        r100, rn, per = held(binary, fastbin, args.targets, extra)
        print("  held targets, %-34s RSS %.1f MiB at 100, %.1f MiB at %d: %.1f KiB per target "
              "(target < 64: %s)" % (name, r100, rn, args.targets, per, "yes" if per < 64 else "NO"),
              flush=True)


if __name__ == "__main__":
    main()
