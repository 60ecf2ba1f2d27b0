"""Runs the built corvane binary for end-to-end tests.

Every exporter runs in a private mount namespace: /etc and /var/log are
overlaid with throw-away directories, so the fixed configuration file is
placed without touching the machine's own /etc, and a default log path never
reaches the machine's /var/log. A fake `ipmitool` comes first on PATH unless
a test asks for the real one.
"""

import ctypes
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_IPMITOOL = os.path.join(ROOT, "tests", "fake-ipmitool")
FIXTURES = os.path.join(ROOT, "testdata", "ipmitool")
BINARY = os.environ.get("CORVANE_BINARY", os.path.join(ROOT, "build", "corvane"))
# Set by scripts/test-sanitizers: the binary carries a sanitizer, whose shadow
# memory and quarantine make its resident size say nothing about ours.
SANITIZED = bool(os.environ.get("CORVANE_SANITIZER"))

NS_WRAPPER = r"""#!/bin/bash
# Private mounts: overlays over /etc and /var/log, the fixed config in place.
set -e
ns="$1"; shift
mount -t tmpfs tmpfs "$ns"
for d in etc varlog; do mkdir -p "$ns/$d-up" "$ns/$d-work"; done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/etc-up,workdir=$ns/etc-work" /etc
mount -t overlay overlay -o "lowerdir=/var/log,upperdir=$ns/varlog-up,workdir=$ns/varlog-work" /var/log
if [ -n "$CORVANE_FIXED_CONFIG" ]; then
  mkdir -p /etc/travik-exporter
  cp "$CORVANE_FIXED_CONFIG" /etc/travik-exporter/corvane.yaml
else
  rm -rf /etc/travik-exporter
fi
exec "$@"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """A Prometheus server on a free loopback port, with the configuration
    file `conf` and its data and log under `tmp`; stopped by the test's
    cleanup (SIGTERM, SIGKILL after 15 s)."""

    BINARY = "/usr/bin/prometheus"

    def __init__(self, test, tmp, conf):
        self.port = free_port()
        self.log_path = os.path.join(tmp, "prometheus.log")
        self._log = open(self.log_path, "wb")
        test.addCleanup(self._log.close)
        self.proc = subprocess.Popen(
            [self.BINARY, "--config.file=" + conf, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=tmp)
        test.addCleanup(self.stop)

    def running(self):
        return self.proc.poll() is None

    def api(self, path, **params):
        """The decoded JSON answer of /api/v1/<path>; OSError while the
        server is not up yet."""
        import json
        import urllib.parse
        import urllib.request
        url = "http://127.0.0.1:%d/api/v1/%s" % (self.port, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)

    def log(self):
        self._log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def closed_by_server(s):
    """True when the server has closed (or reset) the connection."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionError:
        return True
    finally:
        s.setblocking(True)


def children_of(pid):
    """(pid, state, start time) of every process whose parent is `pid`,
    zombies included."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(d), fields[0], fields[19]))
    return out


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


_private_network = None


def private_network():
    """Moves this process (and what it starts from now on) into a network
    namespace of its own with only loopback, up: a test file's simulated
    BMCs, swarm and Prometheus hold their ports without meeting another
    file's, so that the files can run side by side. Once per process;
    returns None, or why it could not (not root, no unshare)."""
    global _private_network
    if _private_network is None:
        if os.geteuid() != 0:
            _private_network = "needs root (a private network namespace)"
        else:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
                _private_network = "unshare(CLONE_NEWNET) failed: " + os.strerror(ctypes.get_errno())
            else:
                subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
                _private_network = ""
    return _private_network or None


def can_unshare():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


BMC_FAKE = """bmc:
  host: 127.0.0.1
  user: admin
  password: s3cret-test
  timeout: 2s
  retries: 0
  cache_ttl: {cache_ttl}
