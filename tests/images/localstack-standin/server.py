"""A stand-in for the LocalStack emulator, built on moto's server (Debian's python3-moto).

It serves the emulator's port 4566 with:
  GET /_localstack/health   the services document: {"services": {name: state}, "edition", "version", ...}
  every other request       an AWS API call, refused unless its SigV4 signature verifies (the secret is
                            taken to be the access key id), then handed to moto
and prints "Ready." on standard output once it serves.

On top of moto it enforces what the real service enforces and moto does not: signatures, the SERVICES
selection, Lambda's runtime names and strict base64 code, PutTargets' 1 to 10 targets, and the layout of
uploaded Lambda archives (see lambda_zip.py). New functions report Pending for a moment before Active, as
Lambda does. Queue URLs have LocalStack's form (http://sqs.<region>.localhost.localstack.cloud:4566/...).

Environment:
  SERVICES                 comma-separated services to enable; others report "disabled" and refuse calls
  STANDIN_FAULT            comma-separated fault names (see FAULTS below)
  STANDIN_HANG_SECONDS     how long a hung request is held before its connection is dropped (300)
  STANDIN_LAMBDA_PENDING_MS  how long a new function reports Pending (300)
  LS_LOG                   "debug" or "trace" log every request on standard error; errors are always logged
  LOCALSTACK_HOST          host:port put into queue URLs (localhost.localstack.cloud:4566)
  SQS_ENDPOINT_STRATEGY    "standard" (default) or "off" (queue URLs name the request's Host)
  MOTO_ACCOUNT_ID          the account (000000000000)
"""

import os
import sys

os.environ.setdefault("MOTO_ACCOUNT_ID", "000000000000")

import base64  # noqa: E402
import binascii  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
import uuid  # noqa: E402
from urllib.parse import parse_qs  # noqa: E402
from xml.sax.saxutils import escape  # noqa: E402

import botocore.session  # noqa: E402
import moto  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lambda_zip  # noqa: E402
import sigv4  # noqa: E402

ACCOUNT = os.environ["MOTO_ACCOUNT_ID"]
PORT = 4566
VERSION = "4.14.0"
LAMBDA_ROLE = "lambda-role"

# The services this stand-in serves (and lists in its health document), by signing name.
SERVED = ("events", "iam", "lambda", "logs", "sqs", "sts")

FAULTS = {
    "lambda-pending": "every function stays Pending",
    "lambda-failed": "every function goes from Pending to Failed, with a StateReason",
    "lambda-failed-no-reason": "every function goes from Pending to Failed, without StateReason",
    "put-targets-rejected": "PutTargets rejects every target one by one (FailedEntryCount > 0)",
    "put-targets-rejected:<Id>": "PutTargets rejects the targets with that Id one by one",
    "purge-refused": "PurgeQueue is refused with PurgeQueueInProgress; messages stay",
    "hang": "every AWS request is accepted and never answered (the health endpoint still answers)",
    "hang:<Action>": "requests of that action (e.g. PurgeQueue, CreateQueue, GetFunction) are never answered",
    "slow:<ms>": "every AWS request is answered only after that many milliseconds",
    "health-503": "the health endpoint answers 503 Service Unavailable",
    "health-error:<service>": "the health document reports that service in state 'error'",
    "never-ready": "the server serves but never prints 'Ready.'",
}

stop = threading.Event()
log_all = os.environ.get("LS_LOG", "").lower() in ("debug", "trace")


def log(message):
    sys.stderr.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} standin: {message}\n")
    sys.stderr.flush()


def parse_faults(text):
    faults = {}
    for item in (text or "").split(","):
        item = item.strip()
        if not item:
            continue
        name, _, arg = item.partition(":")
        known = name in FAULTS or f"{name}:<" in " ".join(FAULTS)
        if not known:
            log(f"unknown fault '{item}' ignored; known: {', '.join(FAULTS)}")
            continue
        faults.setdefault(name, []).append(arg)
    return faults


def parse_services(text):
    if text is None or not text.strip():
        return None
    names = [s.strip() for s in text.split(",") if s.strip()]
    unknown = [n for n in names if n not in SERVED]
    if unknown:
        log(f"SERVICES names {', '.join(unknown)}, which this stand-in does not serve (it serves "
            f"{', '.join(SERVED)}); they are not in the health document")
    return [n for n in names if n in SERVED]


