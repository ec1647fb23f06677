#!/usr/bin/env python3
"""Checks that every include between the libraries of src/ runs down their order.

  scripts/check-src-layers.py [SOURCE_DIR]     SOURCE_DIR: the repository (default: this one)
  scripts/check-src-layers.py --self-test      plants includes against the order and checks each is caught

The order: base -> crypto -> net and p2p -> mesh -> mesh_client -> app; shell depends on base only;
agent on base, crypto and net (what the agent needs of the desktop, such as the credential store,
reaches it through an interface of its own that app fills in); the model gateway on the mesh
layers below app. Every `#include "<folder>/..."` or `#include <<folder>/...>` that names one of
those folders is checked, in every file of every folder of src/, its `..` resolved (a quoted path
starting with `.` from the including file's folder); an include through a macro is refused, as
this check cannot follow it. Exit 0 when none runs up the
order, 1 otherwise (each reported with its file and line).
"""
import os
import posixpath
import re
import shutil
import sys
import tempfile

MAY_INCLUDE = {
    "base": {"base"},
    "crypto": {"base", "crypto"},
    "net": {"base", "crypto", "net"},
    "p2p": {"base", "crypto", "net", "p2p"},
    "mesh": {"base", "crypto", "net", "p2p", "mesh"},
    "mesh_client": {"base", "crypto", "net", "p2p", "mesh", "mesh_client"},
    "shell": {"base", "shell"},
    "agent": {"base", "crypto", "net", "agent"},
    "gateway": {"base", "crypto", "net", "p2p", "mesh", "mesh_client", "gateway"},
    "app": {"base", "crypto", "net", "p2p", "mesh", "mesh_client", "shell", "agent", "app"},
}
SOURCES = (".cpp", ".hpp", ".h", ".inc", ".ipp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]*)"|<([^>]*)>|([A-Za-z_]\w*))')


def included_folder(src_rel_dir, quoted, angled):
    """The folder of src/ an include names, its `..` and `.` resolved: a quoted path that starts
    with `.` is read from the including file's folder; None for a folder outside src/ or none."""
    target = quoted if quoted is not None else angled
    if quoted is not None and target.startswith("."):
        target = posixpath.join(src_rel_dir, target)
    target = posixpath.normpath(target)
    if target.startswith("../") or "/" not in target:
        return None
    return target.split("/", 1)[0]


def check(root, quiet=False):
    src = os.path.join(root, "src")
    faults = []
    for folder in sorted(os.listdir(src)):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        if folder not in MAY_INCLUDE:
            faults.append(f"src/{folder}/: a library this check does not place in the order")
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        if m.group(3) is not None:
                            faults.append(f"{rel}:{number}: {line.strip()}: an include through a macro, "
                                          "which this check cannot follow")
                            continue
                        src_rel_dir = posixpath.relpath(dirpath.replace(os.sep, "/"), src.replace(os.sep, "/"))
                        named = included_folder(src_rel_dir, m.group(1), m.group(2))
                        if named not in MAY_INCLUDE:
                            continue
                        if named not in MAY_INCLUDE[folder]:
                            faults.append(f"{rel}:{number}: {line.strip()}: {folder} may not depend on "
                                          f"{named}")
    if not quiet:
        for fault in faults:
            print(fault)
    if faults:
        if not quiet:
            print(f"{len(faults)} include(s) against the order of src/", file=sys.stderr)
        return 1
    if not quiet:
        print("src/: every include runs down the order of its libraries")
    return 0


PLANTED = {
    "src/agent/app/portal/sealer.hpp": '#include "shell/keyring.hpp"\n',
    "src/agent/core/deep/x.cpp": "  #  include <app/state/state.hpp>\n",
    "src/shell/tool/main.cpp": '#include "crypto/sha256.hpp"\n',
    "src/base/log.cpp": '#include "net/http.hpp"\n',
    "src/mesh/gram.cpp": '#include "mesh_client/call.hpp"\n',
    "src/agent/core/rel.cpp": '#include "../../shell/keyring.hpp"\n',
    "src/agent/up.cpp": '#include <agent/../app/state.hpp>\n',
    "src/shell/named.cpp": '#define KEYS "app/keys.hpp"\n#include KEYS\n',
}
CLEAN = {
    "src/agent/a.cpp": '#include "agent/b.hpp"\n#include "base/log.hpp"\n#include "net/http.hpp"\n#include <string>\n',
    "src/app/x.cpp": '#include "shell/keyring.hpp"\n#include "agent/app/agent_app.hpp"\n',
    "src/shell/y.cpp": '#include "base/log.hpp"\n#include "shell/z.hpp"\n#include "detail/w.hpp"\n',
    "src/agent/core/x.cpp": '#include "../tools/t.hpp"\n#include "./x_detail.hpp"\n',
}


def self_test():
    scratch = tempfile.mkdtemp()
    try:
        def plant(files):
            shutil.rmtree(os.path.join(scratch, "src"), ignore_errors=True)
            for rel, text in files.items():
                path = os.path.join(scratch, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
        plant(CLEAN)
        if check(scratch, quiet=True) != 0:
            print("self-test: a tree that keeps the order was reported", file=sys.stderr)
            return 1
        for rel, text in PLANTED.items():
            plant({**CLEAN, rel: text})
            if check(scratch, quiet=True) != 1:
                print(f"self-test: {rel} planted against the order was not caught", file=sys.stderr)
                return 1
        print(f"self-test: {len(PLANTED)} planted includes each caught")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return check(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
