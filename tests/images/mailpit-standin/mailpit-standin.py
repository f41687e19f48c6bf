#!/usr/bin/python3
"""A stand-in for the Mailpit test mail server, for kelvo's container tests.

It is NOT Mailpit. It reads the same MP_* environment variables for the features the tests use and
behaves like Mailpit on the wire where a client can tell:

  SMTP on MP_SMTP_BIND_ADDR (default 0.0.0.0:1025), served by Debian's aiosmtpd:
    no TLS variables                      plain SMTP, no STARTTLS offered
    MP_SMTP_TLS_CERT + MP_SMTP_TLS_KEY    STARTTLS offered, plain sessions still accepted
    ... + MP_SMTP_REQUIRE_STARTTLS=true   STARTTLS offered and required before MAIL (530 otherwise)
    ... + MP_SMTP_REQUIRE_TLS=true        implicit TLS: the handshake comes first, then the 220 greeting
  HTTP on MP_UI_BIND_ADDR (default 0.0.0.0:8025): a small JSON API in the shape of Mailpit's
    GET /api/v1/messages, GET /api/v1/message/<ID>, GET /api/v1/message/<ID>/raw,
    DELETE /api/v1/messages, GET /livez, GET /readyz.

Misconfiguration ends the process with status 1 and one "level=fatal" line, as the real server refuses
to start: a certificate without a key (or the reverse), a TLS requirement without both, both
requirements at once, an unreadable or invalid certificate or key, an unknown MP_* variable, any
command-line argument.

Fault variants (STANDIN_FAULT), for testing clients and readiness probes:
  banner554   greets "554 ..." (after the TLS handshake in implicit mode), answers 503 until QUIT
  silent      accepts TCP connections and never writes a byte (no TLS handshake either)
  close       accepts TCP connections and closes them at once
  slow        opens no listener for STANDIN_DELAY_SECONDS (default 5), then serves normally
"""

import asyncio
import datetime
import email.parser
import email.policy
import email.utils
import json
import logging
import os
import secrets
import signal
import socket
import ssl
import string
import sys

from aiosmtpd.smtp import SMTP

SUPPORTED = {
    "MP_SMTP_TLS_CERT", "MP_SMTP_TLS_KEY", "MP_SMTP_REQUIRE_TLS", "MP_SMTP_REQUIRE_STARTTLS",
    "MP_SMTP_BIND_ADDR", "MP_UI_BIND_ADDR", "MP_MAX_MESSAGES",
}
FAULTS = {"", "banner554", "silent", "close", "slow"}
HANDSHAKE_TIMEOUT = 10.0
HTTP_BODY_LIMIT = 1 << 20


def log(level, text):
    stamp = datetime.datetime.now().strftime("%Y/%m/%d %H:%M:%S")
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    print(f'time="{stamp}" level={level} msg="{escaped}"', flush=True)


class Fatal(Exception):
    pass


def parse_bool(name):
    # The spellings Go's strconv.ParseBool accepts; anything else is a configuration error.
    value = os.environ.get(name, "")
    if value in ("", "0", "f", "F", "false", "FALSE", "False"):
        return False
    if value in ("1", "t", "T", "true", "TRUE", "True"):
        return True
    raise Fatal(f"invalid boolean value {value!r} for {name}")


def parse_bind(name, default):
    value = os.environ.get(name, "") or default
    host, sep, port = value.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536:
        raise Fatal(f"invalid listen address {value!r} for {name}")
    host = host.strip("[]")
    return host or "0.0.0.0", int(port), value


