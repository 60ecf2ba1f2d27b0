#!/usr/bin/env python3
"""What the simulated swarm (sim/swarm) costs, so that a run of many BMCs
knows what is left for the exporter and Prometheus:

- start-up time and resident memory for N BMCs (default 10,000);
- resident memory once every BMC holds all its session slots, each session
  as far as RAKP 2 (its keys made), the most a swarm can hold;
- swarmd's CPU per datagram: for session set-up of BMCs whose personality
  is not cached (Open Session and RAKP 1 to every BMC in turn), and for
  whole ipmitool listings ("mc info", "sdr elist full", "sel list") of a
  sample of BMCs, where the sessions sign and encrypt every packet.

    bench/swarm.py                    10,000 BMCs, 40 of them listed by ipmitool
    bench/swarm.py --count 2000 --listed 10

Needs root: it enters a network namespace of its own (UDP 623 on
127.1.0.1 and up). swarmd comes from CORVANE_SWARMD or build/sim/swarmd/.
Loopback only; the swarm is stopped by its PID.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import benchlib

SWARM = os.path.join(benchlib.SIM, "swarm")
SWARMD = os.environ.get("CORVANE_SWARMD",
                        os.path.join(benchlib.ROOT, "build", "sim", "swarmd", "swarmd"))
SLOTS = 4


def stats(directory, pid):
    """swarmd's counters, written on SIGUSR1."""
    path = os.path.join(directory, "stats.json")
    before = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
    os.kill(pid, signal.SIGUSR1)
    benchlib.wait_until(lambda: os.path.exists(path) and os.stat(path).st_mtime_ns != before, 10)
    with open(path) as f:
        return json.load(f)


def rmcp_plus(payload_type, payload):
    """A session-less RMCP+ datagram (RMCP header, auth type 6, session 0)."""
    return (bytes([0x06, 0x00, 0xff, 0x07, 0x06, payload_type]) + struct.pack("<IIH", 0, 0, len(payload))
            + payload)


def open_session(tag, console_id):
    algorithms = bytes([0x00, 0, 0, 8, 0x01, 0, 0, 0, 0x01, 0, 0, 8, 0x01, 0, 0, 0,
                        0x02, 0, 0, 8, 0x01, 0, 0, 0])
    return rmcp_plus(0x10, bytes([tag, 0x04, 0, 0]) + struct.pack("<I", console_id) + algorithms)


def rakp1(tag, bmc_id, user=b"admin"):
    return rmcp_plus(0x12, bytes([tag, 0, 0, 0]) + struct.pack("<I", bmc_id) + os.urandom(16)
                     + bytes([0x14, 0, 0, len(user)]) + user)


def exchange(sock, requests, window=256, timeout=5.0):
    """Sends (address, datagram) pairs, at most `window` unanswered at a
    time; {address and console tag: reply payload}."""
    replies, pending, it = {}, 0, iter(requests)
    done = False
    deadline = time.time() + timeout
    while not done or pending:
        while not done and pending < window:
            try:
                addr, data = next(it)
            except StopIteration:
                done = True
                break
            sock.sendto(data, (addr, 623))
            pending += 1
        try:
            data, (addr, _) = sock.recvfrom(2048)
        except socket.timeout:
            if time.time() > deadline:
                break
            continue
        deadline = time.time() + timeout
        pending -= 1
        replies.setdefault(addr, []).append(data[16:])
    return replies


