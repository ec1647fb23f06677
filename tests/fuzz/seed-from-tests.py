#!/usr/bin/env python3
"""seed-from-tests.py <output dir>: writes the fuzz targets' seed corpora (<output dir>/<target>/)
from the fixtures of the unit tests: the raw JSON strings of the JSON, record, IPC and address tests,
the wire bytes (hex) of the mesh tests, and messages of the chat store tests. The fuzz build runs it
whenever a test source changes."""
import base64
import hashlib
import json
import pathlib
import re
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests"
SEEDS = pathlib.Path(sys.argv[1])
RAW = re.compile(r'R"\((.*?)\)"', re.S)
HEX = re.compile(r'"((?:[0-9a-f]{2} )+[0-9a-f]{2})"')


def raw_strings(*paths):
    out = []
    for path in paths:
        out += [m.encode() for m in RAW.findall((TESTS / path).read_text())]
    return out


def write(target, items):
    folder = SEEDS / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for item in sorted(set(items)):
        (folder / hashlib.sha1(item).hexdigest()[:16]).write_bytes(item)


def parses(item):
    try:
        json.loads(item)
        return True
    except ValueError:
        return False


json_texts = raw_strings("base/json_reader_test.cpp", "base/json_record_test.cpp", "base/json_writer_test.cpp",
                         "base/json_enum_test.cpp")
write("json_reader", json_texts + [b"[" * 127 + b"]" * 127, b"[" * 128 + b"]" * 128])

records = raw_strings("app/pairing/pair_records_test.cpp", "app/tray/tray_records_test.cpp",
                      "app/vault/vault_meta_test.cpp")
write("records", records)

write("ipc", raw_strings("shell/ipc_protocol_test.cpp", "app/ipc/command_args_test.cpp"))

write("mcp_message", raw_strings("agent/mcp/mcp_http_adapter_test.cpp", "agent/mcp/mcp_outside_input_test.cpp") +
      [b'{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"}]}}',
       b'{"jsonrpc":"2.0","id":2,"result":' + b"[" * 200 + b"]" * 200 + b"}"])

tickets = [t for t in raw_strings("app/pairing/pair_records_test.cpp") if b'"eph"' in t]
migration = [b"vxpair1:" + base64.urlsafe_b64encode(t).rstrip(b"=") for t in tickets]
write("readers", migration + [b"vxpair1: \n" + m[8:] + b"\t" for m in migration] +
      raw_strings("p2p/node_address_test.cpp"))

# A selector byte for three records of the schema's file that the test covers (the target's table
# lists the records of mesh_frame, mesh_identity and mesh_social in that order), in turn.
def count(proto):
    return len(re.findall(r"^message ", (ROOT / "proto" / proto).read_text(), re.M))

frame, identity = count("mesh_frame.proto"), count("mesh_identity.proto")
ranges = {"frame": range(0, frame), "identity": range(frame, frame + identity),
          "social": range(frame + identity, frame + identity + count("mesh_social.proto"))}
mesh = []
for test, selectors in [("frame_codec_test.cpp", ranges["frame"]), ("decode_error_test.cpp", ranges["frame"]),
                        ("identity_codec_test.cpp", ranges["identity"]),
                        ("signed_payload_test.cpp", ranges["identity"]),
                        ("social_codec_test.cpp", ranges["social"])]:
    for i, wire in enumerate(HEX.findall((TESTS / "mesh" / test).read_text())):
        picked = {selectors[(i + k) % len(selectors)] for k in range(3)}
        mesh += [bytes([s]) + bytes.fromhex(wire) for s in picked]
write("mesh", mesh)

messages = [m for m in raw_strings("app/local_store/chat_store_test.cpp") if parses(m)]
chat = []
for query in [b"", b"hello", b"  Hi ", b"a_b%"]:
    chat.append(b"\x05" + query + b"\n[" + b",".join(messages[:8]) + b"]")
chat.append(b"\x02x\n[" + b'{"id":"1","text":"x"},{"id":"1","text":"y"},"bare x",{"media":{"note":"X"}}' + b"]")
write("chat_search", chat)

manifests = raw_strings("app/updater/updater_basics_test.cpp", "app/updater/updater_outside_input_test.cpp")
offer = (b'{"version":"1.1.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":'
         b'{"url":"https://h.example/p","signature":"s","size":10},"windows-x86_64":{"url":7}},"force":true}')
write("update_manifest", manifests + [offer, b"[" * 127 + b"]" * 127, b"[" * 128 + b"]" * 128])

write("app_request", raw_strings("agent/app/protocol/app_request_test.cpp"))

# Small packages: a plug-in with a nested root, a skipped folder entry, a binary file and a
# refused path.
def zipped(members):
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members:
            archive.writestr(name, content)
    return out.getvalue()

write("packages", [
    zipped([("demo/zel-plugin/plugin.json", '{"name":"demo"}'), ("demo/skills/s/SKILL.md", "---\nname: s\n---\nx"),
            ("demo/", ""), ("demo/icon.png", b"\x89PNG")]),
    zipped([("zel-expert/expert.json", "{}"), ("meta.json", '{"name":"e"}'), ("__MACOSX/._x", "x")]),
    zipped([("../escape.md", "x")]),
    zipped([("bad.txt", b"\xff\xfe")]),
])
