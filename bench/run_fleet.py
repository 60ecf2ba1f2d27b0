#!/usr/bin/env python3
"""A whole fleet the way it runs in production: a simulated swarm of BMCs
(sim/swarm, some of them faulty on purpose), one exporter in fleet mode,
and a real Prometheus (Debian's) that scrapes every BMC through the
exporter's /ipmi route at a 60 s interval, sending its scrape time-out in
X-Prometheus-Scrape-Timeout-Seconds, for --duration seconds.

The exporter is corvane with a module of `backend: native` or `backend:
ipmitool` (and `extra_metrics: [status]`), or the FreeIPMI-based exporter
(prometheus-ipmi-exporter, module with `workaround_flags:
[opensesspriv]`). It prints:

- the exporter's cores (its own CPU seconds and its reaped children's, over
  the wall time) and peak RSS; the same for Prometheus and for the swarm;
- the healthy BMCs' scrape p50 and p99 (Prometheus' scrape_duration_seconds);
- sessions opened per healthy BMC: over the run, and per hour once every
  BMC had its first scrape (the swarm counts them; for corvane native also
  corvane_ipmi_sessions_opened_total);
- `up` and `ipmi_up` over all targets and over the healthy ones (role
  `ok`), per role, and any healthy target that ever failed: what the faulty
  share did to the healthy ones.

    bench/run_fleet.py --count 10000 --backend native --duration 600
    bench/run_fleet.py --count 1000 --backend ipmitool --duration 300
    bench/run_fleet.py --count 1000 --backend peer --duration 300

Needs root: it enters a network namespace of its own (as under
scripts/in-private-network; the swarm binds UDP 623 on 127.1.0.1 and up),
a built corvane (CORVANE_BINARY or build/corvane) and swarmd
(CORVANE_SWARMD or build/sim/swarmd/swarmd), /usr/bin/prometheus, and for
--backend peer /usr/bin/prometheus-ipmi-exporter. Loopback only;
everything it starts is stopped by its PID.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
from benchlib import harness  # noqa: E402

SWARM = os.path.join(benchlib.SIM, "swarm")
SWARMD = os.environ.get("CORVANE_SWARMD",
                        os.path.join(benchlib.ROOT, "build", "sim", "swarmd", "swarmd"))
PROMETHEUS = "/usr/bin/prometheus"
PEER = "/usr/bin/prometheus-ipmi-exporter"
PASSWORD = "corvane-demo"
HEALTHY = "ok"
# The faulty share of the swarm: 10 % of the BMCs, every faulty role.
FAULTS = {"absent": 0.02, "slow": 0.02, "lossy": 0.02, "wrong-password": 0.01,
          "flapping": 0.01, "few-slots": 0.02}

CORVANE_CONFIG = """address: 127.0.0.1
port: {port}
log:
  level: warn
  log_path: {log_path}
modules:
  swarm:
    backend: {backend}
    user: admin
    password: "{password}"
    timeout: {timeout}
    cache_ttl: {cache_ttl}
    extra_metrics: [status]
    targets: [127.0.0.0/8]
fleet:
  max_targets: {max_targets}
{fleet_extra}"""

# All five collectors that match corvane's. FreeIPMI needs opensesspriv for
# some BMCs; without it a session may fail with "privilege level cannot be
# obtained for this user" and every figure would be a failing session's.
PEER_CONFIG = """modules:
  swarm:
    user: "admin"
    pass: "{password}"
    driver: "LAN_2_0"
    privilege: "admin"
    timeout: {timeout_ms}
    collectors: [bmc, ipmi, chassis, dcmi, sel]
    workaround_flags: [opensesspriv]
