"""What hostile or careless clients can do to the real binary: fill its
descriptors with idle connections or stalled TLS handshakes, post large
bodies."""

import os
import shutil
import socket
import tempfile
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


def fill(port, count, first_bytes=lambda i: b""):
    """Opens `count` connections that send their first bytes (if any), then
    nothing more."""
    conns = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        conns.append(s)
        data = first_bytes(i)
        if data:
            s.sendall(data)
    return conns


def settled_closed(conns, more_than, timeout=15):
    """The connections the server has closed, once that set stops growing
    (a slow machine may still be working through its backlog)."""
    closed = []
    seen = {"count": -1, "since": time.time()}

    def settled():
        closed[:] = [s for s in conns if closed_by_server(s)]
        if len(closed) != seen["count"]:
            seen["count"], seen["since"] = len(closed), time.time()
        return len(closed) > more_than and time.time() - seen["since"] > 1.0
    until(settled, timeout=timeout)
    return closed


@needs_namespace
class Descriptors(unittest.TestCase):
    def test_idle_clients_make_room_for_health_and_scrapes(self):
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
                conns = fill(e.port, nofile + 64)
                # The cap is met: each connection beyond it closed the one
                # idle longest, so the first ones are gone.
                closed = settled_closed(conns, 64)
                self.assertGreater(len(closed), 64)
                self.assertTrue(conns[0] in closed, "the first connection is still open")
                self.assertFalse(conns[-1] in closed, "the last connection was closed")
                held = [s for s in conns if s not in closed]
                self.assertGreater(len(held), nofile // 2)
                fds = len(os.listdir("/proc/%d/fd" % e.proc.pid))
                self.assertLess(fds, nofile - 16)

                # Every idle client still holds its place, and health and a
                # scrape are served at their first try all the same.
                self.assertEqual(e.get("/healthz")[0], 200)
                status, _, body = e.get("/metrics")
                self.assertEqual(status, 200)
                s = parse_metrics(body.decode())
                self.assertEqual(value(s, "ipmi_errors_total"), 0)
                self.assertEqual(value(s, "power_health_status", component="collector"), 0)
                self.assertEqual(value(s, "power_watts"), 276)
                self.assertEqual(value(s, "chassis_power_status"), 1)
                # Plain HTTP has no time-outs: below the cap nobody is closed
                # for being idle (the last one came after every room made).
                self.assertFalse(closed_by_server(conns[-1]))
            finally:
                for c in conns:
                    c.close()
            elapsed = time.time() - started
            lines = [l for l in e.stderr().splitlines() if LIMIT_LINE in l]
            self.assertGreaterEqual(len(lines), 1)
            self.assertLessEqual(len(lines), int(elapsed) + 1, lines)
            self.assertIn("reached: closed 1 idle connection to make room", lines[0])
            self.assertNotIn("too many open files", e.stderr())

    def test_stalled_tls_handshakes_neither_lock_the_door_nor_stay(self):
        import test_tls
        if not shutil.which("openssl"):
            if os.environ.get("CI") == "true":
                self.fail("openssl not installed")
            self.skipTest("openssl not installed")
        nofile = 256
        tmp = tempfile.mkdtemp(prefix="corvane-limits-tls-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        certs = test_tls.Certs(tmp)
        path = os.path.join(tmp, "web.yml")
        password = "scraper-password"
        with open(path, "w") as f:
            f.write(test_tls.web_config(certs, {"prometheus": test_tls.bcrypt(password)}))
        e = test_tls.TLSExporter(certs.ca[0], auth=("prometheus", password), config=SERVER_CONFIG,
                                 args=["--web.config.file=" + path],
                                 launcher=["prlimit", "--nofile=%d:%d" % (nofile, nofile)])
        self.addCleanup(e.close)
        e.start()
        hello = test_tls.client_hello()
        conns = []
        try:
            # Silent sockets and ClientHellos cut in half, more than the cap.
            conns = fill(e.port, nofile + 64,
                         lambda i: hello[:len(hello) // 2] if i % 2 else b"")
            settled_closed(conns, 64)
            status, _, body = e.get("/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(value(parse_metrics(body.decode()), "chassis_power_status"), 1)
            # The handshakes that were never finished are ended by their
            # deadline, whether or not room was needed.
            self.assertTrue(until(lambda: all(closed_by_server(s) for s in conns), timeout=60))
        finally:
            for c in conns:
                c.close()
        self.assertEqual(e.get("/healthz")[0], 200)
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn("handshake not done within 10s", err)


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
