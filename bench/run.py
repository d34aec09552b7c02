#!/usr/bin/python3
"""LedgerRelay's benchmark suite (started by scripts/bench; see bench/README.md).

Runs every benchmark with several rounds, the relay and its baseline side by
side (in one process, or in interleaved runs), and prints one table of
medians and ratios, also written to bench/results.md. Must run inside a
private network namespace: every server listens on loopback only and the
relay's port (14999) and Tally's (2000) are fixed.
"""

import argparse
import json
import os
import re
import signal
import socket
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
    # name, body kind, Authorization header
    ("unauthorized", "valid", WRONG_KEY),
    ("invalid JSON", "invalid", KEY),
    ("missing field", "missing", KEY),
]
HTTP_BODIES = [("200 B", 200), ("8 KB", 8192)]
HTTP_CONNS = [1, 16, 256]


def run_wrk(port, body_file, auth, conns, duration_s):
    threads = min(conns, 2)
    env = dict(os.environ, BENCH_BODY_FILE=str(body_file), BENCH_AUTH=auth or "")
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
        for path_name, kind, auth in HTTP_PATHS:
            for body_name, size in HTTP_BODIES:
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
                    [ctx.bin("bench/bench-http-baseline"), BASELINE_PORT, reply_file],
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
                                res[who].append(run_wrk(port, body_file, auth, conns, dur))
                        row = {"path": path_name, "body": body_name, "conns": conns,
                               "reply": reply.decode()}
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
        "### 4. HTTP layer (wrk, no Tally call) — target ≥ 0.8× the bare Beast server at every point",
        "",
        "| path | body | conns | relay req/s | baseline req/s | ratio | relay p50 / p99 ms "
        "| baseline p50 / p99 ms | errors (relay/base) | target |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        a, b = r["relay"], r["baseline"]
        out.append(
            f"| {r['path']} | {r['body']} | {r['conns']} | {fmt(a['rps'])} | {fmt(b['rps'])} "
            f"| {r['ratio']:.2f} | {fmt(a['p50_ms'])} / {fmt(a['p99_ms'])} "
            f"| {fmt(b['p50_ms'])} / {fmt(b['p99_ms'])} | {a['errors']}/{b['errors']} "
            f"| {verdict(r['ratio'] >= 0.8)} |"
        )
    return out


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
        self.results = {}
        self.loads = []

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


SECTIONS = {
    "http": (section_http, table_http),
}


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
        f"Load average (1 min) when each section started: {loads}.",
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build-bench"))
    ap.add_argument("--work", default="/tmp/ledger-relay-bench")
    ap.add_argument("--out", default=str(HERE / "results.md"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--wrk-seconds", type=int, default=2)
    ap.add_argument("--quick", action="store_true", help="fewer, shorter runs (a smoke test)")
    ap.add_argument("--only", default="", help="comma-separated sections: " + ",".join(SECTIONS))
    args = ap.parse_args()
    if args.quick:
        args.rounds = 1
        args.wrk_seconds = 1

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    ctx = Context(args)
    started = time.time()
    wanted = [s for s in args.only.split(",") if s] or list(SECTIONS)
    lines = ["# LedgerRelay benchmark results", ""]
    for name in wanted:
        run, table = SECTIONS[name]
        ctx.loads.append((name, os.getloadavg()[0]))
        log(f"== {name}")
        t0 = time.monotonic()
        try:
            run(ctx)
            lines += table(ctx.results[name]) + [""]
        except FileNotFoundError as e:
            lines += [f"### {name}: not measured — {e.filename} is not built yet", ""]
            log(f"  skipped: {e}")
        log(f"  ({time.monotonic() - t0:.0f} s)")
    finished = time.time()
    lines[2:2] = machine_notes(ctx, started, finished) + [""]
    text = "\n".join(lines) + "\n"
    Path(args.out).write_text(text)
    (ctx.work / "results.json").write_text(json.dumps(ctx.results, indent=1))
    print(text)


if __name__ == "__main__":
    main()
