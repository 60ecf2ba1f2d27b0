#!/usr/bin/env python3
"""Hung BMCs beside healthy ones in fleet mode. Prints figures; asserts
nothing.

  bench/fleet_hung.py [--hung 40] [--healthy 10] [--slots 4] [--queue 8]
                      [--interval 15] [--rounds 5] [--binary PATH]

corvane's /ipmi route, with the bash fake ipmitool: the hung targets'
ipmitool never answers (it sleeps until killed at the module's time-out of
5 s), the healthy ones answer at once. Every target is scraped once per
interval as Prometheus does (10 s scrape time-out), the scrapes spread
evenly over the interval. It prints, for the healthy targets, how many
scrapes were answered 200 with every collector up, for the first round
(before any hung BMC has shown itself) and for the rounds after it, and the
most children that ran at once. Target: at least 95 % after the first round.
Loopback only; every process started here is stopped by its PID.
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

SETTINGS = """modules:
  default:
    user: admin
    password: bench
    timeout: 5s
    cache_ttl: 30s
    targets: [127.0.0.0/8]
fleet:
  max_children: {slots}
  queue_size: {queue}
"""


def scrape(port, target):
    """200 with every collector's ipmi_up 1."""
    try:
        status, body, _ = b.get(port, "/ipmi?target=" + target, timeout=15,
                                headers={"X-Prometheus-Scrape-Timeout-Seconds": "10"})
    except OSError:
        return False
    if status != 200:
        return False
    up = [v for (name, _), v in b.harness.parse_metrics(body.decode()).items() if name == "ipmi_up"]
    return len(up) == 5 and all(v == 1 for v in up)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hung", type=int, default=40)
    ap.add_argument("--healthy", type=int, default=10)
    ap.add_argument("--slots", type=int, default=4)
    ap.add_argument("--queue", type=int, default=8)
    ap.add_argument("--interval", type=float, default=15)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=4,
                    help="rounds in which the hung BMCs are still being found out")
    ap.add_argument("--binary", default=None)
    args = ap.parse_args()

    hung = ["127.0.1.%d" % (i + 1) for i in range(args.hung)]
    healthy = ["127.0.2.%d" % (i + 1) for i in range(args.healthy)]
    # Spread evenly: each stretch of an interval sees hung and healthy scrapes alike.
    order = [t for _, t in sorted([(i / len(hung), t) for i, t in enumerate(hung)] +
                                  [((j + 0.5) / len(healthy), t) for j, t in enumerate(healthy)])]

    print(b.machine())
    settings = SETTINGS.format(slots=args.slots, queue=args.queue)
    with b.Exporter(binary=args.binary, settings=settings,
                    env={"FAKE_IPMITOOL_HANG_SECONDS": "60"}) as e:
        for t in hung:
            with open(os.path.join(e.ctl, "host-%s.mode" % t), "w") as f:
                f.write("hang")
        e.start()
        results = {}  # round -> [ok, total] for the healthy targets
        peak = [0]
        lock = threading.Lock()
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                n = sum(1 for _, state, _ in b.harness.children_of(e.pid) if state != "Z")
                peak[0] = max(peak[0], n)
                time.sleep(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        threads = []
        step = args.interval / len(order)
        t0 = time.time()
        for r in range(args.rounds):
            for i, t in enumerate(order):
                at = t0 + r * args.interval + i * step
                time.sleep(max(0, at - time.time()))

                def one(t=t, r=r):
                    ok = scrape(e.port, t)
                    if t in healthy:
                        with lock:
                            res = results.setdefault(r, [0, 0])
                            res[0] += ok
                            res[1] += 1

                th = threading.Thread(target=one)
                th.start()
                threads.append(th)
        for th in threads:
            th.join()
        stop.set()
        watcher.join()
        e.stop_all()

    pct = lambda v: 100.0 * v[0] / v[1] if v[1] else 0.0
    warm = [sum(results[r][k] for r in results if r < args.warmup) for k in (0, 1)]
    rest = [sum(results[r][k] for r in results if r >= args.warmup) for k in (0, 1)]
    print("  %d hung and %d healthy targets, %d slots, queue %d, every %.0f s, %d rounds"
          % (args.hung, args.healthy, args.slots, args.queue, args.interval, args.rounds))
    print("  healthy scrapes answered 200 with every collector up, by round: %s"
          % " ".join("%d/%d" % tuple(results[r]) for r in sorted(results)))
    print("  while the hung BMCs show themselves (first %d rounds): %d of %d (%.0f %%)"
          % (args.warmup, warm[0], warm[1], pct(warm)))
    print("  after: %d of %d (%.1f %%; target >= 95 %%: %s)"
          % (rest[0], rest[1], pct(rest), "yes" if pct(rest) >= 95 else "NO"))
    print("  most children at once: %d" % peak[0])


if __name__ == "__main__":
    main()
