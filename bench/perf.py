#!/usr/bin/env python3
"""corvane's speed and memory, each figure beside its target. Run through
scripts/bench, which builds the release binary and the helpers first.

  bench/perf.py --build DIR [--only NAME,...] [--scrapes N]

Sections (names for --only): overhead, sim, cached, memory, blocked, startup,
slow, hostile, sdr, tls. Figures are medians unless they say otherwise; a machine that others
use at the same time makes them noisy (the load average is printed).
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

ROWS = []


def row(what, figure, target="", met=None, note=""):
    ROWS.append((what, figure, target, b.print_row(what, figure, target, met, note), note))


def ms(us):
    return "%.2f ms" % (us / 1000)


class Tools:
    def __init__(self, build):
        d = os.path.join(build, "bench-tools")
        self.loadclient = os.path.join(d, "loadclient")
        self.tlsload = os.path.join(d, "tlsload")
        self.fastbin = os.path.join(d, "fastbin")     # holds the fast fake as "ipmitool"
        self.shimbin = os.path.join(d, "shimbin")     # holds the port shim as "ipmitool"
        self.binary = os.path.join(build, "corvane")


def child_env(bindir, fixtures=b.FIXTURES, **extra):
    env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", ""), FASTFAKE_DIR=fixtures,
               IPMI_PASSWORD="corvane-demo")
    env.update(extra)
    return env


def pairs(t, e, n, env, wrap=()):
    """n rounds of (floor_us, scrape_us, floor_start_ns, scrape_start_ns)."""
    cmds = []
    for c in b.SCRAPE_COMMANDS:
        cmds += ["--cmd", c]
    out, rc, err = b.loadclient(t.loadclient, "pair", e.port, "/metrics", n, "--ipmitool",
                                b.IPMI_ARGS, *cmds, env=env, wrap=wrap)
    if err.strip():
        print("    note: " + err.strip())
    return [tuple(map(float, line.split())) for line in out.splitlines() if line.strip()]


def cpu_per_scrape(t, e, n):
    c0 = b.cpu_seconds(e.pid)
    b.loadclient(t.loadclient, "get", e.port, "/metrics", n)
    return (b.cpu_seconds(e.pid) - c0) / n * 1e6


def overhead_rows(label, floor, scrape, sim, cpu_us):
    f, s = b.median(floor), b.median(scrape)
    over = s - f
    row("%s: scrape" % label, ms(s))
    row("%s: its ipmitool children run serially, alone" % label, ms(f))
    row("%s: overhead = scrape - children" % label, ms(over), "< 2 ms median", over < 2000)
    if sim:
        row("%s: overhead / scrape" % label, "%.2f %%" % (100 * over / s), "< 1 %", over / s < 0.01)
    row("%s: scrape / children" % label, "%.3f x" % (s / f), "(1.000 is the floor)")
    row("%s: exporter's own CPU per scrape" % label, ms(cpu_us),
        note="user+system time of the exporter process, children excluded")


# --- sections ---

def section_overhead(t, args):
    print("scrape overhead, fast fake ipmitool (answers at once from fixtures)", flush=True)
    with b.Exporter(ipmitool="fast", bindir=t.fastbin, binary=t.binary,
                    bmc=b.bmc_config(cache_ttl="1s")) as e:
        e.start()
        time.sleep(1.5)  # the first sensor and event-log loads
        b.loadclient(t.loadclient, "get", e.port, "/metrics", 50)
        p = pairs(t, e, args.pairs, child_env(t.fastbin))
        floor, scrape = [x[0] for x in p], [x[1] for x in p]
        overhead_rows("fast fake", floor, scrape, sim=False, cpu_us=cpu_per_scrape(t, e, 500))
        e.stop_all()


def shim_runs(path):
    """The port shim's log: (tag, start_ns, end_ns, is a scrape command)."""
    runs = []
    with open(path) as f:
        for line in f:
            tag, start, end, words = line.rstrip("\n").split(" ", 3)
            runs.append((tag, int(start), int(end), any(words.endswith(c) for c in b.SCRAPE_COMMANDS)))
    return runs


