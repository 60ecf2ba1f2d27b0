#!/usr/bin/env python3
"""What the trimmed enterprise-number registry saves.

ipmitool 1.8.19 parses its IANA registry at every start, from
$HOME/.local/usr/share/misc/enterprise-numbers.txt if that exists, else from
/usr/share/misc/enterprise-numbers.txt (4.7 MB). This measures, against the
simulated BMC on 127.0.0.1:623:

  1. `ipmitool ... chassis status` run directly, HOME without and with the
     trimmed registry, alternating;
  2. full /metrics scrapes of two corvane processes running side by side,
     one with each HOME, alternating. A scrape runs "mc info", "lan print",
     "chassis status" and "dcmi power reading" one after another; the sensor
     and event-log refreshes are kept out of the way (cache_ttl 1h).

and prints medians. Uses a simulated BMC already answering on UDP 623 with the
demo credentials (as scripts/demo leaves one), or starts its own and stops it
at the end. Needs root (port 623, private mount namespaces) and a built
corvane (CORVANE_BINARY, default build/corvane).

  bench/registry/bench.py [--runs 15] [--scrapes 10]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

SIM = os.path.join(ROOT, "sim")
TRIM = os.path.join(ROOT, "scripts", "trim-enterprise-numbers")
USER = os.environ.get("CORVANE_SIM_USER", "admin")
PASSWORD = os.environ.get("CORVANE_SIM_PASSWORD", "corvane-demo")

BMC = """bmc:
  host: 127.0.0.1
  user: {user}
  password: "{password}"
  timeout: 10s
  retries: 0
  cache_ttl: 1h
"""


def ipmitool(home, *words):
    env = dict(os.environ, HOME=home, IPMI_PASSWORD=PASSWORD)
    t0 = time.perf_counter()
    p = subprocess.run(["ipmitool", "-H", "127.0.0.1", "-U", USER, "-E", "-I", "lanplus", *words],
                       env=env, capture_output=True, timeout=60)
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError("ipmitool %s failed: %s" % (" ".join(words), p.stderr.decode(errors="replace")))
    return dt


def udp_port_in_use(port):
    hexport = "%04X" % port
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        with open(name) as f:
            if any(line.split()[1].rsplit(":", 1)[1] == hexport for line in list(f)[1:]):
                return True
    return False


def bmc_answers(home):
    try:
        ipmitool(home, "mc", "info")
        return True
    except (RuntimeError, subprocess.TimeoutExpired):
        return False


def ms(values):
    return "%7.1f ms" % (statistics.median(values) * 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=15, help="direct chassis status runs per registry")
    ap.add_argument("--scrapes", type=int, default=10, help="/metrics scrapes per registry")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: needs root (UDP port 623, unshare -m)")
    if not os.path.exists(harness.BINARY):
        sys.exit("bench: corvane not built: " + harness.BINARY)

    tmp = tempfile.mkdtemp(prefix="corvane-bench-")
    stock_home = os.path.join(tmp, "stock-home")       # no registry of its own
    trim_home = os.path.join(tmp, "trim-home")
    os.makedirs(stock_home)
    subprocess.run([TRIM, os.path.join(trim_home, ".local/usr/share/misc/enterprise-numbers.txt")], check=True)

    sim_env = dict(os.environ, CORVANE_SIM_RUN=os.path.join(tmp, "sim"),
                   CORVANE_SIM_CONSOLE_PORT=str(harness.free_port()))
    sim_env.pop("CORVANE_SIM_PORT", None)
    started_sim = False
    exporters = []
    try:
        # Without a listener ipmitool only gives up after about 20 s: look first.
        if udp_port_in_use(623) and bmc_answers(trim_home):
            print("bench: using the simulated BMC already on 127.0.0.1:623")
        else:
            p = subprocess.run([os.path.join(SIM, "start")], env=sim_env, capture_output=True, text=True)
            if p.returncode != 0:
                sys.exit("bench: cannot start the simulated BMC: " + p.stderr)
            started_sim = True

        homes = [("stock registry (4.7 MB)", stock_home), ("trimmed registry", trim_home)]
        direct = {name: [] for name, _ in homes}
        for name, home in homes:               # warm-up
            ipmitool(home, "chassis", "status")
        for _ in range(args.runs):
            for name, home in homes:
                direct[name].append(ipmitool(home, "chassis", "status"))

        scrapes = {name: [] for name, _ in homes}
        for name, home in homes:
            e = harness.Exporter(config=harness.SERVER_CONFIG.replace("level: debug", "level: info"),
                                 fixed_config=BMC.format(user=USER, password=PASSWORD),
                                 real_ipmitool=True, env={"HOME": home})
            exporters.append((name, e))
            e.start()
        for _, e in exporters:                 # warm-up
            e.metrics()
        for _ in range(args.scrapes):
            for name, e in exporters:
                t0 = time.perf_counter()
                page = e.metrics()
                scrapes[name].append(time.perf_counter() - t0)
                if "chassis_power_status" not in page:
                    raise RuntimeError("scrape without chassis values:\n" + page[:2000])

        size = os.path.getsize(os.path.join(trim_home, ".local/usr/share/misc/enterprise-numbers.txt"))
        print("registry sizes: stock %d bytes, trimmed %d bytes" % (
            os.path.getsize("/usr/share/misc/enterprise-numbers.txt"), size))
        print("%-26s %18s %22s" % ("", "chassis status", "/metrics scrape"))
        for name, _ in homes:
            print("%-26s %10s (n=%d) %14s (n=%d)" % (name, ms(direct[name]), len(direct[name]),
                                                   ms(scrapes[name]), len(scrapes[name])))
        s, t = (statistics.median(direct[n]) for n, _ in homes)
        S, T = (statistics.median(scrapes[n]) for n, _ in homes)
        print("saved per ipmitool run: %.1f ms (%.0f %%); per scrape: %.1f ms (%.0f %%)" % (
            (s - t) * 1000, 100 * (s - t) / s, (S - T) * 1000, 100 * (S - T) / S))
    finally:
        for _, e in exporters:
            if e.proc is not None and e.proc.poll() is None:
                e.stop()
            e.close()
        if started_sim:
            subprocess.run([os.path.join(SIM, "stop")], env=sim_env, capture_output=True)
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
