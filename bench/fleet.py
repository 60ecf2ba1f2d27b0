#!/usr/bin/env python3
"""Fleet mode against the peer: one simulated fleet (sim/fleet) scraped
through corvane's /ipmi route and through the FreeIPMI-based exporter's
multi-target route (Debian's prometheus-ipmi-exporter, module "default" of
an ipmi_remote.yml), one after the other in one run, as Prometheus would:
every BMC once per interval, the scrapes spread evenly over it. corvane
runs once per backend (ipmitool, the default, and native: one RMCP+ session
per BMC held across scrapes, no children).

Per exporter and fleet size it prints the CPU per BMC-scrape (the
exporter's own and its children's, less what it costs with no scrape at
all) of a first round, which opens sessions and reads repositories, and
at steady state over the rounds after it; the peak number of children,
RSS at rest and after the run (and its growth per held target, for
corvane), and scrape latency p50/p99 over all BMCs and over the healthy
ones. A last
burst scrapes every BMC at once through corvane, to show the child limit
and the 503 of a full queue.

    bench/fleet.py                    20 and 50 BMCs, 15 s interval, 1 + 4 rounds
    bench/fleet.py --sizes 20 --rounds 2
    bench/fleet.py --backends native --skip-peer

Needs root (UDP 623 on 127.0.0.2 and up, private mount namespaces),
scripts/install-deps --bench, and a built corvane (CORVANE_BINARY or
build-bench-rel/ or build/). Hold /tmp/corvane-e2e.lock while it runs.
Loopback only; everything it starts is stopped by PID.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import benchlib
from benchlib import harness

PEER = "/usr/bin/prometheus-ipmi-exporter"
FLEET = os.path.join(benchlib.SIM, "fleet")

# Logged as in production (info), not at the tests' debug level.
CORVANE_CONFIG = benchlib.SERVER_CONFIG.replace("level: debug", "level: info") + """modules:
  default:
    backend: {backend}
    user: admin
    password: corvane-demo
    timeout: 10s
    cache_ttl: {cache_ttl}
    extra_metrics: [status]
    targets: [127.0.0.0/8]
"""

# The peer's module: the same BMC user, all five collectors that match
# corvane's (bmc, ipmi sensors, chassis, dcmi, sel). FreeIPMI needs the
# opensesspriv workaround for the simulated BMC (ipmi_sim): without it
# every session fails with "privilege level cannot be obtained for this
# user", and the figures would measure failing sessions.
PEER_CONFIG = """modules:
  default:
    user: "admin"
    pass: "corvane-demo"
    driver: "LAN_2_0"
    privilege: "admin"
    timeout: 10000
    collectors: [bmc, ipmi, chassis, dcmi, sel]
    workaround_flags: [opensesspriv]