def sim_rounds(rounds, runs):
    """Splits each round into the time inside ipmitool and the time around
    it, for the floor client and for the scrape. Returns one dict per round
    in which both sides saw exactly their four commands."""
    out = []
    for floor_us, scrape_us, f0, s0 in rounds:
        f1, s1 = f0 + floor_us * 1e3, s0 + scrape_us * 1e3
        fk = [r for r in runs if r[0] == "floor" and f0 <= r[1] <= f1]
        sk = [r for r in runs if r[0] == "exporter" and r[3] and s0 <= r[1] <= s1]
        if len(fk) != len(b.SCRAPE_COMMANDS) or len(sk) != len(b.SCRAPE_COMMANDS):
            continue
        fin = sum(r[2] - r[1] for r in fk) / 1e3
        sin = sum(r[2] - r[1] for r in sk) / 1e3
        busy = any(r[0] == "exporter" and not r[3] and r[1] < max(f1, s1) and r[2] > min(f0, s0)
                   for r in runs)
        out.append({"floor": floor_us, "scrape": scrape_us, "fin": fin, "sin": sin,
                    "fout": floor_us - fin, "sout": scrape_us - sin,
                    "over": (scrape_us - sin) - (floor_us - fin), "refresh": busy})
    return out


def ci_text(v):
    lo, hi = b.median_ci(v)
    return "95 %% CI of the median %s .. %s" % (ms(lo), ms(hi))


def section_sim(t, args):
    print("scrape against the simulated BMC, real ipmitool", flush=True)
    sim = b.Sim()
    try:
        sim.start()
    except Exception as ex:  # noqa: BLE001
        row("simulated BMC", "skipped", note=str(ex).splitlines()[0][:80])
        sim.stop()
        return
    tmp = tempfile.mkdtemp(prefix="corvane-bench-sim-")
    try:
        homes = [("stock registry", os.path.join(tmp, "home-stock"))]
        os.makedirs(homes[0][1])
        if os.access(b.TRIM, os.X_OK):
            trimmed = os.path.join(tmp, "home-trimmed")
            subprocess.run([b.TRIM, os.path.join(trimmed, ".local/usr/share/misc/enterprise-numbers.txt")],
                           check=True, capture_output=True)
            homes.append(("trimmed registry", trimmed))
        else:
            row("sim, trimmed registry", "skipped", note="scripts/trim-enterprise-numbers not there")
        for label, home in homes:
            log = os.path.join(tmp, "shim-%s.log" % label.split()[0])
            extra = {"HOME": home, "BENCH_IPMI_PORT": str(sim.port), "BENCH_SHIM_LOG": log,
                     "BENCH_SHIM_TAG": "exporter"}
            with b.Exporter(ipmitool="real", bindir=t.shimbin, binary=t.binary, env=extra,
                            bmc=b.bmc_config(cache_ttl="3s")) as e:
                e.start()
                time.sleep(4)  # first sensor and event-log loads
                b.loadclient(t.loadclient, "get", e.port, "/metrics", 3)
                # The floor client gets the exporter's own environment and runs
                # in its mount namespace, so that its ipmitool sees the same
                # files (/etc is an overlay there) and variables.
                env = dict(b.environment(e.pid), BENCH_SHIM_TAG="floor", IPMI_PASSWORD="corvane-demo")
                c0 = b.cpu_seconds(e.pid)
                rounds = pairs(t, e, args.sim_pairs, env, wrap=("nsenter", "-t", str(e.pid), "-m", "--"))
                cpu_us = (b.cpu_seconds(e.pid) - c0) / max(1, len(rounds)) * 1e6
                e.stop_all()
            sim_rows("sim, " + label, rounds, sim_rounds(rounds, shim_runs(log)), cpu_us)
    finally:
        subprocess.run(["rm", "-rf", tmp])
        sim.stop()


def sim_rows(label, rounds, split, cpu_us):
    floor, scrape = [x[0] for x in rounds], [x[1] for x in rounds]
    f, s = b.median(floor), b.median(scrape)
    row("%s: scrape" % label, ms(s), note="%d rounds" % len(rounds))
    row("%s: its ipmitool children run serially, alone" % label, ms(f))
    diff = [y - x for x, y in zip(floor, scrape)]
    row("%s: scrape - children, paired" % label, ms(b.median(diff)), note=ci_text(diff))
    if not split:
        row("%s: overhead" % label, "no rounds to split", "< 2 ms, < 1 %", False,
            "the shim log did not match the rounds")
        return
    inside = [x["sin"] - x["fin"] for x in split]
    row("%s: time inside ipmitool, exporter's - floor's" % label, ms(b.median(inside)),
        note=ci_text(inside))
    row("%s: time around ipmitool: floor / scrape" % label,
        "%s / %s" % (ms(b.median([x["fout"] for x in split])), ms(b.median([x["sout"] for x in split]))),
        note="spawns, pipes, waits; for the scrape also HTTP, parsing, the page")
    over = [x["over"] for x in split]
    o = b.median(over)
    quiet = [x["over"] for x in split if not x["refresh"]]
    busy = [x["over"] for x in split if x["refresh"]]
    row("%s: overhead = scrape's time around ipmitool - floor's" % label, ms(o), "< 2 ms median", o < 2000,
        "p90 %s; %d of %d rounds met a background refresh (median there %s)"
        % (ms(b.pct(over, 0.9)), len(busy), len(split), ms(b.median(busy)) if busy else "-"))
    row("%s: overhead / scrape" % label, "%.2f %%" % (100 * o / s), "< 1 %", o / s < 0.01,
        "without those rounds %s" % ms(b.median(quiet)))
    row("%s: exporter's own CPU per scrape" % label, ms(cpu_us),
        note="user+system time of the exporter process over the rounds, children excluded")