def hold_every_slot(addresses):
    """Open Session and RAKP 1 for every slot of every BMC."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.settimeout(0.5)
    opened = exchange(sock, ((a, open_session(k, 0x1000 + k)) for a in addresses for k in range(SLOTS)))
    ids = [(a, struct.unpack_from("<I", r, 8)[0]) for a, rs in opened.items() for r in rs if r[1] == 0]
    answered = exchange(sock, ((a, rakp1(0, i)) for a, i in ids))
    sock.close()
    return len(ids), sum(1 for rs in answered.values() for r in rs if r[1] == 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--listed", type=int, default=40, help="BMCs listed by ipmitool")
    args = ap.parse_args()
    if not os.access(SWARMD, os.X_OK):
        sys.exit("swarmd not built: " + SWARMD)
    reason = benchlib.harness.private_network()
    if reason:
        sys.exit(reason)
    directory = tempfile.mkdtemp(prefix="corvane-swarm-bench-")
    env = dict(os.environ, CORVANE_SWARMD=SWARMD)
    print("swarm bench: %d BMCs; %s" % (args.count, benchlib.machine()))
    t0 = time.perf_counter()
    subprocess.run([SWARM, "start", str(args.count), directory, "--setup-timeout", "3600"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    startup = time.perf_counter() - t0
    pid = int(open(os.path.join(directory, "swarm.pid")).read())
    try:
        with open(os.path.join(directory, "bmcs.tsv")) as f:
            addresses = [line.split("\t")[0] for line in f if not line.startswith("#")]
        time.sleep(0.5)
        rest = benchlib.rss_mib(pid)
        s0, cpu0 = stats(directory, pid), benchlib.cpu_seconds(pid)

        t0 = time.perf_counter()
        sessions, rakp2 = hold_every_slot(addresses)
        setup_wall = time.perf_counter() - t0
        s1, cpu1 = stats(directory, pid), benchlib.cpu_seconds(pid)
        held = benchlib.rss_mib(pid)
        setup_packets = s1["received"] - s0["received"]

        # Whole listings, each in its own ipmitool session, on BMCs spread
        # over the swarm (all slots of these were released first).
        sample = addresses[:: max(1, len(addresses) // args.listed)][: args.listed]
        subprocess.run([SWARM, "stop", directory], check=True, env=env, stdout=subprocess.DEVNULL)
        subprocess.run([SWARM, "start", str(args.count), directory], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        pid = int(open(os.path.join(directory, "swarm.pid")).read())
        s2, cpu2 = stats(directory, pid), benchlib.cpu_seconds(pid)
        t0 = time.perf_counter()
        for addr in sample:
            for words in (["mc", "info"], ["sdr", "elist", "full"], ["sel", "list"]):
                subprocess.run(["ipmitool", "-I", "lanplus", "-H", addr, "-U", "admin", "-E"] + words,
                               env=dict(os.environ, IPMI_PASSWORD="corvane-demo"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        listing_wall = time.perf_counter() - t0
        s3, cpu3 = stats(directory, pid), benchlib.cpu_seconds(pid)
        listing_packets = s3["received"] - s2["received"]
        with open("/proc/net/sockstat") as f:
            udp = [line.strip() for line in f if line.startswith("UDP:")]
    finally:
        subprocess.run([SWARM, "stop", directory], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(directory, ignore_errors=True)

    n = args.count
    print()
    benchlib.print_row("start-up of %d BMCs (sim/swarm start until ready)" % n, "%.2f s" % startup,
                       "seconds, not minutes", startup < 60)
    benchlib.print_row("swarmd RSS at rest", "%.1f MiB" % rest)
    benchlib.print_row("swarmd RSS, every BMC holding %d sessions" % SLOTS,
                       "%.1f MiB" % held, "", None,
                       "%d sessions, %d past RAKP 2; %.2f KiB per BMC"
                       % (sessions, rakp2, (held - rest) * 1024 / n))
    benchlib.print_row("CPU per datagram, session set-up, uncached BMCs",
                       "%.1f us" % ((cpu1 - cpu0) / max(1, setup_packets) * 1e6), "", None,
                       "%d datagrams in %.1f s" % (setup_packets, setup_wall))
    benchlib.print_row("CPU per datagram, ipmitool listings (signed, encrypted)",
                       "%.1f us" % ((cpu3 - cpu2) / max(1, listing_packets) * 1e6), "", None,
                       "%d datagrams, %d BMCs, %.1f s" % (listing_packets, len(sample), listing_wall))
    benchlib.print_row("kernel UDP sockets (/proc/net/sockstat)", udp[0] if udp else "?")


if __name__ == "__main__":
    main()
