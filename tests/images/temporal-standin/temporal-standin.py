#!/usr/bin/python3
"""A stand-in for the Temporal development server ("temporal server start-dev"), for kelvo's tests.

It is NOT Temporal: it serves no workflow API. It takes the command line of the real CLI's
"server start-dev" and serves, on exactly the addresses that command line names:

  gRPC (HTTP/2 without TLS) on <--ip>:<--port>   (defaults localhost and 7233)
    /grpc.health.v1.Health/Check  status SERVING for the server as a whole ("") and for
                                  "temporal.api.workflowservice.v1.WorkflowService";
                                  NOT_FOUND for any other service name
    every other method            UNIMPLEMENTED
  HTTP on <--ui-ip>:<--ui-port>  (defaults: the gRPC address and port + 1000), unless --headless:
    a placeholder page for the web interface

As with the real CLI the default address is localhost, so a container reaches the published ports
only with "--ip 0.0.0.0". An unknown flag, a flag without its value, a bad port, a database file
that cannot be created, or a command other than "server start-dev" ends the process with status 1
and an "Error: ..." line on stderr.

The messages are encoded by hand (no generated code): the request is field 1 (string) `service`,
the response field 1 (enum) `status`, bytes 08 01 for SERVING and 08 02 for NOT_SERVING.

Fault variants (STANDIN_FAULT):
  not-serving  Check answers NOT_SERVING (08 02)
  unknown      Check answers UNKNOWN (an empty message: the field's default)
  service-unknown  Check answers SERVICE_UNKNOWN (08 03)
  garbled      Check answers bytes that do not decode as a HealthCheckResponse (08: a cut varint)
  unavailable  Check fails with gRPC status 14 UNAVAILABLE
  no-health    no health service: Check fails with 12 UNIMPLEMENTED
  silent       a bare TCP listener on the gRPC address: accepts, reads, never speaks HTTP/2
  no-listen    opens no port at all
  slow         opens nothing for STANDIN_DELAY_SECONDS (default 5), then serves normally
"""

import concurrent.futures
import http.server
import os
import signal
import socket
import sys
import threading

import grpc

VERSION = "1.8.0"
HEALTH_SERVICE = "grpc.health.v1.Health"
KNOWN_SERVICES = {"", "temporal.api.workflowservice.v1.WorkflowService"}
SERVING, NOT_SERVING = b"\x08\x01", b"\x08\x02"
FAULTS = {"", "not-serving", "unknown", "service-unknown", "garbled", "unavailable", "no-health", "silent",
          "no-listen", "slow"}
# The answer of Check for the server as a whole in each fault variant that answers.
ANSWERS = {"not-serving": NOT_SERVING, "unknown": b"", "service-unknown": b"\x08\x03", "garbled": b"\x08"}

USAGE = """Usage:
  temporal server start-dev [flags]

Flags (accepted by this stand-in):
      --ip string                    IP address to bind the frontend service to (default "localhost")
  -p, --port int                     Port for the frontend gRPC service (default 7233)
      --ui-ip string                 IP address to bind the web interface to (default: --ip)
      --ui-port int                  Port for the web interface (default: --port + 1000)
      --headless                     Disable the web interface
  -n, --namespace strings            Namespaces to create at start (repeatable)
  -f, --db-filename string           File in which to persist state (created if missing)
      --http-port, --metrics-port int, --log-level, --log-format, --log-config, --ui-public-path,
      --ui-asset-path, --ui-codec-endpoint, --sqlite-pragma, --dynamic-config-value,
      --search-attribute string      accepted and not acted on
"""


class UsageError(Exception):
    pass


def log(text):
    print(text, flush=True)


