"""Server side of AWS Signature Version 4: recomputes a request's signature with botocore's signer.

The emulator accepts any credentials, so the secret access key is taken to be the request's own access key
id (the client is expected to use the same text for both). Everything else follows the SigV4 rules: the
canonical request is built from the method, the path as sent, the query, exactly the headers the client
lists in SignedHeaders, and the SHA-256 of the body that actually arrived.
"""

import datetime
import hashlib
import hmac
import re

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest, HTTPHeaders
from botocore.credentials import Credentials

ALGORITHM = "AWS4-HMAC-SHA256"
# The largest difference between the request's time stamp and the server's clock that AWS accepts.
MAX_SKEW = datetime.timedelta(minutes=15)
_AMZ_DATE = re.compile(r"^\d{8}T\d{6}Z$")


class SignatureError(Exception):
    """A request whose signature cannot be accepted.

    kind is "missing" (no Authorization at all), "incomplete" (the header is malformed) or "mismatch"
    (well formed, but the recomputed signature differs or the time stamp is unacceptable).
    """

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message


class SignedRequest:
    """What a verified request's signature tells: who signed it, for which region and service."""

    def __init__(self, access_key, date, region, service, signed_headers):
        self.access_key = access_key
        self.date = date
        self.region = region
        self.service = service
        self.signed_headers = signed_headers


class _ExactHeadersSigV4(SigV4Auth):
    """botocore's signer, told which headers the client signed.

    botocore as a client picks the headers itself (it leaves out User-Agent, Expect and a few more). A
    server must use the client's SignedHeaders list as it is, so the selection is replaced here; the rest
    (canonical path, query, header value trimming, string to sign, key derivation) is botocore's own.
    """

    def __init__(self, credentials, service, region, signed):
        super().__init__(credentials, service, region)
        self._signed = signed

    def headers_to_sign(self, request):
        return self._signed


def _parse_authorization(value):
    if not value.startswith(ALGORITHM + " "):
        algorithm = value.split(" ", 1)[0]
        raise SignatureError("incomplete", f"Unsupported AWS 'algorithm': '{algorithm}'")
    fields = {}
    for part in value[len(ALGORITHM) + 1:].split(","):
        part = part.strip()
        if not part:
            continue
        name, sep, content = part.partition("=")
        if not sep:
            raise SignatureError("incomplete", f"Authorization header element '{part}' is not of the form name=value")
        fields[name.strip()] = content.strip()
    for required in ("Credential", "SignedHeaders", "Signature"):
        if not fields.get(required):
            raise SignatureError(
                "incomplete",
                f"Authorization header requires '{required}' parameter. Authorization={value}")
    return fields


def verify(method, raw_target, header_pairs, body, now=None):
    """Checks one request's SigV4 signature.

    method: the HTTP method; raw_target: the request target exactly as it arrived (path and query, still
    percent-encoded); header_pairs: (name, value) pairs of the request's headers; body: the body bytes.
    Returns a SignedRequest, raises SignatureError.
    """
    headers = HTTPHeaders()
    for name, value in header_pairs:
        headers[name.lower()] = value
    authorization = headers.get("authorization")
    if not authorization:
        raise SignatureError("missing", "Request is missing Authentication Token")
    fields = _parse_authorization(authorization)

    scope = fields["Credential"].split("/")
    if len(scope) != 5 or scope[4] != "aws4_request" or not all(scope):
        raise SignatureError(
            "incomplete",
            f"Credential should be scoped to a valid region and service, like "
            f"'<key>/<YYYYMMDD>/<region>/<service>/aws4_request', not '{fields['Credential']}'.")
    access_key, scope_date, region, service, _ = scope

    signed_names = fields["SignedHeaders"].split(";")
    if "host" not in signed_names:
        raise SignatureError("incomplete", "'Host' must be a 'SignedHeader' in the AWS Authorization.")
    if "x-amz-date" not in signed_names:
        raise SignatureError(
            "incomplete", "'X-Amz-Date' must be a 'SignedHeader' in the AWS Authorization (the Date header "
            "alone is not accepted here).")

    amz_date = headers.get("x-amz-date", "")
    if not _AMZ_DATE.match(amz_date):
        raise SignatureError("incomplete", f"X-Amz-Date '{amz_date}' is not of the form YYYYMMDD'T'HHMMSS'Z'")
    if amz_date[:8] != scope_date:
        raise SignatureError(
            "mismatch", f"Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date "
            f"from HTTP: '{scope_date}' != '{amz_date[:8]}', from '{amz_date}'.")
    stamp = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    now = now or datetime.datetime.now(datetime.timezone.utc)
    if stamp < now - MAX_SKEW:
        raise SignatureError(
            "mismatch", f"Signature expired: {amz_date} is now earlier than "
            f"{(now - MAX_SKEW).strftime('%Y%m%dT%H%M%SZ')} ({now.strftime('%Y%m%dT%H%M%SZ')} - 15 min.)")
    if stamp > now + MAX_SKEW:
        raise SignatureError(
            "mismatch", f"Signature not yet current: {amz_date} is still later than "
            f"{(now + MAX_SKEW).strftime('%Y%m%dT%H%M%SZ')} ({now.strftime('%Y%m%dT%H%M%SZ')} + 15 min.)")

    signed = HTTPHeaders()
    for name in signed_names:
        values = headers.get_all(name)
        if not values:
            raise SignatureError("mismatch", f"Header '{name}' is listed in SignedHeaders but is not in the request")
        for value in values:
            signed[name] = value

    # The body hash is always computed from the body that arrived: a client's X-Amz-Content-SHA256 is
    # signed like any header but never stands in for the payload.
    body_hash = hashlib.sha256(body).hexdigest()
    declared = headers.get("x-amz-content-sha256")
    if declared is not None and declared != body_hash:
        raise SignatureError(
            "mismatch", f"The provided 'x-amz-content-sha256' header does not match what was computed: "
            f"'{declared}' != '{body_hash}'")

    request_headers = HTTPHeaders()
    for name, value in signed.items():
        if name != "x-amz-content-sha256":
            request_headers[name] = value
    request = AWSRequest(method=method, url="http://" + headers.get("host", "") + raw_target,
                         headers=request_headers, data=body)
    request.context["timestamp"] = amz_date
    signer = _ExactHeadersSigV4(Credentials(access_key, access_key), service, region, signed)
    canonical = signer.canonical_request(request)
    string_to_sign = signer.string_to_sign(request, canonical)
    expected = signer.signature(string_to_sign, request)
    if not hmac.compare_digest(expected, fields["Signature"]):
        raise SignatureError(
            "mismatch",
            "The request signature we calculated does not match the signature you provided. Check your AWS "
            "Secret Access Key and signing method. Consult the service documentation for details.\n\n"
            f"The Canonical String for this request should have been\n'{canonical}'\n\n"
            f"The String-to-Sign should have been\n'{string_to_sign}'\n")
    return SignedRequest(access_key, scope_date, region, service, signed_names)
