#!/usr/bin/python3
"""SMTP and HTTP client steps for check.sh, on Python's own smtplib, ssl and socket modules.

  greet HOST PORT [--ca CERT] [--wait S]   connect (TLS first when --ca is given, verifying CERT for
                                           "localhost") and print the first line the server sends:
                                           "LINE <text>", "EOF", "TIMEOUT", "TLS-TIMEOUT" or "TLS-ERROR <e>"
  wait-greet HOST PORT SECONDS             retry greet until a "220" line arrives; print
                                           "READY <seconds> <attempts that saw EOF>" or "NOT-READY"
  send MODE HOST PORT [--ca CERT] ...      send one message with smtplib; MODE plain, starttls or implicit;
                                           --from, --to, --cc, --bcc (repeatable), --subject, --body;
                                           prints "SENT" or "ERROR <type> <detail>" (exit status 1)
  ehlo HOST PORT                           print the EHLO extension names, one per line
  get URL / delete URL                     HTTP request; print the status and the body
"""

import argparse
import email.message
import smtplib
import socket
import ssl
import sys
import time
import urllib.error
import urllib.request


def verifying(ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = True
    return ctx


def greet(host, port, ca=None, wait=2.5):
    try:
        sock = socket.create_connection((host, port), timeout=3)
    except OSError as e:
        return f"CONNECT-ERROR {e}"
    with sock:
        sock.settimeout(wait)
        if ca:
            try:
                sock = verifying(ca).wrap_socket(sock, server_hostname="localhost")
            except (socket.timeout, TimeoutError):
                return "TLS-TIMEOUT"
            except (ssl.SSLError, OSError) as e:
                return f"TLS-ERROR {e}"
        data = b""
        try:
            while b"\n" not in data:
                chunk = sock.recv(1024)
                if not chunk:
                    return "EOF" if not data else f"LINE {data.decode(errors='replace').strip()}"
                data += chunk
        except (socket.timeout, TimeoutError):
            return "TIMEOUT" if not data else f"PARTIAL {data!r}"
        except OSError as e:
            return f"READ-ERROR {e}"
        first = data.split(b"\n")[0]
        return f"LINE {first.decode(errors='replace').strip()}"


def wait_greet(host, port, seconds):
    start, eofs = time.monotonic(), 0
    while time.monotonic() - start < seconds:
        got = greet(host, port, wait=1)
        if got.startswith("LINE 220"):
            return f"READY {time.monotonic() - start:.1f} {eofs}"
        if got == "EOF":
            eofs += 1
        time.sleep(0.1)
    return "NOT-READY"


def send(a):
    msg = email.message.EmailMessage()
    msg["From"] = a.sender
    msg["To"] = ", ".join(a.to)
    if a.cc:
        msg["Cc"] = ", ".join(a.cc)
    msg["Subject"] = a.subject
    msg.set_content(a.body)
    rcpts = a.to + a.cc + a.bcc
    try:
        if a.mode == "implicit":
            # Connect by address but verify the certificate for "localhost" (smtplib checks _host).
            client = smtplib.SMTP_SSL(timeout=5, context=verifying(a.ca))
            client._host = "localhost"
            client.connect(a.host, a.port)
        else:
            client = smtplib.SMTP(a.host, a.port, timeout=5)
        with client:
            client.ehlo()
            if a.mode == "starttls":
                client._host = "localhost"
                client.starttls(context=verifying(a.ca))
                client.ehlo()
            client.send_message(msg, from_addr=a.sender, to_addrs=rcpts)
        return "SENT", 0
    except (smtplib.SMTPException, OSError) as e:
        return f"ERROR {type(e).__name__} {e}", 1


def http(method, url):
    req = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return f"{r.status} {r.read().decode()}"
    except urllib.error.HTTPError as e:
        return f"{e.code} {e.read().decode()}"


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("greet")
    g.add_argument("host"), g.add_argument("port", type=int)
    g.add_argument("--ca"), g.add_argument("--wait", type=float, default=2.5)
    w = sub.add_parser("wait-greet")
    w.add_argument("host"), w.add_argument("port", type=int), w.add_argument("seconds", type=float)
    s = sub.add_parser("send")
    s.add_argument("mode", choices=["plain", "starttls", "implicit"])
    s.add_argument("host"), s.add_argument("port", type=int), s.add_argument("--ca")
    s.add_argument("--from", dest="sender", default="sender@example.com")
    s.add_argument("--to", action="append", default=[]), s.add_argument("--cc", action="append", default=[])
    s.add_argument("--bcc", action="append", default=[])
    s.add_argument("--subject", default="check"), s.add_argument("--body", default="hello")
    e = sub.add_parser("ehlo")
    e.add_argument("host"), e.add_argument("port", type=int)
    for name in ("get", "delete"):
        sub.add_parser(name).add_argument("url")
    a = p.parse_args()

    if a.cmd == "greet":
        print(greet(a.host, a.port, a.ca, a.wait))
    elif a.cmd == "wait-greet":
        print(wait_greet(a.host, a.port, a.seconds))
    elif a.cmd == "send":
        text, rc = send(a)
        print(text)
        sys.exit(rc)
    elif a.cmd == "ehlo":
        with smtplib.SMTP(a.host, a.port, timeout=5) as c:
            c.ehlo()
            print("\n".join(sorted(c.esmtp_features)))
    else:
        print(http(a.cmd.upper(), a.url))


if __name__ == "__main__":
    main()
