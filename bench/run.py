#!/usr/bin/python3
"""LedgerRelay's benchmark suite (started by scripts/bench; see bench/README.md).

Runs every benchmark with several rounds, the relay and its baseline side by
side (in one process, or in interleaved runs), and prints one table of
medians and ratios, also written to bench/results.md. Must run inside a
private network namespace: every server listens on loopback only and the
relay's port (14999) and Tally's (2000) are fixed.
"""

import argparse
import http.client
import json
import os
import re
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PYTHON = "/usr/bin/python3"  # Debian's, the one python3-lxml is installed for

RELAY_PORT = 14999
TALLY_PORT = 2000
BASELINE_PORT = 15080
KEY = "bench-key-7f3a9c2e51"
WRONG_KEY = "wrong-key-7f3a9c2e51"


# --------------------------------------------------------------------------
# Small helpers


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    """Largest round over smallest: how much the machine moved the figures."""
    xs = [x for x in xs if x > 0]
    return max(xs) / min(xs) if xs else float("nan")


def fmt(x, digits=2):
    if x is None or x != x:
        return "–"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.{digits}f}"


def verdict(ok):
    return "met" if ok else "**not met**"


class Proc:
    """A started program, bounded in time by timeout(1), stopped by its pid."""

    def __init__(self, argv, name, workdir, limit_s, env=None):
        self.name = name
        self.out_path = workdir / f"{name}.out"
        self.err_path = workdir / f"{name}.err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(
            ["timeout", "--kill-after=5", str(int(limit_s))] + [str(a) for a in argv],
            stdout=self.out,
            stderr=self.err,
            env=full_env,
            start_new_session=True,
        )

    @property
    def pid(self):
        """The program's own pid (the child of timeout)."""
        try:
            kids = Path(f"/proc/{self.p.pid}/task/{self.p.pid}/children").read_text().split()
            return int(kids[0]) if kids else None
        except OSError:
            return None

    def alive(self):
        return self.p.poll() is None

    def stop(self):
        if self.p.poll() is None:
            # timeout(1) passes the signal on to the program it runs.
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=5)
        self.out.close()
        self.err.close()


