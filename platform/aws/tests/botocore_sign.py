"""Signs requests with botocore's SigV4Auth (Debian's python3-botocore) for comparison with our signer.

Usage: botocore_sign.py CASES_JSON

CASES_JSON holds a list of requests: {"method", "url" (absolute, with the query as it goes on the wire),
"headers": [[name, value], ...] (without Host, X-Amz-Date, Authorization, X-Amz-Security-Token: botocore adds
those itself), "body_base64", "access_key", "secret_key", "token" (or null), "region", "service", "time"
("YYYYMMDDTHHMMSSZ")}. Prints a JSON list of {"authorization", "x_amz_date", "canonical_request",
"string_to_sign"}, one per case, in order.
"""

import base64
import datetime
import json
import sys
import types

import botocore.auth
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def fixed_clock(stamp):
    fixed = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")

    class Clock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

        @classmethod
        def now(cls, tz=None):
            return fixed.replace(tzinfo=tz) if tz else fixed

    return types.SimpleNamespace(datetime=Clock)


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    results = []
    real_datetime = botocore.auth.datetime
    for case in cases:
        request = AWSRequest(method=case["method"], url=case["url"], data=base64.b64decode(case["body_base64"]))
        for name, value in case["headers"]:
            request.headers[name] = value
        signer = SigV4Auth(Credentials(case["access_key"], case["secret_key"], case["token"]), case["service"],
                           case["region"])
        # add_auth itself, with its clock fixed to the case's time.
        botocore.auth.datetime = fixed_clock(case["time"])
        try:
            signer.add_auth(request)
        finally:
            botocore.auth.datetime = real_datetime
        authorization = request.headers["Authorization"]
        del request.headers["Authorization"]
        canonical = signer.canonical_request(request)
        results.append({
            "authorization": authorization,
            "x_amz_date": request.headers["X-Amz-Date"],
            "canonical_request": canonical,
            "string_to_sign": signer.string_to_sign(request, canonical),
        })
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
