#!/usr/bin/python3
"""Checks the LocalStack stand-in image with independent clients: Debian's boto3 and requests signed by
Debian's botocore and sent by hand in the wire forms the library uses (SQS JSON 1.0, EventBridge JSON 1.1,
Lambda REST-JSON).

    /usr/bin/python3 tests/images/localstack-standin/check.py [--image REF] [CASE...]

Every container it starts is published on a loopback port and removed at the end, also on failure.
Prints one line per case and "N passed, N failed" at the end; exits non-zero when a case failed.
"""

import argparse
import base64
import datetime
import hashlib
import http.client
import io
import json
import os
import signal
import socket
import subprocess
import sys
import time
import traceback
import warnings
import zipfile

import boto3
import botocore.exceptions
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

IMAGE = "localstack/localstack:4.14.0"
KEY = "kelv"  # access key id and secret access key alike, as the library's static credentials
REGION = "us-east-1"
ROLE = "arn:aws:iam::000000000000:role/lambda-role"
# The emulator's Docker health check, as the library sets it.
HEALTH_CMD = "bash -lc 'echo > /dev/tcp/127.0.0.1/4566'"
TAG_FAULTS = {
    "lambda-pending": "lambda-pending",
    "lambda-failed": "lambda-failed",
    "lambda-failed-no-reason": "lambda-failed-no-reason",
    "put-targets-rejected": "put-targets-rejected",
    "purge-refused": "purge-refused",
    "hang": "hang",
    "hang-purge": "hang:PurgeQueue",
    "slow": "slow:1500",
    "health-503": "health-503",
    "health-error-sqs": "health-error:sqs",
    "never-ready": "never-ready",
}

containers = []


def docker(*args, check=True, timeout=60):
    result = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError(f"docker {' '.join(args)}: {result.stderr.strip()}")
    return result


def remove_all():
    while containers:
        docker("rm", "-f", containers.pop().name, check=False)


