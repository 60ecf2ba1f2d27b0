"""Secure serving end to end: TLS, client certificates and basic
authentication from a web configuration file (--web.config.file), checked
with curl, openssl s_client and Python's ssl module; and a real Prometheus
scraping over https with basic auth. Certificates are made with openssl in a
temporary directory for each test.

Needs root (unshare -m), curl and openssl; the Prometheus test also needs
/usr/bin/prometheus. Skips otherwise (fails under CI=true).
"""

import crypt
import http.client
import itertools
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

import harness

PROMETHEUS = "/usr/bin/prometheus"
USER = "prometheus"
PASSWORD = "n0t-in-any-log"


def bcrypt(password, cost=6):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


class Certs:
    """A CA with a server and a client certificate, another CA with a client
    certificate, all made by openssl."""

    def __init__(self, d):
        self.dir = d
        self.ca = self._ca("corvane test CA")
        self.other_ca = self._ca("another CA")
        self.server = self.issue("server", "localhost", self.ca, "DNS:localhost,IP:127.0.0.1")
        self.client = self.issue("client", "scraper", self.ca, "DNS:scraper")
        self.foreign = self.issue("foreign", "scraper", self.other_ca, "DNS:scraper")

    def _run(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=self.dir)

    def _ca(self, cn):
        name = cn.replace(" ", "-")
        key, pem = os.path.join(self.dir, name + ".key"), os.path.join(self.dir, name + ".pem")
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=" + cn)
        return (pem, key)

    def issue(self, name, cn, ca, sans):
        key = os.path.join(self.dir, name + ".key")
        csr = os.path.join(self.dir, name + ".csr")
        pem = os.path.join(self.dir, name + ".pem")
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n" % sans)
        self._run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        self._run("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
                  "-out", pem, "-days", "2", "-extfile", ext)
        return (pem, key)