FAULT = parse_faults(os.environ.get("STANDIN_FAULT"))
ENABLED = parse_services(os.environ.get("SERVICES"))
HANG_SECONDS = float(os.environ.get("STANDIN_HANG_SECONDS", "300"))
PENDING_SECONDS = float(os.environ.get("STANDIN_LAMBDA_PENDING_MS", "300")) / 1000.0
LOCALSTACK_HOST = os.environ.get("LOCALSTACK_HOST", "").strip() or "localhost.localstack.cloud:4566"
SQS_ENDPOINT_STRATEGY = os.environ.get("SQS_ENDPOINT_STRATEGY", "standard").strip() or "standard"
if os.environ.get("PERSISTENCE", "0") not in ("", "0"):
    log("PERSISTENCE is not supported by this stand-in; state lives in memory only")


def fault_args(name):
    return FAULT.get(name)


# --- responses ------------------------------------------------------------------------------------------

class Reply(Exception):
    """A complete response the wrapper gives instead of moto's."""

    def __init__(self, status, headers, body):
        super().__init__(status)
        self.status = status
        self.headers = headers
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")


STATUS_TEXT = {200: "OK", 201: "Created", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
               405: "Method Not Allowed", 500: "Internal Server Error", 501: "Not Implemented",
               503: "Service Unavailable"}


class Call:
    """What the wrapper knows of one AWS request."""

    def __init__(self, environ, body):
        self.environ = environ
        self.body = body
        self.method = environ["REQUEST_METHOD"]
        self.path = environ.get("PATH_INFO", "")
        self.target = environ.get("HTTP_X_AMZ_TARGET", "")
        self.content_type = environ.get("CONTENT_TYPE", "")
        self.request_id = str(uuid.uuid4())
        self.service = None
        self.region = None
        self.action = None
        self.protocol = None

    def detect(self, service):
        """Sets service, protocol and action (the API operation's name) from the request's shape."""
        self.service = service
        if self.target:
            self.protocol = "json"
            self.action = self.target.split(".", 1)[-1]
        elif self.content_type.startswith("application/x-www-form-urlencoded") or (
                self.method == "GET" and "Action=" in self.environ.get("QUERY_STRING", "")):
            self.protocol = "query"
            form = parse_qs(self.body.decode("utf-8", "replace")) if self.method == "POST" else {}
            query = parse_qs(self.environ.get("QUERY_STRING", ""))
            self.action = (form.get("Action") or query.get("Action") or ["?"])[0]
        else:
            self.protocol = "rest-json"
            self.action = lambda_action(self.method, self.path) if service == "lambda" else (
                f"{self.method} {self.path}")

    def error(self, status, code, message, sender=True):
        """The error response in the form of the request's protocol."""
        headers = [("x-amzn-RequestId", self.request_id)]
        if self.protocol == "query":
            body = (f'<?xml version="1.0"?><ErrorResponse><Error><Type>{"Sender" if sender else "Receiver"}'
                    f'</Type><Code>{escape(code)}</Code><Message>{escape(message)}</Message><Detail/></Error>'
                    f'<RequestId>{self.request_id}</RequestId></ErrorResponse>')
            headers.append(("Content-Type", "text/xml"))
        elif self.protocol == "json":
            error_type = code
            if self.service == "sqs":
                # SQS's JSON protocol is query-compatible: the query error code travels in a header.
                headers.append(("x-amzn-query-error", f"{code};{'Sender' if sender else 'Receiver'}"))
                error_type = SQS_JSON_TYPES.get(code, f"com.amazonaws.sqs#{code}")
            body = json.dumps({"__type": error_type, "message": message})
            version = "1.0" if self.service == "sqs" else "1.1"
            headers.append(("Content-Type", f"application/x-amz-json-{version}"))
        else:
            headers.append(("x-amzn-ErrorType", code))
            headers.append(("Content-Type", "application/json"))
            body = json.dumps({"Type": "User" if sender else "Service", "message": message})
        return Reply(status, headers, body)