EXTRAS = "extra_metrics: [sensors, status]\n"


def cached_exporter(t, fixtures, settings=""):
    e = b.Exporter(ipmitool="fast", bindir=t.fastbin, binary=t.binary, fixtures=fixtures,
                   bmc=b.bmc_config(cache_ttl="1s"), settings=settings)
    e.start()

    def loaded():
        body = b.get(e.port, "/metrics")[1]
        return (b"fan_speed_rpm" in body and b"sel_logs_count 0" not in body and
                (not settings or b"ipmi_fan_speed_rpm" in body))
    if not b.wait_until(loaded, 20, 0.2):
        print("    note: caches not loaded")
    return e


def section_cached(t, args):
    print("cached part of a scrape: 500 sensors and 5,000 event-log entries", flush=True)
    tmp = tempfile.mkdtemp(prefix="corvane-bench-fx-")
    small = big = extra = None
    try:
        small = cached_exporter(t, b.tiny_fixtures(os.path.join(tmp, "tiny")))
        bigfx = b.big_fixtures(os.path.join(tmp, "big"))
        big = cached_exporter(t, bigfx)
        extra = cached_exporter(t, bigfx, EXTRAS)
        # All run at once and take turns, so that the load of other users
        # falls on each alike.
        samples = {small: [], big: [], extra: []}
        size = {}
        for _ in range(max(1, args.cached_scrapes // 10)):
            for e in (small, big, extra):
                out, _, _ = b.loadclient(t.loadclient, "get", e.port, "/metrics", 10, "--samples")
                lines = out.splitlines()
                samples[e] += [float(x) for x in lines[:-1]]
                size[e] = b.parse_summary(lines[-1])["body"]
        s, g = b.median(samples[small]), b.median(samples[big])
        row("scrape, stock fixtures (24 sensors, 9 entries)", ms(s), note="page %d B" % size[small])
        row("scrape, 500 sensors + 5,000 entries", ms(g),
            note="page %d B, p99 %s" % (size[big], ms(b.pct(samples[big], 0.99))))
        row("cost of the cached hand-over (difference)", ms(g - s))
        x = b.median(samples[extra])
        row("the same with extra_metrics: [sensors, status]", ms(x),
            note="page %d B, p99 %s" % (size[extra], ms(b.pct(samples[extra], 0.99))))
        row("cost of the extras' hand-over (difference)", ms(x - g),
            note="%d B more page" % (size[extra] - size[big]))
    finally:
        for e in (small, big, extra):
            if e:
                e.stop_all()
        subprocess.run(["rm", "-rf", tmp])


def section_memory(t, args):
    print("memory", flush=True)
    memory(t, args, "", {})


def split(pid):
    return "anonymous %.1f MiB, mapped files (shared libraries) %.1f MiB" % (
        b.status(pid, "RssAnon") / 1024, b.status(pid, "RssFile") / 1024)


def memory(t, args, label, env):
    with b.Exporter(ipmitool="fast", bindir=t.fastbin, binary=t.binary, env=env,
                    bmc=b.bmc_config(cache_ttl="1s")) as e:
        e.start()
        time.sleep(2.5)
        row(label + "RSS at rest (caches loaded)", "%.1f MiB" % b.rss_mib(e.pid), note=split(e.pid))
        b.loadclient(t.loadclient, "get", e.port, "/metrics", 1000)
        r1 = b.rss_mib(e.pid)
        b.loadclient(t.loadclient, "get", e.port, "/metrics", args.scrapes - 1000)
        r10 = b.rss_mib(e.pid)
        row(label + "RSS after 1,000 scrapes", "%.1f MiB" % r1, "< 8 MiB", r1 < 8, split(e.pid))
        row(label + "RSS after %s scrapes" % format(args.scrapes, ","), "%.1f MiB" % r10, "< 8 MiB, no growth",
            r10 < 8 and r10 <= r1 + 0.25, "+%.2f MiB since 1,000" % (r10 - r1))
        conns = []
        try:
            for _ in range(2000):
                s = socket.create_connection(("127.0.0.1", e.port))
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
                conns.append(s)
            for s in conns:
                s.settimeout(10)
                got = b""
                while not got.endswith(b"\n}\n") and b"running normally" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            time.sleep(0.5)
            ri = b.rss_mib(e.pid)
            row(label + "RSS with 2,000 idle keep-alive connections", "%.1f MiB" % ri, "< 16 MiB", ri < 16,
                "%d threads" % b.threads(e.pid))
        finally:
            for s in conns:
                s.close()
        e.stop_all()


def section_blocked(t, args):
    print("/healthz while 100 scrapes hang on a BMC that never answers", flush=True)
    with b.Exporter(ipmitool="bash", binary=t.binary, env={"FAKE_IPMITOOL_MODE": "hang"},
                    bmc=b.bmc_config(timeout="60s", cache_ttl="1h")) as e:
        e.start()
        scrapes = []
        try:
            for _ in range(100):
                s = socket.create_connection(("127.0.0.1", e.port))
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
                scrapes.append(s)
            b.wait_until(lambda: len(b.children(e.pid)) >= 100, 20, 0.1)
            kids, thr = len(b.children(e.pid)), b.threads(e.pid)
            out, _, _ = b.loadclient(t.loadclient, "get", e.port, "/healthz", 2000)
            h = b.parse_summary(out)
            row("/healthz p99, 100 scrapes blocked", ms(h["p99"]), "< 5 ms", h["p99"] < 5000,
                "p50 %s; %d ipmitool children, %d threads" % (ms(h["p50"]), kids, thr))
        finally:
            for s in scrapes:
                s.close()
            e.stop_all()


def section_startup(t, args):
    print("start-up to the first answered /healthz", flush=True)
    times = []
    for i in range(args.starts):
        stamp = tempfile.mktemp(prefix="corvane-bench-stamp-")
        with b.Exporter(ipmitool="fast", bindir=t.fastbin, binary=t.binary, stamp=stamp,
                        loadclient=t.loadclient, bmc=b.bmc_config(cache_ttl="1s")) as e:
            e.start(wait=False)
            out, rc, _ = b.loadclient(t.loadclient, "ready", e.port, 10000)
            try:
                with open(stamp) as f:
                    t0 = int(f.read())
                if rc == 0:
                    times.append((int(out) - t0) / 1e6)
            finally:
                os.unlink(stamp)
                e.stop_all()
    m = b.median(times)
    row("start-up to first /healthz (exec of corvane on)", "%.1f ms" % m, "< 50 ms", m < 50,
        "%d starts, max %.1f ms" % (len(times), max(times) if times else 0))


def section_slow(t, args):
    print("slow clients", flush=True)
    import slowclients  # noqa: E402
    for line in slowclients.run(t.binary, t.fastbin, t.loadclient, seconds=args.slow_seconds):
        what, figure, note = line
        row(what, figure, note=note)


def section_hostile(t, args):
    print("hostile clients: large bodies, idle connections and stalled TLS handshakes under an open-file "
          "limit of 1,024", flush=True)
    import hostile  # noqa: E402
    for what, figure, target, met, note in hostile.run(t.binary, t.fastbin, t.loadclient, t.tlsload):
        row(what, figure, target, met, note)


def section_sdr(t, args):
    print("sensor families (ipmi_*): every line of a 500-sensor sdr elist full", flush=True)
    exe = os.path.join(os.path.dirname(t.binary), "bench", "sdr", "sdr_bench")
    out = subprocess.run([exe, "500", "2000"], capture_output=True, text=True, check=True).stdout
    v = dict(line.split() for line in out.splitlines())
    parse = float(v["parse_us_median"])
    row("ipmi_* families: parse of 500 sensor lines, per refresh", ms(parse), "< 1 ms",
        parse < 1000, "p99 %s" % ms(float(v["parse_us_p99"])))
    row("ipmi_* families: copy into a scrape's sink", ms(float(v["handover_us_median"])),
        note="%s series" % v["series"])
    row("ipmi_* families: text encoding", ms(float(v["encode_text_us_median"])),
        note="%s B of page" % v["page_bytes"])


def section_native(t, args):
    print("native sensors and event log: a 500-sensor target over captured bytes", flush=True)
    exe = os.path.join(os.path.dirname(t.binary), "bench", "sdr", "native_sensors_bench")
    out = subprocess.run([exe, "500", "500"], capture_output=True, text=True, check=True).stdout
    v = dict(line.split() for line in out.splitlines())
    steady = float(v["steady_refresh_us_median"])
    row("native sensors: own CPU of a steady 500-sensor refresh", ms(steady), "< 5 ms",
        steady < 5000, "%s requests; decoding alone %s" % (v["steady_requests"],
                                                          ms(float(v["decode_convert_us_median"]))))
    row("native sensors: first refresh, the repository read", ms(float(v["first_refresh_us_median"])),
        note="%s requests" % v["first_requests"])
    held = int(v["repository_heap_bytes"]) + int(v["sel_heap_bytes"])
    row("native: memory held per target (500-sensor repository, 4,096-entry log)",
        "%.0f KiB" % (held / 1024), "< 256 KiB", held < 256 * 1024,
        "repository %.0f KiB" % (int(v["repository_heap_bytes"]) / 1024))
    row("native event log: a refresh with nothing new", ms(float(v["sel_unchanged_refresh_us_median"])),
        "1 request", v["sel_unchanged_requests"] == "1", "%s request(s)" % v["sel_unchanged_requests"])


def section_process(t, args):
    print("process_* families: one collection, and counting descriptors, with few and many open",
          flush=True)
    exe = os.path.join(os.path.dirname(t.binary), "bench", "process", "process_bench")
    out = subprocess.run([exe, "2000", "0", "1000", "4000"], capture_output=True, text=True,
                         check=True).stdout
    v = dict(line.split() for line in out.splitlines())

    def us(key):
        return "%.1f µs" % float(v[key])

    for n in ("0", "1000", "4000"):
        k = "fds" + n
        row("process_* families: one collection, %s descriptors open" % v[k + "_open"],
            us(k + "_collect_us_median"), note="p99 " + us(k + "_collect_us_p99"))
        row("process_open_fds: directory size / listing, %s open" % v[k + "_open"],
            "%s / %s" % (us(k + "_count_size_us_median"), us(k + "_count_listing_us_median")))


def section_tls(t, args):
    print("secure serving: TLS with keep-alive and new connections, idle TLS connections, wrong passwords",
          flush=True)
    import tls  # noqa: E402
    for what, figure, target, met, note in tls.run(t.binary, t.fastbin, t.tlsload):
        row(what, figure, target, met, note)


SECTIONS = [("overhead", section_overhead), ("sim", section_sim), ("cached", section_cached),
            ("memory", section_memory), ("blocked", section_blocked),
            ("startup", section_startup), ("slow", section_slow), ("hostile", section_hostile),
            ("sdr", section_sdr), ("native", section_native), ("process", section_process),
            ("tls", section_tls)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--scrapes", type=int, default=10000)
    ap.add_argument("--pairs", type=int, default=300)
    ap.add_argument("--sim-pairs", type=int, default=100)
    ap.add_argument("--cached-scrapes", type=int, default=300)
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--slow-seconds", type=int, default=10)
    ap.add_argument("--markdown", help="also write the table here")
    args = ap.parse_args()
    t = Tools(os.path.abspath(args.build))
    if os.geteuid() != 0 or not b.harness.can_unshare():
        sys.exit("needs root and unshare -m (private mounts for /etc/travik-exporter)")
    only = set(filter(None, args.only.split(",")))
    print("machine: " + b.machine())
    print("binary:  " + t.binary)
    print("  %-58s %-26s %-24s %-4s %s" % ("measure", "figure", "target", "met", "note"))
    started = time.time()
    for name, fn in SECTIONS:
        if not only or name in only:
            fn(t, args)
    print("done in %.0f s; load average now %s" % (time.time() - started,
                                                  " ".join(open("/proc/loadavg").read().split()[:3])))
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("machine: %s\n\n" % b.machine())
            f.write("| measure | figure | target | met | note |\n|---|---|---|---|---|\n")
            for r in ROWS:
                f.write("| %s |\n" % " | ".join(r))


if __name__ == "__main__":
    main()