def shown(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Config:
    def __init__(self, argv):
        if argv:
            raise Fatal(f"unknown command or argument {argv[0]!r} (the stand-in takes its settings "
                        "from MP_* variables only)")
        unknown = sorted(k for k in os.environ if k.startswith("MP_") and k not in SUPPORTED)
        if unknown:
            raise Fatal(f"{unknown[0]} is not supported by this stand-in")
        self.fault = os.environ.get("STANDIN_FAULT", "")
        if self.fault not in FAULTS:
            raise Fatal(f"unknown STANDIN_FAULT {self.fault!r}")
        delay = os.environ.get("STANDIN_DELAY_SECONDS", "5")
        try:
            self.delay = float(delay)
        except ValueError:
            raise Fatal(f"invalid STANDIN_DELAY_SECONDS {delay!r}") from None
        if not 0 <= self.delay <= 600:
            raise Fatal(f"STANDIN_DELAY_SECONDS out of range: {delay!r}")

        self.smtp_host, self.smtp_port, _ = parse_bind("MP_SMTP_BIND_ADDR", "0.0.0.0:1025")
        self.ui_host, self.ui_port, _ = parse_bind("MP_UI_BIND_ADDR", "0.0.0.0:8025")
        limit = os.environ.get("MP_MAX_MESSAGES", "500")
        if not limit.isdigit():
            raise Fatal(f"invalid MP_MAX_MESSAGES {limit!r}")
        self.max_messages = int(limit)  # 0 keeps everything

        cert = os.environ.get("MP_SMTP_TLS_CERT", "")
        key = os.environ.get("MP_SMTP_TLS_KEY", "")
        self.require_tls = parse_bool("MP_SMTP_REQUIRE_TLS")
        self.require_starttls = parse_bool("MP_SMTP_REQUIRE_STARTTLS")
        if bool(cert) != bool(key):
            raise Fatal("you must provide both an SMTP TLS certificate and a key "
                        "(MP_SMTP_TLS_CERT and MP_SMTP_TLS_KEY)")
        if self.require_tls and self.require_starttls:
            raise Fatal("MP_SMTP_REQUIRE_TLS and MP_SMTP_REQUIRE_STARTTLS cannot be used together")
        if (self.require_tls or self.require_starttls) and not cert:
            raise Fatal("SMTP TLS is required but no certificate and key are set "
                        "(MP_SMTP_TLS_CERT, MP_SMTP_TLS_KEY)")
        self.tls = None
        if cert:
            for label, path in (("certificate", cert), ("key", key)):
                if not os.path.isfile(path):
                    raise Fatal(f"SMTP TLS {label} not found or readable: {path}")
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.minimum_version = ssl.TLSVersion.TLSv1_2
            try:
                tls.load_cert_chain(cert, key)
            except (ssl.SSLError, OSError) as e:
                raise Fatal(f"SMTP TLS certificate or key invalid ({cert}, {key}): {e}") from None
            self.tls = tls

    @property
    def mode(self):
        if self.tls is None:
            return "no encryption"
        if self.require_tls:
            return "SSL/TLS required"
        if self.require_starttls:
            return "STARTTLS required"
        return "STARTTLS optional"


def new_id():
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(22))


def address_list(values):
    return [{"Name": name, "Address": addr} for name, addr in email.utils.getaddresses(values) if addr]


class Store:
    """Received messages, newest first, as Mailpit lists them."""

    def __init__(self, limit):
        self.limit = limit
        self.items = []

    def add(self, envelope):
        raw = envelope.original_content or envelope.content or b""
        msg = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(raw, headersonly=False)
        header = lambda name: [str(v) for v in msg.get_all(name, [])]
        to, cc = address_list(header("To")), address_list(header("Cc"))
        in_headers = {a["Address"].lower() for a in to + cc}
        bcc = [{"Name": "", "Address": r} for r in envelope.rcpt_tos if r.lower() not in in_headers]
        from_list = address_list(header("From"))
        if from_list:
            sender = from_list[0]
        else:
            sender = {"Name": "", "Address": envelope.mail_from or ""}
        text = ""
        for part in (msg.walk() if msg.is_multipart() else [msg]):
            if part.get_content_type() == "text/plain" and not part.is_multipart():
                payload = part.get_payload(decode=True) or b""
                text = payload.decode(part.get_content_charset() or "utf-8", "replace")
                break
        item = {
            "ID": new_id(),
            "MessageID": (msg.get("Message-ID") or "").strip().strip("<>"),
            "Read": False,
            "From": sender,
            "To": to,
            "Cc": cc,
            "Bcc": bcc,
            "ReplyTo": address_list(header("Reply-To")),
            "ReturnPath": envelope.mail_from or "",
            "Subject": str(msg.get("Subject") or ""),
            "Date": str(msg.get("Date") or ""),
            "Created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds"),
            "Tags": [],
            "Size": len(raw),
            "Attachments": 0,
            "Snippet": " ".join(text.split())[:250],
            "_text": text,
            "_raw": raw,
        }
        self.items.insert(0, item)
        if self.limit:
            del self.items[self.limit:]
        return item

    @staticmethod
    def summary(item):
        return {k: v for k, v in item.items() if not k.startswith("_") and k not in ("ReturnPath", "Date")}

    def find(self, ident):
        return next((i for i in self.items if i["ID"] == ident), None)


class Handler:
    def __init__(self, store):
        self.store = store

    async def handle_DATA(self, server, session, envelope):
        item = self.store.add(envelope)
        return f"250 2.0.0 Ok: queued as {item['ID']}"


# --- HTTP --------------------------------------------------------------------------------------

REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           413: "Payload Too Large"}


