"""What hostile clients, a broken BMC and a stop during a slow command can do
to the ipmitool runner: descriptors a child inherits, children left behind,
scrapes that share or abandon a run, and huge output."""

import os
import signal
import socket
import threading
import time
import unittest

from harness import (BMC_FAKE, SANITIZED, SERVER_CONFIG, Exporter, needs_namespace, parse_metrics,
                     value)

def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_until(predicate, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def calls(e, words):
    try:
        with open(e.calls_log) as f:
            return sum(1 for line in f if line.rstrip("\n").endswith(words))
    except FileNotFoundError:
        return 0


def scrape_in_background(e, timeout=30):
    t = threading.Thread(target=lambda: _quiet_get(e, timeout), daemon=True)
    t.start()
    return t


def _quiet_get(e, timeout):
    try:
        e.get("/metrics", timeout=timeout)
    except OSError:
        pass


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@needs_namespace
class Descriptors(unittest.TestCase):
    def test_child_has_no_socket_and_a_stop_leaves_no_child(self):
        with Exporter(config=SERVER_CONFIG) as e:
            fds_dir = os.path.join(e.tmp, "fds")
            os.makedirs(fds_dir)
            e.env["FAKE_IPMITOOL_FDS"] = fds_dir
            e.control("chassis_status", "slow:60")
            e.start()
            # Idle keep-alive clients, then a scrape that waits on "chassis status".
            idle = [socket.create_connection(("127.0.0.1", e.port)) for _ in range(3)]
            scrape_in_background(e)
            self.assertTrue(wait_until(lambda: calls(e, "chassis status") == 1))

            # The listing of every call so far: none may hold anything but
            # its standard descriptors (and bash's own handle on the script).
            self.assertTrue(wait_until(lambda: len(os.listdir(fds_dir)) >= 3))
            for name in os.listdir(fds_dir):
                with open(os.path.join(fds_dir, name)) as f:
                    listing = f.read()
                self.assertNotIn("socket:", listing)
                fds = {l.split()[8] for l in listing.splitlines() if " -> " in l}
                self.assertLessEqual(fds, {"0", "1", "2", "255"}, listing)
            children = [int(n) for n in os.listdir(fds_dir) if n.isdigit() and alive(int(n))]
            self.assertEqual(len(children), 1, children)  # the slow "chassis status"

            rc, _, err = e.stop(signal.SIGTERM, timeout=10)
            self.assertEqual(rc, 0, err)
            self.assertTrue(wait_until(lambda: not alive(children[0]), timeout=3))
            for s in idle:
                s.close()

            # Nothing holds the listening socket any more: a restart on the
            # same port serves at once.
            with Exporter(config=SERVER_CONFIG, port=e.port) as again:
                again.start()
                self.assertEqual(again.get("/healthz")[0], 200)


BUSY_FLEET = SERVER_CONFIG + """modules:
  default:
    user: admin
    password: fleet-pw
    timeout: 30s
    targets: [127.0.0.0/8]
fleet:
  max_children: 8
  queue_size: 16
"""


def recorded(path):
    """(pid, start time) of every fake ipmitool run so far."""
    try:
        with open(path) as f:
            return [(int(p), t) for p, t in (line.split() for line in f if line.strip())]
    except FileNotFoundError:
        return []


def still_running(pid, start):
    """The very process that was recorded exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[19] == start and fields[0] not in ("Z", "X")


@needs_namespace
class StopOnABusyFleet(unittest.TestCase):
    def test_no_child_starts_or_survives_once_the_stop_began(self):
        # Hung BMCs fill every slot and the whole queue; more scrapes are
        # refused. At the end of the stop sequence the scrapes are cancelled
        # and the running children killed: no waiter may take a freed slot
        # and start one more that outlives the process. That race is lost in
        # some stops only, hence a few rounds (the unit tests of the limiter
        # and of StopChildren pin each half of it down).
        for _ in range(4):
            with Exporter(config=BUSY_FLEET) as e:
                pids = os.path.join(e.tmp, "pids")
                e.env.update(FAKE_IPMITOOL_PIDS=pids, FAKE_IPMITOOL_HANG_SECONDS="120")
                e.control("all", "hang")
                self.addCleanup(self.kill_recorded, pids)
                e.start()
                for i in range(30):
                    threading.Thread(target=_quiet_fleet_get, args=(e, "127.0.1.%d" % i),
                                     daemon=True).start()
                self.assertTrue(wait_until(lambda: len(recorded(pids)) >= 8))
                time.sleep(0.5)  # the other scrapes reach the queue or are refused
                rc, _, err = e.stop(signal.SIGTERM, timeout=15)
                self.assertEqual(rc, 0, err)
                # A child started late would exist by now; give a reparented
                # one a moment to show as running.
                time.sleep(0.3)
                left = [p for p, start in recorded(pids) if still_running(p, start)]
                self.assertEqual(left, [], "of %d runs" % len(recorded(pids)))

    @staticmethod
    def kill_recorded(path):
        for pid, start in recorded(path):
            if still_running(pid, start):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def _quiet_fleet_get(e, target):
    try:
        e.get("/ipmi?target=" + target, headers={"X-Prometheus-Scrape-Timeout-Seconds": "60"},
              timeout=60)
    except OSError:
        pass


@needs_namespace
class SharedRuns(unittest.TestCase):
    def test_concurrent_scrapes_of_a_slow_bmc_share_one_run(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.start()
            e.control("all", "slow:2")
            threads = [scrape_in_background(e) for _ in range(20)]
            for t in threads:
                t.join(60)
            # Without sharing: 20 runs of each, one after the other.
            for words in ("mc info", "lan print", "chassis status", "dcmi power reading"):
                self.assertLessEqual(calls(e, words), 2, words)

    def test_abandoned_scrape_runs_nothing_further(self):
        with Exporter(config=SERVER_CONFIG) as e:
            fds_dir = os.path.join(e.tmp, "fds")
            os.makedirs(fds_dir)
            e.env["FAKE_IPMITOOL_FDS"] = fds_dir
            e.control("chassis_status", "slow:30")
            e.start()
            before = set(os.listdir(fds_dir))
            s = socket.create_connection(("127.0.0.1", e.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(wait_until(lambda: calls(e, "chassis status") == 1))
            pid = int(max(set(os.listdir(fds_dir)) - before, key=lambda n: os.path.getmtime(
                os.path.join(fds_dir, n))))
            s.close()
            # The run nobody waits for is killed, and the scrape goes no further.
            self.assertTrue(wait_until(lambda: not alive(pid), timeout=5))
            time.sleep(1)
            self.assertEqual(calls(e, "dcmi power reading"), 0)
            self.assertEqual(e.get("/healthz")[0], 200)


@needs_namespace
class HugeOutput(unittest.TestCase):
    def test_output_over_the_limit_is_an_error_logged_short(self):
        with Exporter(config=SERVER_CONFIG,
                      fixed_config=BMC_FAKE.format(cache_ttl="1s")) as e:
            e.control("mc_info", "huge:100")
            e.control("sel_list", "huge:93")
            e.start()
            pid = e.proc.pid  # unshare and the wrapper exec: it is corvane
            base = rss_kib(pid)
            s = parse_metrics(e.metrics())
            self.assertEqual(value(s, "ipmi_errors_total"), 1)
            for _ in range(3):
                e.metrics()
            # The event log never takes part of an oversized list as the whole.
            self.assertTrue(wait_until(lambda: "获取SEL列表失败" in e.stderr()))
            s = parse_metrics(e.metrics())
            self.assertEqual(value(s, "sel_logs_count"), 0)
            self.assertIsNone(value(s, "sel_events_count_by_name", name="other"))
            err = e.stderr()
            self.assertIn("output over the limit of 16777216 bytes", err)
            # Each log entry quotes a few KiB of the output, and says how much it left out.
            self.assertIn("more bytes left out]", err)
            self.assertLess(max(len(entry) for entry in err.split("\n20")), 16 << 10)
            # What was read is given back.
            if not SANITIZED:
                self.assertLess(rss_kib(pid) - base, 24 << 10)


if __name__ == "__main__":
    unittest.main()