def fail(text):
    print(f"Error: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


def parse_port(flag, value):
    if not value.isdigit() or not 0 < int(value) < 65536:
        raise UsageError(f'invalid argument "{value}" for "{flag}" flag: not a port number')
    return int(value)


def parse_args(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE)
        sys.exit(0)
    if argv[:2] != ["server", "start-dev"]:
        shown = " ".join(argv) if argv else "(nothing)"
        raise UsageError(f'unknown command "{shown}": this stand-in runs only "server start-dev"')
    opts = {"ip": "localhost", "port": 7233, "ui_ip": None, "ui_port": None, "headless": False,
            "namespaces": ["default"], "db_filename": None}
    valued = {"--ip": "ip", "--port": "port", "-p": "port", "--ui-ip": "ui_ip", "--ui-port": "ui_port",
              "--namespace": "namespaces", "-n": "namespaces", "--db-filename": "db_filename",
              "-f": "db_filename"}
    ignored = {"--http-port", "--metrics-port", "--log-level", "--log-format", "--log-config",
               "--ui-public-path", "--ui-asset-path", "--ui-codec-endpoint", "--sqlite-pragma",
               "--dynamic-config-value", "--search-attribute"}
    rest = argv[2:]
    i = 0
    while i < len(rest):
        arg = rest[i]
        i += 1
        if arg in ("-h", "--help"):
            print(USAGE)
            sys.exit(0)
        if arg == "--headless":
            opts["headless"] = True
            continue
        flag, eq, value = arg.partition("=")
        if flag not in valued and flag not in ignored:
            if flag.startswith("-"):
                raise UsageError(f"unknown flag: {flag}")
            raise UsageError(f'unexpected argument "{arg}"')
        if not eq:
            if i >= len(rest):
                raise UsageError(f"flag needs an argument: {flag}")
            value = rest[i]
            i += 1
        if flag in ignored:
            continue
        key = valued[flag]
        if key in ("port", "ui_port"):
            opts[key] = parse_port(flag, value)
        elif key == "namespaces":
            if not value:
                raise UsageError(f'invalid argument "" for "{flag}" flag: empty namespace name')
            opts[key].append(value)
        else:
            if key in ("ip", "ui_ip") and not value:
                raise UsageError(f'invalid argument "" for "{flag}" flag: empty address')
            opts[key] = value
    if opts["ui_ip"] is None:
        opts["ui_ip"] = opts["ip"]
    if opts["ui_port"] is None:
        opts["ui_port"] = opts["port"] + 1000
        if opts["ui_port"] > 65535:
            raise UsageError("the default UI port (--port + 1000) is out of range; set --ui-port")
    return opts


def hostport(host, port):
    return f"[{host}]:{port}" if ":" in host and not host.startswith("[") else f"{host}:{port}"


def decode_service(data):
    """The `service` field (1, length-delimited) of a HealthCheckRequest; other fields are skipped."""
    def varint(pos):
        shift = value = 0
        while True:
            if pos >= len(data) or shift > 63:
                raise ValueError("truncated varint")
            b = data[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value, pos
    pos, service = 0, ""
    while pos < len(data):
        key, pos = varint(pos)
        field, wire = key >> 3, key & 7
        if field == 0:
            raise ValueError("field number 0")
        if wire == 0:
            _, pos = varint(pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            size, pos = varint(pos)
            if pos + size > len(data):
                raise ValueError("truncated field")
            if field == 1:
                service = data[pos:pos + size].decode("utf-8")
            pos += size
        else:
            raise ValueError(f"unsupported wire type {wire}")
        if pos > len(data):
            raise ValueError("truncated field")
    return service


def health_handler(fault):
    def check(request, context):
        try:
            service = decode_service(request)
        except (ValueError, UnicodeDecodeError) as e:
            context.abort(grpc.StatusCode.INTERNAL, f"grpc: error unmarshalling request: {e}")
        if fault == "unavailable":
            context.abort(grpc.StatusCode.UNAVAILABLE, "frontend is not accepting requests yet")
        if service not in KNOWN_SERVICES:
            context.abort(grpc.StatusCode.NOT_FOUND, "unknown service")
        return ANSWERS.get(fault, SERVING)

    return grpc.method_handlers_generic_handler(HEALTH_SERVICE, {
        "Check": grpc.unary_unary_rpc_method_handler(check),  # raw bytes in and out
    })


def silent_listener(host, port, stop):
    """Accepts TCP connections on the gRPC address and never writes to them."""
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, _, _, _, addr = infos[0]
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(addr)
    sock.listen(64)
    sock.settimeout(0.2)

    def drain(conn):
        conn.settimeout(0.2)
        with conn:
            while not stop.is_set():
                try:
                    if not conn.recv(4096):
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return

    def accept_loop():
        with sock:
            while not stop.is_set():
                try:
                    conn, _ = sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                threading.Thread(target=drain, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


class UiHandler(http.server.BaseHTTPRequestHandler):
    server_version = "temporal-ui-standin"

    def do_GET(self):
        body = b"<!doctype html><title>Temporal stand-in</title><p>Temporal development server stand-in</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def ui_server(host, port):
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    DualStackServer.address_family = infos[0][0]
    srv = DualStackServer(infos[0][4][:2], UiHandler)
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    return srv


def main():
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    fault = os.environ.get("STANDIN_FAULT", "")
    if fault not in FAULTS:
        fail(f"unknown STANDIN_FAULT {fault!r}")
    try:
        delay = float(os.environ.get("STANDIN_DELAY_SECONDS", "5"))
    except ValueError:
        fail("invalid STANDIN_DELAY_SECONDS")
    try:
        opts = parse_args(sys.argv[1:])
    except UsageError as e:
        print(USAGE, file=sys.stderr)
        fail(str(e))

    if opts["db_filename"]:
        try:
            with open(opts["db_filename"], "ab"):
                pass
        except OSError as e:
            fail(f"unable to open database file {opts['db_filename']}: {e.strerror}")

    log(f"Temporal development server stand-in {VERSION} (not Temporal; health service only)")
    if fault:
        log(f"stand-in fault: {fault}")
    if fault == "no-listen":
        while not stop.wait(0.5):
            pass
        return
    if fault == "slow" and stop.wait(delay):
        return

    grpc_addr = hostport(opts["ip"], opts["port"])
    grpc_server = None
    try:
        if fault == "silent":
            silent_listener(opts["ip"], opts["port"], stop)
        else:
            grpc_server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8),
                                      options=[("grpc.so_reuseport", 0)])
            if fault != "no-health":
                grpc_server.add_generic_rpc_handlers((health_handler(fault),))
            grpc_server.add_insecure_port(grpc_addr)
            grpc_server.start()
    except (RuntimeError, OSError) as e:
        fail(f"unable to listen on {grpc_addr}: {e}")

    ui = None
    if not opts["headless"]:
        try:
            ui = ui_server(opts["ui_ip"], opts["ui_port"])
        except OSError as e:
            fail(f"unable to listen on {hostport(opts['ui_ip'], opts['ui_port'])}: {e.strerror}")

    for ns in opts["namespaces"]:
        log(f"Namespace registered: {ns}")
    log("")
    log(f"Server:  {grpc_addr}")
    if ui:
        log(f"UI:      http://{hostport(opts['ui_ip'], opts['ui_port'])}")

    while not stop.wait(0.5):
        pass
    log("Stopping the development server")
    if grpc_server is not None:
        grpc_server.stop(grace=1).wait(2)
    if ui is not None:
        ui.shutdown()


if __name__ == "__main__":
    main()
