"""Start-up, serving and stopping of the real binary."""

import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (BMC_FAKE, SERVER_CONFIG, Exporter, needs_namespace, parse_metrics,
                     port_free, promtool_accepts, value)

PROMTOOL = shutil.which("promtool")
VERSION_LINE = 'level=info msg="corvane version: 1.0.0\\n"\n'


def after_version(test, err):
    """The start-up version line comes first, before the command line is read."""
    test.assertTrue(err.startswith(VERSION_LINE), err)
    return err[len(VERSION_LINE):]


def ordered(test, text, parts):
    """Each part appears in text after the previous one."""
    pos = 0
    for p in parts:
        i = text.find(p, pos)
        test.assertNotEqual(i, -1, "missing %r after position %d in:\n%s" % (p, pos, text))
        pos = i + len(p)


@needs_namespace
class StartStop(unittest.TestCase):
    def test_defaults_health_metrics_and_sigterm(self):
        if not port_free(8080):
            self.skipTest("127.0.0.1:8080 is taken on this machine")
        # No --config file: the built-in defaults, port 8080, log in /var/log
        # (an overlay inside the namespace).
        with Exporter(port=8080) as e:
            e.start()
            for method in ("GET", "POST", "DELETE"):
                status, headers, body = e.get("/healthz", method=method)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(body, b'{"status":"ok","message":"corvane is running normally."}\n')
            status, headers, body = e.get("/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
            promtool_accepts(self, body)
            rc, out, err = e.stop(signal.SIGTERM, timeout=5)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, "Listening and serving corvane on [http://127.0.0.1:8080]\nShutting down server...")
            # The default --config is the fixed file, which holds only the bmc section.
            ordered(self, err, ['level=info msg="corvane version: 1.0.0\\n"',
                                'msg="Loaded config file from: /etc/travik-exporter/corvane.yaml"',
                                'msg="CommonConfig file loaded"'])

    def test_sigterm_and_sigint_sequences(self):
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")):
            with self.subTest(signal=name), Exporter(config=SERVER_CONFIG) as e:
                e.start()
                rc, out, err = e.stop(sig)
                self.assertEqual(rc, 0, err)
                self.assertTrue(out.endswith("Shutting down server..."), out)
                log = e.log()
                ordered(self, log, ["service received signal: " + name, "Stopping Server",
                                    "Shutting down server...", "Server gracefully stopped",
                                    "Exit exporter server completed"])
                self.assertRegex(log, r"\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  \[[^]]+:\d+\]:  Stopping Server\n")

    def test_port_in_use(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            with Exporter(config=SERVER_CONFIG, port=port) as e:
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 1)
                want = "listen tcp 127.0.0.1:%d: bind: address already in use" % port
                self.assertTrue(err.endswith(want + "\n"), err)
                ordered(self, e.log(), ["ListenAndServe Error: " + want, "Run error: " + want,
                                        "Stopping Server", "Server gracefully stopped",
                                        "Exit exporter server completed"])

    def test_scrape_outliving_the_stop_limit(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.control("chassis_status", "slow:4")
            e.start()
            t = threading.Thread(target=lambda: e.get("/metrics"), daemon=True)
            t.start()
            time.sleep(0.5)
            rc, out, err = e.stop(signal.SIGINT)
            self.assertEqual(rc, 0, err)
            ordered(self, e.log(), ["[WARNING]", "Server shutdown timed out", "Exit exporter server completed"])

    def test_missing_fixed_config_stops_before_the_command_line(self):
        for args in ([], ["--help"]):
            with self.subTest(args=args), Exporter(args=args, fixed_config=None) as e:
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 1)
                self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 加载BMC配置失败: 无法打开配置文件: open /etc/travik-exporter/corvane.yaml: no such file or directory\n$")

    def test_empty_fixed_config_starts(self):
        with Exporter(config=SERVER_CONFIG, fixed_config="") as e:
            e.start()
            self.assertEqual(e.get("/healthz")[0], 200)


