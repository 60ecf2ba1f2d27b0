#!/usr/bin/env python3
"""What secure serving costs: /healthz over TLS with keep-alive (latency and
requests per second), 200 new TLS connections a second, RSS with 2,000
idle TLS connections, and /healthz while 1,000 requests bring a wrong
password. The exporter runs with a web configuration file (TLS, one
bcrypt user at cost 10, the toolkit's usual); certificates are made with
openssl. Then a flood of wrong passwords from 64 clients against a second
exporter with cost-10 users: how long a login whose right password is not
yet remembered waits for its 200, with the flood on another host, on the
login's own address guessing another user, repeating one wrong password for
the login's own user, and guessing the login's own user with a new password
every time; and /healthz meanwhile. Prints figures beside their targets;
asserts nothing. Run by bench/perf.py (section "tls"), or alone after
scripts/bench built the tools:

  bench/tls.py --build build-bench-rel
"""

import argparse
import base64
import crypt
import os
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

USER, PASSWORD = "prometheus", "bench-password"
IDLE = 2000
FLOODERS = 64
LOGINS = 3  # new logins timed per kind of flood


def certs(d):
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=d)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext")
    return os.path.join(d, "ca.pem")


def bcrypt10(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


def web_config(d, users=None, name="web.yml"):
    users = users or {USER: PASSWORD}
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write("tls_server_config:\n  cert_file: %s/server.pem\n  key_file: %s/server.key\n"
                "basic_auth_users:\n" % (d, d))
        for user, password in users.items():
            f.write("  %s: %s\n" % (user, bcrypt10(password)))
    return path


def auth(password=PASSWORD, user=USER):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def tlsload(tool, *args, timeout=600, stdin=None):
    p = subprocess.run([tool] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=timeout, input=stdin)
    if p.returncode != 0:
        raise RuntimeError("tlsload %s: %s" % (args[0], p.stderr))
    return p.stdout.strip().splitlines()


def summary(line):
    n, p50, p90, p99, mx, mean, errors = line.split()
    return {"n": int(n), "p50": float(p50), "p90": float(p90), "p99": float(p99),
            "max": float(mx), "errors": int(errors)}


def ms(us):
    return "%.2f ms" % (us / 1000)


def start_tls(binary, fastbin, tool, wc, ca, header):
    e = b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary, bmc=b.bmc_config(cache_ttl="1s"))
    e.argv.append("--web.config.file=" + wc)
    e.start(wait=False)
    deadline = time.time() + 10
    while True:
        try:
            if summary(tlsload(tool, "get", e.port, "/healthz", 1, "--ca", ca, "--header", header)[0])["errors"] == 0:
                return e
        except RuntimeError:
            pass
        if time.time() > deadline:
            raise RuntimeError("the exporter did not answer over TLS: " + e.stderr())
        time.sleep(0.05)


