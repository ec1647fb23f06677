#!/usr/bin/env python3
"""A scripted language server for the LSP client's tests.

fake_lsp_server.py SCRIPT LOG: SCRIPT is a JSON array of runs, one per start of the server (the
number of earlier starts is the number of "start" lines in LOG); each run is a list of steps. Every
message read is appended to LOG as one JSON line. Steps:
  {"read": METHOD}     read messages until one with this method (a request's id is remembered)
  {"read_reply": true} read messages until one without a method (a reply to us)
  {"reply": OBJ}       send OBJ with "jsonrpc" and the remembered id
  {"send": OBJ}        send OBJ as it is
  {"raw": TEXT}        write TEXT (latin-1 bytes) unframed
  {"big": N}           frame a JSON string body of exactly N bytes
  {"sleep": SECONDS}
  {"flood": true}      from now on, after each chunk read from input, publish a diagnostics list
  {"serve": true}      answer every request with a null result until input ends
When the steps are done the server keeps reading its input until it ends (unless "exit" is given).
"""
import json
import os
import sys
import time

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
runs = 0
if os.path.exists(log_path):
    with open(log_path) as f:
        runs = sum(1 for line in f if line.startswith('"start"'))
steps = script[min(runs, len(script) - 1)]


def log(value):
    with open(log_path, "a") as f:
        f.write(json.dumps(value) + "\n")


log("start")
buf = b""
flood = False
last_id = None


def write(data):
    while data:
        n = os.write(1, data)
        data = data[n:]


def frame(obj):
    body = json.dumps(obj).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


FLOOD = frame({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
               "params": {"uri": "file:///flood", "diagnostics": [{"message": "x" * 2000}]}})


def read_message():
    global buf
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            length = None
            for header in buf[:end].decode().split("\r\n"):
                if header.startswith("Content-Length:"):
                    length = int(header.split(":", 1)[1])
            if len(buf) >= end + 4 + length:
                body = buf[end + 4 : end + 4 + length]
                buf = buf[end + 4 + length :]
                message = json.loads(body)
                log(message)
                return message
        chunk = os.read(0, 65536)
        if not chunk:
            sys.exit(0)
        buf += chunk
        if flood:
            write(FLOOD)


for step in steps:
    if "read" in step:
        while True:
            message = read_message()
            if message.get("method") == step["read"]:
                last_id = message.get("id")
                break
    elif "read_reply" in step:
        while "method" in read_message():
            pass
    elif "reply" in step:
        write(frame(dict({"jsonrpc": "2.0", "id": last_id}, **step["reply"])))
    elif "send" in step:
        write(frame(step["send"]))
    elif "raw" in step:
        write(step["raw"].encode("latin-1"))
    elif "big" in step:
        n = step["big"]
        write(b"Content-Length: %d\r\n\r\n" % n + b'"' + b"a" * (n - 2) + b'"')
    elif "sleep" in step:
        time.sleep(step["sleep"])
    elif "flood" in step:
        flood = True
    elif "serve" in step:
        while True:
            message = read_message()
            if "id" in message and "method" in message:
                write(frame({"jsonrpc": "2.0", "id": message["id"], "result": None}))
    elif "exit" in step:
        sys.exit(0)

while True:
    read_message()
