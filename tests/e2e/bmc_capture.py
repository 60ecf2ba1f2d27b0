"""Captures what a BMC answers to the native engine's sensor and event-log
requests, with ipmitool's raw command, in the text form that
src/rmcp/sdr_capture.h reads: Get Device ID, every SDR record (from
"sdr dump"), Get Sensor Reading of each sensor record (and Get Sensor Reading
Factors of a non-linear one), Get SEL Info and every SEL entry.

Run as a script against the simulated BMC to write a fixture:
    python3 tests/e2e/bmc_capture.py OUT.txt [ipmitool options...]
e.g. OUT.txt -I lanplus -H 127.0.0.1 -U admin -E (password in IPMI_PASSWORD).
"""

import os
import re
import subprocess
import sys
import tempfile

RSP = re.compile(r"rsp=0x([0-9a-fA-F]{2})")


class Raw:
    """ipmitool with fixed options; raw() gives (completion code, data)."""

    def __init__(self, args, env=None, timeout=60):
        self.args = list(args)
        self.env = env
        self.timeout = timeout

    def run(self, *words, extra=()):
        p = subprocess.run(["ipmitool", *self.args, *extra, *words], env=self.env,
                           capture_output=True, text=True, timeout=self.timeout)
        return p

    def raw(self, *data, target=None, lun=0):
        extra = []
        if target is not None and target != 0x20:
            extra += ["-t", "0x%02x" % target]
        if lun:
            extra += ["-l", str(lun)]
        p = self.run("raw", *["0x%02x" % b for b in data], extra=extra)
        m = RSP.search(p.stderr)
        if p.returncode != 0 or m:
            if not m:
                raise RuntimeError("ipmitool raw failed: " + p.stderr)
            return int(m.group(1), 16), b""
        return 0, bytes(int(x, 16) for x in p.stdout.split())


def split_sdr(blob):
    recs = []
    i = 0
    while i + 5 <= len(blob):
        n = 5 + blob[i + 4]
        recs.append(blob[i:i + n])
        i += n
    return recs


def capture(ipmi, note=""):
    """The capture text of the BMC that `ipmi` (a Raw) talks to."""
    out = ["# Captured with ipmitool raw and sdr dump (tests/e2e/bmc_capture.py)."]
    if note:
        out += ["# " + line for line in note.splitlines()]
    cc, dev = ipmi.raw(0x06, 0x01)
    if cc == 0:
        out.append("device " + dev.hex())
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "sdr.bin")
        p = ipmi.run("sdr", "dump", path)
        if p.returncode != 0:
            raise RuntimeError("sdr dump failed: " + p.stderr)
        with open(path, "rb") as f:
            recs = split_sdr(f.read())
    for r in recs:
        out.append("sdr " + r.hex())
    for r in recs:
        if r[3] not in (0x01, 0x02) or len(r) < 14:
            continue
        owner, lun, num = r[5], r[6] & 0x03, r[7]
        target = owner if owner & 1 == 0 and owner != 0 else 0x20
        cc, data = ipmi.raw(0x04, 0x2d, num, target=target, lun=lun)
        out.append(("reading %02x %d %02x %02x %s" % (target, lun, num, cc, data.hex())).rstrip())
        if r[3] == 0x01 and 0x70 <= (r[23] & 0x7f) <= 0x7f and cc == 0 and data:
            fcc, fdata = ipmi.raw(0x04, 0x23, num, data[0], target=target, lun=lun)
            out.append(("factors %02x %d %02x %02x %s" % (target, lun, num, fcc,
                                                           fdata.hex())).rstrip())
    cc, info = ipmi.raw(0x0a, 0x40)
    if cc == 0:
        out.append("selinfo " + info.hex())
    rid = 0
    for _ in range(70000):
        cc, e = ipmi.raw(0x0a, 0x43, 0, 0, rid & 0xff, rid >> 8, 0, 0xff)
        if cc != 0 or len(e) < 18:
            break
        out.append("sel " + e[2:18].hex())
        rid = e[0] | e[1] << 8
        if rid == 0xffff:
            break
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: bmc_capture.py OUT.txt ipmitool-options...")
    text = capture(Raw(sys.argv[2:]))
    with open(sys.argv[1], "w") as f:
        f.write(text)
