#!/usr/bin/env python3
"""Checks that no product code calls a test-only function.

  scripts/check-testing-calls.py [SOURCE_DIR]     SOURCE_DIR: the repository (default: this one)
  scripts/check-testing-calls.py --self-test      plants calls in a scratch tree and checks that
                                                  each is reported and the allowed forms are not

Functions whose names start with `testing_` exist for the tests alone (holding packets, dropping
them, counting what happened). Under src/ such a function may be declared, defined, and called from
the body of another `testing_` function (the public hook handing on to the internal one); a call
from any other function body is reported with the file, the line and the function it sits in.
Comments and string literals are not read. Exit 0 when there is none, 1 otherwise.
"""
import os
import re
import sys
import tempfile

SOURCES = (".cpp", ".hpp", ".h", ".inc", ".ipp")
CALL = re.compile(r"\btesting_\w+\s*\(")
# The text before a function body's brace: its name, its parameters and what may follow them.
FUNCTION_HEAD = re.compile(
    r"(?:[\w:~]+::)?(~?\w+)\s*\((?:[^()]|\([^()]*\))*\)\s*"
    r"(?:const|noexcept(?:\([^()]*\))?|override|final|mutable|&|&&|->\s*[^{;]+|\s)*$")
# A constructor's member initialisers: the function's name is before the colon.
INITIALISERS = re.compile(r"\)\s*(?:noexcept\s*)?:\s*[\w:]+\s*[({][^{};]*[)}]\s*(?:,\s*[\w:]+\s*[({][^{};]*[)}]\s*)*$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof"}


def blank_comments_and_strings(text):
    """The text with comments and literals replaced by spaces (newlines kept, so lines count)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_bodies(code):
    """(start, end, name) of every function body: the outermost braces that follow a function head."""
    bodies = []
    stack = []  # (position of "{", name or None)
    statement_start = 0
    for i, c in enumerate(code):
        if c == "{":
            head = code[statement_start:i]
            name = None
            if not any(s[1] for s in stack):  # a function inside a function is a lambda's part
                stripped = INITIALISERS.sub(")", head.rstrip())
                m = FUNCTION_HEAD.search(stripped)
                if m and m.group(1) not in NOT_FUNCTIONS:
                    name = m.group(1)
            stack.append((i, name))
            statement_start = i + 1
        elif c == "}":
            if stack:
                start, name = stack.pop()
                if name:
                    bodies.append((start, i, name))
            statement_start = i + 1
        elif c == ";":
            statement_start = i + 1
    return bodies


def calls_in(path, text):
    code = blank_comments_and_strings(text)
    bodies = function_bodies(code)
    found = []
    for m in CALL.finditer(code):
        inside = [b for b in bodies if b[0] < m.start() < b[1]]
        if not inside:
            continue  # a declaration, or a definition's own head
        name = inside[-1][2]
        if name.startswith("testing_"):
            continue
        line = code.count("\n", 0, m.start()) + 1
        found.append(f"{path}:{line}: {m.group(0).rstrip('( ')}() called in {name}(), which is not test-only")
    return found


def check(root):
    found = []
    src = os.path.join(root, "src")
    for folder, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                found += calls_in(os.path.relpath(path, root), f.read())
    return found


PLANTED = {
    # Each reported: a product function calling a test-only one, also through a lambda and a member.
    "src/a/planted.cpp": (
        "void Sender::send(int n) {\n"
        "  if (n > 0) testing_drop(true);\n"
        "}\n"
        "int run() {\n"
        "  auto f = [&] { return core->testing_counts(); };\n"
        "  return f();\n"
        "}\n", 2),
    # None reported: declarations, a testing_ body handing on, mentions in comments and strings.
    "src/a/allowed.hpp": (
        "class Endpoint {\n"
        " public:\n"
        "  void testing_drop(bool drop);\n"
        "  int testing_counts() const { return core_->testing_counts(); }\n"
        "  // testing_drop(true) drops every packet\n"
        "  const char* name() const { return \"testing_drop(\"; }\n"
        "};\n"
        "void Endpoint::testing_drop(bool drop) { core_->testing_drop(drop); }\n"
        "Endpoint::Endpoint() : count_(0) { if (x) { y(); } }\n", 0),
}


def self_test(planted=None, check_tree=None):
    """Plants each file of `planted` (path: (text, reports expected)) in a scratch tree and checks
    that `check_tree` reports each as often as expected; the other checks share it."""
    planted = PLANTED if planted is None else planted
    check_tree = check if check_tree is None else check_tree
    with tempfile.TemporaryDirectory() as root:
        for rel, (text, _) in planted.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)
        found = check_tree(root)
        ok = True
        for rel, (_, expected) in planted.items():
            got = [line for line in found if line.startswith(rel + ":")]
            if len(got) != expected:
                print(f"self-test: {rel}: expected {expected} report(s), got {len(got)}:")
                for line in got:
                    print("  " + line)
                ok = False
        print("self-test: " + ("passed" if ok else "FAILED"))
        return 0 if ok else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = check(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} call(s) of test-only functions from product code")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
