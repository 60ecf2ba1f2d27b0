"""What the benchmarks and the soak share: exporters in a private mount
namespace (through tests/e2e/harness.py), fixtures of any size, process
figures from /proc, the simulated BMC on a private port, and small HTTP
helpers. Loopback only; every process started here is stopped by its PID.
"""

import glob
import http.client
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

FIXTURES = os.path.join(ROOT, "testdata", "ipmitool")
SIM = os.path.join(ROOT, "sim")
TRIM = os.path.join(ROOT, "scripts", "trim-enterprise-numbers")
IPMI_ARGS = "-H 127.0.0.1 -U admin -E -I lanplus"
# What one scrape runs now; the event log and the sensors come from caches.
SCRAPE_COMMANDS = ["mc info", "lan print", "chassis status", "dcmi power reading"]

SERVER_CONFIG = """address: 127.0.0.1
port: {port}
log:
  level: info
  log_path: {log_path}
"""

BMC_CONFIG = """bmc:
  host: 127.0.0.1
  user: admin
  password: "{password}"
  timeout: {timeout}
  retries: {retries}
  cache_ttl: {cache_ttl}
"""


def bmc_config(timeout="10s", retries=0, cache_ttl="30s", password="corvane-demo"):
    return BMC_CONFIG.format(timeout=timeout, retries=retries, cache_ttl=cache_ttl,
                             password=password)


def find_binary():
    for cand in (os.environ.get("CORVANE_BINARY"),
                 os.path.join(ROOT, "build-bench-rel", "corvane"),
                 os.path.join(ROOT, "build", "corvane")):
        if cand and os.path.exists(cand):
            return cand
    sys.exit("no corvane binary: set CORVANE_BINARY or run scripts/bench once")


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    load = open("/proc/loadavg").read().split()[:3]
    return ("nproc %d, %s, memory %s, kernel %s, load average %s"
            % (os.cpu_count(), model, mem, platform.release(), " ".join(load)))


# --- fixtures ---

def tiny_fixtures(dest):
    os.makedirs(dest, exist_ok=True)
    for f in glob.glob(os.path.join(FIXTURES, "*.txt")) + glob.glob(os.path.join(FIXTURES, "*.stderr")):
        shutil.copy(f, dest)
    return dest


