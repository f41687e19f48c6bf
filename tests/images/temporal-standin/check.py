#!/usr/bin/python3
"""Checks the Temporal stand-in images from the outside: raw gRPC health calls from Debian's
python3-grpcio (a generic unary call on hand-encoded bytes, no generated code) to the published port,
and, as on the real image (built from scratch), no shell and no nc inside: a Docker health check of the
CMD-SHELL form never passes. Ports are published on 127.0.0.1 ports that Docker picks; every
container is removed at the end, whatever happened.

    /usr/bin/python3 tests/images/temporal-standin/check.py   (after: scripts/test-images temporal-standin)
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import grpc

REF = "temporalio/temporal:1.8.0"
ARGS = ["server", "start-dev", "--ip", "0.0.0.0"]
SHELL_HEALTHCHECK = ["--health-cmd", "nc -z 127.0.0.1 7233", "--health-interval", "250ms",
                     "--health-timeout", "1s", "--health-retries", "8"]
CHECK = "/grpc.health.v1.Health/Check"
SERVING, NOT_SERVING = b"\x08\x01", b"\x08\x02"
WORKFLOW_SERVICE = "temporal.api.workflowservice.v1.WorkflowService"
PREFIX = f"kelvo-check-temporal-{os.getpid()}"

containers = []
failures = 0


def docker(*args, timeout=60, check=True):
    r = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"docker {' '.join(args[:2])}: {r.stderr.strip()}")
    return r


def expect(name, cond, got=""):
    global failures
    if cond:
        print(f"ok    {name}")
    else:
        failures += 1
        print(f"FAIL  {name}: got {got!r}"[:400])


def encode_request(service):
    data = service.encode()
    assert len(data) < 128
    return (b"\x0a" + bytes([len(data)]) + data) if data else b""


def health(port, request=b"", timeout=3.0, method=CHECK):
    """('OK', response bytes) or (status code name, details)."""
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        call = channel.unary_unary(method)  # no serializers: bytes in, bytes out
        try:
            return "OK", call(request, timeout=timeout)
        except grpc.RpcError as e:
            return e.code().name, e.details()


class Container:
    def __init__(self, key, image=REF, args=ARGS, healthcheck=False):
        self.name = f"{PREFIX}-{key}"
        containers.append(self.name)
        cmd = ["run", "-d", "--name", self.name, "-p", "127.0.0.1::7233", "-p", "127.0.0.1::8233"]
        docker(*cmd, *(SHELL_HEALTHCHECK if healthcheck else []), image, *args)
        self.started = time.monotonic()
        self.grpc = self.port("7233/tcp")
        self.ui = self.port("8233/tcp")

    def port(self, spec):
        out = docker("port", self.name, spec).stdout.split()
        return int(out[0].rsplit(":", 1)[1])

    def health_status(self):
        return docker("inspect", "-f", "{{.State.Health.Status}}", self.name).stdout.strip()

    def wait_health(self, wanted, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status = self.health_status()
            if status == wanted:
                return True
            time.sleep(0.1)
        return False

    def wait_log(self, text, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if text in self.logs():
                return True
            time.sleep(0.1)
        return False

    def wait_answer(self, wanted, seconds):
        """Until Check answers `wanted` (a pair as health() gives, None details: any) or the time is up."""
        end = time.monotonic() + seconds
        got = None
        while time.monotonic() < end:
            got = health(self.grpc, timeout=1)
            if got[0] == wanted[0] and (wanted[1] is None or got[1] == wanted[1]):
                return True, got
            time.sleep(0.1)
        return False, got

    def logs(self):
        r = docker("logs", self.name)
        return r.stdout + r.stderr

    def stop_seconds(self):
        t0 = time.monotonic()
        docker("stop", "-t", "10", self.name)
        return time.monotonic() - t0

    def exit_code(self):
        return docker("inspect", "-f", "{{.State.ExitCode}}", self.name).stdout.strip()


def http_get(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=3) as r:
            return r.status
    except (urllib.error.URLError, ConnectionError, OSError) as e:
        return type(e).__name__


def refused_runs():
    print("== command lines the server refuses (exit status 1, an Error line)")
    table = [  # (name, arguments after the image, pattern on stderr)
        ("unknown flag", ARGS + ["--bogus"], r"Error: unknown flag: --bogus"),
        ("flag without its value", ARGS + ["--port"], r"Error: flag needs an argument: --port"),
        ("port out of range", ARGS + ["--port", "99999"], r'Error: invalid argument "99999" for "--port"'),
        ("command other than start-dev", ["server"], r"Error: unknown command"),
        ("stray argument", ARGS + ["extra"], r'Error: unexpected argument "extra"'),
        ("database file that cannot be created", ARGS + ["-f", "/nonexistent/dir/t.db"],
         r"Error: unable to open database file /nonexistent/dir/t.db"),
    ]
    for i, (name, args, pattern) in enumerate(table):
        cname = f"{PREFIX}-bad-{i}"
        containers.append(cname)
        r = docker("run", "--name", cname, REF, *args, check=False, timeout=30)
        expect(f"refused: {name}", r.returncode == 1 and re.search(pattern, r.stderr),
               (r.returncode, r.stderr[-200:]))


def main():
    for tag in ["", "-not-serving", "-unknown", "-service-unknown", "-garbled", "-unavailable", "-no-health",
                "-silent", "-no-listen", "-slow"]:
        if docker("image", "inspect", REF + tag, check=False).returncode != 0:
            sys.exit(f"check: image {REF + tag} missing (scripts/test-images temporal-standin)")

    # Everything starts at once; the cases below look at each container in turn.
    c = {
        "default": Container("default"),
        "loopback": Container("loopback", args=["server", "start-dev"]),
        "otherport": Container("otherport", args=ARGS + ["--port", "17233"]),
        "flags": Container("flags", args=ARGS + ["-n", "orders", "--namespace=billing", "-f", "/tmp/dev.db",
                                                  "--headless", "--log-level", "warn", "--metrics-port", "0"]),
        "not-serving": Container("not-serving", REF + "-not-serving"),
        "unknown": Container("unknown", REF + "-unknown"),
        "service-unknown": Container("service-unknown", REF + "-service-unknown"),
        "garbled": Container("garbled", REF + "-garbled"),
        "unavailable": Container("unavailable", REF + "-unavailable"),
        "no-health": Container("no-health", REF + "-no-health"),
        "silent": Container("silent", REF + "-silent"),
        "no-listen": Container("no-listen", REF + "-no-listen"),
        "slow": Container("slow", REF + "-slow"),
        "shell-check": Container("shell-check", healthcheck=True),
    }
    slow_early = health(c["slow"].grpc), time.monotonic() - c["slow"].started

    print("== server start-dev --ip 0.0.0.0")
    d = c["default"]
    ok, got = d.wait_answer(("OK", SERVING), 15)
    expect("Check(\"\") answers SERVING once up", ok, got)
    logs = d.logs()
    expect("log: Server line", "\nServer:  0.0.0.0:7233\n" in logs, logs)
    expect("log: UI line", "\nUI:      http://0.0.0.0:8233\n" in logs, logs)
    expect("log: default namespace", "Namespace registered: default\n" in logs, logs)
    expect("Check(\"\") answers SERVING (08 01)", health(d.grpc) == ("OK", SERVING), health(d.grpc))
    got = health(d.grpc, encode_request(WORKFLOW_SERVICE))
    expect("Check(WorkflowService) answers SERVING", got == ("OK", SERVING), got)
    got = health(d.grpc, encode_request("no.such.Service"))
    expect("Check(unknown service) fails NOT_FOUND", got[0] == "NOT_FOUND", got)
    got = health(d.grpc, b"\x0a\x09abc")
    expect("a truncated request fails INTERNAL", got[0] == "INTERNAL", got)
    got = health(d.grpc, b"\x10\x05")  # an unknown varint field is skipped
    expect("unknown request fields are skipped", got == ("OK", SERVING), got)
    got = health(d.grpc, method="/temporal.api.workflowservice.v1.WorkflowService/GetSystemInfo")
    expect("other methods fail UNIMPLEMENTED", got[0] == "UNIMPLEMENTED", got)
    expect("the web interface port answers HTTP", http_get(d.ui) == 200, http_get(d.ui))
    took = d.stop_seconds()
    expect(f"SIGTERM stops it within 3s ({took:.1f}s)", took < 3, took)
    expect("exit status 0 after SIGTERM", d.exit_code() == "0", d.exit_code())

    print("== listeners only where the command line puts them")
    lo = c["loopback"]
    expect("without --ip: listening on localhost inside", lo.wait_log("Server:  localhost:7233\n", 15), lo.logs())
    got = health(lo.grpc)
    expect("without --ip: unreachable through the published port", got[0] == "UNAVAILABLE", got)
    op = c["otherport"]
    got = health(op.grpc)
    expect("--port 17233: nothing on the published 7233", got[0] == "UNAVAILABLE", got)
    expect("--port 17233: UI on 18233, not 8233", "UI:      http://0.0.0.0:18233" in op.logs(), op.logs())
    fl = c["flags"]
    ok, got = fl.wait_answer(("OK", SERVING), 15)
    expect("other flags accepted: Check answers SERVING", ok, got)
    logs = fl.logs()
    expect("--namespace / -n registered", "Namespace registered: orders" in logs and
           "Namespace registered: billing" in logs, logs)
    expect("-f creates the database file", docker("exec", fl.name, "test", "-f", "/tmp/dev.db",
                                                   check=False).returncode == 0)
    expect("--headless: no UI line", "UI:" not in logs, logs)
    expect("--headless: nothing answers on the UI port", http_get(fl.ui) != 200, http_get(fl.ui))
    expect("Check answers SERVING", health(fl.grpc) == ("OK", SERVING), health(fl.grpc))

    print("== fault variants")
    for key, want in [("not-serving", ("OK", NOT_SERVING)), ("unknown", ("OK", b"")),
                      ("service-unknown", ("OK", b"\x08\x03")), ("garbled", ("OK", b"\x08")),
                      ("unavailable", ("UNAVAILABLE", None)), ("no-health", ("UNIMPLEMENTED", None))]:
        v = c[key]
        expect(f"{key}: listening", v.wait_log("\nServer:  0.0.0.0:7233\n", 15), v.logs())
        ok, got = v.wait_answer(want, 10)
        expect(f"{key}: Check gives {want[0]}{' ' + want[1].hex() if want[1] is not None else ''}", ok, got)
    got = health(c["unavailable"].grpc)
    expect("unavailable: status 14 with a message", got[1] == "frontend is not accepting requests yet", got)

    s = c["silent"]
    expect("silent: listening (the port accepts)", s.wait_log("\nServer:  0.0.0.0:7233\n", 15), s.logs())
    t0 = time.monotonic()
    got = health(s.grpc, timeout=2)
    took = time.monotonic() - t0
    expect(f"silent: the call runs into its own deadline ({took:.1f}s)", got[0] == "DEADLINE_EXCEEDED"
           and 1.5 < took < 4, got)
    with socket.create_connection(("127.0.0.1", s.grpc), timeout=3) as sock:
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes.fromhex("000000040000000000"))
        sock.settimeout(1.5)
        try:
            heard = sock.recv(100)
        except socket.timeout:
            heard = "timeout"
    expect("silent: no SETTINGS frame in answer to the HTTP/2 preface", heard == "timeout", heard)
    keep = socket.create_connection(("127.0.0.1", s.grpc), timeout=3)
    took = s.stop_seconds()
    keep.close()
    expect(f"silent: SIGTERM stops it within 3s with a connection open ({took:.1f}s)", took < 3, took)

    sl = c["slow"]
    got, early = slow_early
    expect(f"slow: nothing answers at first ({early:.1f}s in)", early < 4 and got[0] == "UNAVAILABLE", got)
    ok, got = sl.wait_answer(("OK", SERVING), 20)
    ready = time.monotonic() - sl.started
    expect(f"slow: SERVING once up ({ready:.1f}s after start)", ok and ready >= 4.5, got)

    nl = c["no-listen"]
    time.sleep(max(0.0, 3 - (time.monotonic() - nl.started)))
    got = health(nl.grpc)
    expect("no-listen: the call fails UNAVAILABLE 3s after start", got[0] == "UNAVAILABLE", got)
    expect("no-listen: no Server line", "Server:" not in nl.logs(), nl.logs())
    took = nl.stop_seconds()
    expect(f"no-listen: SIGTERM stops it within 3s ({took:.1f}s)", took < 3, took)

    print("== nothing inside but the server, as on the real image")
    sc = c["shell-check"]
    ok, got = sc.wait_answer(("OK", SERVING), 15)
    expect("with a CMD-SHELL health check: Check answers SERVING", ok, got)
    expect("... and Docker marks it unhealthy (no shell to run the check)", sc.wait_health("unhealthy", 30),
           sc.health_status())
    for program in ["/bin/sh", "/usr/bin/bash", "/usr/bin/dash", "nc"]:
        r = docker("exec", sc.name, program, "-c", "true", check=False)
        expect(f"no {program} in the image", r.returncode != 0, (r.returncode, r.stderr[-200:]))

    refused_runs()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # still remove the containers
    try:
        main()
    finally:
        for name in containers:
            subprocess.run(["docker", "rm", "-f", name], capture_output=True, timeout=60)
    print()
    print("temporal stand-in: all checks passed" if failures == 0 else f"temporal stand-in: {failures} check(s) failed")
    sys.exit(1 if failures else 0)
