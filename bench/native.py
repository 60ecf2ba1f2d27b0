#!/usr/bin/env python3
"""The native IPMI engine alone (bench/native/native_bench), beside ipmitool.

Against the simulated BMC (sim/start on free loopback ports): the records
read natively, then scrape-equivalents (Get Device ID, the three LAN
parameters, Get Chassis Status, DCMI Get Power Reading) over one held
session: requests per second, own CPU per request and per scrape-equivalent,
datagrams per request and per scrape-equivalent, latency per request and
per scrape-equivalent, sessions opened. ipmitool does the same with its four
commands ("mc info", "lan print", "chassis status", "dcmi power reading"),
for its CPU and wall time per scrape-equivalent.

Against a scripted BMC in another process (native_bench serve), which holds
any number of sessions (ipmi_sim holds ten per user): the heap and RSS each
held session costs, the descriptors it adds (none), and the CPU of a
scrape-equivalent over many held sessions. --target HOST:PORT benches any
other BMC (the swarm) instead of the simulated one.

    bench/native.py                      500 scrape-equivalents, 1,000 held sessions
    bench/native.py --scrapes 200 --hold 2000
    bench/native.py --target 127.0.0.5:623 --user admin --password corvane-demo

Needs a build with native_bench (NATIVE_BENCH, or build-bench-rel/ or build/)
and, for the simulated BMC, what sim/start needs. Loopback only; everything
it starts is stopped by PID.
"""

import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(ROOT, "sim")
PASSWORD = "corvane-demo"


def find_bench():
    if os.environ.get("NATIVE_BENCH"):
        return os.environ["NATIVE_BENCH"]
    for d in ("build-bench-rel", "build"):
        p = os.path.join(ROOT, d, "bench", "native", "native_bench")
        if os.path.exists(p):
            return p
    sys.exit("native_bench not built (cmake --build build --target native_bench)")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def figures(line):
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


def run(args, timeout=600):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        sys.exit("%s failed: %s%s" % (" ".join(args[:2]), p.stdout, p.stderr))
    return p.stdout


def ipmitool_scrapes(host, port, user, password, n):
    """CPU (children) and wall per scrape-equivalent of ipmitool's four runs."""
    env = dict(os.environ, IPMI_PASSWORD=password)
    base = ["ipmitool", "-I", "lanplus", "-H", host, "-p", str(port), "-U", user, "-E"]
    words = (["mc", "info"], ["lan", "print"], ["chassis", "status"], ["dcmi", "power", "reading"])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    walls = []
    for _ in range(n):
        t = time.perf_counter()
        for w in words:
            subprocess.run(base + w, env=env, capture_output=True, timeout=60, check=True)
        walls.append(time.perf_counter() - t)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    walls.sort()
    return 1000 * cpu / n, 1000 * walls[len(walls) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scrapes", type=int, default=500)
    ap.add_argument("--hold", type=int, default=1000)
    ap.add_argument("--ipmitool-scrapes", type=int, default=10)
    ap.add_argument("--target", default="", help="HOST:PORT of another BMC than the simulated one")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default=PASSWORD)
    args = ap.parse_args()
    bench = find_bench()

    tmp = tempfile.mkdtemp(prefix="corvane-native-bench-")
    sim_env = None
    serve = None
    try:
        if args.target:
            host, port = args.target.rsplit(":", 1)
        else:
            host, port = "127.0.0.1", str(free_port(socket.SOCK_DGRAM))
            sim_env = dict(os.environ, CORVANE_SIM_RUN=os.path.join(tmp, "sim"),
                           CORVANE_SIM_PORT=port,
                           CORVANE_SIM_CONSOLE_PORT=str(free_port(socket.SOCK_STREAM)),
                           CORVANE_SIM_PASSWORD=args.password)
            p = subprocess.run([os.path.join(SIM, "start")], env=sim_env, capture_output=True,
                               text=True, timeout=120)
            if p.returncode != 0:
                sys.exit("sim/start failed: " + p.stdout + p.stderr)
        who = [host, port, args.user, args.password]

        print("records, read natively:")
        print("  " + run([bench, "get"] + who).strip().replace("\n", "\n  "))
        s = figures(run([bench, "scrapes"] + who + [str(args.scrapes)]).strip())
        it_cpu, it_wall = ipmitool_scrapes(host, port, args.user, args.password,
                                           args.ipmitool_scrapes)

        # Many held sessions, against a BMC that holds them.
        serve = subprocess.Popen([bench, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        serve_port = figures(serve.stdout.readline())["port"]
        h = figures(run([bench, "hold", "127.0.0.1", serve_port, "admin", PASSWORD,
                         str(args.hold)]).strip())
    finally:
        if serve:
            serve.stdin.close()
            serve.wait(timeout=10)
        if sim_env:
            subprocess.run([os.path.join(SIM, "stop")], env=sim_env, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    print("| measure | native engine | ipmitool |")
    print("|---|---|---|")
    print("| own CPU per request | %s µs | |" % s["cpu_us_per_request"])
    print("| CPU per scrape-equivalent (6 requests) | %s µs | %.1f ms (children) |"
          % (s["cpu_us_per_scrape"], it_cpu))
    print("| datagrams per request / per scrape-equivalent | %s / %s | 16 to 39 per command |"
          % (s["datagrams_per_request"], s["datagrams_per_scrape"]))
    print("| requests per second, one BMC, one at a time | %s | |" % s["requests_per_s"])
    print("| latency per request p50 / p99 | %s / %s ms | |"
          % (s["request_p50_ms"], s["request_p99_ms"]))
    print("| scrape-equivalent p50 / p99 | %s / %s ms | %.0f ms (p50) |"
          % (s["scrape_p50_ms"], s["scrape_p99_ms"], it_wall))
    print("| sessions opened for %s scrape-equivalents | %s (the first one's) | %d |"
          % (s["scrapes"], s["sessions_opened"], 4 * args.ipmitool_scrapes))
    print("| first scrape-equivalent, session set-up included | %s ms | |" % s["first_scrape_ms"])
    print()
    print("%s sessions held at once against the scripted BMC (%s failed):" % (h["sessions"],
                                                                           h["failed"]))
    print("| measure | per held session |")
    print("|---|---|")
    print("| heap in use | %s bytes |" % h["heap_bytes_per_session"])
    print("| RSS | %s KiB |" % h["rss_kib_per_session"])
    print("| descriptors added for all of them | %s |" % h["descriptors_added"])
    print("| open and first scrape-equivalent: wall / CPU | %s ms / %s µs |"
          % (h["open_and_scrape_ms"], h["cpu_us_per_open_and_scrape"]))
    print("| next scrape-equivalent: wall / CPU | %s ms / %s µs |"
          % (h["steady_scrape_ms"], h["cpu_us_per_steady_scrape"]))
    print("| sessions opened in both rounds | %s |" % h["sessions_opened_total"])
    kib = float(h["heap_bytes_per_session"]) / 1024
    print("memory per held session %.1f KiB (target < 16 KiB: %s)" % (kib,
                                                                     "met" if kib < 16 else "NOT met"))


if __name__ == "__main__":
    main()
