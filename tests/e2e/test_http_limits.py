"""What hostile or careless clients can do to the real binary: fill its
descriptors with idle connections, post large bodies."""

import os
import socket
import threading
import time
import unittest

from harness import (SANITIZED, SERVER_CONFIG, Exporter, closed_by_server, needs_namespace,
                     parse_metrics, value)

LIMIT_LINE = "http: connection limit of "


def kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def until(check, timeout=5.0):
    deadline = time.time() + timeout
    while True:
        got = check()
        if got or time.time() > deadline:
            return got
        time.sleep(0.05)


@needs_namespace
class Descriptors(unittest.TestCase):
    def test_idle_clients_leave_the_reserve_to_health_and_scrapes(self):
        # A soft limit equal to the hard one, so raising soft to hard at start
        # changes nothing.
        nofile = 256
        with Exporter(config=SERVER_CONFIG,
                      launcher=["prlimit", "--nofile=%d:%d" % (nofile, nofile)]) as e:
            e.start()
            self.assertEqual(value(parse_metrics(e.metrics()), "ipmi_errors_total"), 0)
            started = time.time()
            conns = []
            try:
                for _ in range(nofile + 64):
                    conns.append(socket.create_connection(("127.0.0.1", e.port), timeout=5))
                # The server takes what its cap allows and closes the rest at
                # once; on a slow machine it may still be working through its
                # backlog, so wait until the set of closed ones stops growing.
                refused = []
                seen = {"count": -1, "since": time.time()}

                def settled():
                    refused[:] = [s for s in conns if closed_by_server(s)]
                    if len(refused) != seen["count"]:
                        seen["count"], seen["since"] = len(refused), time.time()
                    return len(refused) > 64 and time.time() - seen["since"] > 1.0
                until(settled, timeout=15)
                self.assertGreater(len(refused), 64)
                held = [s for s in conns if s not in refused]
                self.assertGreater(len(held), nofile // 2)
                fds = len(os.listdir("/proc/%d/fd" % e.proc.pid))
                self.assertLess(fds, nofile - 16)

                # Room for one more client: health and a scrape on it. The
                # server may still be closing the previous connection when the
                # next one arrives, and then closes the newcomer: try again.
                def admitted(path):
                    result = []

                    def attempt():
                        try:
                            result.append(e.get(path))
                            return True
                        except ConnectionError:
                            return False
                    until(attempt)
                    self.assertTrue(result, "never admitted for " + path)
                    return result[0]
                # The earliest connection was accepted first: surely one the
                # server holds.
                held.pop(0).close()
                self.assertEqual(admitted("/healthz")[0], 200)
                status, _, body = admitted("/metrics")
                self.assertEqual(status, 200)
                s = parse_metrics(body.decode())
                self.assertEqual(value(s, "ipmi_errors_total"), 0)
                self.assertEqual(value(s, "power_health_status", component="collector"), 0)
                self.assertEqual(value(s, "power_watts"), 276)
                self.assertEqual(value(s, "chassis_power_status"), 1)
            finally:
                for c in conns:
                    c.close()
            elapsed = time.time() - started
            lines = [l for l in e.stderr().splitlines() if LIMIT_LINE in l]
            self.assertGreaterEqual(len(lines), 1)
            self.assertLessEqual(len(lines), int(elapsed) + 1, lines)
            self.assertNotIn("too many open files", e.stderr())


@needs_namespace
class Bodies(unittest.TestCase):
    def test_large_bodies_are_not_held_in_memory(self):
        clients, size = 48, 8 << 20
        with Exporter(config=SERVER_CONFIG) as e:
            e.start()
            answers = []

            def post():
                try:
                    with socket.create_connection(("127.0.0.1", e.port), timeout=30) as s:
                        s.sendall(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
                        chunk = b"x" * 65536
                        try:
                            for _ in range(size // len(chunk)):
                                s.sendall(chunk)
                        except OSError:
                            pass  # the server closed after its answer
                        got = b""
                        try:
                            while True:
                                b = s.recv(65536)
                                if not b:
                                    break
                                got += b
                        except OSError:
                            pass
                        answers.append(got)
                except OSError as err:
                    answers.append(repr(err).encode())

            threads = [threading.Thread(target=post) for _ in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            peak = kib(e.proc.pid, "VmHWM") / 1024
            # Buffering every body would take 48 x 8 MiB; a bound per connection
            # keeps the peak near the resting size.
            if not SANITIZED:
                self.assertLess(peak, 64, "peak RSS %.1f MiB" % peak)
            ok = [a for a in answers if a.startswith(b"HTTP/1.1 200 OK\r\n")]
            self.assertGreater(len(ok), 0, answers[:3])
            for a in ok:
                self.assertIn(b"\r\nConnection: close\r\n", a)
            self.assertEqual(e.get("/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()