"""


class Exporter:
    """One corvane process. Use as a context manager; stop() returns
    (exit status, stdout, stderr)."""

    def __init__(self, args=None, config=None, fixed_config=BMC_FAKE.format(cache_ttl="30s"),
                 real_ipmitool=False, port=None, env=None, ctl=None, launcher=None):
        """launcher: a command that runs the binary, such as
        ["prlimit", "--nofile=256:256"]; it must exec it (same PID)."""
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.port = port or free_port()
        self.log_path = os.path.join(self.tmp, "log", "exporter.log")
        self.ctl = ctl or os.path.join(self.tmp, "ctl")
        os.makedirs(self.ctl, exist_ok=True)
        self.calls_log = os.path.join(self.tmp, "ipmitool-calls.log")
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        if not real_ipmitool:
            os.symlink(FAKE_IPMITOOL, os.path.join(bindir, "ipmitool"))
        wrapper = os.path.join(self.tmp, "ns-wrapper")
        with open(wrapper, "w") as f:
            f.write(NS_WRAPPER)
        os.chmod(wrapper, 0o755)
        nsdir = os.path.join(self.tmp, "ns")
        os.makedirs(nsdir)

        self.config_path = None
        if config is not None:
            self.config_path = os.path.join(self.tmp, "corvane.yaml")
            with open(self.config_path, "w") as f:
                f.write(config.format(port=self.port, log_path=self.log_path, tmp=self.tmp))
        fixed_path = ""
        if fixed_config is not None:
            fixed_path = os.path.join(self.tmp, "fixed.yaml")
            with open(fixed_path, "w") as f:
                f.write(fixed_config)

        self.env = dict(os.environ)
        self.env.update({
            "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "CORVANE_FIXED_CONFIG": fixed_path,
            "FAKE_IPMITOOL_DIR": FIXTURES,
            "FAKE_IPMITOOL_CTL": self.ctl,
            "FAKE_IPMITOOL_LOG": self.calls_log,
            "TZ": "UTC",
        })
        self.env.pop("IPMI_PASSWORD", None)
        if env:
            self.env.update(env)
        argv = list(args or [])
        if self.config_path and not any(a.startswith(("--config", "-c")) for a in argv):
            argv = ["--config", self.config_path] + argv
        self.argv = (["unshare", "-m", "--propagation", "private", wrapper, nsdir] + list(launcher or [])
                     + [BINARY] + argv)
        self.proc = None
        self.out = self.err = None

    def start(self, wait=True):
        self.stdout_f = open(os.path.join(self.tmp, "stdout"), "wb")
        self.stderr_f = open(os.path.join(self.tmp, "stderr"), "wb")
        self.proc = subprocess.Popen(self.argv, env=self.env, stdout=self.stdout_f,
                                     stderr=self.stderr_f, stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("exporter exited with %d: %s" % (self.proc.returncode, self.stderr()))
            try:
                if self.get("/healthz")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("exporter did not answer /healthz: " + self.stderr())

    def get(self, path, headers=None, method="GET", timeout=30, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def metrics(self, path="/metrics"):
        status, _, body = self.get(path)
        assert status == 200, (status, body)
        return body.decode()

    def send(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.wait(timeout)
        return rc, self.stdout(), self.stderr()

    def stdout(self):
        with open(os.path.join(self.tmp, "stdout"), "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(os.path.join(self.tmp, "stderr"), "rb") as f:
            return f.read().decode(errors="replace")

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def control(self, command, mode):
        """Sets the fake ipmitool's mode for one command key (such as
        "chassis_status") or "all": ok, fail, hang, garbage, random, slow:S."""
        with open(os.path.join(self.ctl, command + ".mode"), "w") as f:
            f.write(mode)

    def fixture(self, command, name):
        """Makes the fake ipmitool answer `command` from another fixture."""
        with open(os.path.join(self.ctl, command + ".fixture"), "w") as f:
            f.write(name)

    def uncontrol(self, command):
        try:
            os.remove(os.path.join(self.ctl, command + ".mode"))
        except FileNotFoundError:
            pass

    def run_to_end(self, timeout=10):
        """Starts without waiting for readiness and waits for the exit."""
        self.start(wait=False)
        rc = self.wait(timeout)
        return rc, self.stdout(), self.stderr()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in ("stdout_f", "stderr_f"):
            if hasattr(self, f):
                getattr(self, f).close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


SERVER_CONFIG = """address: 127.0.0.1
port: {port}
log:
  level: debug
  log_path: {log_path}
"""


def parse_metrics(text):
    """Sample lines as {(name, frozenset(labels)): value}."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        head, _, value = line.rpartition(" ")
        if "{" in head:
            name, _, rest = head.partition("{")
            labels = []
            for part in rest.rstrip("}").split('",'):
                if not part:
                    continue
                k, _, v = part.partition("=")
                labels.append((k, v.strip('"')))
            key = (name, frozenset(labels))
        else:
            key = (head, frozenset())
        out[key] = float(value)
    return out


# promtool's lint findings that the fixed metric names cause; the page still
# parses, which is what Prometheus needs.
KNOWN_LINT = ('sel_logs_count non-histogram and non-summary metrics should not have "_count" suffix',
              # the FreeIPMI-based exporter's name, which `ipmi_exporter` keeps
              'ipmi_sel_logs_count non-histogram and non-summary metrics should not have "_count" '
              'suffix')


def promtool_accepts(test, body):
    """promtool check metrics parses the page (exit 0, or 3 with only the
    known lint findings)."""
    promtool = shutil.which("promtool")
    if not promtool:
        return
    p = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True)
    findings = [l for l in (p.stdout + p.stderr).decode().splitlines() if l.strip()]
    if p.returncode == 3:
        unknown = [f for f in findings if f not in KNOWN_LINT]
        test.assertEqual(unknown, [], findings)
    else:
        test.assertEqual(p.returncode, 0, findings)


def value(samples, metric__, **labels):
    return samples.get((metric__, frozenset(labels.items())))


def needs_namespace(cls):
    reason = None
    if os.geteuid() != 0 or not can_unshare():
        reason = "needs root and unshare -m"
    elif not os.path.exists(BINARY):
        reason = "binary not built: " + BINARY
    if reason is None:
        return cls
    if os.environ.get("CI") == "true":
        raise RuntimeError(reason)  # CI runs as root with everything built
    return unittest.skip(reason)(cls)