@needs_namespace
class CommandLine(unittest.TestCase):
    def test_help(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag), Exporter(args=[flag]) as e:
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 0)
                self.assertTrue(after_version(self, err).startswith("usage: corvane [<flags>]\n\nFlags:\n"), err)
                for f in ("--scrape_uri", "--insecure", "--config", "--rate_limit_interval",
                          "--rate_limit_size", "--use_ratelimit"):
                    self.assertIn(f, err)

    def test_errors(self):
        cases = [
            (["--bogus"], "corvane: error: unknown long flag '--bogus', try --help\n"),
            (["-x"], "corvane: error: unknown short flag '-x', try --help\n"),
            (["--config"], "corvane: error: expected argument for flag '--config', try --help\n"),
            (["stray"], "corvane: error: unexpected argument 'stray', try --help\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args), Exporter(args=args) as e:
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 1)
                self.assertEqual(after_version(self, err), want)
        with Exporter(args=["--rate_limit_size", "many"]) as e:
            rc, out, err = e.run_to_end()
            self.assertEqual(rc, 1)
            self.assertEqual(after_version(self, err),
                             'corvane: error: strconv.ParseInt: parsing "many": invalid syntax, try --help\n')

    def test_config_forms_move_the_listener(self):
        for form in ("-c{path}", "--config={path}", "--config {path}"):
            with self.subTest(form=form), Exporter() as e:
                cfg = os.path.join(e.tmp, "other.yaml")
                with open(cfg, "w") as f:
                    f.write(SERVER_CONFIG.format(port=e.port, log_path=e.log_path))
                e.argv += form.format(path=cfg).split(" ")
                e.start()
                self.assertEqual(e.get("/healthz")[0], 200)
                self.assertIn("Loaded config file from: " + cfg, e.stderr())

    def test_unparsable_max_size(self):
        cfg = SERVER_CONFIG + "  max_size: ten\n"
        with Exporter(config=cfg) as e:
            rc, out, err = e.run_to_end()
            self.assertEqual(rc, 1)
            self.assertEqual(err.count("Parsing log size failed"), 1, err)
            self.assertEqual(err.count("SetUp error"), 2, err)
            self.assertEqual(out, "")

    def test_metrics_path_that_takes_another_route(self):
        for path in ("/healthz", "/", "stats"):
            with self.subTest(path=path), Exporter(config=SERVER_CONFIG + "metricsPath: %s\n" % path) as e:
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 1)
                self.assertRegex(err, r'invalid metrics path "%s": .*\n$' % path)
                self.assertEqual(e.log().count("SetUp error: invalid metrics path"), 2, e.log())

    def test_bad_scrape_uri_is_dropped(self):
        with Exporter(config=SERVER_CONFIG, args=["--scrape_uri", "ftp://x/y"]) as e:
            e.start()
            err = e.stderr()
            ordered(self, err, ["Invalid scrape uri: unsupported scheme: ftp", "Use default scrape uri: "])
            self.assertNotIn("Using command-line parameters", e.log())


@needs_namespace
class Exposition(unittest.TestCase):
    def test_encodings_and_formats(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.start()
            plain = e.get("/metrics")[2]
            status, headers, body = e.get("/metrics", {"Accept-Encoding": "gzip"})
            self.assertEqual(headers.get("content-encoding"), "gzip")
            self.assertEqual(parse_metrics(gzip.decompress(body).decode()).keys(),
                             parse_metrics(plain.decode()).keys())
            if shutil.which("zstd"):
                status, headers, body = e.get("/metrics", {"Accept-Encoding": "zstd"})
                self.assertEqual(headers.get("content-encoding"), "zstd")
                p = subprocess.run(["zstd", "-dc"], input=body, capture_output=True)
                self.assertEqual(p.returncode, 0)
            accept = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                      "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1")
            status, headers, body = e.get("/metrics", {"Accept": accept})
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"],
                             "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited")
            self.assertGreater(len(body), 0)

    def test_metrics_path_from_config(self):
        with Exporter(config=SERVER_CONFIG + "metricsPath: /stats\n") as e:
            e.start()
            self.assertEqual(e.get("/stats")[0], 200)
            status, headers, body = e.get("/metrics")
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            self.assertIn(b'href="/stats"', e.get("/")[2])

    def test_bad_requests_do_not_stop_the_service(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.start()
            with socket.create_connection(("127.0.0.1", e.port)) as s:
                s.sendall(b"\x00\x01garbage\r\n\r\n")
                self.assertIn(b"400", s.recv(4096))
            with socket.create_connection(("127.0.0.1", e.port)) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
                self.assertIn(b"431", s.recv(4096))
            with socket.create_connection(("127.0.0.1", e.port)) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(e.get("/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()