SQS_JSON_TYPES = {
    "SignatureDoesNotMatch": "com.amazon.coral.service#SignatureDoesNotMatch",
    "IncompleteSignature": "com.amazon.coral.service#IncompleteSignatureException",
    "MissingAuthenticationToken": "com.amazon.coral.service#MissingAuthenticationTokenException",
    "InternalFailure": "com.amazon.coral.service#InternalFailure",
    "AWS.SimpleQueueService.PurgeQueueInProgress": "com.amazonaws.sqs#PurgeQueueInProgress",
}


def signature_error(call, error):
    """The refusal of a request whose signature does not verify, as each protocol has it."""
    if error.kind == "missing":
        code = "MissingAuthenticationToken" if call.service == "sqs" else "MissingAuthenticationTokenException"
    elif error.kind == "incomplete":
        code = "IncompleteSignature" if call.service == "sqs" else "IncompleteSignatureException"
    else:
        code = "SignatureDoesNotMatch" if call.service in ("sqs", "iam", "sts") else "InvalidSignatureException"
    return call.error(403, code, error.message)


_LAMBDA_PATHS = [
    (re.compile(r"^/2015-03-31/functions/?$"), {"POST": "CreateFunction", "GET": "ListFunctions"}),
    (re.compile(r"^/2015-03-31/functions/[^/]+/?$"), {"GET": "GetFunction", "DELETE": "DeleteFunction"}),
    (re.compile(r"^/2015-03-31/functions/[^/]+/configuration/?$"),
     {"GET": "GetFunctionConfiguration", "PUT": "UpdateFunctionConfiguration"}),
    (re.compile(r"^/2015-03-31/functions/[^/]+/code/?$"), {"PUT": "UpdateFunctionCode"}),
    (re.compile(r"^/2015-03-31/functions/[^/]+/invocations/?$"), {"POST": "Invoke"}),
    (re.compile(r"^/2015-03-31/functions/[^/]+/policy/?$"), {"POST": "AddPermission", "GET": "GetPolicy"}),
]


def lambda_action(method, path):
    for pattern, actions in _LAMBDA_PATHS:
        if pattern.match(path) and method in actions:
            return actions[method]
    return f"{method} {path}"


# --- the health document --------------------------------------------------------------------------------

_used = set()
_used_lock = threading.Lock()


def service_state(name):
    if "health-error" in FAULT and name in fault_args("health-error"):
        return "error"
    if ENABLED is not None and name not in ENABLED:
        return "disabled"
    with _used_lock:
        return "running" if name in _used else "available"


def health_document():
    return {
        "services": {name: service_state(name) for name in SERVED},
        "edition": "community",
        "version": VERSION,
        "standin": f"moto {moto.__version__} (not LocalStack)",
    }


# --- Lambda ---------------------------------------------------------------------------------------------

_runtimes = None
_created = {}  # function ARN -> monotonic time of creation
_created_lock = threading.Lock()


def lambda_runtimes():
    global _runtimes
    if _runtimes is None:
        model = botocore.session.get_session().get_service_model("lambda")
        _runtimes = list(model.shape_for("Runtime").enum)
    return _runtimes


def check_create_function(call):
    try:
        request = json.loads(call.body or b"{}")
    except ValueError as e:
        raise call.error(400, "SerializationException", f"request body is not JSON: {e}")
    name = request.get("FunctionName", "")
    runtime = request.get("Runtime")
    if runtime is not None and runtime not in lambda_runtimes():
        raise call.error(400, "InvalidParameterValueException",
                         f"Value {runtime} at 'runtime' failed to satisfy constraint: Member must satisfy "
                         f"enum value set: [{', '.join(lambda_runtimes())}] or be a valid ARN")
    code = request.get("Code") or {}
    if "ZipFile" not in code:
        raise call.error(400, "InvalidParameterValueException",
                         "this stand-in accepts function code only as Code.ZipFile")
    try:
        archive = base64.b64decode(code["ZipFile"], validate=True)
    except (binascii.Error, ValueError, TypeError) as e:
        raise call.error(400, "SerializationException", f"Code.ZipFile is not valid base64: {e}")
    try:
        entries = lambda_zip.check(archive)
    except lambda_zip.ZipLayoutError as e:
        log(f"CreateFunction {name}: archive refused: {e}")
        raise call.error(400, "InvalidParameterValueException",
                         f"Could not unzip uploaded file. Please check your file, then try to upload again. "
                         f"(stand-in archive check: {e})")
    if log_all:
        log(f"CreateFunction {name}: archive of {len(archive)} bytes, entries "
            + ", ".join(f"{n} ({s} bytes)" for n, s in entries))