class TLSExporter(harness.Exporter):
    """An exporter reached over TLS (and with basic auth when given)."""

    def __init__(self, ca, auth=None, client=None, **kw):
        super().__init__(**kw)
        self.ca, self.auth, self.client = ca, auth, client

    def context(self, client=None):
        ctx = ssl.create_default_context(cafile=self.ca)
        cert = client or self.client
        if cert:
            ctx.load_cert_chain(cert[0], cert[1])
        return ctx

    def get(self, path, headers=None, method="GET", timeout=30, body=None, client=None):
        headers = dict(headers or {})
        if self.auth and "Authorization" not in headers:
            headers["Authorization"] = basic(*self.auth)
        c = http.client.HTTPSConnection("localhost", self.port, timeout=timeout,
                                        context=self.context(client))
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def peer_cn(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            with self.context().wrap_socket(s, server_hostname="localhost") as t:
                subject = dict(x[0] for x in t.getpeercert()["subject"])
                return subject["commonName"]


def basic(user, password):
    import base64
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def web_config(certs, users=None, extra=""):
    text = "tls_server_config:\n  cert_file: %s\n  key_file: %s\n" % certs.server
    if users:
        text += "basic_auth_users:\n" + "".join("  %s: %s\n" % u for u in users.items())
    return text + extra


def skip_unless(*tools):
    def wrap(cls):
        missing = [t for t in tools if not shutil.which(t)]
        if missing:
            if os.environ.get("CI") == "true":
                raise RuntimeError("missing " + ", ".join(missing))
            return unittest.skip("missing " + ", ".join(missing))(cls)
        return cls
    return wrap


@harness.needs_namespace
@skip_unless("openssl", "curl")
class TLSTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-tls-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.certs = Certs(self.tmp)
        self.hash = bcrypt(PASSWORD)

    def exporter(self, text, auth=(USER, PASSWORD), **kw):
        path = os.path.join(self.tmp, "web.yml")
        with open(path, "w") as f:
            f.write(text)
        e = TLSExporter(self.certs.ca[0], auth=auth, config=harness.SERVER_CONFIG,
                        args=["--web.config.file=" + path], **kw)
        self.addCleanup(e.close)
        return e

    def curl(self, e, path, *args):
        p = subprocess.run(["curl", "-sS", "-i", "--cacert", self.certs.ca[0]] + list(args)
                           + ["https://localhost:%d%s" % (e.port, path)],
                           capture_output=True, timeout=30)
        return p.returncode, (p.stdout + p.stderr).decode(errors="replace")

    def test_tls_basic_auth_and_headers(self):
        extra = "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
        e = self.exporter(web_config(self.certs, {USER: self.hash}, extra)).start()

        rc, out = self.curl(e, "/healthz", "-u", "%s:%s" % (USER, PASSWORD))
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out)
        self.assertIn("\r\nX-Frame-Options: deny\r\n", out)
        self.assertTrue(out.endswith('{"status":"ok","message":"corvane is running normally."}\n'), out)
        status, _, body = e.get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"chassis_power_status 1", body)

        for args in ([], ["-u", USER + ":wrong"], ["-u", "root:" + PASSWORD]):
            rc, out = self.curl(e, "/healthz", *args)
            self.assertTrue(out.startswith("HTTP/1.1 401 Unauthorized\r\n"), (args, out))
            self.assertIn("\r\nWWW-Authenticate: Basic\r\n", out)
            self.assertIn("\r\nX-Frame-Options: deny\r\n", out)
        # Every route is behind the password, the landing page and 404s too.
        for path in ("/", "/metrics", "/favicon.ico", "/nowhere"):
            self.assertEqual(e.get(path, headers={"Authorization": basic(USER, "x")})[0], 401, path)
        # Malformed credentials: no colon, bad base64, a 1 MB header.
        for value in ("Basic bm9jb2xvbg==", "Basic %%%%", "Basic " + "A" * 1000000):
            self.assertEqual(e.get("/healthz", headers={"Authorization": value})[0], 401)

        # Plain HTTP on the TLS port gets a clear answer, not a hang.
        with socket.create_connection(("127.0.0.1", e.port), timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while True:
                part = s.recv(4096)
                if not part:
                    break
                got += part
        self.assertEqual(got, b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")

        # TLS 1.0 and 1.1 are refused by default; the client is told it
        # may offer them (OpenSSL's own floor would refuse them first).
        for flag, ok in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
            p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % e.port, flag,
                                "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", self.certs.ca[0]],
                               input="", capture_output=True, text=True, timeout=30)
            if ok:
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            else:
                self.assertNotEqual(p.returncode, 0, flag)
                self.assertIn("alert protocol version", p.stdout + p.stderr, flag)

        rc, out, err = e.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn("Listening and serving corvane on [https://127.0.0.1:%d]" % e.port, out)
        for text in (out, err, e.log()):
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(self.hash, text)
            self.assertNotIn(self.hash[7:], text)

    def test_reload_takes_new_users_and_headers(self):
        path = os.path.join(self.tmp, "web.yml")
        e = self.exporter(web_config(self.certs, {USER: self.hash}))
        e.argv.append("--web.enable-lifecycle")
        e.start()
        self.assertEqual(e.get("/healthz")[0], 200)
        with open(path, "w") as f:
            f.write(web_config(self.certs, {USER: bcrypt("a-new-one")},
                               "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"))
        self.assertEqual(e.get("/-/reload", method="POST")[0], 200)
        self.assertEqual(e.get("/healthz")[0], 401)
        new = {"Authorization": basic(USER, "a-new-one")}
        status, headers, _ = e.get("/healthz", headers=new)
        self.assertEqual((status, headers.get("x-frame-options")), (200, "deny"))
        # Turning TLS off needs a restart: the reload is refused whole.
        with open(path, "w") as f:
            f.write("basic_auth_users:\n  %s: %s\n" % (USER, self.hash))
        status, _, body = e.get("/-/reload", method="POST", headers=new)
        self.assertEqual(status, 500)
        self.assertIn(b"turning TLS off needs a restart", body)
        self.assertEqual(e.get("/healthz", headers=new)[0], 200)
        self.assertEqual(e.get("/healthz")[0], 401)

    def test_renewed_certificate_served_without_restart(self):
        e = self.exporter(web_config(self.certs), auth=None).start()
        self.assertEqual(e.peer_cn(), "localhost")
        renewed = self.certs.issue("renewed", "renewed", self.certs.ca, "DNS:localhost")
        # As renewal tools do: the new files are renamed over the old ones.
        for new, old in zip(renewed, self.certs.server):
            shutil.copy(new, old + ".new")
            os.rename(old + ".new", old)
        self.assertEqual(e.peer_cn(), "renewed")
        self.assertEqual(e.get("/healthz")[0], 200)

    def test_mutual_tls(self):
        extra = ("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: %s\n"
                 % self.certs.ca[0])
        e = self.exporter(web_config(self.certs) + extra, auth=None, client=self.certs.client)
        e.start()
        self.assertEqual(e.get("/healthz")[0], 200)
        rc, out = self.curl(e, "/healthz", "--cert", self.certs.client[0], "--key", self.certs.client[1])
        self.assertTrue(out.startswith("HTTP/1.1 200 OK"), out)
        for args in ([], ["--cert", self.certs.foreign[0], "--key", self.certs.foreign[1]]):
            rc, out = self.curl(e, "/healthz", *args)
            self.assertNotEqual(rc, 0, out)
            self.assertNotIn("HTTP/1.1", out)
        # The refusals are logged on standard error, at most one a second.
        rc, out, err = e.stop()
        self.assertEqual(rc, 0)
        self.assertIn("http: TLS handshake error from 127.0.0.1:", err)

    def test_hostile_handshakes_hold_no_thread(self):
        e = self.exporter(web_config(self.certs), auth=None).start()
        threads = harness_threads(e)
        conns = []
        try:
            hello = client_hello()
            for i in range(300):
                s = socket.create_connection(("127.0.0.1", e.port), timeout=10)
                conns.append(s)
                if i % 3 == 1:
                    s.sendall(hello)  # then silence in the middle of the handshake
                elif i % 3 == 2:
                    s.sendall(os.urandom(64))
            time.sleep(0.3)
            self.assertEqual(e.get("/healthz")[0], 200)
            self.assertLessEqual(harness_threads(e), threads + 1)
        finally:
            for s in conns:
                s.close()
        self.assertEqual(e.get("/healthz")[0], 200)
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)

    def test_a_flood_of_wrong_passwords_cannot_lock_out_a_new_login(self):
        # 64 clients guess the scraper's own password from its own address,
        # each on a connection of its own and never the same guess twice:
        # nothing tells its login from theirs, yet it is never refused.
        users = {USER: bcrypt(PASSWORD, cost=8), "other": bcrypt("other-password", cost=8)}
        # The other user's login shows that the exporter is up.
        e = self.exporter(web_config(self.certs, users), auth=("other", "other-password")).start()
        stop = threading.Event()
        answers = []

        def guess(n):
            c = http.client.HTTPSConnection("localhost", e.port, timeout=60, context=e.context())
            try:
                for i in itertools.count():
                    if stop.is_set():
                        return
                    c.request("GET", "/healthz", headers={"Authorization": basic(USER, "g%d-%d" % (n, i))})
                    r = c.getresponse()
                    r.read()
                    answers.append(r.status)
            except OSError as err:
                answers.append(repr(err))
            finally:
                c.close()

        flood = [threading.Thread(target=guess, args=(n,)) for n in range(64)]
        for t in flood:
            t.start()
        try:
            harness_until(lambda: len(answers) >= 64, timeout=60)
            status = e.get("/metrics", headers={"Authorization": basic(USER, PASSWORD)}, timeout=60)[0]
            again = e.get("/healthz", headers={"Authorization": basic(USER, PASSWORD)})[0]
        finally:
            stop.set()
            for t in flood:
                t.join(60)
        self.assertEqual(status, 200)
        self.assertEqual(again, 200)
        self.assertGreaterEqual(len(answers), 64)
        self.assertEqual(set(answers), {401})
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)

    def test_unknown_users_never_pay_for_a_slow_hash(self):
        # A cost-31 hash takes hours to check: listed first, it must not be
        # what an unknown user's password is checked against. It is warned
        # about at start.
        slow = "$2b$31$" + self.hash[7:]
        users = {"slow": slow, USER: self.hash}
        e = self.exporter(web_config(self.certs, users)).start()
        self.assertEqual(e.get("/healthz", headers={"Authorization": basic("nobody", "x")},
                               timeout=20)[0], 401)
        self.assertEqual(e.get("/healthz")[0], 200)
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn('webconfig: the password hash of user "slow" has cost 31', err)
        self.assertNotIn(self.hash[7:], err)

    def test_bad_web_configs_stop_start_up(self):
        c = self.certs
        bomb = ("a: &a [x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
                "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n")
        cases = [
            ("tls_server_config:\n  cert_file: %s\n  key_file: %s\n  certfile: x\n" % c.server,
             "field certfile not found in tls_server_config"),
            ("basic_auth_users:\n  alice: '%s'\n" % self.hash[:-1],
             'the password hash of user "alice" is not a bcrypt hash'),
            ("tls_server_config:\n  cert_file: /nonexistent.pem\n  key_file: %s\n" % c.server[1],
             "cannot read the certificate: open /nonexistent.pem: No such file or directory"),
            ("tls_server_config:\n  cert_file: %s\n  key_file: %s\n" % (c.server[0], c.client[1]),
             "the private key in %s does not match the certificate in %s" % (c.client[1], c.server[0])),
            ("", "the file holds no settings"),
            (bomb, "field a not found in the web config"),
            ("http_server_config:\n  http2: true\n", "HTTP/2 is not supported"),
            (None, "is a directory"),
        ]
        for text, want in cases:
            with self.subTest(want=want):
                if text is None:
                    path = self.tmp
                else:
                    path = os.path.join(self.tmp, "bad.yml")
                    with open(path, "w") as f:
                        f.write(text)
                e = harness.Exporter(config=harness.SERVER_CONFIG, args=["--web.config.file=" + path])
                self.addCleanup(e.close)
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)
                self.assertNotIn("Listening and serving", out)
                self.assertNotIn(self.hash[7:-1], err)

    def test_openssl_loaded_only_when_asked(self):
        # Without --web.config.file the service maps no OpenSSL at all, and
        # runs where the library is broken; with the flag, a library that
        # cannot be loaded stops the start with a clear message.
        libssl = os.path.realpath("/lib/x86_64-linux-gnu/libssl.so.3")
        if not os.path.exists(libssl):
            self.skipTest("no " + libssl)
        broken = ["sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', libssl]
        e = harness.Exporter(config=harness.SERVER_CONFIG, launcher=broken)
        self.addCleanup(e.close)
        e.start()
        self.assertEqual(e.get("/healthz")[0], 200)
        with open("/proc/%d/maps" % e.proc.pid) as f:
            maps = f.read()
        self.assertNotIn("libssl", maps)
        self.assertNotIn("libcrypto", maps)
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)

        path = os.path.join(self.tmp, "web.yml")
        with open(path, "w") as f:
            f.write("basic_auth_users:\n  alice: '%s'\n" % self.hash)
        e = harness.Exporter(config=harness.SERVER_CONFIG, args=["--web.config.file=" + path],
                             launcher=broken)
        self.addCleanup(e.close)
        rc, out, err = e.run_to_end()
        self.assertEqual(rc, 1, err)
        self.assertIn("cannot load OpenSSL: ", err)
        self.assertNotIn("Listening and serving", out)