class Container:
    def __init__(self, image, env=None, wait_ready=True):
        self.name = f"kelvo-standin-check-{os.getpid()}-{len(containers) + 1}-{int(time.time() * 1000) % 100000}"
        self.image = image
        args = ["run", "-d", "--name", self.name, "-p", "127.0.0.1::4566"]
        for key, value in (env or {}).items():
            args += ["-e", f"{key}={value}"]
        containers.append(self)
        started = time.monotonic()
        docker(*args, image)
        self.port = int(docker("port", self.name, "4566/tcp").stdout.split()[0].rsplit(":", 1)[1])
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.ready_after = None
        if wait_ready:
            self.wait_for_stdout("Ready.", 30)
            self.ready_after = time.monotonic() - started

    def logs(self):
        result = docker("logs", self.name, check=False)
        return result.stdout, result.stderr

    def wait_for_stdout(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            out, _ = self.logs()
            if text in out:
                return
            time.sleep(0.05)
        out, err = self.logs()
        raise AssertionError(f"{text!r} did not appear on stdout within {seconds}s\nstdout: {out}\nstderr: {err}")

    def client(self, service, key=KEY, secret=None, **config):
        return boto3.client(service, endpoint_url=self.endpoint, region_name=REGION, aws_access_key_id=key,
                            aws_secret_access_key=secret or key,
                            config=Config(retries={"max_attempts": 1}, **config))

    def health(self):
        return http_get(self.port, "/_localstack/health")

    def stop(self):
        started = time.monotonic()
        docker("stop", "-t", "10", self.name)
        return time.monotonic() - started


def http_get(port, path, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


class ExactSigner(SigV4Auth):
    """Signs every header of the request, User-Agent included, to show the server follows SignedHeaders."""

    def headers_to_sign(self, request):
        headers = super().headers_to_sign(request)
        for name, value in request.headers.items():
            if name.lower() not in headers:
                headers[name.lower()] = value
        return headers


def signed_call(port, service, method, path, body=b"", headers=None, key=KEY, secret=None, scope_service=None,
                tamper=None, signer=SigV4Auth, when=None, timeout=10, extra_headers=None, chunked=False):
    """Signs a request with botocore's SigV4Auth and sends it as it is; returns (status, headers, body)."""
    host = f"127.0.0.1:{port}"
    request = AWSRequest(method=method, url=f"http://{host}{path}", data=body,
                         headers=dict(headers or {}, **(extra_headers or {})))
    request.headers["Host"] = host
    auth = signer(Credentials(key, secret or key), scope_service or service, REGION)
    if when is None:
        auth.add_auth(request)
    else:  # a request signed at another time
        request.context["timestamp"] = when.strftime("%Y%m%dT%H%M%SZ")
        request.headers["X-Amz-Date"] = request.context["timestamp"]
        auth._inject_signature_to_request(request, auth.signature(
            auth.string_to_sign(request, auth.canonical_request(request)), request))
    wire_headers = dict(request.headers.items())
    if tamper:
        body, wire_headers = tamper(body, wire_headers)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if chunked:  # the body in two chunks, announced with Expect: 100-continue
            half = len(body) // 2
            wire_headers["Expect"] = "100-continue"
            conn.request(method, path, body=iter([body[:half], body[half:]]), headers=wire_headers,
                         encode_chunked=True)
        else:
            conn.request(method, path, body=body, headers=wire_headers)
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def sqs_json(port, action, payload, **kw):
    return signed_call(port, "sqs", "POST", "/", json.dumps(payload).encode(), {
        "Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": f"AmazonSQS.{action}"}, **kw)


def events_json(port, action, payload, **kw):
    return signed_call(port, "events", "POST", "/", json.dumps(payload).encode(), {
        "Content-Type": "application/x-amz-json-1.1", "X-Amz-Target": f"AWSEvents.{action}"}, **kw)


def lambda_rest(port, method, path, payload=None, **kw):
    body = json.dumps(payload).encode() if payload is not None else b""
    headers = {"Content-Type": "application/json"} if payload is not None else {}
    return signed_call(port, "lambda", method, f"/2015-03-31/functions{path}", body, headers, **kw)


def ok(result, status=200):
    got, headers, body = result
    assert got == status, f"expected {status}, got {got}: {headers} {body[:600]!r}"
    return json.loads(body) if body else {}


# --- Lambda archives ------------------------------------------------------------------------------------

def entry(name, mode=0o100755, date=(1980, 1, 1, 0, 0, 0), method=zipfile.ZIP_DEFLATED, system=3):
    info = zipfile.ZipInfo(name, date)
    info.compress_type = method
    info.create_system = system
    info.external_attr = mode << 16
    return info


def archive(files, comment=b"", **settings):
    """A zip of (name, bytes) pairs in the given order, each entry made with entry(name, **settings)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data in files:
            z.writestr(entry(name, **settings), data, compresslevel=6)
        z.comment = comment
    return buffer.getvalue()


SOURCE = [("lib/util.py", b"def double(x):\n    return 2 * x\n"),
          ("main.py", b"from lib.util import double\n\ndef handler(event, context):\n    return double(1)\n")]
GOOD_ZIP = archive(SOURCE)


warnings.filterwarnings("ignore", "Duplicate name", UserWarning)  # the duplicate-entry archive below


def with_extra_field(files):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data in files:
            info = entry(name)
            info.extra = b"\x75\x70\x05\x00\x01abcd"  # an Info-ZIP Unicode path field
            z.writestr(info, data)
    return buffer.getvalue()


def ascii_name_without_utf8_flag():
    data = bytearray(archive([("caf\u00e9.py", b"x = 1\n")]))
    # Clear bit 11 in both headers, so the UTF-8 bytes of the name are read as cp437.
    for signature, flags_offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        flags = int.from_bytes(data[at + flags_offset: at + flags_offset + 2], "little") & ~0x0800
        data[at + flags_offset: at + flags_offset + 2] = flags.to_bytes(2, "little")
    return bytes(data)


BAD_ZIPS = [
    ("mode 0644", archive(SOURCE, mode=0o100644), "external attributes"),
    ("made on MS-DOS", archive(SOURCE, system=0), "not 3 (Unix)"),
    ("stored, not deflated", archive(SOURCE, method=zipfile.ZIP_STORED), "compression method 0"),
    ("dated 2024", archive(SOURCE, date=(2024, 5, 1, 12, 0, 0)), "not 1980-01-01"),
    ("unsorted", archive(list(reversed(SOURCE))), "not sorted"),
    ("'a/b.py' before 'a.py'", archive([("a/b.py", b"1"), ("a.py", b"2")]), "not sorted"),
    ("directory entry", archive([("lib/", b""), ("main.py", b"1")]), "directory entry"),
    ("leading slash", archive([("/main.py", b"1")]), "leading '/'"),
    ("dot-dot component", archive([("../main.py", b"1")]), "'..' component"),
    ("duplicate names", archive([("main.py", b"1"), ("main.py", b"2")]), "appears twice"),
    ("extra field", with_extra_field(SOURCE), "extra field"),
    ("archive comment", archive(SOURCE, comment=b"made by hand"), "comment"),
    ("non-ASCII name without UTF-8 flag", ascii_name_without_utf8_flag(), "UTF-8 flag"),
    ("empty archive", archive([]), "no entries"),
    ("not a zip", b"PK\x03\x04 not really a zip archive" + b"\0" * 30, "end-of-central-directory"),
]


def create_function(port, name, zip_bytes, runtime="python3.12", environment=None, **kw):
    payload = {"FunctionName": name, "Runtime": runtime, "Handler": "main.handler", "Role": ROLE,
               "Code": {"ZipFile": base64.b64encode(zip_bytes).decode()}}
    if environment:
        payload["Environment"] = {"Variables": environment}
    return lambda_rest(port, "POST", "", payload, **kw)


def function_state(port, name):
    config = ok(lambda_rest(port, "GET", f"/{name}"))["Configuration"]
    return config.get("State"), config


def wait_state(port, name, seconds=5.0):
    deadline = time.monotonic() + seconds
    states = []
    while time.monotonic() < deadline:
        state, config = function_state(port, name)
        if not states or states[-1] != state:
            states.append(state)
        if state in ("Active", "Failed"):
            return states, config
        time.sleep(0.1)
    return states, config


# --- cases ----------------------------------------------------------------------------------------------

def case_ready_and_health(ctx):
    c = ctx.default
    out, err = c.logs()
    assert out.splitlines()[-1] == "Ready.", out
    status, body = c.health()
    assert status == 200, status
    document = json.loads(body)
    services = document["services"]
    assert {"sqs", "events", "lambda"} <= set(services), services
    assert all(state in ("available", "running") for state in services.values()), services
    ctx.note(f"ready after {c.ready_after:.2f}s; health: {body.decode()}")
    # The library's health URL is formed from the endpoint with its trailing "/" removed.
    assert http_get(c.port, "/_localstack/health/")[0] == 200
    result = docker("exec", c.name, "sh", "-c", HEALTH_CMD, check=False)
    assert result.returncode == 0, result.stderr
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        health = docker("inspect", "-f", "{{.State.Health.Status}}", c.name).stdout.strip()
        if health == "healthy":
            break
        time.sleep(0.25)
    assert health == "healthy", health


def case_scoped_services(ctx):
    c = Container(ctx.image, {"SERVICES": "sqs,lambda"})
    services = json.loads(c.health()[1])["services"]
    assert services["sqs"] == "available" and services["lambda"] == "available", services
    assert services["events"] == "disabled" and services["iam"] == "disabled", services
    ok(sqs_json(c.port, "ListQueues", {}))
    services = json.loads(c.health()[1])["services"]
    assert services["sqs"] == "running" and services["lambda"] == "available", services
    status, headers, body = events_json(c.port, "ListEventBuses", {})
    assert status == 501 and b"not enabled" in body, (status, body)
    ctx.note(f"SERVICES=sqs,lambda after one SQS call: {json.dumps(services)}")
    # A service the stand-in does not serve at all.
    status, _, body = signed_call(c.port, "s3", "GET", "/")
    assert status == 501 and b"not served" in body, (status, body)
    # Names the stand-in does not serve are left out of the document, as are other spellings.
    c2 = Container(ctx.image, {"SERVICES": "sqs,LAMBDA,s3"})
    services = json.loads(c2.health()[1])["services"]
    assert "LAMBDA" not in services and "s3" not in services and services["lambda"] == "disabled", services
    assert "does not serve" in c2.logs()[1]


def case_sqs_boto3(ctx):
    sqs = ctx.default.client("sqs")
    url = sqs.create_queue(QueueName="orders")["QueueUrl"]
    assert url == "http://sqs.us-east-1.localhost.localstack.cloud:4566/000000000000/orders", url
    fifo = sqs.create_queue(QueueName="orders.fifo", Attributes={
        "FifoQueue": "true", "ContentBasedDeduplication": "true"})["QueueUrl"]
    attributes = sqs.get_queue_attributes(QueueUrl=fifo, AttributeNames=["All"])["Attributes"]
    assert attributes["FifoQueue"] == "true" and attributes["ContentBasedDeduplication"] == "true", attributes
    try:
        sqs.create_queue(QueueName="no-suffix", Attributes={"FifoQueue": "true"})
        raise AssertionError("a FIFO queue without .fifo was created")
    except botocore.exceptions.ClientError as e:
        ctx.note(f"FIFO name without .fifo: {e.response['Error']['Code']}")
    for n in range(3):
        sqs.send_message(QueueUrl=url, MessageBody=f"m{n}")
    sqs.send_message(QueueUrl=fifo, MessageBody="f", MessageGroupId="g")
    got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0).get("Messages", [])
    assert sorted(m["Body"] for m in got) == ["m0", "m1", "m2"], got
    assert sqs.receive_message(QueueUrl=fifo, VisibilityTimeout=0)["Messages"][0]["Body"] == "f"
    sqs.purge_queue(QueueUrl=url)
    sqs.purge_queue(QueueUrl=fifo)
    sqs.purge_queue(QueueUrl=url)  # twice in a row: no 60-second rule
    assert not sqs.receive_message(QueueUrl=url).get("Messages")
    assert not sqs.receive_message(QueueUrl=fifo).get("Messages")


def case_sqs_json(ctx):
    port = ctx.default.port
    url = ok(sqs_json(port, "CreateQueue", {"QueueName": "jobs"}))["QueueUrl"]
    assert url.endswith("/000000000000/jobs"), url
    fifo = ok(sqs_json(port, "CreateQueue", {"QueueName": "jobs.fifo", "Attributes": {
        "FifoQueue": "true", "ContentBasedDeduplication": "true"}}))["QueueUrl"]
    arn = ok(sqs_json(port, "GetQueueAttributes", {"QueueUrl": url, "AttributeNames": ["QueueArn"]}))
    assert arn == {"Attributes": {"QueueArn": "arn:aws:sqs:us-east-1:000000000000:jobs"}}, arn
    ok(sqs_json(port, "SendMessage", {"QueueUrl": url, "MessageBody": "j1"}))
    ok(sqs_json(port, "SendMessage", {"QueueUrl": fifo, "MessageBody": "f1", "MessageGroupId": "g"}))
    assert ok(sqs_json(port, "PurgeQueue", {"QueueUrl": url})) == {}
    ok(sqs_json(port, "PurgeQueue", {"QueueUrl": fifo}))
    assert not ok(sqs_json(port, "ReceiveMessage", {"QueueUrl": url})).get("Messages")
    assert not ok(sqs_json(port, "ReceiveMessage", {"QueueUrl": fifo})).get("Messages")
    status, headers, body = sqs_json(port, "PurgeQueue", {"QueueUrl": url.replace("jobs", "missing")})
    assert status == 400 and "NonExistentQueue" in headers.get("x-amzn-query-error", ""), (status, headers, body)
    assert headers["content-type"] == "application/x-amz-json-1.0", headers


def case_events_to_queue(ctx):
    c = ctx.default
    sqs, events = c.client("sqs"), c.client("events")
    url = sqs.create_queue(QueueName="inbox")["QueueUrl"]
    arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
    ok(events_json(c.port, "CreateEventBus", {"Name": "orders-bus"}))
    status, headers, body = events_json(c.port, "CreateEventBus", {"Name": "orders-bus"})
    error = json.loads(body)
    assert status == 400 and "already exists" in error["message"].lower(), (status, body)
    status, headers, body = events_json(c.port, "CreateEventBus", {"Name": "default"})
    assert status == 400 and "already exists" in json.loads(body)["message"].lower(), (status, body)
    ctx.note(f"existing bus: {error['__type']}: {error['message']}")
    pattern = json.dumps({"source": ["shop"], "detail-type": ["OrderPlaced"]})
    ok(events_json(c.port, "PutRule", {"Name": "to-inbox", "EventPattern": pattern, "EventBusName": "orders-bus"}))
    answer = ok(events_json(c.port, "PutTargets", {"Rule": "to-inbox", "EventBusName": "orders-bus",
                                                   "Targets": [{"Id": "inbox", "Arn": arn}]}))
    assert answer == {"FailedEntryCount": 0, "FailedEntries": []}, answer
    status, _, body = events_json(c.port, "PutTargets", {"Rule": "to-inbox", "EventBusName": "orders-bus",
                                                         "Targets": []})
    assert status == 400 and b"ValidationException" in body, (status, body)
    events.put_events(Entries=[{"Source": "shop", "DetailType": "OrderPlaced", "Detail": '{"id": 7}',
                                "EventBusName": "orders-bus"},
                               {"Source": "other", "DetailType": "OrderPlaced", "Detail": "{}",
                                "EventBusName": "orders-bus"}])
    got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, WaitTimeSeconds=2).get("Messages", [])
    assert len(got) == 1 and json.loads(got[0]["Body"])["detail"] == {"id": 7}, got
    # A rule with a function and a queue as targets: functions do not run here, the queue still gets it.
    ok(events_json(c.port, "PutRule", {"Name": "mixed", "EventPattern": json.dumps({"source": ["mix"]}),
                                       "EventBusName": "orders-bus"}))
    ok(events_json(c.port, "PutTargets", {"Rule": "mixed", "EventBusName": "orders-bus", "Targets": [
        {"Id": "fn", "Arn": "arn:aws:lambda:us-east-1:000000000000:function:greeter"}, {"Id": "q", "Arn": arn}]}))
    answer = ok(events_json(c.port, "PutEvents", {"Entries": [
        {"Source": "mix", "DetailType": "t", "Detail": "{}", "EventBusName": "orders-bus"}]}))
    assert answer["FailedEntryCount"] == 0, answer
    got = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=2).get("Messages", [])
    assert len(got) == 1 and json.loads(got[0]["Body"])["source"] == "mix", got
    sqs.delete_message(QueueUrl=url, ReceiptHandle=got[0]["ReceiptHandle"])
    # The default bus: neither request names one.
    ok(events_json(c.port, "PutRule", {"Name": "default-rule", "EventPattern": json.dumps({"source": ["d"]})}))
    ok(events_json(c.port, "PutTargets", {"Rule": "default-rule", "Targets": [{"Id": "q", "Arn": arn}]}))
    events.put_events(Entries=[{"Source": "d", "DetailType": "t", "Detail": "{}"}])
    got = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=2).get("Messages", [])
    assert len(got) == 1 and json.loads(got[0]["Body"])["source"] == "d", got


def case_lambda(ctx):
    c = ctx.default
    created = ok(create_function(c.port, "greeter", GOOD_ZIP, environment={"MODE": "test"}), 201)
    expected_sha = base64.b64encode(hashlib.sha256(GOOD_ZIP).digest()).decode()
    assert created["CodeSha256"] == expected_sha, (created["CodeSha256"], expected_sha)
    assert created["State"] == "Pending", created
    assert created["FunctionArn"] == "arn:aws:lambda:us-east-1:000000000000:function:greeter", created
    states, config = wait_state(c.port, "greeter")
    assert states[-1] == "Active", states
    assert config["CodeSha256"] == expected_sha and config["Environment"] == {"Variables": {"MODE": "test"}}
    ctx.note(f"states seen by GetFunction: {' -> '.join(states)}; CodeSha256 {expected_sha}")
    status, _, body = create_function(c.port, "greeter", GOOD_ZIP)
    assert status == 409 and b"ResourceConflictException" in body, (status, body)
    # The same function through boto3.
    lam = c.client("lambda")
    assert lam.get_function(FunctionName="greeter")["Configuration"]["CodeSha256"] == expected_sha
    # By ARN: the ':' travel percent-encoded in the path, which the signature covers encoded once more.
    assert lam.get_function(FunctionName=created["FunctionArn"])["Configuration"]["FunctionName"] == "greeter"
    listed = lam.list_functions(MaxItems=5)["Functions"]  # a signed query string
    assert [f["State"] for f in listed if f["FunctionName"] == "greeter"] == ["Active"], listed
    assert c.client("iam").get_role(RoleName="lambda-role")["Role"]["Arn"] == ROLE
    # A file at the top only, with a non-ASCII name (UTF-8 flag set by zipfile).
    ok(create_function(c.port, "unicode", archive([("caf\u00e9.py", b"x = 1\n"), ("main.py", b"")])), 201)
    # A larger archive sent chunked after Expect: 100-continue.
    big = archive([("data/blob.bin", os.urandom(300_000)), ("main.py", b"")])
    created = ok(create_function(c.port, "chunked", big, chunked=True), 201)
    assert created["CodeSha256"] == base64.b64encode(hashlib.sha256(big).digest()).decode()
    status, _, body = create_function(c.port, "oldruntime", GOOD_ZIP, runtime="python9.9")
    assert status == 400 and b"runtime" in body, (status, body)
    status, headers, body = lambda_rest(c.port, "POST", "", {
        "FunctionName": "b64", "Runtime": "python3.12", "Handler": "main.handler", "Role": ROLE,
        "Code": {"ZipFile": "not*base64"}})
    assert status == 400, (status, body)


def case_lambda_bad_archives(ctx):
    c = ctx.default
    failures = []
    for n, (label, data, text) in enumerate(BAD_ZIPS):
        status, headers, body = create_function(c.port, f"bad{n}", data)
        if status != 400 or headers.get("x-amzn-errortype") != "InvalidParameterValueException" or \
                text not in json.loads(body)["message"]:
            failures.append(f"{label}: {status} {headers.get('x-amzn-errortype')} {body[:300]!r}")
    assert not failures, "\n".join(failures)
    _, err = c.logs()
    assert "CreateFunction bad0: archive refused: entry 'lib/util.py' has external attributes" in err, err[-2000:]
    ctx.note(f"{len(BAD_ZIPS)} malformed archives refused; e.g. "
             + next(l for l in err.splitlines() if "bad0" in l).split("standin: ", 1)[1])


def case_signatures(ctx):
    c = ctx.default
    port = c.port
    ok(sqs_json(port, "CreateQueue", {"QueueName": "sig"}))
    ok(sqs_json(port, "ListQueues", {}, key="wxyz"))  # any key, its own text as the secret
    ok(sqs_json(port, "ListQueues", {}, signer=ExactSigner,  # User-Agent signed as well
                extra_headers={"User-Agent": "kelvo-check/1  (two  blanks)"}))
    now = datetime.datetime.now(datetime.timezone.utc)

    def body_changed(body, headers):
        return body.replace(b"sig", b"sih"), headers

    def signature_flipped(body, headers):
        auth = headers["Authorization"]
        last = "0" if auth[-1] != "0" else "1"
        return body, dict(headers, Authorization=auth[:-1] + last)

    def no_authorization(body, headers):
        return body, {k: v for k, v in headers.items() if k != "Authorization"}

    def signed_header_dropped(body, headers):
        return body, {k: v for k, v in headers.items() if k.lower() != "x-amz-target"} | {
            "X-Amz-Target": "AmazonSQS.ListQueues"}

    def date_changed(body, headers):
        stamp = (now - datetime.timedelta(days=1)).strftime("%Y%m%dT%H%M%SZ")
        return body, dict(headers, **{"X-Amz-Date": stamp})

    def content_hash_wrong(body, headers):
        return body, dict(headers, **{"X-Amz-Content-SHA256": hashlib.sha256(b"other").hexdigest()})

    cases = [
        ("wrong secret", dict(secret="zzzz"), "SignatureDoesNotMatch", 403),
        ("body changed after signing", dict(tamper=body_changed), "SignatureDoesNotMatch", 403),
        ("signature altered", dict(tamper=signature_flipped), "SignatureDoesNotMatch", 403),
        ("signed header changed", dict(tamper=signed_header_dropped), "SignatureDoesNotMatch", 403),
        ("date not the scope's", dict(tamper=date_changed), "SignatureDoesNotMatch", 403),
        ("x-amz-content-sha256 not the body's", dict(tamper=content_hash_wrong), "SignatureDoesNotMatch", 403),
        ("signed 20 minutes ago", dict(when=now - datetime.timedelta(minutes=20)), "SignatureDoesNotMatch", 403),
        ("signed 20 minutes ahead", dict(when=now + datetime.timedelta(minutes=20)), "SignatureDoesNotMatch", 403),
        ("scoped to another service", dict(scope_service="events"), "SignatureDoesNotMatch", 403),
        ("no Authorization", dict(tamper=no_authorization), "MissingAuthenticationToken", 403),
    ]
    failures = []
    for label, options, code, expected_status in cases:
        status, headers, body = sqs_json(port, "CreateQueue", {"QueueName": "sig"}, **options)
        query_error = headers.get("x-amzn-query-error", "")
        if status != expected_status or not query_error.startswith(code + ";"):
            failures.append(f"sqs {label}: {status} {query_error} {body[:300]!r}")
    status, headers, body = sqs_json(port, "CreateQueue", {"QueueName": "sig"}, secret="zzzz")
    message = json.loads(body)["message"]
    assert "The Canonical String for this request should have been" in message, message
    ctx.note("SQS JSON refusal: 403, x-amzn-query-error " + headers["x-amzn-query-error"] + ", __type "
             + json.loads(body)["__type"])
    # EventBridge (JSON 1.1) and Lambda (REST-JSON) name the fault InvalidSignatureException.
    status, headers, body = events_json(port, "ListEventBuses", {}, secret="zzzz")
    if status != 403 or json.loads(body).get("__type") != "InvalidSignatureException":
        failures.append(f"events wrong secret: {status} {body[:300]!r}")
    status, headers, body = lambda_rest(port, "GET", "", secret="zzzz")
    if status != 403 or headers.get("x-amzn-errortype") != "InvalidSignatureException":
        failures.append(f"lambda wrong secret: {status} {headers} {body[:300]!r}")
    status, headers, body = lambda_rest(port, "GET", "", scope_service="sqs")
    if status != 403 or headers.get("x-amzn-errortype") != "InvalidSignatureException":
        failures.append(f"lambda scoped to sqs: {status} {headers} {body[:300]!r}")
    # boto3's own SQS client (the query protocol on bookworm's botocore) with a wrong secret.
    try:
        c.client("sqs", secret="zzzz").list_queues()
        failures.append("boto3 sqs with a wrong secret was accepted")
    except botocore.exceptions.ClientError as e:
        if e.response["Error"]["Code"] != "SignatureDoesNotMatch":
            failures.append(f"boto3 sqs wrong secret: {e.response['Error']}")
    assert not failures, "\n".join(failures)
    # Nothing of the refused requests reached the emulator.
    names = [u.rsplit("/", 1)[1] for u in ok(sqs_json(port, "ListQueues", {})).get("QueueUrls", [])]
    assert "sih" not in names, names
    assert "refused POST / (sqs CreateQueue)" in c.logs()[1]


def case_stop(ctx):
    c = Container(ctx.image)
    elapsed = c.stop()
    assert elapsed < 3, f"docker stop took {elapsed:.1f}s"
    code = docker("inspect", "-f", "{{.State.ExitCode}}", c.name).stdout.strip()
    assert code == "0", code
    ctx.note(f"docker stop took {elapsed:.2f}s, exit code {code}")


def fault_container(ctx, tag, **kw):
    variant = f"{ctx.image}-{tag}"
    if docker("image", "inspect", variant, check=False).returncode == 0:
        return Container(variant, **kw)
    ctx.note(f"no image {variant}; STANDIN_FAULT={TAG_FAULTS[tag]} on {ctx.image}")
    return Container(ctx.image, {"STANDIN_FAULT": TAG_FAULTS[tag]}, **kw)


def case_fault_lambda_pending(ctx):
    c = fault_container(ctx, "lambda-pending")
    ok(create_function(c.port, "slow", GOOD_ZIP), 201)
    states, config = wait_state(c.port, "slow", seconds=2)
    assert states == ["Pending"], states
    assert config.get("StateReasonCode") == "Creating", config


def case_fault_lambda_failed(ctx):
    for tag, reason in (("lambda-failed", True), ("lambda-failed-no-reason", False)):
        c = fault_container(ctx, tag)
        ok(create_function(c.port, "broken", GOOD_ZIP), 201)
        states, config = wait_state(c.port, "broken")
        assert states == ["Pending", "Failed"], (tag, states)
        assert ("StateReason" in config) == reason, (tag, config)
        ctx.note(f"{tag}: {' -> '.join(states)}, StateReason {config.get('StateReason')!r}")


def case_fault_put_targets_rejected(ctx):
    c = fault_container(ctx, "put-targets-rejected")
    url = ok(sqs_json(c.port, "CreateQueue", {"QueueName": "t"}))["QueueUrl"]
    arn = ok(sqs_json(c.port, "GetQueueAttributes", {"QueueUrl": url, "AttributeNames": ["QueueArn"]}))[
        "Attributes"]["QueueArn"]
    ok(events_json(c.port, "PutRule", {"Name": "r", "EventPattern": json.dumps({"source": ["s"]})}))
    answer = ok(events_json(c.port, "PutTargets", {"Rule": "r", "Targets": [
        {"Id": "first", "Arn": arn}, {"Id": "second", "Arn": arn}]}))
    assert answer["FailedEntryCount"] == 2, answer
    assert [e["TargetId"] for e in answer["FailedEntries"]] == ["first", "second"], answer
    assert all(e["ErrorCode"] and e["ErrorMessage"] for e in answer["FailedEntries"]), answer
    assert c.client("events").list_targets_by_rule(Rule="r")["Targets"] == []
    # A rule that does not exist is still refused as a whole.
    status, _, body = events_json(c.port, "PutTargets", {"Rule": "nope", "Targets": [{"Id": "x", "Arn": arn}]})
    assert status == 400 and b"ResourceNotFoundException" in body, (status, body)
    ctx.note(f"PutTargets answer: {json.dumps(answer)}")


def case_fault_purge_refused(ctx):
    c = fault_container(ctx, "purge-refused")
    url = ok(sqs_json(c.port, "CreateQueue", {"QueueName": "keep"}))["QueueUrl"]
    ok(sqs_json(c.port, "SendMessage", {"QueueUrl": url, "MessageBody": "stays"}))
    status, headers, body = sqs_json(c.port, "PurgeQueue", {"QueueUrl": url})
    assert status == 403 and headers["x-amzn-query-error"].startswith(
        "AWS.SimpleQueueService.PurgeQueueInProgress;"), (status, headers, body)
    try:
        c.client("sqs").purge_queue(QueueUrl=url)
        raise AssertionError("boto3 purge was accepted")
    except botocore.exceptions.ClientError as e:
        assert e.response["Error"]["Code"] == "AWS.SimpleQueueService.PurgeQueueInProgress", e.response
    got = ok(sqs_json(c.port, "ReceiveMessage", {"QueueUrl": url, "VisibilityTimeout": 0})).get("Messages", [])
    assert [m["Body"] for m in got] == ["stays"], got
    ctx.note(f"purge refused: {status} {headers['x-amzn-query-error']} {body.decode()}")


def expect_timeout(call):
    started = time.monotonic()
    try:
        result = call()
    except (socket.timeout, TimeoutError):
        return time.monotonic() - started
    raise AssertionError(f"answered: {result}")


def case_fault_hang(ctx):
    c = fault_container(ctx, "hang")
    assert c.health()[0] == 200
    waited = expect_timeout(lambda: sqs_json(c.port, "CreateQueue", {"QueueName": "never"}, timeout=2))
    assert waited >= 1.9, waited
    # A container holding a hung request still stops at once.
    elapsed = c.stop()
    assert elapsed < 3, f"docker stop with a hung request took {elapsed:.1f}s"
    ctx.note(f"CreateQueue unanswered for {waited:.1f}s; docker stop {elapsed:.2f}s")

    c = fault_container(ctx, "hang-purge")
    url = ok(sqs_json(c.port, "CreateQueue", {"QueueName": "q"}))["QueueUrl"]
    expect_timeout(lambda: sqs_json(c.port, "PurgeQueue", {"QueueUrl": url}, timeout=2))
    ok(sqs_json(c.port, "ListQueues", {}))


def case_fault_slow(ctx):
    c = fault_container(ctx, "slow")
    started = time.monotonic()
    ok(sqs_json(c.port, "ListQueues", {}))
    elapsed = time.monotonic() - started
    assert elapsed >= 1.4, elapsed
    started = time.monotonic()
    assert c.health()[0] == 200 and time.monotonic() - started < 1, "the health endpoint was slowed too"


def case_fault_health(ctx):
    c = fault_container(ctx, "health-503")
    status, body = c.health()
    assert status == 503, (status, body)
    c = fault_container(ctx, "health-error-sqs")
    services = json.loads(c.health()[1])["services"]
    assert services["sqs"] == "error" and services["events"] == "available", services
    c = fault_container(ctx, "never-ready", wait_ready=False)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if c.health()[0] == 200:
                break
        except OSError:
            pass
        time.sleep(0.1)
    time.sleep(1)
    out, _ = c.logs()
    assert c.health()[0] == 200 and "Ready." not in out, out


CASES = [case_ready_and_health, case_scoped_services, case_sqs_boto3, case_sqs_json, case_events_to_queue,
         case_lambda, case_lambda_bad_archives, case_signatures, case_stop, case_fault_lambda_pending,
         case_fault_lambda_failed, case_fault_put_targets_rejected, case_fault_purge_refused, case_fault_hang,
         case_fault_slow, case_fault_health]


class Context:
    def __init__(self, image):
        self.image = image
        self._default = None
        self.notes = []

    @property
    def default(self):
        if self._default is None:
            self._default = Container(self.image)
        return self._default

    def note(self, text):
        self.notes.append(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", default=IMAGE)
    parser.add_argument("cases", nargs="*", help="case names without the case_ prefix")
    args = parser.parse_args()
    selected = [c for c in CASES if not args.cases or c.__name__[5:] in args.cases]
    if docker("image", "inspect", args.image, check=False).returncode != 0:
        print(f"check: no image {args.image}; build it with scripts/test-images localstack-standin")
        return 2

    def on_signal(signum, frame):
        remove_all()
        sys.exit(1)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    ctx = Context(args.image)
    passed = failed = 0
    try:
        for case in selected:
            ctx.notes = []
            started = time.monotonic()
            try:
                case(ctx)
                passed += 1
                print(f"ok   {case.__name__[5:]} ({time.monotonic() - started:.1f}s)")
            except Exception:
                failed += 1
                print(f"FAIL {case.__name__[5:]}\n{traceback.format_exc()}")
            for note in ctx.notes:
                print(f"     {note}")
            sys.stdout.flush()
    finally:
        remove_all()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
