#!/usr/bin/env python3
"""Prints, or compares, what CTest would run in a build tree: every test's name with its labels
and the properties that decide how it runs (its own process, locks, fixtures, environment).

  scripts/test-list.py BUILD_DIR > before.txt       the listing of one tree
  scripts/test-list.py BUILD_DIR --compare FILE     differences from a saved listing (exit 1 if any)
  scripts/test-list.py BUILD_A BUILD_B              differences between two trees (exit 1 if any)

A change to how tests are built (which executable holds a case, how sources are batched) must
leave this listing as it was. The command's program path and the working directory may differ,
so only the program's arguments after the executable are kept, with the build tree's path
written as <build>.
"""
import difflib
import json
import os
import subprocess
import sys

KEPT = ("LABELS", "ENVIRONMENT", "RESOURCE_LOCK", "FIXTURES_SETUP", "FIXTURES_REQUIRED",
        "FIXTURES_CLEANUP", "TIMEOUT", "RUN_SERIAL", "WILL_FAIL", "SKIP_RETURN_CODE", "DEPENDS",
        "PROCESSORS", "DISABLED")


def listing(build_dir):
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    # Paths into the build tree differ between trees; name them alike.
    out = out.replace(os.path.realpath(build_dir), "<build>")
    tests = json.loads(out)["tests"]
    lines = []
    for t in tests:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        command = t.get("command", [])
        # The program itself may move; what it is asked to run may not.
        args = command[1:]
        parts = [t["name"], "labels=" + ";".join(props.get("LABELS", []) or [])]
        for key in KEPT[1:]:
            if key in props:
                value = props[key]
                if isinstance(value, list):
                    value = ";".join(str(v) for v in value)
                parts.append(f"{key}={value}")
        parts.append("args=" + " ".join(args))
        lines.append("\t".join(parts))
    return sorted(lines)


def main(argv):
    if len(argv) == 2:
        print("\n".join(listing(argv[1])))
        return 0
    if len(argv) == 4 and argv[2] == "--compare":
        with open(argv[3]) as f:
            old = [line.rstrip("\n") for line in f if line.strip()]
        new = listing(argv[1])
    elif len(argv) == 3:
        old, new = listing(argv[1]), listing(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    diff = list(difflib.unified_diff(old, new, "before", "after", lineterm="", n=0))
    if diff:
        print("\n".join(diff))
        print(f"test lists differ ({len(old)} tests before, {len(new)} after)", file=sys.stderr)
        return 1
    labels = {label for line in new for label in line.split("\t")[1][len("labels="):].split(";") if label}
    print(f"same {len(new)} tests with the same labels ({len(labels)} labels) and properties")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