def harness_until(check, timeout):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def harness_threads(e):
    # unshare and the namespace wrapper exec the binary: the PID is corvane's.
    with open("/proc/%d/status" % e.proc.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def client_hello():
    """A real ClientHello, as the first bytes of Python's TLS client."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ssl.create_default_context().wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


PROMETHEUS_YML = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: corvane
    scheme: https
    tls_config:
      ca_file: {ca}
      server_name: localhost
    basic_auth:
      username: {user}
      password: {password}
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


@harness.needs_namespace
@skip_unless("openssl", "curl")
class PrometheusOverTLSTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PROMETHEUS):
            if os.environ.get("CI") == "true":
                self.fail(PROMETHEUS + " not installed")
            self.skipTest(PROMETHEUS + " not installed")
        self.tmp = tempfile.mkdtemp(prefix="corvane-tls-prom-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_prometheus_scrapes_over_https_with_basic_auth(self):
        certs = Certs(self.tmp)
        path = os.path.join(self.tmp, "web.yml")
        with open(path, "w") as f:
            f.write(web_config(certs, {USER: bcrypt(PASSWORD)}))
        e = TLSExporter(certs.ca[0], auth=(USER, PASSWORD), config=harness.SERVER_CONFIG,
                        args=["--web.config.file=" + path])
        self.addCleanup(e.close)
        e.start()

        conf = os.path.join(self.tmp, "prometheus.yml")
        with open(conf, "w") as f:
            f.write(PROMETHEUS_YML.format(ca=certs.ca[0], user=USER, password=PASSWORD, port=e.port))
        prom = harness.Prometheus(self, self.tmp, conf)

        up = None
        deadline = time.time() + 60
        while time.time() < deadline and up != 1:
            try:
                result = prom.api("query", query='up{job="corvane"}')["data"]["result"]
                up = float(result[0]["value"][1]) if result else None
            except OSError:
                pass
            time.sleep(0.5)
        self.assertEqual(up, 1, prom.log()[-3000:])
        result = prom.api("query", query="chassis_power_status")["data"]["result"]
        self.assertEqual(float(result[0]["value"][1]), 1)


if __name__ == "__main__":
    unittest.main()