"""


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu(pid):
    """(own, reaped children's) CPU seconds."""
    f = stat_fields(pid)
    tick = os.sysconf("SC_CLK_TCK")
    return (int(f[11]) + int(f[12])) / tick, (int(f[13]) + int(f[14])) / tick


def live_children(pid):
    """Live children that talk to the fleet: corvane's own single-BMC page
    (its bmc section names 127.0.0.1, where nothing listens here) has
    background runs that the fleet's limit does not count."""
    n = 0
    for child, state, _ in harness.children_of(pid):
        if state == "Z":
            continue
        try:
            with open("/proc/%d/cmdline" % child, "rb") as f:
                if b"\0-H\0127.0.0.1\0" in f.read():
                    continue
        except OSError:
            continue
        n += 1
    return n


class Sampler(threading.Thread):
    """Peak live children and peak RSS of a process, every 10 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_children, self.peak_rss = pid, 0, 0.0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                self.peak_children = max(self.peak_children, live_children(self.pid))
                self.peak_rss = max(self.peak_rss, benchlib.rss_mib(self.pid))
            except OSError:
                pass
            time.sleep(0.01)

    def stop(self):
        self.halt.set()
        self.join()


def scrape_rounds(port, fleet, interval, rounds, timeout_header):
    """Every BMC once per interval, spread over it. (address, status,
    seconds) of every scrape."""
    results = []
    lock = threading.Lock()
    threads = []
    start = time.time() + 0.5
    n = len(fleet)

    def one(addr, at):
        time.sleep(max(0.0, at - time.time()))
        try:
            status, body, took = benchlib.get(
                port, "/ipmi?target=%s&module=default" % addr, timeout=timeout_header + 5,
                headers={"X-Prometheus-Scrape-Timeout-Seconds": str(timeout_header)})
        except OSError:
            status, body, took = 0, b"", float("nan")
        with lock:
            results.append((addr, status, took, up_collectors(body), sessions_opened(body)))

    for r in range(rounds):
        for i, (addr, _, _) in enumerate(fleet):
            t = threading.Thread(target=one, args=(addr, start + r * interval + i * interval / n))
            t.start()
            threads.append(t)
    for t in threads:
        t.join()
    return results


def sessions_opened(body):
    """A native target's sessions opened so far (0 for other pages)."""
    for line in body.decode("utf-8", "replace").splitlines():
        if line.startswith("corvane_ipmi_sessions_opened_total"):
            return float(line.rsplit(" ", 1)[-1])
    return 0.0


def up_collectors(body):
    """(collectors up, collectors reported) by the page's ipmi_up series."""
    up = total = 0
    for line in body.decode("utf-8", "replace").splitlines():
        if line.startswith("ipmi_up{"):
            total += 1
            up += line.rsplit(" ", 1)[-1] == "1"
    return up, total


def measure(name, pid, port, fleet, args):
    base_rss = benchlib.rss_mib(pid)
    # What the exporter costs with no scrape at all (corvane's single-BMC
    # page refreshes in the background, against an address where nothing
    # listens here): taken out of the figures, which are the fleet's.
    idle_s = 30.0  # a whole refresh period of that page
    i_own0, i_kids0 = cpu(pid)
    time.sleep(idle_s)
    i_own1, i_kids1 = cpu(pid)
    idle_own, idle_kids = (i_own1 - i_own0) / idle_s, (i_kids1 - i_kids0) / idle_s
    sampler = Sampler(pid)
    sampler.start()
    # A first round on its own: sessions, repositories, first children.
    own0, kids0 = cpu(pid)
    tf = time.time()
    first = scrape_rounds(port, fleet, args.interval, 1, args.timeout)
    benchlib.wait_until(lambda: live_children(pid) == 0, 15)
    own_f, kids_f = cpu(pid)
    idle = (idle_own + idle_kids) * (time.time() - tf)
    first_ms = 1000 * ((own_f - own0) + (kids_f - kids0) - idle) / max(1, len(first))
    own0, kids0 = own_f, kids_f
    t0 = time.time()
    results = scrape_rounds(port, fleet, args.interval, args.rounds, args.timeout)
    wall = time.time() - t0
    # The children of the last scrapes are reaped within the cut.
    benchlib.wait_until(lambda: live_children(pid) == 0, 15)
    sampler.stop()
    own1, kids1 = cpu(pid)
    n = len(results)
    healthy = {a for a, role, _ in fleet if role in ("ok", "slow")}
    lat = [t for _, s, t, _, _ in results if s == 200]
    lat_ok = [t for a, s, t, _, _ in results if s == 200 and a in healthy]
    # Whether the exporter really collected: ipmi_up of the healthy BMCs'
    # scrapes, collectors up over collectors reported.
    up = sum(u for a, _, _, (u, _), _ in results if a in healthy)
    reported = sum(t for a, _, _, (_, t), _ in results if a in healthy)
    # Sessions per healthy BMC over the run (native only: the page's counter).
    opened = {}
    for a, _, _, _, o in results:
        if a in healthy:
            opened[a] = max(opened.get(a, 0.0), o)
    return {
        "exporter": name, "bmcs": len(fleet), "scrapes": n, "wall": wall,
        "up": up, "up_reported": reported,
        "sessions_per_bmc": sum(opened.values()) / max(1, len(opened)),
        "non200": sum(1 for _, s, _, _, _ in results if s != 200),
        "own_ms": 1000 * (own1 - own0 - idle_own * wall) / n,
        "kids_ms": 1000 * (kids1 - kids0 - idle_kids * wall) / n,
        "idle_ms_per_s": 1000 * (idle_own + idle_kids),
        "first_ms": first_ms,
        "peak_children": sampler.peak_children,
        "rss_base": base_rss, "rss_end": benchlib.rss_mib(pid), "rss_peak": sampler.peak_rss,
        "p50": benchlib.pct(lat, 0.5), "p99": benchlib.pct(lat, 0.99),
        "p50_ok": benchlib.pct(lat_ok, 0.5), "p99_ok": benchlib.pct(lat_ok, 0.99),
    }


def run_corvane(fleet, args, home, backend):
    e = benchlib.Exporter(ipmitool="real", bmc=benchlib.bmc_config(),
                          env={"HOME": home})
    # The route comes from the --config file's modules.
    with open(e.config_path, "w") as f:
        f.write(CORVANE_CONFIG.format(port=e.port, log_path=e.log_path, cache_ttl=args.cache_ttl,
                                      backend=backend))
    try:
        e.start()
        name = "corvane" if backend == "ipmitool" else "corvane-" + backend
        m = measure(name, e.pid, e.port, fleet, args)
        m["limit"] = int(args.max_children) if args.max_children else 4 * os.cpu_count()
        # Held targets: one state per BMC; RSS growth per target.
        m["per_target_kib"] = 1024 * (m["rss_end"] - m["rss_base"]) / len(fleet)
        # Burst: every BMC at once.
        sampler = Sampler(e.pid)
        sampler.start()
        statuses = []
        lock = threading.Lock()

        def one(addr):
            try:
                s = benchlib.get(e.port, "/ipmi?target=" + addr, timeout=args.timeout + 5,
                                 headers={"X-Prometheus-Scrape-Timeout-Seconds": str(args.timeout)})[0]
            except OSError:
                s = 0
            with lock:
                statuses.append(s)

        threads = [threading.Thread(target=one, args=(a,)) for a, _, _ in fleet]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        benchlib.wait_until(lambda: live_children(e.pid) == 0, 15)
        sampler.stop()
        m["burst_peak_children"] = sampler.peak_children
        m["burst_503"] = statuses.count(503)
        m["burst_200"] = statuses.count(200)
        return m
    finally:
        e.stop_all()


def run_peer(fleet, args, tmp):
    conf = os.path.join(tmp, "ipmi_remote.yml")
    with open(conf, "w") as f:
        f.write(PEER_CONFIG)
    port = harness.free_port()
    log = open(os.path.join(tmp, "peer.log"), "wb")
    p = subprocess.Popen([PEER, "--config.file=" + conf, "--web.listen-address=127.0.0.1:%d" % port,
                          "--log.level=warn"],
                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        if not benchlib.wait_until(lambda: _listening(port), 10):
            raise RuntimeError("the peer did not start")
        return measure("ipmi_exporter", p.pid, port, fleet, args)
    finally:
        kids = benchlib.children(p.pid)
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for pid, start in kids:
            benchlib.kill_if_same(pid, start)
        log.close()


def _listening(port):
    try:
        benchlib.get(port, "/", timeout=1)
        return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="20,50")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--interval", type=float, default=15.0)
    ap.add_argument("--timeout", type=float, default=10.0, help="scrape time-out header, seconds")
    ap.add_argument("--cache-ttl", default="30s", help="corvane's module cache_ttl")
    ap.add_argument("--max-children", default="", help="(reported only: the default is used)")
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--backends", default="ipmitool,native", help="corvane's legs, in order")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    if not args.skip_peer and not os.path.exists(PEER):
        sys.exit(PEER + " missing: scripts/install-deps --bench")

    print(benchlib.machine())
    tmp = tempfile.mkdtemp(prefix="corvane-fleet-bench-")
    home = os.path.join(tmp, "home")
    subprocess.run([benchlib.TRIM, os.path.join(home, ".local/usr/share/misc/enterprise-numbers.txt")],
                   check=True, timeout=60)
    rows = []
    try:
        for size in [int(s) for s in args.sizes.split(",")]:
            fdir = os.path.join(tmp, "fleet-%d" % size)
            p = subprocess.run([FLEET, "start", str(size), fdir], capture_output=True, text=True,
                               timeout=900)
            if p.returncode != 0:
                sys.exit("sim/fleet start failed: " + p.stdout + p.stderr)
            try:
                with open(os.path.join(fdir, "fleet.tsv")) as f:
                    fleet = [line.split() for line in f if line.strip()]
                for backend in args.backends.split(","):
                    rows.append(run_corvane(fleet, args, home, backend))
                    print_row(rows[-1])
                if not args.skip_peer:
                    rows.append(run_peer(fleet, args, tmp))
                    print_row(rows[-1])
            finally:
                subprocess.run([FLEET, "stop", fdir], capture_output=True, timeout=300)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print()
    print_table(rows, args)


def print_row(m):
    print("%(exporter)s, %(bmcs)d BMCs: CPU with no scrape %(idle_ms_per_s).2f ms/s (taken out of "
          "the figures); first round CPU/scrape %(first_ms).1f ms; then "
          "%(scrapes)d scrapes, CPU/scrape own %(own_ms).1f ms + children %(kids_ms).1f ms, peak children %(peak_children)d, RSS %(rss_base).1f -> "
          "%(rss_end).1f MiB, p50/p99 %(p50).3f/%(p99).3f s (healthy %(p50_ok).3f/%(p99_ok).3f s), "
          "non-200 %(non200)d, healthy BMCs' ipmi_up %(up)d of %(up_reported)d, "
          "sessions per healthy BMC %(sessions_per_bmc).1f (native only)" % m, flush=True)


def print_table(rows, args):
    print("interval %.0f s, a first round and %d rounds at steady state, scrape time-out %.0f s, "
          "corvane cache_ttl %s" % (args.interval, args.rounds, args.timeout, args.cache_ttl))
    print("| exporter | BMCs | CPU per BMC-scrape, first round (ms) | "
          "CPU per BMC-scrape at steady state, own + children (ms) | peak children | "
          "RSS start / end (MiB) | p50 / p99 all (s) | p50 / p99 healthy (s) | "
          "healthy ipmi_up, up / reported |")
    print("|---|---|---|---|---|---|---|---|---|")
    for m in rows:
        print("| %s | %d | %.1f | %.1f + %.1f = %.1f | %d | %.1f / %.1f | %.3f / %.3f | %.3f / %.3f | "
              "%d / %d |" % (
                  m["exporter"], m["bmcs"], m["first_ms"], m["own_ms"], m["kids_ms"], m["own_ms"] + m["kids_ms"],
                  m["peak_children"], m["rss_base"], m["rss_end"], m["p50"], m["p99"],
                  m["p50_ok"], m["p99_ok"], m["up"], m["up_reported"]))
    by = {(m["exporter"], m["bmcs"]): m for m in rows}
    for m in rows:
        if not m["exporter"].startswith("corvane"):
            continue
        peer = by.get(("ipmi_exporter", m["bmcs"]))
        # A peer figure counts only when the peer really collected.
        if peer and peer["up"] < peer["up_reported"]:
            print("%d BMCs: the peer's healthy ipmi_up %d of %d: its figures do not count"
                  % (m["bmcs"], peer["up"], peer["up_reported"]))
            peer = None
        ratio = ((m["own_ms"] + m["kids_ms"]) / (peer["own_ms"] + peer["kids_ms"])
                 if peer else float("nan"))
        if m["exporter"] != "corvane":
            print("%d BMCs, %s: CPU per BMC-scrape at steady state / peer's %.4f (target <= 0.02: %s); "
                  "peak children %d; sessions per healthy BMC over the run %.1f; healthy p50 "
                  "%.3f s; RSS growth per held target %.1f KiB" % (
                      m["bmcs"], m["exporter"], ratio, "met" if ratio <= 0.02 else "NOT met",
                      max(m["peak_children"], m["burst_peak_children"]), m["sessions_per_bmc"],
                      m["p50_ok"], m["per_target_kib"]))
            continue
        print("%d BMCs: CPU per BMC-scrape corvane/peer %.2f (target <= 0.5: %s); peak children "
              "%d, burst %d (limit %d: %s); burst of %d at once: %d answered 200, %d 503; "
              "RSS growth per held target %.1f KiB (target < 64: %s)" % (
                  m["bmcs"], ratio, "met" if ratio <= 0.5 else "NOT met", m["peak_children"],
                  m["burst_peak_children"], m["limit"],
                  "met" if max(m["peak_children"], m["burst_peak_children"]) <= m["limit"] else "NOT met",
                  m["bmcs"], m["burst_200"], m["burst_503"], m["per_target_kib"],
                  "met" if m["per_target_kib"] < 64 else "NOT met"))


if __name__ == "__main__":
    main()