def function_state(config, created):
    """Rewrites a function configuration's State the way the fault modes and the Pending phase say."""
    pending = created is not None and time.monotonic() - created < PENDING_SECONDS
    for key in ("State", "StateReason", "StateReasonCode"):
        config.pop(key, None)
    if "lambda-pending" in FAULT or pending:
        config.update(State="Pending", StateReason="The function is being created.",
                      StateReasonCode="Creating")
    elif "lambda-failed" in FAULT:
        config.update(State="Failed", StateReason="Stand-in fault: the function could not be initialised.",
                      StateReasonCode="InternalError")
    elif "lambda-failed-no-reason" in FAULT:
        config.update(State="Failed")
    else:
        config.update(State="Active")


def after_lambda(call, status, body):
    if status >= 300 or call.action not in ("CreateFunction", "GetFunction", "GetFunctionConfiguration",
                                            "ListFunctions"):
        return None
    document = json.loads(body)
    if call.action == "ListFunctions":
        configs = document.get("Functions") or []
    else:
        configs = [document.get("Configuration", document) if call.action == "GetFunction" else document]
    for config in configs:
        arn = config.get("FunctionArn", "")
        with _created_lock:
            if call.action == "CreateFunction":
                _created[arn] = time.monotonic()
            created = _created.get(arn, None)
        function_state(config, created)
    return json.dumps(document).encode("utf-8")


# --- EventBridge ----------------------------------------------------------------------------------------

def check_put_targets(call):
    """Enforces the 1 to 10 targets of the API and applies the rejection fault. Returns the entries that
    were rejected one by one (the request sent on to moto then holds only the others)."""
    request = json.loads(call.body or b"{}")
    targets = request.get("Targets")
    if not isinstance(targets, list) or not targets:
        raise call.error(400, "ValidationException",
                         "1 validation error detected: Value '[]' at 'targets' failed to satisfy constraint: "
                         "Member must have length greater than or equal to 1")
    if len(targets) > 10:
        raise call.error(400, "ValidationException",
                         f"1 validation error detected: Value at 'targets' failed to satisfy constraint: "
                         f"Member must have length less than or equal to 10 (got {len(targets)})")
    if "put-targets-rejected" not in FAULT:
        return []
    only = [a for a in fault_args("put-targets-rejected") if a]
    rejected = [t for t in targets if not only or t.get("Id") in only]
    request["Targets"] = [t for t in targets if t not in rejected]
    call.body = json.dumps(request).encode("utf-8")
    return [{"TargetId": t.get("Id"), "ErrorCode": "ConcurrentModificationException",
             "ErrorMessage": "Stand-in fault: the target was not added."} for t in rejected]


def after_put_targets(rejected, status, body):
    if not rejected or status >= 300:
        return None
    document = json.loads(body)
    document["FailedEntries"] = (document.get("FailedEntries") or []) + rejected
    document["FailedEntryCount"] = len(document["FailedEntries"])
    return json.dumps(document).encode("utf-8")


def _patch_lambda_targets():
    """moto cannot deliver events to Lambda targets (it raises); functions never run here, so matching
    events are only logged for Lambda targets and still delivered to the rule's other targets."""
    from moto.events import models as events_models

    original = events_models.Rule.send_to_targets
    lock = threading.Lock()

    def send_to_targets(self, event, transform_input=True):
        functions = [t for t in self.targets if ":lambda:" in t.get("Arn", "")]
        if not functions:
            return original(self, event, transform_input)
        if self.event_pattern.matches_event(event):
            for target in functions:
                log(f"rule {self.name}: event for function {target['Arn']} not run (functions do not run here)")
        with lock:
            saved = self.targets
            self.targets = [t for t in saved if t not in functions]
            try:
                return original(self, event, transform_input)
            finally:
                self.targets = saved

    events_models.Rule.send_to_targets = send_to_targets


# --- the application ------------------------------------------------------------------------------------