async def http_connection(reader, writer, store):
    async def respond(status, body, ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        head = (f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\nContent-Type: {ctype}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        writer.write(head.encode() + body)
        await writer.drain()

    try:
        line = await asyncio.wait_for(reader.readline(), 10)
        parts = line.decode("latin-1").split()
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            await respond(400, {"Error": "bad request line"})
            return
        method, target = parts[0], parts[1].split("?", 1)[0]
        length = 0
        for _ in range(100):
            h = await asyncio.wait_for(reader.readline(), 10)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                if not value.strip().isdigit():
                    await respond(400, {"Error": "bad Content-Length"})
                    return
                length = int(value.strip())
        if length > HTTP_BODY_LIMIT:
            await respond(413, {"Error": "body too large"})
            return
        body = await asyncio.wait_for(reader.readexactly(length), 10) if length else b""

        if target in ("/livez", "/readyz"):
            await respond(200, "ok", "text/plain")
        elif target == "/api/v1/messages" and method == "GET":
            summaries = [Store.summary(i) for i in store.items]
            await respond(200, {"total": len(summaries),
                                "unread": sum(1 for i in store.items if not i["Read"]),
                                "count": len(summaries), "messages_count": len(summaries),
                                "start": 0, "tags": [], "messages": summaries})
        elif target == "/api/v1/messages" and method == "DELETE":
            ids = None
            if body.strip():
                try:
                    ids = json.loads(body).get("IDs")
                except (ValueError, AttributeError):
                    await respond(400, {"Error": "body must be a JSON object"})
                    return
            if ids:
                store.items = [i for i in store.items if i["ID"] not in set(ids)]
            else:
                store.items = []
            await respond(200, "ok", "text/plain")
        elif target.startswith("/api/v1/message/") and method == "GET":
            rest = target[len("/api/v1/message/"):]
            ident, _, sub = rest.partition("/")
            item = store.find(ident)
            if item is None or sub not in ("", "raw"):
                await respond(404, "not found", "text/plain")
            elif sub == "raw":
                await respond(200, item["_raw"], "text/plain; charset=utf-8")
            else:
                item["Read"] = True
                full = {k: v for k, v in item.items() if not k.startswith("_") and k != "Snippet"}
                full["Text"] = item["_text"]
                full["HTML"] = ""
                await respond(200, full)
        elif target.startswith("/api/"):
            await respond(404 if method in ("GET", "DELETE") else 405, "not found", "text/plain")
        elif target == "/" and method == "GET":
            await respond(200, "<!doctype html><title>Mailpit stand-in</title><p>Mailpit stand-in</p>",
                          "text/html; charset=utf-8")
        else:
            await respond(404, "not found", "text/plain")
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


# --- fault listeners ---------------------------------------------------------------------------

async def banner554(reader, writer):
    writer.write(f"554 5.3.2 {socket.gethostname()} no SMTP service here\r\n".encode())
    try:
        for _ in range(100):
            line = await asyncio.wait_for(reader.readline(), 300)
            if not line:
                break
            if line.strip().upper() == b"QUIT":
                writer.write(b"221 2.0.0 Bye\r\n")
                await writer.drain()
                break
            writer.write(b"503 5.5.1 Error: no SMTP service here\r\n")
            await writer.drain()
    except (asyncio.TimeoutError, ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def silent(reader, writer):
    try:
        while await reader.read(4096):
            pass
    except ConnectionError:
        pass
    finally:
        writer.close()


async def close_at_once(reader, writer):
    writer.close()


# --- main --------------------------------------------------------------------------------------

async def serve(cfg):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    if cfg.fault == "slow":
        log("info", f"[stand-in] fault 'slow': no listener for {cfg.delay:g}s")
        try:
            await asyncio.wait_for(stop.wait(), cfg.delay)
            return
        except asyncio.TimeoutError:
            pass

    store = Store(cfg.max_messages)
    implicit = cfg.tls if cfg.require_tls else None
    timeout = dict(ssl_handshake_timeout=HANDSHAKE_TIMEOUT) if implicit else {}
    if cfg.fault in ("", "slow"):
        def factory():
            return SMTP(Handler(store), hostname=socket.gethostname(), ident="Mailpit ESMTP Service ready",
                        tls_context=None if implicit else cfg.tls,
                        require_starttls=cfg.require_starttls, enable_SMTPUTF8=True)
        smtp = await loop.create_server(factory, cfg.smtp_host, cfg.smtp_port, ssl=implicit, **timeout)
    elif cfg.fault == "banner554":
        smtp = await asyncio.start_server(banner554, cfg.smtp_host, cfg.smtp_port, ssl=implicit, **timeout)
    else:
        handler = silent if cfg.fault == "silent" else close_at_once
        smtp = await asyncio.start_server(handler, cfg.smtp_host, cfg.smtp_port)
    if cfg.fault in ("banner554", "silent", "close"):
        log("warning", f"[stand-in] fault '{cfg.fault}' on the SMTP port")
    log("info", f"[smtpd] starting on {shown(cfg.smtp_host, cfg.smtp_port)} ({cfg.mode})")

    http = await asyncio.start_server(lambda r, w: http_connection(r, w, store), cfg.ui_host, cfg.ui_port)
    log("info", f"[http] starting on {shown(cfg.ui_host, cfg.ui_port)}")
    log("info", f"[http] accessible via http://localhost:{cfg.ui_port}/")

    await stop.wait()
    log("info", "[stand-in] stopping")
    smtp.close()
    http.close()


def main():
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    try:
        cfg = Config(sys.argv[1:])
        asyncio.run(serve(cfg))
    except Fatal as e:
        log("fatal", str(e))
        sys.exit(1)
    except OSError as e:
        log("fatal", f"cannot listen: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