def big_fixtures(dest, sensors=500, events=5000):
    """The stock fixtures with an `sdr elist full` of `sensors` lines (fans,
    CPU temperatures, power supplies, components) and a `sel list` of
    `events` lines with a matching `sel info`."""
    tiny_fixtures(dest)
    lines = []
    n = 0

    def add(name, status, reading):
        nonlocal n
        lines.append("%-16s | %02xh | %-3s | %4.1f | %s" % (name, n % 256, status, 29.1, reading))
        n += 1

    fans = sensors * 2 // 5 // 2      # 40 %: front and rear fans
    cpus = sensors // 5 // 4          # 20 %: four sensors per CPU
    psus = sensors * 3 // 10 // 3     # 30 %: three per supply
    for i in range(1, fans + 1):
        add("FAN%d_Speed_F" % i, "ok", "%d RPM" % (4000 + 10 * i))
        add("FAN%d_Speed_R" % i, "lcr" if i % 17 == 0 else "ok", "%d RPM" % (3900 + 10 * i))
    for i in range(1, cpus + 1):
        for kind, t in (("Temp", 40), ("DTS", 60), ("VR_Temp", 35), ("DIMM_T", 30)):
            add("CPU%d_%s" % (i, kind), "ok", "%d degrees C" % (t + i % 20))
    for i in range(1, psus + 1):
        add("PSU%d_VIN" % i, "ok", "%d Volts" % (220 + i % 20))
        add("PSU%d_IIN" % i, "ok", "%.2f Amps" % (1 + (i % 10) / 10))
        add("PSU%d_PIN" % i, "ok", "%d Watts" % (200 + i))
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    i = 0
    while n < sensors:
        name = "DEV" + letters[i // 26 % 26] + letters[i % 26]
        add(name + "_Temp", "ok", "%d degrees C" % (30 + i % 30))
        i += 1
    with open(os.path.join(dest, "sdr_elist_full.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    kinds = [
        ("Temperature #0x12", "Upper Non-critical going high"),
        ("Fan #0x33", "Lower Critical going low "),
        ("Power Supply #0x5a", "Power Supply AC lost ()"),
        ("Voltage #0x53", "Lower Non-critical going low "),
        ("Memory #0x70", "Correctable ECC (@DIMMA1(CPU1))"),
        ("Memory #0x70", "Memory Scrub Failed (@DIMMA1(CPU1))"),
        ("Processor #0x01", "IERR"),
        ("Drive Slot #0x20", "Drive Present"),
    ]
    with open(os.path.join(dest, "sel_list.txt"), "w") as f:
        for e in range(1, events + 1):
            sensor, text = kinds[e % len(kinds)]
            secs = e * 7
            f.write("%4x | 12/%02d/26 | %02d:%02d:%02d UTC | %s | %s | Asserted\n"
                    % (e, 1 + e * 28 // events, secs // 3600 % 24, secs // 60 % 60, secs % 60,
                       sensor, text))
    with open(os.path.join(FIXTURES, "sel_info.txt")) as f:
        info = f.read().replace("Entries          : 9", "Entries          : %d" % events)
    with open(os.path.join(dest, "sel_info.txt"), "w") as f:
        f.write(info)
    return dest


# --- exporters ---

class Exporter(harness.Exporter):
    """An exporter with a chosen `ipmitool`: "bash" (tests/fake-ipmitool),
    "fast" (bench/tools/fastfake) or "real" (PATH as given, e.g. the port
    shim). `fixtures` is the fixture directory of either fake; `settings` is
    added to the server settings file (such as an extra_metrics line)."""

    def __init__(self, ipmitool="bash", fixtures=FIXTURES, bindir=None, bmc=None, env=None,
                 binary=None, stamp=None, loadclient=None, settings=""):
        env = dict(env or {})
        real = ipmitool != "bash"
        if bindir:
            env["PATH"] = bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        env.setdefault("FASTFAKE_DIR", fixtures)
        env.setdefault("FAKE_IPMITOOL_DIR", fixtures)
        env.setdefault("FAKE_IPMITOOL_HANG_SECONDS", "30")
        env.pop("FAKE_IPMITOOL_LOG", None)
        super().__init__(config=SERVER_CONFIG + settings, fixed_config=bmc or bmc_config(),
                         real_ipmitool=real, env=env)
        self.env.pop("FAKE_IPMITOOL_LOG", None)
        binary = binary or find_binary()
        i = self.argv.index(harness.BINARY)
        self.argv[i:i + 1] = [binary]
        if stamp:
            self.argv[i:i] = [loadclient, "stamp", stamp]

    @property
    def pid(self):
        return self.proc.pid

    def stop_all(self):
        """SIGTERM, then ends whatever children it left (our own, by PID)."""
        kids = children(self.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pid, start in kids:
            kill_if_same(pid, start)
        self.close()


def proc_start(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def kill_if_same(pid, start):
    if proc_start(pid) == start:
        try:
            os.killpg(pid, signal.SIGKILL)  # the exporter puts each child in its own group
        except OSError:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def children(pid):
    """(pid, start time) of every process whose parent is `pid`, zombies
    included."""
    return [(child, start) for child, _, start in harness.children_of(pid)]


def zombies(pid):
    return sum(1 for _, state, _ in harness.children_of(pid) if state == "Z")


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def rss_mib(pid):
    return status(pid, "VmRSS") / 1024


def cpu_seconds(pid):
    """User plus system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def environment(pid):
    """The environment a process started with, as a dict."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        items = [x.decode() for x in f.read().split(b"\0") if x]
    return dict(x.split("=", 1) for x in items if "=" in x)


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


# --- HTTP ---

def print_row(what, figure, target="", met=None, note=""):
    """One line of the figures table: a measure, its figure, the target and
    whether it is met (yes, NO, or blank when there is no target)."""
    mark = "" if met is None else ("yes" if met else "NO")
    print("  %-58s %-26s %-24s %-4s %s" % (what, figure, target, mark, note), flush=True)
    return mark


def get(port, path, timeout=30, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        t0 = time.perf_counter()
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        return r.status, body, time.perf_counter() - t0
    finally:
        c.close()


def loadclient(tool, *args, env=None, timeout=600, wrap=()):
    """Runs bench/tools/loadclient (behind the command `wrap`, if given);
    (stdout, exit status, stderr)."""
    p = subprocess.run(list(wrap) + [tool] + [str(a) for a in args], capture_output=True, text=True,
                       env=env, timeout=timeout)
    if p.returncode not in (0, 1):
        raise RuntimeError("loadclient %s: %s" % (args, p.stderr))
    return p.stdout, p.returncode, p.stderr


def parse_summary(line):
    """loadclient get's summary line as a dict of floats (microseconds)."""
    return {k: float(v) for k, v in (w.split("=") for w in line.split())}


def median(v):
    return statistics.median(v) if v else float("nan")


def median_ci(v, rounds=2000, seed=1):
    """Bootstrap 95 % confidence interval of the median of v."""
    if not v:
        return float("nan"), float("nan")
    rng = random.Random(seed)
    meds = sorted(statistics.median(rng.choices(v, k=len(v))) for _ in range(rounds))
    return meds[int(0.025 * rounds)], meds[int(0.975 * rounds) - 1]


def pct(v, p):
    if not v:
        return float("nan")
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the simulated BMC ---

class Sim:
    """The simulated BMC on a private UDP port and run directory."""

    def __init__(self):
        self.run = tempfile.mkdtemp(prefix="corvane-bench-sim-")
        self.port = free_udp_port()
        self.env = dict(os.environ, CORVANE_SIM_RUN=self.run, CORVANE_SIM_PORT=str(self.port),
                        CORVANE_SIM_CONSOLE_PORT=str(harness.free_port()))
        self.started = False

    def start(self):
        p = subprocess.run([os.path.join(SIM, "start")], env=self.env, capture_output=True,
                           text=True, timeout=120)
        if p.returncode != 0:
            raise RuntimeError("sim/start failed: " + p.stdout + p.stderr)
        self.started = True

    def stop(self):
        if self.started:
            subprocess.run([os.path.join(SIM, "stop")], env=self.env, capture_output=True,
                           timeout=30)
            self.started = False
        shutil.rmtree(self.run, ignore_errors=True)


def wait_until(pred, timeout, step=0.05):
    deadline = time.time() + timeout
    while True:
        v = pred()
        if v or time.time() >= deadline:
            return v
        time.sleep(step)
