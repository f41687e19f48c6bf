#!/usr/bin/python3
"""Looks at an AWS emulator from outside, with Debian's boto3, for the LocalStack dependency's tests.

Usage: aws_check.py ENDPOINT COMMAND ARGS...
  queues                      the queue names, sorted, one a line
  send QUEUE BODY             sends one message (a FIFO queue gets a group id)
  count QUEUE                 visible plus in-flight messages of the queue
  put-event BUS SOURCE TYPE   puts one event on the bus; prints the failed entry count
  receive QUEUE SECONDS       receives until a message arrives or the time is up; prints the body or nothing
  code-sha FUNCTION           the function's CodeSha256
  buses                       the event bus names, one a line
  targets RULE BUS            the target ids of the rule, one a line
  provision SECONDS           waits up to SECONDS for the health document, then creates the queues bench-q and
                              bench-q.fifo, the bus bench-bus and the rule bench-rule sending to bench-q
  zip-sha SOURCE_DIR          base64 SHA-256 of the function archive of SOURCE_DIR, made here with zipfile in
                              the documented layout (ENDPOINT is not used)
The queue URLs the emulator gives name a host that need not resolve: every request goes to ENDPOINT and the
URL is only passed as QueueUrl.
"""
import base64
import hashlib
import io
import os
import sys
import time
import zipfile

import boto3
from botocore.config import Config


def client(endpoint, service):
    return boto3.client(service, endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="chek",
                        aws_secret_access_key="chek",
                        config=Config(retries={"max_attempts": 1}, connect_timeout=3, read_timeout=30))


def queue_url(sqs, name):
    return sqs.get_queue_url(QueueName=name)["QueueUrl"]


def function_archive(source_dir):
    names = []
    for root, _dirs, files in os.walk(source_dir, followlinks=True):
        for f in files:
            path = os.path.join(root, f)
            if os.path.isfile(path):
                names.append(os.path.relpath(path, source_dir).replace(os.sep, "/"))
    names.sort(key=lambda n: n.encode())
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name in names:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o100755 << 16
            with open(os.path.join(source_dir, name), "rb") as fh:
                archive.writestr(info, fh.read(), compresslevel=6)
    return out.getvalue()


def main(argv):
    endpoint, command, args = argv[1], argv[2], argv[3:]
    if command == "queues":
        sqs = client(endpoint, "sqs")
        for name in sorted(url.rsplit("/", 1)[1] for url in sqs.list_queues().get("QueueUrls", [])):
            print(name)
    elif command == "send":
        sqs = client(endpoint, "sqs")
        extra = {"MessageGroupId": "g"} if args[0].endswith(".fifo") else {}
        sqs.send_message(QueueUrl=queue_url(sqs, args[0]), MessageBody=args[1], **extra)
    elif command == "count":
        sqs = client(endpoint, "sqs")
        attrs = sqs.get_queue_attributes(
            QueueUrl=queue_url(sqs, args[0]),
            AttributeNames=["ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"])["Attributes"]
        print(int(attrs["ApproximateNumberOfMessages"]) + int(attrs["ApproximateNumberOfMessagesNotVisible"]))
    elif command == "put-event":
        events = client(endpoint, "events")
        out = events.put_events(Entries=[{"EventBusName": args[0], "Source": args[1], "DetailType": args[2],
                                          "Detail": '{"n": 1}'}])
        print(out["FailedEntryCount"])
    elif command == "receive":
        sqs = client(endpoint, "sqs")
        url = queue_url(sqs, args[0])
        deadline = time.monotonic() + float(args[1])
        while time.monotonic() < deadline:
            got = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=1, MaxNumberOfMessages=1).get("Messages", [])
            if got:
                print(got[0]["Body"])
                return 0
        return 0
    elif command == "code-sha":
        lam = client(endpoint, "lambda")
        print(lam.get_function(FunctionName=args[0])["Configuration"]["CodeSha256"])
    elif command == "buses":
        events = client(endpoint, "events")
        for bus in events.list_event_buses()["EventBuses"]:
            print(bus["Name"])
    elif command == "targets":
        events = client(endpoint, "events")
        for t in events.list_targets_by_rule(Rule=args[0], EventBusName=args[1])["Targets"]:
            print(t["Id"])
    elif command == "provision":
        import json
        import urllib.request
        deadline = time.monotonic() + float(args[0])
        while True:
            try:
                with urllib.request.urlopen(endpoint + "/_localstack/health", timeout=2) as answer:
                    states = json.load(answer)["services"]
                    if all(states.get(n) in ("available", "running") for n in ("sqs", "events")):
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                print("not ready", file=sys.stderr)
                return 1
            time.sleep(0.1)
        sqs = client(endpoint, "sqs")
        url = sqs.create_queue(QueueName="bench-q")["QueueUrl"]
        arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        fifo = sqs.create_queue(QueueName="bench-q.fifo",
                                Attributes={"FifoQueue": "true", "ContentBasedDeduplication": "true"})["QueueUrl"]
        sqs.get_queue_attributes(QueueUrl=fifo, AttributeNames=["QueueArn"])
        events = client(endpoint, "events")
        events.create_event_bus(Name="bench-bus")
        events.put_rule(Name="bench-rule", EventBusName="bench-bus", EventPattern='{"source": ["bench"]}')
        events.put_targets(Rule="bench-rule", EventBusName="bench-bus", Targets=[{"Id": "t", "Arn": arn}])
    elif command == "zip-sha":
        print(base64.b64encode(hashlib.sha256(function_archive(args[0])).digest()).decode())
    else:
        print("unknown command " + command, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