"""


def proc_cpu(pid):
    """(own, reaped children's) CPU seconds of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def peak_rss_mib(pid):
    return benchlib.status(pid, "VmHWM") / 1024


def udp_counters(pid):
    """The Udp line of /proc/PID/net/snmp (the run's network namespace):
    datagrams lost to full receive buffers among them."""
    with open("/proc/%d/net/snmp" % pid) as f:
        rows = [line.split()[1:] for line in f if line.startswith("Udp:")]
    return {k: int(v) for k, v in zip(rows[0], rows[1])}


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


class Process:
    """A process of ours, its output in a file, stopped by its PID."""

    def __init__(self, argv, log_path, env=None, cwd=None):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd)
        self.pid = self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def tail(self, n=3000):
        self._log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()[-n:]

    def stop(self, grace=15):
        kids = benchlib.children(self.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pid, start in kids:
            benchlib.kill_if_same(pid, start)
        self._log.close()


class Fleet:
    """Swarm, exporter and Prometheus of one run. `backend` is native,
    ipmitool or peer. Use as a context manager: everything is stopped, by
    PID, on leaving."""

    def __init__(self, count, backend, interval=60, scrape_timeout=30, module_timeout="10s",
                 cache_ttl="2m", faults=None, max_children=None, seed=1, tmp=None):
        if backend not in ("native", "ipmitool", "peer"):
            raise ValueError("backend is native, ipmitool or peer")
        self.count, self.backend = count, backend
        self.interval, self.scrape_timeout = interval, scrape_timeout
        self.module_timeout, self.cache_ttl = module_timeout, cache_ttl
        self.faults = FAULTS if faults is None else faults
        self.max_children, self.seed = max_children, seed
        self.tmp = tmp or tempfile.mkdtemp(prefix="corvane-run-fleet-")
        self.swarm_dir = os.path.join(self.tmp, "swarm")
        self.exporter = self.prom = None
        self.exporter_pid = None
        self.bmcs = []
        self._swarm_started = False

    # --- start ---

    def start(self):
        self.start_swarm()
        self.start_exporter()
        self.start_prometheus()
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def start_swarm(self):
        argv = [SWARM, "start", str(self.count), self.swarm_dir, "--seed", str(self.seed)]
        for role, share in self.faults.items():
            if share:
                argv += ["--" + role, str(share)]
        p = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, CORVANE_SWARMD=SWARMD))
        if p.returncode != 0:
            raise RuntimeError("sim/swarm start failed: " + p.stdout + p.stderr)
        self._swarm_started = True
        with open(os.path.join(self.swarm_dir, "swarm.pid")) as f:
            self.swarm_pid = int(f.read().split()[0])
        with open(os.path.join(self.swarm_dir, "bmcs.tsv")) as f:
            self.bmcs = [line.rstrip("\n").split("\t")[:2] for line in f if not line.startswith("#")]

    def start_exporter(self):
        if self.backend == "peer":
            conf = os.path.join(self.tmp, "ipmi_remote.yml")
            with open(conf, "w") as f:
                f.write(PEER_CONFIG.format(password=PASSWORD,
                                           timeout_ms=int(seconds(self.module_timeout) * 1000)))
            self.exporter_port = harness.free_port()
            home = os.path.join(self.tmp, "peer-home")
            os.makedirs(home, exist_ok=True)
            self.exporter = Process([PEER, "--config.file=" + conf,
                                     "--web.listen-address=127.0.0.1:%d" % self.exporter_port,
                                     "--log.level=warn"],
                                    os.path.join(self.tmp, "peer.log"),
                                    env=dict(os.environ, HOME=home))
            self.exporter_pid = self.exporter.pid
            if not benchlib.wait_until(lambda: listening(self.exporter_port), 15):
                raise RuntimeError("the FreeIPMI-based exporter did not start: " + self.exporter.tail())
            return
        env = {"IPMI_PASSWORD": ""}
        if self.backend == "ipmitool":
            # ipmitool starts faster with the trimmed IANA registry (as
            # an installation with the Debian package's registry does).
            home = os.path.join(self.tmp, "home")
            subprocess.run([benchlib.TRIM, os.path.join(home, ".local/usr/share/misc/enterprise-numbers.txt")],
                           check=True, timeout=60)
            env["HOME"] = home
        fleet_extra = ""
        if self.max_children:
            fleet_extra = "  max_children: %d\n  queue_size: %d\n" % (self.max_children,
                                                                     4 * self.max_children)
        config = CORVANE_CONFIG.format(port="{port}", log_path="{log_path}", backend=self.backend,
                                       password=PASSWORD, timeout=self.module_timeout,
                                       cache_ttl=self.cache_ttl,
                                       max_targets=max(1000, self.count + 100),
                                       fleet_extra=fleet_extra)
        # The single-BMC page (bmc section) is never scraped here.
        e = harness.Exporter(config=config, fixed_config=benchlib.bmc_config(), real_ipmitool=True,
                             env=env)
        e.env.pop("IPMI_PASSWORD", None)
        self.exporter = e
        e.start()
        self.exporter_port = e.port
        self.exporter_pid = e.proc.pid

    def prometheus_config(self):
        by_role = {}
        for addr, role in self.bmcs:
            by_role.setdefault(role, []).append(addr)
        groups = "".join(
            "      - labels: {role: %s}\n        targets: [%s]\n" % (role, ", ".join(addrs))
            for role, addrs in sorted(by_role.items()))
        return """global:
  scrape_interval: {interval}s
  scrape_timeout: {timeout}s
scrape_configs:
  - job_name: swarm
    metrics_path: /ipmi
    params:
      module: [swarm]
    static_configs:
{groups}    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: 127.0.0.1:{port}
""".format(interval=self.interval, timeout=self.scrape_timeout, groups=groups,
           port=self.exporter_port)

    def start_prometheus(self):
        pdir = os.path.join(self.tmp, "prometheus")
        os.makedirs(pdir, exist_ok=True)
        conf = os.path.join(pdir, "prometheus.yml")
        with open(conf, "w") as f:
            f.write(self.prometheus_config())
        self.prom_port = harness.free_port()
        self.prom = Process([PROMETHEUS, "--config.file=" + conf,
                             "--storage.tsdb.path=" + os.path.join(pdir, "data"),
                             "--web.listen-address=127.0.0.1:%d" % self.prom_port,
                             "--log.level=warn"],
                            os.path.join(pdir, "prometheus.log"), cwd=pdir)

        def ready():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.prom_port,
                                            timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        if not benchlib.wait_until(ready, 60, step=0.2):
            raise RuntimeError("prometheus did not become ready: " + self.prom.tail())

    # --- stop ---

    def stop(self):
        for what in (self.prom, self.exporter):
            if what is None:
                continue
            try:
                if isinstance(what, Process):
                    what.stop()
                else:
                    # Its log, in the run directory (which --keep keeps).
                    shutil.copy(os.path.join(what.tmp, "stderr"),
                                os.path.join(self.tmp, "exporter.log"))
                    stop_corvane(what)
            except Exception as e:  # keep stopping the others
                print("run_fleet: stopping: %s" % e, file=sys.stderr)
        self.prom = self.exporter = None
        if self._swarm_started:
            subprocess.run([SWARM, "stop", self.swarm_dir], capture_output=True, timeout=60,
                           env=dict(os.environ, CORVANE_SWARMD=SWARMD))
            self._swarm_started = False

    # --- figures ---

    def swarm_stats(self):
        """swarmd's counters, written on SIGUSR1."""
        path = os.path.join(self.swarm_dir, "stats.json")
        before = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
        os.kill(self.swarm_pid, signal.SIGUSR1)
        benchlib.wait_until(lambda: os.path.exists(path) and os.stat(path).st_mtime_ns != before, 10)
        with open(path) as f:
            return json.load(f)

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.prom_port, path, urllib.parse.urlencode(params))
        with urllib.request.urlopen(url, timeout=120) as r:
            body = json.load(r)
        if body.get("status") != "success":
            raise RuntimeError("prometheus query %s: %s" % (params, body))
        return body["data"]["result"]

    def query(self, expr, at):
        return self.api("query", query=expr, time="%.3f" % at)

    def by_role(self, expr, at):
        """{role: value} of an expression aggregated `by (role)`."""
        return {s["metric"].get("role", ""): float(s["value"][1]) for s in self.query(expr, at)}

    def samples(self, selector, window, at):
        """Every sample value of a range selector."""
        out = []
        for s in self.query("%s[%ds]" % (selector, window), at):
            out.extend(float(v) for _, v in s["values"])
        return out

    def check_alive(self):
        for name, p in (("prometheus", self.prom), ("exporter", self.exporter)):
            if p is not None and p.proc.poll() is not None:
                raise RuntimeError("%s exited: %s" % (name, p.tail() if isinstance(p, Process)
                                                      else p.stderr()[-3000:]))

    def run(self, duration, settle=None, progress=None):
        """Measures for `duration` seconds from now; a dict of figures.
        `settle`: seconds after which the steady state is taken to start
        (every BMC scraped once): two intervals, or half the run."""
        settle = min(2 * self.interval, duration / 2) if settle is None else settle
        load0 = loadavg()
        t0 = time.time()
        pids = {"exporter": self.exporter_pid, "prometheus": self.prom.pid, "swarm": self.swarm_pid}
        cpu0 = {k: proc_cpu(p) for k, p in pids.items()}
        stats0 = self.swarm_stats()
        udp0 = udp_counters(self.swarm_pid)
        stats_settled = None
        peak_mem = {k: 0.0 for k in pids}
        load_max = [float(x) for x in load0.split()]
        while True:
            now = time.time()
            if now >= t0 + duration:
                break
            self.check_alive()
            for k, p in pids.items():
                peak_mem[k] = max(peak_mem[k], benchlib.rss_mib(p))
            if stats_settled is None and now >= t0 + settle:
                stats_settled, t_settled = self.swarm_stats(), now
                cpu_settled = {k: proc_cpu(p) for k, p in pids.items()}
            load_max = [max(a, float(b)) for a, b in zip(load_max, loadavg().split())]
            if progress:
                progress(now - t0)
            time.sleep(min(5.0, t0 + duration - now))
        t1 = time.time()
        wall = t1 - t0
        cpu1 = {k: proc_cpu(p) for k, p in pids.items()}
        stats1 = self.swarm_stats()
        udp1 = udp_counters(self.swarm_pid)
        if stats_settled is None:
            stats_settled, t_settled, cpu_settled = stats0, t0, cpu0
        load1 = loadavg()
        hwm = {k: peak_rss_mib(p) for k, p in pids.items()}
        rss_end = {k: benchlib.rss_mib(p) for k, p in pids.items()}

        window = int(wall)
        # Scrapes that started before t1 are stored when they end: wait for
        # the slowest before reading them back.
        time.sleep(self.scrape_timeout + 2)
        m = {"backend": self.backend, "bmcs": self.count, "interval_s": self.interval,
             "scrape_timeout_s": self.scrape_timeout, "module_timeout": self.module_timeout,
             "cache_ttl": self.cache_ttl, "faults": self.faults, "duration_s": wall,
             "machine": benchlib.machine(), "load_start": load0, "load_end": load1,
             "load_max": " ".join("%.2f" % x for x in load_max),
             "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t0))}
        for k in pids:
            own, kids = cpu1[k][0] - cpu0[k][0], cpu1[k][1] - cpu0[k][1]
            m[k] = {"cpu_own_s": own, "cpu_children_s": kids, "cores": (own + kids) / wall,
                    "peak_rss_mib": max(hwm[k], peak_mem[k]), "rss_end_mib": rss_end[k]}

        roles = {}
        for _, role in self.bmcs:
            roles[role] = roles.get(role, 0) + 1
        m["roles"] = roles
        sel = 'job="swarm"'
        up_sum = self.by_role('sum by (role) (sum_over_time(up{%s}[%ds]))' % (sel, window), t1)
        up_n = self.by_role('sum by (role) (count_over_time(up{%s}[%ds]))' % (sel, window), t1)
        iu_sum = self.by_role('sum by (role) (sum_over_time(ipmi_up{%s}[%ds]))' % (sel, window), t1)
        iu_n = self.by_role('sum by (role) (count_over_time(ipmi_up{%s}[%ds]))' % (sel, window), t1)
        m["per_role"] = {r: {"bmcs": roles[r], "scrapes": up_n.get(r, 0),
                             "up_ratio": ratio(up_sum.get(r, 0), up_n.get(r, 0)),
                             "ipmi_up_ratio": ratio(iu_sum.get(r, 0), iu_n.get(r, 0))}
                         for r in sorted(roles)}
        m["up_ratio_all"] = ratio(sum(up_sum.values()), sum(up_n.values()))
        m["ipmi_up_ratio_all"] = ratio(sum(iu_sum.values()), sum(iu_n.values()))
        h = 'job="swarm",role="%s"' % HEALTHY
        # A healthy target is "failed" when any of its scrapes was not up,
        # or any collector's ipmi_up was ever 0, in the run.
        down = self.query('min_over_time(up{%s}[%ds]) < 1' % (h, window), t1)
        bad = self.query('min_over_time(ipmi_up{%s}[%ds]) < 1' % (h, window), t1)
        scraped = self.query('count(count_over_time(up{%s}[%ds]))' % (h, window), t1)
        m["healthy"] = {
            "bmcs": roles.get(HEALTHY, 0),
            "scraped": int(float(scraped[0]["value"][1])) if scraped else 0,
            "targets_ever_down": len(down),
            "down_examples": [s["metric"].get("instance") for s in down[:10]],
            "ipmi_up_series_ever_0": len(bad),
            "ipmi_up_0_targets": len({s["metric"].get("instance") for s in bad}),
            "ipmi_up_0_examples": ["%s %s" % (s["metric"].get("instance"), s["metric"].get("collector"))
                                   for s in bad[:10]],
        }
        durations = self.samples('scrape_duration_seconds{%s}' % h, window, t1)
        all_durations = self.samples('scrape_duration_seconds{%s}' % sel, window, t1)
        m["healthy"]["scrape_p50_s"] = benchlib.pct(durations, 0.5)
        m["healthy"]["scrape_p99_s"] = benchlib.pct(durations, 0.99)
        m["healthy"]["scrape_max_s"] = max(durations) if durations else float("nan")
        m["scrape_p50_all_s"] = benchlib.pct(all_durations, 0.5)
        m["scrape_p99_all_s"] = benchlib.pct(all_durations, 0.99)

        # The same once settled: every BMC has had its first scrapes (its
        # session, its repository read), as in a fleet that runs for days.
        sw = int(t1 - t_settled)
        st = {"window_s": sw}
        for k in pids:
            own = cpu1[k][0] - cpu_settled[k][0]
            kids = cpu1[k][1] - cpu_settled[k][1]
            st[k + "_cores"] = (own + kids) / max(1e-9, t1 - t_settled)
        if sw > 0:
            d = self.samples('scrape_duration_seconds{%s}' % h, sw, t1)
            st["healthy_p50_s"] = benchlib.pct(d, 0.5)
            st["healthy_p99_s"] = benchlib.pct(d, 0.99)
            st["healthy_max_s"] = max(d) if d else float("nan")
            hu = self.by_role('sum by (role) (sum_over_time(up{%s}[%ds]))' % (h, sw), t1)
            hn = self.by_role('sum by (role) (count_over_time(up{%s}[%ds]))' % (h, sw), t1)
            iu = self.by_role('sum by (role) (sum_over_time(ipmi_up{%s}[%ds]))' % (h, sw), t1)
            iun = self.by_role('sum by (role) (count_over_time(ipmi_up{%s}[%ds]))' % (h, sw), t1)
            st["healthy_up_ratio"] = ratio(sum(hu.values()), sum(hn.values()))
            st["healthy_ipmi_up_ratio"] = ratio(sum(iu.values()), sum(iun.values()))
            st["healthy_targets_ever_down"] = len(
                self.query('min_over_time(up{%s}[%ds]) < 1' % (h, sw), t1))
            st["healthy_ipmi_up_0_targets"] = len({s["metric"].get("instance") for s in self.query(
                'min_over_time(ipmi_up{%s}[%ds]) < 1' % (h, sw), t1)})
        m["steady"] = st

        # Sessions the BMCs saw opened (swarmd's count per role).
        def opened(stats, role):
            return stats["roles"].get(role, {}).get("sessions_opened", 0)
        n_ok = max(1, roles.get(HEALTHY, 0))
        steady = t1 - t_settled
        m["sessions"] = {
            "per_healthy_bmc_in_run": (opened(stats1, HEALTHY) - opened(stats0, HEALTHY)) / n_ok,
            "max_per_healthy_bmc_since_start": stats1["roles"].get(HEALTHY, {}).get(
                "max_sessions_opened_per_bmc", 0),
            "steady_window_s": steady,
            "per_healthy_bmc_per_hour_steady": ((opened(stats1, HEALTHY) - opened(stats_settled, HEALTHY))
                                                / n_ok * 3600 / steady) if steady > 0 else float("nan"),
            "per_role_in_run": {r: opened(stats1, r) - opened(stats0, r) for r in sorted(roles)},
            "refused_in_run": stats1["sessions_refused"] - stats0["sessions_refused"],
        }
        m["swarm_datagrams_per_s"] = (stats1["received"] - stats0["received"]) / wall
        m["udp_receive_buffer_errors"] = udp1.get("RcvbufErrors", 0) - udp0.get("RcvbufErrors", 0)
        m["swarm_lost_or_dropped"] = {k: stats1.get(k, 0) - stats0.get(k, 0) for k in ("dropped", "lost")}
        if self.backend == "native":
            c = self.query('max by (instance) (max_over_time(corvane_ipmi_sessions_opened_total{%s}[%ds]))'
                           % (h, window), t1)
            vals = [float(s["value"][1]) for s in c]
            m["sessions"]["corvane_opened_total_healthy_max"] = max(vals) if vals else float("nan")
            m["sessions"]["corvane_opened_total_healthy_mean"] = (sum(vals) / len(vals)
                                                                  if vals else float("nan"))
            for name in ("requests", "retransmissions", "timeouts", "dropped_packets"):
                r = self.query('sum(increase(corvane_ipmi_%s_total{%s}[%ds]))' % (name, h, window), t1)
                m.setdefault("native_healthy", {})[name] = float(r[0]["value"][1]) if r else 0.0
        return m


def stop_corvane(e):
    """SIGTERM (native sessions are closed at the stop), then whatever
    children it left, by their PIDs."""
    kids = benchlib.children(e.proc.pid)
    if e.proc.poll() is None:
        e.proc.send_signal(signal.SIGTERM)
        try:
            e.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
    for pid, start in kids:
        benchlib.kill_if_same(pid, start)
    e.close()


def seconds(text):
    text = str(text)
    for suffix, mult in (("ms", 0.001), ("s", 1), ("m", 60), ("h", 3600)):
        if text.endswith(suffix):
            return float(text[:-len(suffix)]) * mult
    return float(text)


def ratio(a, b):
    return a / b if b else float("nan")


def listening(port):
    try:
        benchlib.get(port, "/", timeout=1)
        return True
    except OSError:
        return False


def report(m):
    """The figures, one per line."""
    e, p, s, h, ses = m["exporter"], m["prometheus"], m["swarm"], m["healthy"], m["sessions"]
    name = {"native": "corvane, backend native", "ipmitool": "corvane, backend ipmitool",
            "peer": "FreeIPMI-based exporter"}[m["backend"]]
    lines = [
        "%s: %d swarm BMCs (%s), interval %d s, scrape time-out %d s, %.0f s from %s" % (
            name, m["bmcs"], ", ".join("%s %d" % kv for kv in sorted(m["roles"].items())),
            m["interval_s"], m["scrape_timeout_s"], m["duration_s"], m["started"]),
        "  %s" % m["machine"],
        "  load average: start %s, end %s, highest seen %s" % (m["load_start"], m["load_end"],
                                                               m["load_max"]),
        "  exporter: %.3f cores (own %.1f s + children %.1f s of CPU), peak RSS %.1f MiB (end %.1f)" % (
            e["cores"], e["cpu_own_s"], e["cpu_children_s"], e["peak_rss_mib"], e["rss_end_mib"]),
        "  prometheus: %.3f cores, peak RSS %.1f MiB; swarm: %.3f cores, peak RSS %.1f MiB, "
        "%.0f datagrams/s" % (p["cores"], p["peak_rss_mib"], s["cores"], s["peak_rss_mib"],
                              m["swarm_datagrams_per_s"]),
        "  healthy scrape duration: p50 %.3f s, p99 %.3f s, max %.3f s; all targets p50 %.3f s, "
        "p99 %.3f s" % (h["scrape_p50_s"], h["scrape_p99_s"], h["scrape_max_s"],
                        m["scrape_p50_all_s"], m["scrape_p99_all_s"]),
        "  up over all targets %.4f, ipmi_up over all %.4f" % (m["up_ratio_all"], m["ipmi_up_ratio_all"]),
    ]
    for r, v in m["per_role"].items():
        lines.append("    %-15s %5d BMCs, %6d scrapes: up %.4f, ipmi_up %.4f" % (
            r, v["bmcs"], v["scrapes"], v["up_ratio"], v["ipmi_up_ratio"]))
    lines += [
        "  healthy (%s): %d of %d scraped; %d ever not up%s; %d with a collector's ipmi_up ever 0 "
        "(%d series)%s" % (HEALTHY, h["scraped"], h["bmcs"], h["targets_ever_down"],
                           (" (" + ", ".join(h["down_examples"]) + ")") if h["down_examples"] else "",
                           h["ipmi_up_0_targets"], h["ipmi_up_series_ever_0"],
                           (" (" + ", ".join(h["ipmi_up_0_examples"]) + ")")
                           if h["ipmi_up_0_examples"] else ""),
        "  sessions opened per healthy BMC: %.2f in the run (most at one BMC since start %d); "
        "%.2f per hour after the first %.0f s" % (
            ses["per_healthy_bmc_in_run"], ses["max_per_healthy_bmc_since_start"],
            ses["per_healthy_bmc_per_hour_steady"], m["duration_s"] - ses["steady_window_s"]),
        "  sessions opened by role in the run: %s; refused %d" % (
            ", ".join("%s %d" % kv for kv in ses["per_role_in_run"].items()), ses["refused_in_run"]),
    ]
    st = m.get("steady", {})
    if st.get("window_s", 0) > 0:
        lines.append(
            "  settled (the last %d s): exporter %.3f cores, prometheus %.3f, swarm %.3f; healthy "
            "scrape p50 %.3f s, p99 %.3f s, max %.3f s; healthy up %.4f, ipmi_up %.4f; %d healthy "
            "targets ever not up, %d with a collector's ipmi_up ever 0" % (
                st["window_s"], st["exporter_cores"], st["prometheus_cores"], st["swarm_cores"],
                st["healthy_p50_s"], st["healthy_p99_s"], st["healthy_max_s"],
                st["healthy_up_ratio"], st["healthy_ipmi_up_ratio"],
                st["healthy_targets_ever_down"], st["healthy_ipmi_up_0_targets"]))
    lines.append("  datagrams lost to full UDP receive buffers (all sockets of the run): %d" %
                 m["udp_receive_buffer_errors"])
    if "native_healthy" in m:
        n = m["native_healthy"]
        lines.append("  native requests of healthy targets: %.0f, retransmissions %.0f, time-outs %.0f, "
                     "dropped packets %.0f" % (n["requests"], n["retransmissions"], n["timeouts"],
                                              n["dropped_packets"]))
    if "corvane_opened_total_healthy_max" in ses:
        lines.append("  corvane_ipmi_sessions_opened_total of healthy targets: mean %.2f, max %.0f" % (
            ses["corvane_opened_total_healthy_mean"], ses["corvane_opened_total_healthy_max"]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=10000, help="swarm BMCs")
    ap.add_argument("--backend", choices=("native", "ipmitool", "peer"), default="native")
    ap.add_argument("--duration", type=float, default=600, help="seconds measured")
    ap.add_argument("--interval", type=int, default=60)
    ap.add_argument("--scrape-timeout", type=int, default=30)
    ap.add_argument("--timeout", default="10s", help="the module's time-out")
    ap.add_argument("--cache-ttl", default="2m")
    ap.add_argument("--max-children", type=int, default=0,
                    help="corvane's fleet.max_children (queue_size 4 x that); default: its own")
    ap.add_argument("--no-faults", action="store_true", help="every BMC healthy")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--settle", type=float, default=None,
                    help="seconds after which the run counts as settled (default: two intervals)")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--keep", action="store_true", help="keep the run directory")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (a network namespace of its own, UDP 623)")
    for path in (SWARMD, PROMETHEUS) + ((PEER,) if args.backend == "peer" else (harness.BINARY,)):
        if not os.access(path, os.X_OK):
            sys.exit("missing: " + path)
    reason = harness.private_network()
    if reason:
        sys.exit(reason)
    fleet = Fleet(args.count, args.backend, interval=args.interval, scrape_timeout=args.scrape_timeout,
                  module_timeout=args.timeout, cache_ttl=args.cache_ttl,
                  faults={} if args.no_faults else None, max_children=args.max_children or None,
                  seed=args.seed)
    print("run_fleet: %d BMCs, %s, run directory %s" % (args.count, args.backend, fleet.tmp), flush=True)

    def progress(elapsed):
        if int(elapsed) % 60 < 5:
            print("  %4.0f s, load average %s" % (elapsed, loadavg()), flush=True)
    try:
        with fleet:
            fleet.start()
            m = fleet.run(args.duration, settle=args.settle, progress=progress)
    finally:
        if not args.keep:
            shutil.rmtree(fleet.tmp, ignore_errors=True)
    print(report(m), flush=True)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(m, f, indent=1, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main()