def flood_rows(binary, fastbin, tool, d, ca):
    """New logins while 64 clients send wrong passwords as fast as the
    exporter answers them."""
    kinds = [
        ("from another host", "127.0.0.2", "victim", "distinct"),
        ("on its address, guessing another user", "127.0.0.1", "other", "distinct"),
        ("on its address and user, one wrong password", "127.0.0.1", "victim", "same"),
        ("on its address and user, new guesses, keep-alive", "127.0.0.1", "victim", "distinct"),
        ("on its address and user, new guess and connection each", "127.0.0.1", "victim", "reconnect"),
    ]
    users = {USER: PASSWORD, "other": "other-password"}
    for k in range(len(kinds)):
        for i in range(LOGINS):
            users["login%d-%d" % (k, i)] = "right-%d-%d" % (k, i)
    wc = web_config(d, users, "web-flood.yml")
    rows = []
    e = start_tls(binary, fastbin, tool, wc, ca, auth())
    try:
        for k, (where, source, target, mode) in enumerate(kinds):
            waits, statuses = [], []
            for i in range(LOGINS):
                login = "login%d-%d" % (k, i)
                victim = login if target == "victim" else "other"
                p = subprocess.Popen([tool, "guess", str(e.port), "/healthz", str(FLOODERS), victim, mode,
                                      "--ca", ca, "--from", source],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    p.stdout.readline()  # every flooder has had an answer
                    t0 = time.time()
                    s = summary(tlsload(tool, "get", e.port, "/healthz", 1, "--ca", ca,
                                        "--header", auth(users[login], login))[0])
                    waits.append(time.time() - t0)
                    statuses.append("200" if s["errors"] == 0 else "not 200")
                    if k == len(kinds) - 2 and i == 0:
                        h = summary(tlsload(tool, "get", e.port, "/healthz", 2000, "--ca", ca,
                                            "--header", auth())[0])
                finally:
                    p.stdin.close()
                    flood = p.stdout.read().strip()
                    p.wait(timeout=120)
            worst = max(waits)
            ok = all(st == "200" for st in statuses)
            rows.append(("new login, %d flooding %s" % (FLOODERS, where), "max %.2f s" % worst,
                         "200 within 3 s", ok and worst < 3,
                         "%s; %s; the last flood: %s" % (" ".join("%.2f" % w for w in waits),
                                                         " ".join(statuses), flood)))
        rows.append(("/healthz p99, remembered user, during the keep-alive guesses", ms(h["p99"]), "< 10 ms",
                     h["p99"] < 10000, "p50 %s, %d errors" % (ms(h["p50"]), h["errors"])))
    finally:
        e.stop_all()
    return rows


def run(binary, fastbin, tool):
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvane-bench-tls-") as d:
        ca = certs(d)
        wc = web_config(d)
        with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary,
                        bmc=b.bmc_config(cache_ttl="1s")) as e:
            e.argv.append("--web.config.file=" + wc)
            e.start(wait=False)
            common = ["--ca", ca, "--header", auth()]
            deadline = time.time() + 10
            while True:
                try:
                    if summary(tlsload(tool, "get", e.port, "/healthz", 1, *common)[0])["errors"] == 0:
                        break
                except RuntimeError:
                    pass
                if time.time() > deadline:
                    raise RuntimeError("the exporter did not answer over TLS: " + e.stderr())
                time.sleep(0.05)
            time.sleep(1)
            rest = b.rss_mib(e.pid)

            s = summary(tlsload(tool, "get", e.port, "/healthz", 5000, *common)[0])
            rows.append(("/healthz over TLS, one keep-alive connection", "p99 " + ms(s["p99"]), "", None,
                         "p50 %s, %d errors" % (ms(s["p50"]), s["errors"])))
            n, secs, errors = tlsload(tool, "rate", e.port, "/healthz", 3, 4, *common)[0].split()
            rows.append(("/healthz over TLS, 4 keep-alive clients", "%.0f req/s" % (int(n) / float(secs)), "",
                         None, "%s errors" % errors))
            out = tlsload(tool, "connect", e.port, "/healthz", 200, 5, *common)
            s = summary(out[0])
            rows.append(("/healthz, a new TLS connection each, 200 a second", "p99 " + ms(s["p99"]), "",
                         None, "p50 %s, %s a second achieved, %d errors"
                         % (ms(s["p50"]), out[1].split()[1], s["errors"])))

            # 1,000 wrong passwords on 8 connections while a remembered user
            # asks for /healthz.
            flood_out = []
            flood = threading.Thread(target=lambda: flood_out.extend(
                tlsload(tool, "flood", e.port, "/healthz", 1000, 8, "--ca", ca, "--header", auth("wrong"))))
            flood.start()
            time.sleep(0.2)
            s = summary(tlsload(tool, "get", e.port, "/healthz", 2000, *common)[0])
            flood.join()
            rows.append(("/healthz p99 during 1,000 requests with a wrong password", ms(s["p99"]),
                         "< 10 ms", s["p99"] < 10000,
                         "p50 %s, %d errors; the flood: %s" % (ms(s["p50"]), s["errors"],
                                                              " ".join(flood_out))))

            # 2,000 idle TLS connections, each after one request.
            p = subprocess.Popen([tool, "idle", str(e.port), str(IDLE)] + common,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                ready = p.stdout.readline().split()
                time.sleep(0.5)
                idle = b.rss_mib(e.pid)
                rows.append(("RSS with 2,000 idle TLS connections", "%.1f MiB" % idle, "< 32 MiB", idle < 32,
                             "%.1f at rest; %s served, %s failed; %d threads"
                             % (rest, ready[1], ready[2], b.threads(e.pid))))
            finally:
                p.stdin.close()
                p.wait(timeout=60)
            e.stop_all()
        rows += flood_rows(binary, fastbin, tool, d, ca)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tools = os.path.join(build, "bench-tools")
    for r in run(os.path.join(build, "corvane"), os.path.join(tools, "fastbin"),
                 os.path.join(tools, "tlsload")):
        b.print_row(*r)


if __name__ == "__main__":
    main()