def wait_port(port, timeout_s=15.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_port_free(port, timeout_s=10.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    return False


def http_post(port, body, headers=None, timeout_s=10.0):
    """One POST / over a fresh connection; returns (status, headers, body)."""
    head = f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {len(body)}\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    head += "Connection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
        s.sendall(head.encode() + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    raw_head, _, rest = data.partition(b"\r\n\r\n")
    lines = raw_head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), v.strip())
    n = int(hdrs.get("content-length", len(rest)))
    return status, hdrs, rest[:n]


def proc_status(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(("VmRSS:", "VmHWM:", "Threads:")):
            k, v = line.split(":", 1)
            parts = v.split()
            out[k] = int(parts[0]) * (1024 if len(parts) > 1 else 1)
    return out


def proc_cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


# --------------------------------------------------------------------------
# Item 4: the HTTP layer against a bare Beast server


def request_body(size, kind):
    """A sync request body of exactly `size` bytes.

    kind: "valid" (all fields), "invalid" (a fault at the very end, so the
    decoder reads it all), "missing" (no company_name)."""
    fields = [
        ("voucher_number", "SI/1042"),
        ("uuid", "6f1c2a4e-93b0-4d1e-a8c7-2b5d7e9f0c11"),
        ("date", "20250802"),
        ("voucher_type", "Sales"),
        ("company_name", "Bench Co"),
    ]
    if kind == "missing":
        fields = [f for f in fields if f[0] != "company_name"]
    entry = (
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Śrī Gaṇeśa Debtors</LEDGERNAME>"
        "<ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>-1180.00</AMOUNT>"
        "</ALLLEDGERENTRIES.LIST>\n"
    )

    def build(filler):
        xml = "<VOUCHER>" + filler + "</VOUCHER>"
        obj = dict(fields)
        obj["push_xml"] = xml
        text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
        if kind == "invalid":
            text = text[:-1] + ",}"
        return text.encode()

    filler = ""
    while len(build(filler + entry)) <= size:
        filler += entry
    body = build(filler)
    pad = size - len(body)
    body = build(filler + "x" * pad)
    assert len(body) == size, (len(body), size)
    return body


HTTP_PATHS = [
    # name, body kind, Authorization header, body sizes, whether the relay
    # decodes the body (the baseline then parses it too, with Boost.JSON)
    ("unauthorized", "valid", WRONG_KEY, ("200 B", "8 KB"), False),
    ("invalid JSON", "invalid", KEY, ("200 B", "8 KB"), True),
    ("missing field", "missing", KEY, ("200 B", "8 KB"), True),
    # A valid voucher: decoded, validated and handed to the sync, whose first
    # call finds no Tally listening (the section runs none). Each request a
    # voucher of its own (see HTTP_VARIED).
    ("valid, Tally unreachable", "valid", KEY, ("8 KB",), True),
]
# Paths whose every request carries a voucher number and uuid of its own, as
# an ERP's requests do: one voucher sent over and over would wait for its own
# turn (the relay syncs a voucher once at a time), and the row would measure
# that queue instead of the relay's work.
HTTP_VARIED = {"valid, Tally unreachable"}
HTTP_BODIES = [("200 B", 200), ("8 KB", 8192)]
HTTP_CONNS = [1, 16, 256]
# The target: against the bare server where neither side reads the body;
# against the bare server that parses it where the relay decodes it.
HTTP_TARGET = {False: 0.8, True: 0.9}


def run_wrk(port, body_file, auth, conns, duration_s, vary=False):
    threads = min(conns, 2)
    env = dict(os.environ, BENCH_BODY_FILE=str(body_file), BENCH_AUTH=auth or "",
               BENCH_VARY="1" if vary else "")
    argv = [
        "timeout", str(duration_s + 15), "wrk", "-t", str(threads), "-c", str(conns),
        "-d", f"{duration_s}s", "--timeout", "5s", "-s", str(HERE / "wrk_post.lua"),
        f"http://127.0.0.1:{port}/",
    ]
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=duration_s + 30)
    m = re.search(r"^WRK (.*)$", out.stdout, re.M)
    if not m:
        raise RuntimeError(f"wrk gave no result: {out.stdout}\n{out.stderr}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = sum(v for k, v in r.items() if k.startswith("err_"))
    return r


def section_http(ctx):
    rounds, dur = ctx.rounds, ctx.wrk_seconds
    relay = ctx.start_relay()
    rows = []
    try:
        for path_name, kind, auth, sizes, parsed in HTTP_PATHS:
            for body_name, size in HTTP_BODIES:
                if body_name not in sizes:
                    continue
                body = request_body(size, kind)
                body_file = ctx.work / f"body-{kind}-{size}.json"
                body_file.write_bytes(body)
                st, hdrs, reply = http_post(
                    RELAY_PORT, body, {"Authorization": auth, "Content-Type": "application/json"}
                )
                if st != 200 or not reply.startswith(b'{"error":'):
                    raise RuntimeError(f"relay answered {st} {reply!r} on {path_name}")
                reply_file = ctx.work / f"reply-{kind}-{size}.json"
                reply_file.write_bytes(reply)
                wait_port_free(BASELINE_PORT)
                base = Proc(
                    [ctx.bin("bench/bench-http-baseline"), BASELINE_PORT, reply_file,
                     *(["--parse"] if parsed else [])],
                    f"baseline-{kind}-{size}", ctx.work, 600,
                )
                try:
                    if not wait_port(BASELINE_PORT):
                        raise RuntimeError("the baseline server did not start")
                    bst, bhdrs, breply = http_post(BASELINE_PORT, body, {"Authorization": auth})
                    same = (bst, breply, bhdrs.get("content-type")) == (
                        st, reply, hdrs.get("content-type"))
                    if not same:
                        raise RuntimeError("the baseline does not answer the relay's bytes")
                    for conns in HTTP_CONNS:
                        res = {"relay": [], "baseline": []}
                        for r in range(rounds):
                            order = ["relay", "baseline"] if r % 2 == 0 else ["baseline", "relay"]
                            for who in order:
                                port = RELAY_PORT if who == "relay" else BASELINE_PORT
                                res[who].append(run_wrk(port, body_file, auth, conns, dur,
                                                               path_name in HTTP_VARIED))
                        row = {"path": path_name, "body": body_name, "conns": conns,
                               "reply": reply.decode(), "parsed": parsed}
                        for who in ("relay", "baseline"):
                            rs = res[who]
                            row[who] = {
                                "rps": median([x["rps"] for x in rs]),
                                "p50_ms": median([x["p50_us"] for x in rs]) / 1000,
                                "p99_ms": median([x["p99_us"] for x in rs]) / 1000,
                                "errors": sum(x["errors"] for x in rs),
                                "spread": spread([x["rps"] for x in rs]),
                            }
                        row["ratio"] = row["relay"]["rps"] / row["baseline"]["rps"]
                        rows.append(row)
                        log(f"  http {path_name:13} {body_name:5} c={conns:<3} "
                            f"relay {row['relay']['rps']:9.0f}/s  base "
                            f"{row['baseline']['rps']:9.0f}/s  ratio {row['ratio']:.2f}")
                finally:
                    base.stop()
    finally:
        ctx.stop(relay)
    ctx.results["http"] = rows


def table_http(rows):
    out = [
        "### 4. HTTP layer (wrk, no Tally call answered) — target ≥ 0.8× the bare Beast server; "
        "≥ 0.9× where the body is decoded, against the bare server parsing it with Boost.JSON",
        "",
        "The baseline answers the relay's bytes. Where the relay decodes the body (\"parse\": "
        "yes), the baseline reads the same body into a Boost.JSON value first, so the ratio "
        "measures what the relay adds beyond one parse. The unreachable Tally's row runs no "
        "Tally: the sync's first call is refused, and the relay answers its error; each of its "
        "requests is a voucher of its own (a new number and uuid of the same length, for both "
        "servers), as an ERP's are, since the relay syncs one voucher once at a time and the "
        "same voucher sent over and over would queue for its turns. That row pays for what a "
        "Tally call needs and the intake does not: the hand-over to a worker thread (Tally "
        "calls never run on the I/O threads, which one slow call would hold up), the refused "
        "connection, the step trace's line (console mode) and the reply's hand-back. The "
        "baseline runs one I/O context on all its threads, as Beast's examples do; the relay "
        "runs one per thread, its connections dealt out in turn, so that no event is handed "
        "from one thread to another: where its ratio passes 1, that is the difference.",
        "",
        "| path | body | parse | conns | relay req/s | baseline req/s | ratio | relay p50 / p99 ms "
        "| baseline p50 / p99 ms | errors (relay/base) | target |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        a, b = r["relay"], r["baseline"]
        parsed = r.get("parsed", False)
        target = HTTP_TARGET[parsed]
        out.append(
            f"| {r['path']} | {r['body']} | {'yes' if parsed else 'no'} | {r['conns']} "
            f"| {fmt(a['rps'])} | {fmt(b['rps'])} "
            f"| {r['ratio']:.2f} | {fmt(a['p50_ms'])} / {fmt(a['p99_ms'])} "
            f"| {fmt(b['p50_ms'])} / {fmt(b['p99_ms'])} | {a['errors']}/{b['errors']} "
            f"| {verdict(r['ratio'] >= target)} |"
        )
    return out


# --------------------------------------------------------------------------
# HTTPS: the unauthorized path over TLS, kept alive and with a new connection
# (and handshake) per request, against a bare Beast TLS server with the same
# OpenSSL, certificate and cipher order.

HTTPS_MODES = [("keep-alive", False), ("new connection", True)]


def https_material(ctx):
    """A P-256 certificate for localhost, and the registry stand-in naming it."""
    d = ctx.work / "tls"
    reg = d / "reg" / "SYSTEM" / "CurrentControlSet" / "Services" / "LedgerRelay"
    reg.mkdir(parents=True, exist_ok=True)
    cert, key = d / "relay.pem", d / "relay.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-keyout", str(key), "-out", str(cert), "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True)
    (reg / "TLS_CERT_FILE").write_text(f"REG_SZ\n{cert}")
    (reg / "TLS_KEY_FILE").write_text(f"REG_SZ\n{key}")
    return d / "reg", cert, key


def https_verdict(port, cert, body, auth):
    ctx = ssl.create_default_context(cafile=str(cert))
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    conn.request("POST", "/", body=body, headers={"Authorization": auth})
    r = conn.getresponse()
    out = (r.status, r.read(), r.getheader("Content-Type"))
    conn.close()
    return out


def https_resumable(port, cert):
    """Whether the server handed out a session a client could resume (a TLS 1.3 ticket).

    wrk keeps its last session across a reconnect, so a server that gives one out is
    measured on resumed handshakes (no certificate, no signature) under "new connection".
    """
    ctx = ssl.create_default_context(cafile=str(cert))
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    conn.request("OPTIONS", "*")
    conn.getresponse().read()  # tickets come after the handshake, before the reply
    session = conn.sock.session
    conn.close()
    return session is not None and session.has_ticket


def run_wrk_https(port, body_file, auth, conns, duration_s, close):
    threads = min(conns, 2)
    env = dict(os.environ, BENCH_BODY_FILE=str(body_file), BENCH_AUTH=auth or "",
               BENCH_CLOSE="1" if close else "")
    argv = [
        "timeout", str(duration_s + 15), "wrk", "-t", str(threads), "-c", str(conns),
        "-d", f"{duration_s}s", "--timeout", "5s", "-s", str(HERE / "wrk_post.lua"),
        f"https://127.0.0.1:{port}/",
    ]
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=duration_s + 30)
    m = re.search(r"^WRK (.*)$", out.stdout, re.M)
    if not m:
        raise RuntimeError(f"wrk gave no result: {out.stdout}\n{out.stderr}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = sum(v for k, v in r.items() if k.startswith("err_"))
    return r


def section_https(ctx):
    rounds, dur = ctx.rounds, ctx.wrk_seconds
    registry, cert, key = https_material(ctx)
    body = request_body(200, "valid")
    body_file = ctx.work / "body-https.json"
    body_file.write_bytes(body)
    wait_port_free(RELAY_PORT)
    relay = Proc([ctx.bin("ledger-relay"), KEY, "debug"], "relay-https", ctx.work, 900,
                 env={"LR_REGISTRY_DIR": str(registry)})
    rows = []
    try:
        if not wait_port(RELAY_PORT):
            raise RuntimeError("the relay did not start: " + relay.err_path.read_text())
        st, reply, ctype = https_verdict(RELAY_PORT, cert, body, WRONG_KEY)
        if st != 200 or reply != b'{"error":"unauthorized","status":0}':
            raise RuntimeError(f"relay answered {st} {reply!r} over HTTPS")
        reply_file = ctx.work / "reply-https.json"
        reply_file.write_bytes(reply)
        wait_port_free(BASELINE_PORT)
        base = Proc([ctx.bin("bench/bench-https-baseline"), BASELINE_PORT, reply_file, cert, key],
                    "baseline-https", ctx.work, 600)
        try:
            if not wait_port(BASELINE_PORT):
                raise RuntimeError("the HTTPS baseline server did not start")
            if https_verdict(BASELINE_PORT, cert, body, WRONG_KEY) != (st, reply, ctype):
                raise RuntimeError("the HTTPS baseline does not answer the relay's bytes")
            if https_resumable(BASELINE_PORT, cert) != https_resumable(RELAY_PORT, cert):
                raise RuntimeError("the HTTPS baseline and the relay differ in session resumption")
            for mode, close in HTTPS_MODES:
                for conns in HTTP_CONNS:
                    res = {"relay": [], "baseline": []}
                    for r in range(rounds):
                        order = ["relay", "baseline"] if r % 2 == 0 else ["baseline", "relay"]
                        for who in order:
                            port = RELAY_PORT if who == "relay" else BASELINE_PORT
                            res[who].append(
                                run_wrk_https(port, body_file, WRONG_KEY, conns, dur, close))
                    row = {"mode": mode, "conns": conns}
                    for who in ("relay", "baseline"):
                        rs = res[who]
                        row[who] = {
                            "rps": median([x["rps"] for x in rs]),
                            "p50_ms": median([x["p50_us"] for x in rs]) / 1000,
                            "p99_ms": median([x["p99_us"] for x in rs]) / 1000,
                            "errors": sum(x["errors"] for x in rs),
                        }
                    row["ratio"] = row["relay"]["rps"] / row["baseline"]["rps"]
                    rows.append(row)
                    log(f"  https {mode:14} c={conns:<3} relay {row['relay']['rps']:9.0f}/s  "
                        f"base {row['baseline']['rps']:9.0f}/s  ratio {row['ratio']:.2f}")
        finally:
            base.stop()
    finally:
        ctx.stop(relay)
    ctx.results["https"] = rows


def table_https(rows):
    out = [
        "### 8. HTTPS (wrk, unauthorized, 200 B) — target ≥ 0.8× the bare Beast TLS server "
        "at every point",
        "",
        "Same OpenSSL, P-256 certificate, protocol versions (TLS 1.2 and 1.3, 1.3 negotiated), "
        "groups and cipher order on both sides, as many I/O threads, TCP_NODELAY on the "
        "accepted socket, and the same sessions: no TLS 1.3 tickets and no session cache on "
        "either side (checked before the runs), so no client resumes one. \"new connection\" "
        "sends `Connection: close`, so every request pays a full handshake on both sides "
        "(X25519 and an ECDSA P-256 signature on the server's side, the certificate and that "
        "signature checked on wrk's).",
        "",
        "Where a new connection's time went: not the plain-or-TLS detection, the deadline, "
        "the executors or the context (the relay's instructions per connection were at or "
        "below the baseline's under callgrind), but two things. The delayed ACK: a TLS 1.3 "
        "server that sends no tickets has nothing to say after the client's Finished, so the "
        "kernel held its ACK back (40 ms on Linux), and a client whose request waits for that "
        "ACK (Nagle) waited with it. The relay acknowledges the Finished at once "
        "(TCP_QUICKACK): a Python client's request over a new connection went from 43.6 ms "
        "to 1.3 ms. And the baseline's session tickets: wrk keeps its last session across a "
        "reconnect, so every new connection to a baseline that gave out tickets was resumed "
        "(no certificate, no signature made or checked) while the relay's were full "
        "handshakes; at 1 connection wrk took 0.17 ms from the server's first flight to its "
        "Finished on a resumed handshake and 0.55 ms on a full one, the time the relay "
        "seemed to lose outside wrk's latency (0.73/0.69/0.70 against the ticketed "
        "baseline). With the baseline's sessions made the relay's, a new connection costs "
        "both about the same: the same packets but one (the relay's quick ACK), about 60 "
        "against 55 system calls, 12 against 11 context switches and the same CPU time "
        "(0.8 ms, server side) per connection.",
        "",
        "| connection | conns | relay req/s | baseline req/s | ratio | relay p50 / p99 ms "
        "| baseline p50 / p99 ms | errors (relay/base) | target |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        a, b = r["relay"], r["baseline"]
        out.append(
            f"| {r['mode']} | {r['conns']} | {fmt(a['rps'])} | {fmt(b['rps'])} "
            f"| {r['ratio']:.2f} | {fmt(a['p50_ms'])} / {fmt(a['p99_ms'])} "
            f"| {fmt(b['p50_ms'])} / {fmt(b['p99_ms'])} | {a['errors']}/{b['errors']} "
            f"| {verdict(r['ratio'] >= 0.8)} |"
        )
    return out


# --------------------------------------------------------------------------
# Items 1–3: decoding a Voucher Register reply


DECODE_SIZES = [("1 MB", 1_000_000), ("10 MB", 10_000_000), ("100 MB", 100_000_000)]
RELAY_PASSES = [
    ("decode", "SafeUnmarshal + RegisterVouchers"),
    ("dup_scan", "duplicate scan (decode included)"),
    ("confirm_scan", "confirmation scan (decode included)"),
]


def generate(ctx, size):
    path = ctx.work / f"register-{size}.xml"
    out = subprocess.run([ctx.bin("bench/bench-gen"), str(size), str(path)],
                         capture_output=True, text=True, check=True).stdout
    info = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
    number, vtype, uuid, _date = info["probe"].split("|")
    return path, (number, vtype, uuid), info


def parse_times(text):
    times = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "time":
            times.setdefault(parts[1], []).append((float(parts[2]), float(parts[3])))
    return times


def section_decode(ctx):
    rows = []
    for name, size in DECODE_SIZES:
        path, probe, info = generate(ctx, size)
        actual = path.stat().st_size
        rounds = ctx.rounds if size < 50_000_000 else max(3, ctx.rounds)
        if ctx.quick and size >= 50_000_000:
            rounds = 1
        out = subprocess.run([ctx.bin("bench/bench-decode"), "speed", path, str(rounds), *probe],
                             capture_output=True, text=True, check=True).stdout
        times = parse_times(out)
        row = {"size": name, "bytes": actual, "vouchers": int(info.get("vouchers", 0)),
               "rounds": rounds, "wall": {}, "cpu": {}, "spread": {}}
        for what, runs in times.items():
            row["wall"][what] = median([w for w, _ in runs])
            row["cpu"][what] = median([c for _, c in runs])
            row["spread"][what] = spread([c for _, c in runs])
        row["memory"] = {}
        if size >= 50_000_000:
            for what in ["expat"] + [p for p, _ in RELAY_PASSES]:
                m = subprocess.run([ctx.bin("bench/bench-decode"), "memory", path, what, *probe],
                                   capture_output=True, text=True, check=True).stdout.split()
                row["memory"][what] = {"peak": int(m[2]), "base": int(m[3])}
        rows.append(row)
        exp = row["cpu"]["expat"]
        log(f"  decode {name:6} expat {actual / exp / 1e6:7.1f} MB/s  " + "  ".join(
            f"{w} {exp / row['cpu'][w]:.2f}×" for w in row["cpu"] if w != "expat"))
        ctx.registers[name] = (path, probe)
    ctx.results["decode"] = rows


def table_decode(rows):
    out = [
        "### 1. Decoding a Voucher Register reply — target ≥ 0.90× expat's throughput at 1, 10 "
        "and 100 MB, peak memory ≤ 2.5× the reply; the same pass over the reply in UTF-16 ≥ 0.80× "
        "the UTF-8 pass; received over loopback ≥ 0.85× expat",
        "",
        "Throughput on the thread's CPU time (page faults included); ratio = expat's time over "
        "the pass's time, measured side by side in one process, rotating order.",
        "",
        "| reply | vouchers | expat MB/s | pass | MB/s | ratio to expat | wall ms (expat / pass) "
        "| target |",
        "|---|---:|---:|---|---:|---:|---:|---|",
    ]
    for r in rows:
        exp = r["cpu"]["expat"]
        for what, label in RELAY_PASSES:
            if what not in r["cpu"]:
                continue
            ratio = exp / r["cpu"][what]
            target = verdict(ratio >= 0.90)
            out.append(
                f"| {r['size']} | {r['vouchers']:,} | {r['bytes'] / exp / 1e6:.0f} | {label} "
                f"| {r['bytes'] / r['cpu'][what] / 1e6:.0f} | {ratio:.2f} "
                f"| {r['wall']['expat'] * 1e3:.0f} / {r['wall'][what] * 1e3:.0f} | {target} |")
    loop = [r for r in rows if "loopback_confirm" in r["wall"]]
    if loop:
        out += ["", "The confirmation of the reply received over loopback from a server, in the "
                "relay's wall time (transport, reading and verdict), against expat parsing the "
                "same bytes held in memory:", "",
                "| reply | expat wall ms | received and confirmed wall ms | ratio | target |",
                "|---|---:|---:|---:|---|"]
        for r in loop:
            e, l = r["wall"]["expat"], r["wall"]["loopback_confirm"]
            out.append(f"| {r['size']} | {e * 1e3:.0f} | {l * 1e3:.0f} | {e / l:.2f} "
                       f"| {verdict(e / l >= 0.85)} |")
    utf16 = [r for r in rows if "confirm_scan_utf16" in r["cpu"]]
    if utf16:
        out += ["", "The confirmation scan over the same reply in UTF-16LE with a byte-order mark "
                "(transcoded in the stream), against the UTF-8 pass:", "",
                "| reply | UTF-16 bytes MB/s | UTF-8 pass ms | UTF-16 pass ms | ratio | target |",
                "|---|---:|---:|---:|---:|---|"]
        for r in utf16:
            u8, u16 = r["cpu"]["confirm_scan"], r["cpu"]["confirm_scan_utf16"]
            ratio = u8 / u16
            target = verdict(ratio >= 0.80) if r["bytes"] >= 50_000_000 else "–"
            out.append(f"| {r['size']} | {2 * r['bytes'] / u16 / 1e6:.0f} | {u8 * 1e3:.0f} "
                       f"| {u16 * 1e3:.0f} | {ratio:.2f} | {target} |")
    big = [r for r in rows if r["memory"]]
    if big:
        out += ["", "Peak resident memory over one pass at 100 MB, the reply itself included:",
                "", "| pass | peak MB | × reply size | target |", "|---|---:|---:|---|"]
        for r in big:
            for what, m in r["memory"].items():
                x = m["peak"] / r["bytes"]
                label = dict(RELAY_PASSES).get(what, "expat (reply + its cleaned copy)")
                tgt = verdict(x <= 2.5) if what != "expat" else "–"
                out.append(f"| {label} | {m['peak'] / 1e6:.0f} | {x:.2f} | {tgt} |")
    out += ["", "### 2. The trace's REMOTEID collection — target ≥ 1× expat's throughput", "",
            "| reply | expat MB/s | REMOTEID collection MB/s | ratio | target |",
            "|---|---:|---:|---:|---|"]
    for r in rows:
        if "remoteids" not in r["cpu"]:
            continue
        exp, rid = r["cpu"]["expat"], r["cpu"]["remoteids"]
        out.append(f"| {r['size']} | {r['bytes'] / exp / 1e6:.0f} | {r['bytes'] / rid / 1e6:.0f} "
                   f"| {exp / rid:.2f} | {verdict(exp / rid >= 1.0)} |")
    return out


def section_python(ctx):
    rows = []
    decode = {r["size"]: r for r in ctx.results.get("decode", [])}
    for name, _size in DECODE_SIZES:
        if name not in ctx.registers or name not in decode:
            continue
        path, probe = ctx.registers[name]
        rounds = 1 if (ctx.quick or name == "100 MB") else ctx.rounds
        out = subprocess.run([PYTHON, HERE / "py_decode.py", path, str(max(rounds, 2)), *probe],
                             capture_output=True, text=True, check=True).stdout
        times = parse_times(out)
        relay = decode[name]["cpu"]["dup_scan"]
        row = {"size": name, "relay_cpu": relay}
        for who in ("etree", "lxml"):
            row[who] = median([c for _, c in times[who]])
            row[who + "_ratio"] = row[who] / relay
        rows.append(row)
        log(f"  python {name:6} lxml {row['lxml_ratio']:.1f}×  etree {row['etree_ratio']:.1f}×")
    ctx.results["python"] = rows


def table_python(rows):
    out = [
        "### 3. Against what an integrator would write instead (Python) — target ≥ 4× lxml, "
        "≥ 6× ElementTree",
        "",
        "The same reply cleaned, parsed, every voucher's fields extracted and scanned for the "
        "probe voucher; the relay's figure is its duplicate scan (decode included). CPU seconds.",
        "",
        "| reply | relay s | lxml s | relay speed-up | ElementTree s | relay speed-up | target |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        ok = r["lxml_ratio"] >= 4 and r["etree_ratio"] >= 6
        out.append(f"| {r['size']} | {r['relay_cpu']:.3f} | {r['lxml']:.3f} | {r['lxml_ratio']:.1f}× "
                   f"| {r['etree']:.3f} | {r['etree_ratio']:.1f}× | {verdict(ok)} |")
    return out


# --------------------------------------------------------------------------
# Items 5 and 6: complete syncs against tally-sim


SYNC_LATENCIES = [0, 20]
SYNC_CLIENTS = [(1, 60), (16, 12), (200, 3)]  # clients, syncs each


def sim_control(method, target, body=b""):
    head = (f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", TALLY_PORT + 1), timeout=30) as s:
        s.sendall(head + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.partition(b"\r\n\r\n")[2]


def sim_requests():
    return json.loads(sim_control("GET", "/"))["requests"]


def pct(xs, q):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def start_sim(ctx, extra, name):
    wait_port_free(TALLY_PORT)
    sim = Proc([ctx.bin("tools/tally-sim/tally-sim"), "--data", ROOT / "data" / "demo-company.json", "--quiet",
                *extra], name, ctx.work, 900)
    if not wait_port(TALLY_PORT) or not wait_port(TALLY_PORT + 1):
        sim.stop()
        raise RuntimeError("tally-sim did not start: " + sim.err_path.read_text())
    return sim


def run_load(ctx, args, timeout_s=900):
    """Runs bench-sync-load; its "name values..." lines as a dict."""
    out = subprocess.run([ctx.bin("bench/bench-sync-load"), *map(str, args)],
                         capture_output=True, text=True, timeout=timeout_s)
    if out.returncode != 0:
        raise RuntimeError(f"bench-sync-load {args[0]} failed: {out.stdout[:500]} {out.stderr}")
    return dict(line.split(" ", 1) for line in out.stdout.splitlines() if " " in line)


def section_sync(ctx):
    rows = []
    masters = (ROOT / "samples" / "masters-import.json").read_bytes()
    for lat_ms in SYNC_LATENCIES:
        sim = start_sim(ctx, ["--latency", str(lat_ms)], f"sim-{lat_ms}")
        relay = ctx.start_relay()
        try:
            st, _, reply = http_post(RELAY_PORT, masters, {"Authorization": KEY})
            if reply != b'{"error":"","status":0}' and b'"error":""' not in reply:
                raise RuntimeError(f"masters import failed: {reply!r}")
            # The baseline: the very requests one sync makes, posted
            # straight to Tally by a bare client.
            n0 = sim_requests()
            subprocess.run([ctx.bin("bench/bench-sync-load"), "sync", "1", "1",
                            str(ctx.next_serial(1)), KEY], check=True, capture_output=True)
            made = sim_requests() - n0
            log_reqs = json.loads(sim_control("GET", "/requests"))
            replay_files = []
            for k, req in enumerate(log_reqs[-made:]):
                f = ctx.work / f"tally-call-{lat_ms}-{k}-{req['kind']}.xml"
                f.write_bytes(req["body"].encode("utf-8"))
                replay_files.append(str(f))
            for clients, each in SYNC_CLIENTS:
                if ctx.quick:
                    each = max(1, each // 3)
                lats, cpus, calls, walls, base = [], [], [], [], []
                for _ in range(ctx.rounds):
                    fields = run_load(ctx, ["replay", clients, each, *replay_files])
                    base += [int(x) / 1000 for x in fields["lat_us"].split()]
                    # tally-sim keeps the last 10,000 requests: start from none.
                    sim_control("DELETE", "/requests")
                    n0, c0 = sim_requests(), proc_cpu_seconds(relay.pid)
                    first = ctx.next_serial(clients * each)
                    fields = run_load(ctx, ["sync", clients, each, first, KEY])
                    n = int(fields["syncs"].split()[0])
                    calls.append((sim_requests() - n0) / n)
                    cpus.append((proc_cpu_seconds(relay.pid) - c0) / n)
                    walls.append(float(fields["syncs"].split()[-1]))
                    lats += [int(x) / 1000 for x in fields["lat_us"].split()]
                per_sync_calls = median(calls)
                tally_ms = pct(base, 0.5)
                row = {
                    "latency_ms": lat_ms, "clients": clients, "syncs": len(lats),
                    "calls": per_sync_calls, "tally_ms": tally_ms,
                    "p50": pct(lats, 0.5), "p99": pct(lats, 0.99),
                    "tally_p99": pct(base, 0.99),
                    "added_p50": pct(lats, 0.5) - tally_ms,
                    "added_p99": pct(lats, 0.99) - pct(base, 0.99),
                    "cpu_ms": median(cpus) * 1000,
                    "rate": len(lats) / sum(walls),
                }
                rows.append(row)
                log(f"  sync L={lat_ms:<2} c={clients:<3} p50 {row['p50']:7.2f} ms  p99 "
                    f"{row['p99']:7.2f} ms  calls {per_sync_calls:.2f}  cpu {row['cpu_ms']:.2f} ms")
        finally:
            ctx.stop(relay)
            sim.stop()
    # The rows above leave the machine loaded; the CPU rows wait for it.
    settle(ctx, "sync's CPU rows")
    rows += sync_cpu_rows(ctx)
    ctx.results["sync"] = rows


# Relay CPU per sync with the step trace on (console mode) and off (the
# service): 0 ms Tally latency, one client, every sale on a day of its own.
CPU_FIRST_SERIAL = 28  # 1 May 2025 on: days the demo books hold no voucher in
CPU_SYNCS = 200  # May to December 2025 has as many days, each its own sale
CPU_BATCHES = 8  # a fresh tally-sim each; the CPU clock ticks in 10 ms


def measure_sync_cpu(ctx, relay, tag):
    """Relay CPU seconds and latencies of CPU_BATCHES × CPU_SYNCS syncs."""
    batches = 1 if ctx.quick else CPU_BATCHES
    cpu, lats = 0.0, []
    for b in range(batches):
        sim = start_sim(ctx, ["--latency", "0"], f"sim-cpu-{tag}-{b}")
        try:
            import_sample_masters()
            run_load(ctx, ["sync", 1, 3, 0, KEY])  # warm: April, not measured
            c0 = proc_cpu_seconds(relay.pid)
            fields = run_load(ctx, ["sync", 1, CPU_SYNCS, CPU_FIRST_SERIAL, KEY])
            cpu += proc_cpu_seconds(relay.pid) - c0
            lats += [int(x) / 1000 for x in fields["lat_us"].split()]
        finally:
            sim.stop()
    return cpu, lats


def sync_cpu_rows(ctx):
    modes = [("console", True), ("service", False), ("service-nolog", False)]
    per = {m: {"cpu": [], "lats": []} for m, _ in modes}
    for r in range(ctx.rounds):
        for mode, _ in modes[r % len(modes):] + modes[:r % len(modes)]:
            relay = (start_console_relay(ctx, f"relay-cpu-{mode}") if mode == "console"
                     else ServiceRelay(ctx, f"relay-cpu-{mode}", request_log=mode == "service"))
            try:
                cpu, lats = measure_sync_cpu(ctx, relay, f"{mode}-{r}")
            finally:
                relay.stop()
            per[mode]["cpu"].append(cpu / len(lats) * 1000)
            per[mode]["lats"] += lats
            log(f"  sync cpu {mode:8} round {r}: {per[mode]['cpu'][-1]:.3f} ms per sync "
                f"({len(lats)} syncs)")
    rows = []
    for mode, trace in modes:
        m = per[mode]
        rows.append({"kind": "cpu", "mode": mode, "trace": trace, "syncs": len(m["lats"]),
                     "p50": pct(m["lats"], 0.5), "cpu_ms": median(m["cpu"]),
                     "cpu_min": min(m["cpu"]), "cpu_max": max(m["cpu"])})
    return rows


def table_sync(rows):
    cpu_rows = [r for r in rows if r.get("kind") == "cpu"]
    rows = [r for r in rows if r.get("kind") != "cpu"]
    out = [
        "### 5. A complete sync against tally-sim — target p50 ≤ 1.05× the Tally calls' sum at "
        "20 ms, for 1 and 200 clients",
        "",
        "A new Sales invoice each (fresh connection), checked to be confirmed. The Tally calls' "
        "sum is measured side by side: the very requests one sync makes, posted straight to "
        "tally-sim by a bare client at the same concurrency, in interleaved runs; each of its "
        "clients keeps one connection open from request to request, as the relay keeps the "
        "connections tally-sim leaves open (at most 16 at once, each for 2 s). The relay's "
        "added time is the difference (p50 from p50, p99 from p99).",
        "",
        "| Tally latency | clients | syncs | syncs/s | Tally calls per sync "
        "| Tally calls' sum p50 / p99 ms | sync p50 / p99 ms | added p50 / p99 ms "
        "| relay CPU per sync ms | p50 ÷ calls' sum | target |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        ratio = r["p50"] / r["tally_ms"] if r["tally_ms"] else float("nan")
        if r["latency_ms"] == 0:
            ratio_text = fmt(ratio)
        else:
            ratio_text = f"{ratio:.3f}"
        target = "–"
        if r["latency_ms"] == 20 and r["clients"] in (1, 200):
            target = verdict(ratio <= 1.05)
        out.append(
            f"| {r['latency_ms']} ms | {r['clients']} | {r['syncs']} | {r['rate']:.0f} "
            f"| {r['calls']:.2f} | {r['tally_ms']:.2f} / {r['tally_p99']:.2f} "
            f"| {r['p50']:.2f} / {r['p99']:.2f} "
            f"| {r['added_p50']:.2f} / {r['added_p99']:.2f} | {r['cpu_ms']:.2f} "
            f"| {ratio_text} | {target} |")
    if cpu_rows:
        out += [
            "",
            "Relay CPU per sync with the step trace on and off — target ≤ 0.5 ms with the trace "
            "off, at 0 ms Tally latency with a one-voucher day: one client, every sale on a day "
            "of its own, the relay's user and system CPU over the syncs (a fresh tally-sim every "
            f"{CPU_SYNCS} syncs). The trace is on in console mode (`KEY debug`) and off in the "
            "service, run here under the POSIX stand-in of the service manager, its key in the "
            "registry stand-in and its request log kept, as a service keeps it (and once without "
            "it, to show its share).",
            "",
            "| relay | step trace | syncs | sync p50 ms | relay CPU per sync ms (rounds' range) "
            "| target |",
            "|---|---|---:|---:|---:|---|",
        ]
        for r in cpu_rows:
            label = {"console": "console mode (`KEY debug`)",
                     "service": "service (request log kept)",
                     "service-nolog": "service without its request log (LR_LOG_DIR unset)"}[r["mode"]]
            target = verdict(r["cpu_ms"] <= 0.5) if r["mode"] == "service" else "–"
            out.append(f"| {label} | {'on' if r['trace'] else 'off'} | {r['syncs']:,} "
                       f"| {r['p50']:.2f} | {r['cpu_ms']:.3f} ({r['cpu_min']:.3f}–"
                       f"{r['cpu_max']:.3f}) | {target} |")
    return out


def section_stall(ctx):
    held = 200 if ctx.quick else 1000
    rows = []
    # Then the same number of syncs all of one voucher: Tally holds the
    # first, the others wait for their turn in the relay.
    for n, one in ((0, False), (held, False), (held, True)):
        extra = ["--fault", "stall:kind=voucher_type_check"] if n else []
        sim = start_sim(ctx, extra, f"sim-stall-{n}{'-one' if one else ''}")
        relay = ctx.start_relay()
        try:
            fields = run_load(ctx, ["stall", n, 1000, KEY, relay.pid] + (["one"] if one else []))
            probes = [int(x) / 1000 for x in fields["probe_us"].split()]
            mem = fields["rss_max_kb"].split()
            rows.append({"held": int(fields["held"]), "p50": pct(probes, 0.5),
                         "p99": pct(probes, 0.99), "rss_max_mb": int(mem[0]) / 1024,
                         "rss_base_mb": int(mem[2]) / 1024,
                         "answered_early": int(fields["answered_early"].split()[0]),
                         "one_voucher": one})
            label = f"{n} of one voucher" if one else f"{n}"
            log(f"  stall held={label}: unauthorized p99 {rows[-1]['p99']:.2f} ms, "
                f"rss {rows[-1]['rss_max_mb']:.1f} MB")
            if n:
                sim_control("POST", "/stalled/release")
        finally:
            ctx.stop(relay)
            sim.stop()
    ctx.results["stall"] = rows


def table_stall(rows):
    out = [
        "### 6. Syncs held by a stalled Tally — target resident memory ≤ 256 MB, unauthorized "
        "p99 < 10 ms",
        "",
        "| syncs held | relay resident MB (start → peak) | unauthorized p50 ms | p99 ms "
        "| held syncs answered early | target |",
        "|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        ok = r["rss_max_mb"] <= 256 and r["p99"] < 10 and r["answered_early"] == 0
        held = f"{r['held']:,} of one voucher" if r.get("one_voucher") else f"{r['held']:,}"
        out.append(f"| {held} | {r['rss_base_mb']:.1f} → {r['rss_max_mb']:.1f} "
                   f"| {r['p50']:.2f} | {r['p99']:.2f} | {r['answered_early']} "
                   f"| {verdict(ok) if r['held'] else '–'} |")
    return out


def plot_sync(rows, png):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("  (no matplotlib: plot skipped)")
        return False
    rows = [r for r in rows if r.get("kind") != "cpu"]
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=110)
    for lat in SYNC_LATENCIES:
        rs = [r for r in rows if r["latency_ms"] == lat]
        if not rs:
            continue
        xs = [r["clients"] for r in rs]
        ax.plot(xs, [r["p50"] for r in rs], marker="o", label=f"p50, Tally {lat} ms per call")
        ax.plot(xs, [r["p99"] for r in rs], marker="^", linestyle="--",
                label=f"p99, Tally {lat} ms per call")
        if lat:
            ax.plot(xs, [r["tally_ms"] for r in rs], color="grey", linestyle=":",
                    label=f"the same Tally calls straight to tally-sim, p50 ({lat} ms)")
    ax.set_xscale("log")
    ax.set_xticks([c for c, _ in SYNC_CLIENTS])
    ax.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.set_xlabel("concurrent clients")
    ax.set_ylabel("sync latency (ms)")
    ax.set_title("LedgerRelay: sync latency against tally-sim")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png)
    return True


# --------------------------------------------------------------------------
# Orchestration


class Context:
    def __init__(self, args):
        self.build = Path(args.build).resolve()
        self.work = Path(args.work).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.rounds = args.rounds
        self.wrk_seconds = args.wrk_seconds
        self.quick = args.quick
        self.settle_load = getattr(args, "settle_load", 0.0)
        self.settle_max_s = getattr(args, "settle_max", 0.0)
        self.results = {}
        self.loads = []
        self.registers = {}
        self.serial = 1

    def next_serial(self, n):
        first = self.serial
        self.serial += n
        return first

    def bin(self, rel):
        p = self.build / rel
        if not p.exists():
            raise FileNotFoundError(p)
        return p

    def start_relay(self, limit_s=900):
        wait_port_free(RELAY_PORT)
        relay = Proc([self.bin("ledger-relay"), KEY, "debug"], "relay", self.work, limit_s)
        if not wait_port(RELAY_PORT):
            relay.stop()
            raise RuntimeError("the relay did not start: " + relay.err_path.read_text())
        return relay

    def stop(self, proc):
        proc.stop()


# --------------------------------------------------------------------------
# Item 7: Tally's replies read as they arrive


STREAM_MEMORY_BYTES = 1_000_000_000  # each register of the memory sync
STREAM_LATENCY_BYTES = 100_000_000
STREAM_RATE = 40_000_000  # bytes a second, below the relay's decoding speed
STREAM_LATENCY_SYNCS = 5


def sale_request(number, uuid):
    """The sample sale under another number and uuid."""
    doc = json.loads((ROOT / "samples" / "sales-invoice.json").read_text())
    text = json.dumps(doc).replace(doc["voucher_number"], number).replace(doc["uuid"], uuid)
    return text.encode()


def start_console_relay(ctx, name):
    """The relay in console mode, the only one outside a service manager: its
    step trace is on, so the figures include the REMOTEIDs it keeps for its
    trace lines (a service keeps none)."""
    wait_port_free(RELAY_PORT)
    relay = Proc([ctx.bin("ledger-relay"), KEY, "debug"], name, ctx.work, 1800)
    if not wait_port(RELAY_PORT):
        relay.stop()
        raise RuntimeError("the relay did not start: " + relay.err_path.read_text())
    return relay


SERVICE_KEY_DIR = ("SYSTEM", "CurrentControlSet", "Services", "LedgerRelay")


class ServiceRelay:
    """The relay as the service runs it, without its step trace: started with
    no arguments under the POSIX stand-in of the service manager, its key read
    from the registry stand-in (LR_REGISTRY_DIR) and its request log kept in
    LR_LOG_DIR, as a service keeps it. Stopped the way the manager stops it."""

    def __init__(self, ctx, name, limit_s=900, request_log=True):
        import shutil
        import threading
        home = ctx.work / name
        shutil.rmtree(home, ignore_errors=True)
        key_dir = home.joinpath("registry", *SERVICE_KEY_DIR)
        key_dir.mkdir(parents=True)
        (key_dir / "LEDGER_RELAY_KEY").write_bytes(b"REG_SZ\n" + KEY.encode())
        self.log_dir = home / "logs"
        self.log_dir.mkdir(mode=0o700)
        self.lines = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(home / "manager.sock"))
        self.listener.listen(1)
        self.listener.settimeout(15)
        self.conn = None
        wait_port_free(RELAY_PORT)
        self.proc = Proc([ctx.bin("ledger-relay")], name, ctx.work, limit_s, env={
            "LR_SERVICE_MANAGER": str(home / "manager.sock"),
            "LR_REGISTRY_DIR": str(home / "registry"),
            "LR_LOG_DIR": str(self.log_dir) if request_log else "",
        })
        try:
            self.conn, _ = self.listener.accept()
        except OSError:
            self.stop()
            raise RuntimeError("the service did not reach its manager: "
                               + self.proc.err_path.read_text())
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not wait_port(RELAY_PORT):
            self.stop()
            raise RuntimeError("the service did not start: " + self.proc.err_path.read_text())

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = self.conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            *done, pending = pending.split(b"\n")
            self.lines += [line.decode() for line in done]

    @property
    def pid(self):
        return self.proc.pid

    @property
    def err_path(self):
        return self.proc.err_path

    def alive(self):
        return self.proc.alive()

    def stop(self):
        if self.conn is not None and self.proc.alive():
            try:
                self.conn.sendall(b"control 1\n")  # SERVICE_CONTROL_STOP
                self.proc.p.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.proc.stop()  # closes its files; stops it if the control did not
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


def import_sample_masters():
    """The sample's masters (its party ledger among them), as the demo does."""
    masters = (ROOT / "samples" / "masters-import.json").read_bytes()
    auth = {"Authorization": KEY, "Content-Type": "application/json"}
    _, _, reply = http_post(RELAY_PORT, masters, auth, timeout_s=60)
    if reply != b'{"error":"","status":0}':
        raise RuntimeError(f"masters import: {reply[:300]!r}")


def section_stream(ctx):
    row = {}
    confirmed = b'{"error":"","status":1}'
    # Memory: a new sale (its confirmation is one register), then its edit,
    # whose day register and confirmation are both read: 1 GB each.
    size = STREAM_MEMORY_BYTES if not ctx.quick else STREAM_MEMORY_BYTES // 10
    sim = start_sim(ctx, ["--register-bytes", str(size)], "sim-stream-memory")
    relay = None
    try:
        relay = start_console_relay(ctx, "relay-stream-memory")
        idle = proc_status(relay.pid)["VmRSS"]
        import_sample_masters()
        body = sale_request("ST-1", "stream-st-1")
        auth = {"Authorization": KEY, "Content-Type": "application/json"}
        # A sync this long outlasts the relay's 10 s reply limit, so its reply
        # is lost; the step trace tells when it ended, and how.
        for n, what in enumerate(("new", "edit"), start=1):
            t0 = time.monotonic()
            http_post(RELAY_PORT, body, auth, timeout_s=1200)
            while relay.out_path.read_bytes().count(b"6.confirm_register") < n:
                if time.monotonic() - t0 > 1200 or not relay.alive():
                    raise RuntimeError(f"stream memory sync ({what}) did not finish")
                time.sleep(0.2)
            last = relay.out_path.read_bytes().rsplit(b"6.confirm_register", 1)[1]
            if b"outcome=confirm OK" not in last.split(b"\n", 1)[0]:
                raise RuntimeError(f"stream memory sync ({what}): {last[-300:]!r}")
            log(f"  stream memory: {what} sync {time.monotonic() - t0:.1f} s")
        st = proc_status(relay.pid)
        row["memory"] = {"register": size, "idle": idle, "peak": st["VmHWM"]}
        log(f"  stream memory: peak {st['VmHWM'] / 1e6:.1f} MB (idle {idle / 1e6:.1f} MB) "
            f"with two {size / 1e9:.1f} GB registers")
    finally:
        if relay:
            relay.stop()
        sim.stop()

    # Latency: the confirmation register sent at a fixed rate; from its last
    # byte (tally-sim's clock) to the relay's reply (ours, the same machine).
    marks = ctx.work / "stream-last-byte.txt"
    if marks.exists():
        marks.unlink()
    sim = start_sim(ctx, ["--register-bytes", str(STREAM_LATENCY_BYTES), "--rate", str(STREAM_RATE),
                          "--last-byte-file", marks], "sim-stream-latency")
    relay = None
    lats = []
    try:
        relay = start_console_relay(ctx, "relay-stream-latency")
        import_sample_masters()
        syncs = STREAM_LATENCY_SYNCS if not ctx.quick else 2
        auth = {"Authorization": KEY, "Content-Type": "application/json"}
        for i in range(syncs):
            body = sale_request(f"SL-{i}", f"stream-sl-{i}")
            _, _, reply = http_post(RELAY_PORT, body, auth, timeout_s=600)
            done = time.time()
            if reply != confirmed:
                raise RuntimeError(f"stream latency sync: {reply[:300]!r}")
            last = int(marks.read_text().split()[-1]) / 1e6
            lats.append((done - last) * 1e3)
        row["latency"] = {"bytes": STREAM_LATENCY_BYTES, "rate": STREAM_RATE, "ms": lats}
        log(f"  stream latency: last byte -> reply p50 {median(lats):.1f} ms ({len(lats)} syncs)")
    finally:
        if relay:
            relay.stop()
        sim.stop()
    ctx.results["stream"] = row


def table_stream(row):
    out = ["### 7. Tally's replies read as they arrive — targets: relay peak memory ≤ 64 MB with "
           "1 GB registers, Tally's last byte to the relay's reply ≤ 20 ms p50", "",
           "| measure | figure | target |", "|---|---:|---|"]
    m = row.get("memory")
    if m:
        out.append(f"| relay peak resident memory, one sale synced and then edited (its day "
                   f"register and confirmation {m['register'] / 1e9:.1f} GB each; idle "
                   f"{m['idle'] / 1e6:.1f} MB; console mode, step trace on) "
                   f"| {m['peak'] / 1e6:.1f} MB "
                   f"| {verdict(m['peak'] <= 64e6)} |")
    lat = row.get("latency")
    if lat:
        p50 = median(lat["ms"])
        out.append(f"| last byte of a {lat['bytes'] / 1e6:.0f} MB confirmation register sent at "
                   f"{lat['rate'] / 1e6:.0f} MB/s → the relay's reply, p50 of {len(lat['ms'])} "
                   f"syncs (max {max(lat['ms']):.1f}) | {p50:.1f} ms | {verdict(p50 <= 20)} |")
    return out


# --------------------------------------------------------------------------
# Item 11: a sync into a day that already holds many vouchers

DAY_VOUCHERS = [0, 100, 1000, 5000]
# Enough syncs at each size for the CPU clock's 10 ms ticks to add up.
DAY_SYNCS = {0: 100, 100: 30, 1000: 5, 5000: 3}
# How fast Tally writes a Voucher Register: an assumption, not a measurement
# (there is no Tally here). Tally builds an export through its report
# engine, voucher by voucher with all their entries, far slower than
# loopback carries bytes; we take 1 MB a second, some 260 of tally-sim's
# 3.8 KB vouchers a second: a day book of 15,000 vouchers (about 60 MB) in
# a minute. A slower desktop or a larger company would be slower, and the
# syncs' times below grow with the inverse of the rate.
DAY_RATE = 1_000_000


def request_log_syncs(relay):
    """The service's request log entries of syncs, as dicts of their fields."""
    out = []
    path = relay.log_dir / "requests.log"
    if not path.exists():
        return out
    for line in path.read_text(encoding="utf-8-sig", errors="replace").splitlines():
        if "event=request" not in line or "kind=voucher_sync" not in line:
            continue
        fields = dict(m.groups() for m in re.finditer(r'(\w+)=("[^"]*"|\S+)', line))
        out.append(fields)
    return out


def section_day(ctx):
    rows = []
    relay = ServiceRelay(ctx, "relay-day")
    try:
        for n in DAY_VOUCHERS:
            extra = ["--rate", str(DAY_RATE)] + (["--register-vouchers", str(n)] if n else [])
            sim = start_sim(ctx, extra, f"sim-day-{n}")
            try:
                import_sample_masters()
                syncs = 1 if ctx.quick else DAY_SYNCS[n]
                done = len(request_log_syncs(relay))
                cpu, answered = 0.0, []
                for _ in range(syncs):
                    serial = ctx.next_serial(1)
                    c0 = proc_cpu_seconds(relay.pid)
                    out = subprocess.run([ctx.bin("bench/bench-sync-load"), "sync", "1", "1",
                                          str(serial), KEY],
                                         capture_output=True, text=True, timeout=300).stdout
                    fields = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
                    answered += [int(x) / 1000 for x in fields.get("lat_us", "").split()]
                    # A reply lost to the write limit leaves the sync running:
                    # its request log entry says when it ended.
                    done += 1
                    deadline = time.monotonic() + 300
                    while len(request_log_syncs(relay)) < done:
                        if time.monotonic() > deadline or not relay.alive():
                            raise RuntimeError(f"day {n}: the sync did not end")
                        time.sleep(0.01)
                    cpu += proc_cpu_seconds(relay.pid) - c0
                entries = request_log_syncs(relay)[-syncs:]
                if any(e.get("status") != "1" for e in entries):
                    raise RuntimeError(f"day {n}: a sync not confirmed: {entries}")
                # The register the confirmation read, posted straight to
                # tally-sim for its size (at the same rate).
                reg = [q for q in json.loads(sim_control("GET", "/requests"))
                       if q["kind"] == "voucher_register"][-1]
                st, _, body = http_post(TALLY_PORT, reg["body"].encode("utf-8"),
                                        {"Content-Type": "application/xml"}, timeout_s=300)
                ms = [int(e["ms"]) for e in entries]
                rows.append({"vouchers": n, "syncs": syncs, "register_bytes": len(body),
                             "p50": median(ms), "max": max(ms),
                             "lost": sum(1 for e in entries if e.get("reply") != "sent"),
                             "answered": len(answered), "cpu_ms": cpu / syncs * 1000})
                r = rows[-1]
                log(f"  day {n:>5} vouchers: register {r['register_bytes'] / 1e6:.2f} MB, sync p50 "
                    f"{r['p50']:.0f} ms, cpu {r['cpu_ms']:.2f} ms, replies lost {r['lost']}")
            finally:
                sim.stop()
    finally:
        relay.stop()
    ctx.results["day"] = rows


def table_day(rows):
    out = ["### 11. A sync into a day that grows — no target", "",
           "A new Sales invoice into a day that already holds N vouchers (tally-sim's generated "
           "ones, about 3.8 KB each), one sync at a time, each read to its end. Tally is assumed "
           f"to write a Voucher Register at {DAY_RATE / 1e6:.0f} MB a second: an assumption, not "
           "measured on a Tally (a day book of 15,000 vouchers, about 60 MB, in a minute); the "
           "register's time, and so the sync's, scales with the inverse of the rate. Every other "
           "Tally call is answered at once. The relay runs as the service (step trace off, "
           "request log kept); the sync's time is its request log's `ms` (request to the end of "
           "the sync, the reply sent or not), its CPU the relay's user and system CPU over the "
           "sync. A new sale reads its day's register once, for its confirmation.", "",
           "| vouchers already in the day | syncs | register KB | register at the assumed "
           "rate s | sync p50 ms (max) | replies lost to the 10 s write limit | relay CPU per "
           "sync ms |",
           "|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append(f"| {r['vouchers']:,} | {r['syncs']} | {r['register_bytes'] / 1e3:,.0f} "
                   f"| {r['register_bytes'] / DAY_RATE:.2f} | {r['p50']:,.0f} ({r['max']:,.0f}) "
                   f"| {r['lost']} of {r['syncs']} | {r['cpu_ms']:.2f} |")
    return out


HOSTILE = [
    ("desc_text", "200 MB of text inside <DESC>, outside any voucher", 200_000_000),
    ("no_lt", "200 MB without a single '<'", 200_000_000),
    ("response", "<RESPONSE> followed by 200 MB of text", 200_000_000),
    ("amp_digits", "&# followed by 200 MB of digits and no ';'", 200_000_000),
    ("chunk_ext", "a chunk extension line of 200 MB", 200_000_000),
    ("deep", "200 MB of nested <a>", 200_000_000),
    ("element_names", "200 MB of empty elements, each of a new name", 200_000_000),
    ("attribute_names", "200 MB of attributes, each of a new name", 200_000_000),
    ("one_tag_attributes", "one start tag of 200 MB of attributes, each of a new name",
     200_000_000),
    ("pieces", "5 MB of 60 KB attribute values, in 1-byte pieces", 5_000_000),
    ("pieces", "10 MB of 60 KB attribute values, in 1-byte pieces", 10_000_000),
    ("pieces", "20 MB of 60 KB attribute values, in 1-byte pieces", 20_000_000),
]


def section_hostile(ctx):
    rows = []
    for kind, label, size in HOSTILE:
        out = subprocess.run([ctx.bin("bench/bench-decode"), "hostile", kind, str(size)],
                             capture_output=True, text=True, check=True, timeout=600).stdout
        parts = out.split(" ", 6)
        rows.append({"kind": kind, "label": label, "bytes": size, "wall": float(parts[2]),
                     "cpu": float(parts[3]), "peak": int(parts[4]), "base": int(parts[5]),
                     "verdict": parts[6].strip() if len(parts) > 6 else ""})
        log(f"  hostile {kind:15} {size / 1e6:.0f} MB {rows[-1]['wall']:.2f} s "
            f"(CPU {rows[-1]['cpu']:.2f} s), peak {rows[-1]['peak'] / 1e6:.0f} MB")
    ctx.results["hostile"] = rows


def table_hostile(rows):
    out = ["### 9. Hostile replies — target peak memory ≤ 96 MB, answered; in 1-byte pieces, "
           "CPU time proportional to the size", "",
           "A masters import answered over loopback by a server that makes the reply as it "
           "sends it; the process's peak resident memory over the call (server included), the "
           "call's wall time and the CPU time of the thread that reads the reply. The 1-byte "
           "pieces come as chunks of one byte each.", "",
           "| reply | wall s | CPU s | CPU µs per KB | peak MB | verdict (start) | target |",
           "|---|---:|---:|---:|---:|---|---|"]
    for r in rows:
        v = r["verdict"].replace("|", "\\|")
        if len(v) > 70:
            v = v[:40] + " … " + v[-25:]
        # Only the rows in 1-byte pieces are read whole; the others stop early.
        per_kb = f"{r['cpu'] * 1e6 / (r['bytes'] / 1e3):.0f}" if r["kind"] == "pieces" else ""
        out.append(f"| {r['label']} | {r['wall']:.2f} | {r['cpu']:.2f} | {per_kb} "
                   f"| {r['peak'] / 1e6:.0f} | {v} | {verdict(r['peak'] <= 96_000_000)} |")
    pieces = [r for r in rows if r["kind"] == "pieces"]
    if len(pieces) > 1:
        a, b = pieces[0], pieces[-1]
        out += ["", f"In 1-byte pieces, {b['bytes'] / a['bytes']:.0f} times the bytes took "
                    f"{b['cpu'] / a['cpu']:.1f} times the CPU time."]
    return out


# --------------------------------------------------------------------------
# Item 10: idle connections from one address, against the relay's caps

CONN_COUNT = 3000
CONN_PER_ADDRESS = 1024  # the relay's cap per client address
CONN_HEADER_FIELDS = 16  # of 64,000 bytes each: a header of nearly 1 MiB


def section_conns(ctx):
    """Opens CONN_COUNT connections from 127.0.0.1, each sending one request
    without the key (a small one, or one with nearly 1 MiB of header) and
    then staying open; the relay's resident memory and descriptors before
    and after, and how many were served and how many closed at once."""
    import resource
    import socket
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, CONN_COUNT + 500)), hard))
    rows = []
    pads = "".join(f"X-Pad-{i}: {'a' * 64000}\r\n" for i in range(CONN_HEADER_FIELDS))
    for label, extra in (("small request", ""), ("~1 MiB header", pads)):
        request = ("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: wrong\r\n" + extra +
                   "Content-Length: 4\r\n\r\nnull").encode()
        relay = ctx.start_relay()
        held = []
        try:
            time.sleep(0.3)
            pid = relay.pid
            base = proc_status(pid)["VmRSS"]
            base_fds = len(os.listdir(f"/proc/{pid}/fd"))
            served = refused = 0
            t0 = time.monotonic()
            for _ in range(CONN_COUNT):
                s = socket.create_connection(("127.0.0.1", RELAY_PORT))
                held.append(s)
                try:
                    s.sendall(request)
                    s.settimeout(10)
                    reply = s.recv(4096)
                except OSError:
                    reply = b""
                if reply.startswith(b"HTTP/1.1 200"):
                    served += 1
                else:
                    refused += 1
            elapsed = time.monotonic() - t0
            time.sleep(0.5)
            rss = proc_status(pid)["VmRSS"]
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            rows.append({"label": label, "served": served, "refused": refused,
                         "rss_base_mb": base / 1e6, "rss_mb": rss / 1e6,
                         "kb_each": (rss - base) / 1e3 / max(served, 1),
                         "fds_base": base_fds, "fds": fds, "seconds": elapsed})
            log(f"  conns {label}: {served} served, {refused} refused, rss "
                f"{base / 1e6:.1f} -> {rss / 1e6:.1f} MB, fds {base_fds} -> {fds}")
        finally:
            for s in held:
                s.close()
            ctx.stop(relay)
    ctx.results["conns"] = rows


def table_conns(rows):
    out = ["### 10. Idle connections from one address — target: descriptors within the cap per "
           "address, tens of KB of memory per idle connection", "",
           f"{CONN_COUNT:,} connections opened one after another from 127.0.0.1, each sending one "
           "request without the key and then staying open (kept alive); the relay's resident "
           "memory and open descriptors before and after.", "",
           "| each request | served | closed at once | relay resident MB (start → after) "
           "| KB per served connection | relay descriptors (start → after) | target |",
           "|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        ok = (r["served"] <= CONN_PER_ADDRESS and r["fds"] - r["fds_base"] <= CONN_PER_ADDRESS
              and r["kb_each"] < 100)
        out.append(f"| {r['label']} | {r['served']:,} | {r['refused']:,} "
                   f"| {r['rss_base_mb']:.1f} → {r['rss_mb']:.1f} | {r['kb_each']:.0f} "
                   f"| {r['fds_base']} → {r['fds']} | {verdict(ok)} |")
    return out


SECTIONS = {
    "decode": (section_decode, table_decode),
    "python": (section_python, table_python),
    "http": (section_http, table_http),
    "sync": (section_sync, table_sync),
    "stall": (section_stall, table_stall),
    "stream": (section_stream, table_stream),
    "https": (section_https, table_https),
    "hostile": (section_hostile, table_hostile),
    "conns": (section_conns, table_conns),
    "day": (section_day, table_day),
}


def settle(ctx, name):
    """Waits, within a bound, for the 1-minute load average to fall to the
    quiet level, so that a section does not measure the one before it (or
    someone else's build); records the load it starts at either way."""
    deadline = time.monotonic() + ctx.settle_max_s
    load = os.getloadavg()[0]
    if load > ctx.settle_load:
        log(f"  waiting for the load ({load:.2f}) to fall to {ctx.settle_load:.2f}, "
            f"at most {ctx.settle_max_s:.0f} s")
    while load > ctx.settle_load and time.monotonic() < deadline:
        time.sleep(5)
        load = os.getloadavg()[0]
    ctx.loads.append((name, load))


def machine_notes(ctx, started, finished):
    cpu = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = "?"
    loads = ", ".join(f"{name} {l:.1f}" for name, l in ctx.loads)
    return [
        f"Commit {commit}; {os.cpu_count()} × {cpu}; {ctx.rounds} rounds per figure "
        f"(medians; ratios from interleaved runs); run {time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}, "
        f"{(finished - started) / 60:.1f} min.",
        f"Load average (1 min) when each section started, after waiting up to "
        f"{ctx.settle_max_s:.0f} s for it to fall to {ctx.settle_load:g}: {loads}.",
    ]


README_BEGIN = "<!-- benchmark results: written by scripts/bench -->"
README_END = "<!-- end of benchmark results -->"


def update_readme(text):
    """Puts the latest table and plot into the README, between its markers."""
    readme = ROOT / "README.md"
    doc = readme.read_text()
    a, b = doc.find(README_BEGIN), doc.find(README_END)
    if a < 0 or b < a:
        log("  README has no benchmark markers; left alone")
        return
    body = text.split("\n", 2)[2]  # without the title
    body = body.replace("](sync-latency.png)", "](bench/sync-latency.png)")
    body = body.replace("### ", "#### ")
    readme.write_text(doc[:a + len(README_BEGIN)] + "\n" + body + doc[b:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build-bench"))
    ap.add_argument("--work", default="/tmp/ledger-relay-bench")
    ap.add_argument("--out", default=str(HERE / "results.md"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--wrk-seconds", type=int, default=2)
    ap.add_argument("--quick", action="store_true", help="fewer, shorter runs (a smoke test)")
    ap.add_argument("--settle-load", type=float, default=0.8,
                    help="the 1-minute load average each section waits for")
    ap.add_argument("--settle-max", type=float, default=150,
                    help="seconds a section waits at most for that load (0: no wait)")
    ap.add_argument("--only", default="", help="comma-separated sections: " + ",".join(SECTIONS))
    args = ap.parse_args()
    if args.quick:
        args.rounds = 1
        args.wrk_seconds = 1
        args.settle_max = 0

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    ctx = Context(args)
    started = time.time()
    wanted = [s for s in args.only.split(",") if s] or list(SECTIONS)
    lines = ["# LedgerRelay benchmark results", ""]
    for name in wanted:
        run, table = SECTIONS[name]
        log(f"== {name}")
        settle(ctx, name)
        t0 = time.monotonic()
        try:
            run(ctx)
            lines += table(ctx.results[name]) + [""]
        except FileNotFoundError as e:
            lines += [f"### {name}: not measured — {e.args[0] if e.args else e} is not built", ""]
            log(f"  skipped: {e}")
        log(f"  ({time.monotonic() - t0:.0f} s)")
    finished = time.time()
    lines[2:2] = machine_notes(ctx, started, finished) + [""]
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    png = Path(args.out).with_name("sync-latency.png")  # beside the table
    if ctx.results.get("sync") and plot_sync(ctx.results["sync"], png):
        lines += [f"![Sync latency against concurrency]({png.name})", ""]
    text = "\n".join(lines) + "\n"
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    if not args.only and not args.quick:
        update_readme(text)
    (ctx.work / "results.json").write_text(json.dumps(ctx.results, indent=1))
    print(text)


if __name__ == "__main__":
    main()