class Standin:
    def __init__(self):
        self.moto = DomainDispatcherApplication(create_backend_app)

    def warm_up(self):
        """Creates moto's per-service applications before the first request needs them."""
        for service in SERVED:
            environ = {"PATH_INFO": "/", "REQUEST_METHOD": "POST", "HTTP_HOST": "localhost",
                       "HTTP_AUTHORIZATION": f"{sigv4.ALGORITHM} Credential=warm/20240101/us-east-1/{service}/"
                                             "aws4_request, SignedHeaders=host, Signature=0"}
            self.moto.get_application(environ)

    def __call__(self, environ, start_response):
        try:
            status, headers, body = self.handle(environ)
        except Reply as reply:
            status, headers, body = reply.status, reply.headers, reply.body
        except ConnectionError:
            raise  # a dropped connection: the server closes it without an answer
        except Exception:
            log("internal error:\n" + traceback.format_exc())
            status, headers, body = 500, [("Content-Type", "application/json")], json.dumps(
                {"__type": "InternalFailure", "message": "stand-in internal error"}).encode()
        # The server adds its own Date and Server; the length is that of the body sent.
        headers = [(k, v) for k, v in headers
                   if k.lower() not in ("content-length", "transfer-encoding", "date", "server", "connection")]
        headers.append(("Content-Length", str(len(body))))
        start_response(f"{status} {STATUS_TEXT.get(status, 'Status')}", headers)
        return [body] if environ["REQUEST_METHOD"] != "HEAD" else [b""]

    def handle(self, environ):
        path = environ.get("PATH_INFO", "")
        if path.rstrip("/") == "/_localstack/health":
            return self.health(environ)
        if path.startswith("/_localstack/"):
            return 404, [("Content-Type", "application/json")], json.dumps(
                {"error": f"{path} is not served by this stand-in"}).encode()

        body = environ["wsgi.input"].read() if environ.get("wsgi.input_terminated") else \
            environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
        call = Call(environ, body)
        header_pairs = [(k[5:].replace("_", "-"), v) for k, v in environ.items() if k.startswith("HTTP_")]
        for key, name in (("CONTENT_TYPE", "content-type"), ("CONTENT_LENGTH", "content-length")):
            if key in environ:
                header_pairs.append((name, environ[key]))

        scope = _scope_service(environ.get("HTTP_AUTHORIZATION", ""))
        call.detect(_target_service(call) or scope or "")
        if call.service and call.service not in SERVED:
            raise call.error(501, "InternalFailure",
                             f"Service '{call.service}' is not served by this stand-in (it serves "
                             f"{', '.join(SERVED)}).", sender=False)
        raw_target = environ.get("REQUEST_URI") or path
        if "://" in raw_target.split("?", 1)[0]:  # absolute form: keep the path and query
            raw_target = "/" + raw_target.split("://", 1)[1].partition("/")[2]
        try:
            signed = sigv4.verify(call.method, raw_target, header_pairs, body)
        except sigv4.SignatureError as e:
            log(f"refused {call.method} {path} ({call.service or 'no service'} {call.action}): "
                f"{e.message.splitlines()[0]}")
            raise signature_error(call, e)
        call.region = signed.region
        self.check_service(call, signed.service)
        with _used_lock:
            _used.add(call.service)
        if log_all:
            log(f"{call.service} {call.action} ({call.protocol}), signature verified")

        for ms in fault_args("slow") or []:
            stop.wait(float(ms or 0) / 1000.0)
        hang = fault_args("hang")
        if hang is not None and ("" in hang or call.action in hang):
            self.hang(environ, call)

        rejected = []
        if call.service == "sqs" and call.action == "PurgeQueue" and "purge-refused" in FAULT:
            raise call.error(403, "AWS.SimpleQueueService.PurgeQueueInProgress",
                             "Only one PurgeQueue operation on the queue is allowed every 60 seconds.")
        if call.service == "lambda" and call.action == "CreateFunction":
            check_create_function(call)
        if call.service == "events" and call.action == "PutTargets":
            rejected = check_put_targets(call)

        status, headers, body = self.forward(environ, call)

        changed = None
        if call.service == "lambda":
            changed = after_lambda(call, status, body)
        elif call.service == "events" and call.action == "PutTargets":
            changed = after_put_targets(rejected, status, body)
        if changed is not None:
            body = changed
            headers = [(k, v) for k, v in headers if k.lower() != "x-amz-crc32"]
        # moto labels many answers text/html; AWS labels them by protocol.
        content_type = {"json": f"application/x-amz-json-{'1.0' if call.service == 'sqs' else '1.1'}",
                        "query": "text/xml", "rest-json": "application/json"}[call.protocol]
        headers = [(k, v) for k, v in headers if k.lower() != "content-type"] + [("Content-Type", content_type)]
        return status, headers, body

    def health(self, environ):
        if environ["REQUEST_METHOD"] not in ("GET", "HEAD"):
            return 405, [("Content-Type", "application/json")], b'{"error": "method not allowed"}'
        if "health-503" in FAULT:
            return 503, [("Content-Type", "application/json")], b'{"error": "stand-in fault health-503"}'
        return 200, [("Content-Type", "application/json")], json.dumps(health_document()).encode()

    def check_service(self, call, scope):
        if call.service != scope:
            code = "SignatureDoesNotMatch" if call.service in ("sqs", "iam", "sts") else "InvalidSignatureException"
            log(f"refused {call.method} {call.path} ({call.service} {call.action}): signed for service '{scope}'")
            raise call.error(403, code, f"Credential should be scoped to correct service: '{call.service}'.")
        if ENABLED is not None and call.service not in ENABLED:
            raise call.error(501, "InternalFailure",
                             f"Service '{call.service}' is not enabled. Please check your 'SERVICES' "
                             "configuration variable.", sender=False)

    def hang(self, environ, call):
        log(f"fault hang: holding {call.service} {call.action} without an answer")
        stop.wait(HANG_SECONDS)
        sock = environ.get("werkzeug.socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        raise ConnectionAbortedError("hung request dropped")

    def forward(self, environ, call):
        inner = dict(environ)
        inner["wsgi.input"] = io.BytesIO(call.body)
        inner["CONTENT_LENGTH"] = str(len(call.body))
        inner.pop("HTTP_TRANSFER_ENCODING", None)
        inner.pop("wsgi.input_terminated", None)
        if call.service == "sqs" and SQS_ENDPOINT_STRATEGY != "off":
            # moto builds queue URLs from the Host it sees.
            inner["HTTP_HOST"] = f"sqs.{call.region}.{LOCALSTACK_HOST}"
        captured = {}

        def start_response(status, headers, exc_info=None):
            captured["status"] = int(status.split(" ", 1)[0])
            captured["headers"] = list(headers)
            return lambda data: captured.setdefault("written", []).append(data)

        result = self.moto(inner, start_response)
        try:
            chunks = captured.get("written", []) + [c for c in result]
        finally:
            if hasattr(result, "close"):
                result.close()
        return captured["status"], captured["headers"], b"".join(chunks)


def _target_service(call):
    """The service a request addresses by its shape, whatever its signature says."""
    prefix = call.target.split(".", 1)[0] if call.target else ""
    if prefix in ("AmazonSQS", "AWSEvents", "Logs_20140328"):
        return {"AmazonSQS": "sqs", "AWSEvents": "events", "Logs_20140328": "logs"}[prefix]
    if call.path.startswith("/2015-03-31/"):
        return "lambda"
    return None


def _scope_service(authorization):
    match = re.search(r"Credential=[^/,\s]*/[^/,\s]*/[^/,\s]*/([^/,\s]*)/", authorization)
    return match.group(1) if match else None


def create_lambda_role():
    from moto.iam.models import iam_backends

    trust = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {
        "Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole"}]}
    role = iam_backends[ACCOUNT]["aws"].create_role(
        role_name=LAMBDA_ROLE, assume_role_policy_document=json.dumps(trust), path="/",
        permissions_boundary=None, description="execution role for functions", tags=[],
        max_session_duration=None)
    return role.arn


def main():
    logging.getLogger("werkzeug").setLevel(logging.INFO if log_all else logging.ERROR)
    _patch_lambda_targets()
    app = Standin()
    app.warm_up()
    role = create_lambda_role()
    server = make_server("0.0.0.0", PORT, app, threaded=True)

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    print(f"LocalStack stand-in on moto {moto.__version__} (not LocalStack); account {ACCOUNT}, role {role}",
          flush=True)
    if FAULT:
        print(f"stand-in faults: {', '.join(k + (':' + ':'.join(v) if any(v) else '') for k, v in FAULT.items())}",
              flush=True)
    if "never-ready" not in FAULT:
        print("Ready.", flush=True)
    while not stop.wait(1.0):
        pass
    server.shutdown()
    server.server_close()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
