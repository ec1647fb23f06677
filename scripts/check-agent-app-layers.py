#!/usr/bin/env python3
"""Checks that the includes inside src/agent/app run only down the order of its folders.

  scripts/check-agent-app-layers.py [SOURCE_DIR]      SOURCE_DIR: the repository (default: this one)

The order is the numbered list of src/agent/app/README.md, lowest layer first: each line starts with
"<n>. `<folder>/`" (the root is "./"). A file of src/agent/app may include headers of its own folder
and of folders listed before it. Every `#include "..."` that names a file of src/agent/app is
checked; an include that names a folder listed after the includer's, a file in a folder the list
does not name and a listed folder that does not exist are each reported with the file and the line.
Exit 0 when there is none, 1 otherwise, 2 when the list cannot be read.
"""
import os
import re
import sys

APP = os.path.join("src", "agent", "app")
MAP = os.path.join(APP, "README.md")
SOURCES = (".cpp", ".hpp", ".h", ".inc", ".ipp")
MAP_LINE = re.compile(r"^\s*(\d+)\.\s+`([^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_order(path):
    order = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = MAP_LINE.match(line)
            if not m:
                continue
            folder = m.group(2).strip().rstrip("/") or "."
            if folder in order:
                raise ValueError(f"{path}:{number}: {folder}/ is listed twice")
            order[folder] = (len(order), number)
    if not order:
        raise ValueError(f"{path}: no numbered folder lines")
    return order


def folder_of(rel):
    """The folder of a path relative to src/agent/app: its first component, "." at the root."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else "."


def target_of(include, source_dir, app_dir):
    """The path under src/agent/app that an include names, or None when it names none."""
    if include.startswith("agent/app/"):
        return include[len("agent/app/"):]
    # A relative include is looked up beside the including file first.
    beside = os.path.normpath(os.path.join(source_dir, include))
    rel = os.path.relpath(beside, app_dir)
    if os.path.exists(beside) and not rel.startswith(".."):
        return rel.replace(os.sep, "/")
    return None


def check(root):
    app_dir = os.path.join(root, APP)
    try:
        order = read_order(os.path.join(root, MAP))
    except (OSError, ValueError) as e:
        print(f"cannot read the order of src/agent/app: {e}", file=sys.stderr)
        return 2
    faults = []
    for folder, (_, number) in order.items():
        if not os.path.isdir(os.path.join(app_dir, folder)):
            faults.append(f"{MAP}:{number}: {folder}/ is listed but no such folder exists")
    for folder in sorted(os.listdir(app_dir)):
        if os.path.isdir(os.path.join(app_dir, folder)) and folder not in order:
            faults.append(f"{APP}/{folder}/: a folder the order in {MAP} does not name")
    for dirpath, dirnames, filenames in os.walk(app_dir):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, app_dir).replace(os.sep, "/")
            own = folder_of(rel)
            if own not in order:
                continue  # reported above, once for the folder
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = target_of(m.group(1), dirpath, app_dir)
                    if target is None:
                        continue
                    theirs = folder_of(target)
                    where = f"{APP}/{rel}:{number}: #include \"{m.group(1)}\""
                    if theirs not in order:
                        faults.append(f"{where}: {theirs}/ is not in the order of {MAP}")
                    elif order[theirs][0] > order[own][0]:
                        faults.append(f"{where} runs up the order: {theirs}/ (line {order[theirs][1]}"
                                      f" of the map) comes after {own}/ (line {order[own][1]})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) or folder(s) against the order of {MAP}", file=sys.stderr)
        return 1
    print(f"src/agent/app: every include runs down the order of its {len(order)} folders")
    return 0


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return check(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
