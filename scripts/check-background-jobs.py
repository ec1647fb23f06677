#!/usr/bin/env python3
"""Checks that background jobs and threads start only through base's helper (src/base/background.hpp).

  scripts/check-background-jobs.py [SOURCE_DIR]     SOURCE_DIR: the repository (default: this one)
  scripts/check-background-jobs.py --self-test      plants jobs in a scratch tree and checks that
                                                    each is reported and the allowed forms are not

The helper catches what leaves a job, logs it with the job's name and keeps the process up; a job
started past it that throws ends the process (a pool's or a thread's body) or vanishes unlogged (a
detached coroutine). Under src/, outside the helper's own files, this reports with file and line:
  - asio's post() and defer() of work to an executor, a strand or a context. Allowed: a post that
    the calling coroutine awaits (its token use_awaitable or deferred), and one that hands a
    completion back to the operation a waiter awaits, marked by a comment holding `completion:` on
    the call's line or in the comment lines right above it;
  - a std::thread or std::jthread constructed with a body (a temporary, a named variable, or an
    emplace_back into a vector of threads); one taken from base::start_thread or
    base::start_waited_thread is allowed;
  - co_spawn() with the token detached (bound to a cancellation slot or not), and with a handler
    whose body is empty, which drops the coroutine's exception unread.
Comments and string literals are not read as code. Exit 0 when there is none, 1 otherwise.
"""
import importlib.util
import os
import re
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_testing_calls", os.path.join(_here, "check-testing-calls.py"))
_calls = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_calls)
blank_comments_and_strings = _calls.blank_comments_and_strings

SOURCES = (".cpp", ".hpp", ".h", ".inc", ".ipp", ".cc")
# The helper itself, which alone posts, spawns and constructs threads by hand.
HELPER = ("src/base/background.hpp", "src/base/background.cpp")
HINT = "(start it through base::start_job, spawn_detached or start_thread)"

POST = re.compile(r"\b(post|defer)\s*\(")
AWAITED = re.compile(r"\b(use_awaitable|deferred)\b")
MARKER = "completion:"
THREAD = re.compile(r"\bstd\s*::\s*(j?thread)\b(?!\s*::)")
THREAD_VECTORS = re.compile(r"\bstd\s*::\s*vector\s*<\s*std\s*::\s*j?thread\s*>\s*(\w+)")
FROM_HELPER = re.compile(r"^\s*(?:::\s*)?(?:base\s*::\s*)?start_(?:waited_)?thread\s*\(")
CO_SPAWN = re.compile(r"\bco_spawn\s*\(")
DETACHED = re.compile(r"\bdetached\b")
EMPTY_HANDLER = re.compile(
    r"\(\s*(?:const\s+)?(?:std\s*::\s*)?exception_ptr\s*(?:const\s*)?&?\s*\w*\s*\)\s*(?:mutable\s*)?(?:noexcept\s*)?\{\s*\}")


def arguments(code, open_paren):
    """The index after the ')' that closes the list opening at `open_paren`."""
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def qualifier(code, start):
    """The name before `::` ahead of `start` ('' when the name stands alone or after . or ->)."""
    m = re.search(r"(\w+)\s*::\s*$", code[:start])
    return m.group(1) if m else ""


def marked(lines, line):
    """Whether line `line` (1-based) of the raw text, or the comment lines right above it, hold the
    marker."""
    if MARKER in lines[line - 1]:
        return True
    i = line - 2
    while i >= 0 and lines[i].lstrip().startswith("//"):
        if MARKER in lines[i]:
            return True
        i -= 1
    return False


def jobs_in(path, text):
    code = blank_comments_and_strings(text)
    lines = text.split("\n")
    found = []

    def line_of(at):
        return code.count("\n", 0, at) + 1

    def report(at, what):
        found.append(f"{path}:{line_of(at)}: {what} {HINT}")

    for m in POST.finditer(code):
        if qualifier(code, m.start()) != "asio":
            continue
        end = arguments(code, m.end() - 1)
        if AWAITED.search(code[m.end():end]) or marked(lines, line_of(m.start())):
            continue
        report(m.start(), f"asio::{m.group(1)}() of a job past the helper")
    for m in THREAD.finditer(code):
        rest = code[m.end():]
        body = re.match(r"\s*(?:\w+\s*)?([({])", rest)
        if not body:
            continue  # a declaration, a type named in a template, a member without a body yet
        open_at = m.end() + body.start(1)
        close_at = arguments(code, open_at)
        inside = code[open_at + 1:close_at - 1]
        if not inside.strip() or FROM_HELPER.match(inside):
            continue
        report(m.start(), f"a std::{m.group(1)} constructed past the helper")
    for vector in set(THREAD_VECTORS.findall(code)):
        for m in re.finditer(r"\b" + re.escape(vector) + r"\s*(?:\.|->)\s*(emplace_back|push_back|emplace)\s*\(", code):
            end = arguments(code, m.end() - 1)
            if FROM_HELPER.match(code[m.end():end - 1]) or THREAD.match(code[m.end():end - 1].lstrip()):
                continue  # the helper's thread, or one the rule above reports
            report(m.start(), f"a thread made in place in {vector} past the helper")
    for m in CO_SPAWN.finditer(code):
        end = arguments(code, m.end() - 1)
        args = code[m.end():end]
        if DETACHED.search(args):
            report(m.start(), "co_spawn() detached, its exception unread")
        elif EMPTY_HANDLER.search(args):
            report(m.start(), "co_spawn() with a handler that drops its exception")
    return found


def check(root):
    found = []
    src = os.path.join(root, "src")
    for folder, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel in HELPER:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                found += jobs_in(rel, f.read())
    return found


PLANTED = {
    # Each reported: every way of starting a job past the helper.
    "src/a/planted.cpp": (
        "void start(App& app) {\n"
        "  boost::asio::post(app.blocking, [store] { sweep(*store); });\n"
        "  asio::defer(strand_, [self] { self->close(); });\n"
        "  std::thread([note] { send(note); }).detach();\n"
        "  std::thread worker([&] { work(); });\n"
        "  thread_ = std::jthread{[this] { run(); }};\n"
        "  std::vector<std::thread> threads;\n"
        "  threads.emplace_back([&] { io.run(); });\n"
        "  asio::co_spawn(executor, reader(std::move(shares)), asio::detached);\n"
        "  boost::asio::co_spawn(io_, run(self),\n"
        "                        asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));\n"
        "  asio::co_spawn(strand, serve(socket), [keep](std::exception_ptr) {});\n"
        "}\n", 9),
    # None reported: the helper's forms, awaited and marked posts, threads declared or taken from
    # the helper, awaited spawns, other functions named post, mentions in comments and strings.
    "src/a/allowed.cpp": (
        "void start(App& app) {\n"
        "  base::start_job(app.blocking, \"attachment sweep\", [store] { sweep(*store); });\n"
        "  base::spawn_detached(executor, \"mesh reader\", reader(std::move(shares)));\n"
        "  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);\n"
        "  // The waiter's completion: the handler resumes it on its own executor.\n"
        "  // completion: hands the result back to the awaiting operation\n"
        "  asio::post(home, std::move(handler));\n"
        "  asio::defer(w.executor, std::move(h));  // completion: the waiter's handler\n"
        "  shell::post([] { quit(); });\n"
        "  post([this] { g_bus_get(); });\n"
        "  std::thread thread_;\n"
        "  std::thread ending;\n"
        "  const auto n = std::thread::hardware_concurrency();\n"
        "  std::thread probe = base::start_waited_thread(\"probe\", failure, [&] { look(); });\n"
        "  thread_ = base::start_thread(\"writer\", [this] { run(); });\n"
        "  std::vector<std::thread> threads;\n"
        "  threads.emplace_back(base::start_thread(\"runtime\", [&] { io.run(); }));\n"
        "  auto v = asio::co_spawn(executor, answer(), asio::use_future);\n"
        "  asio::co_spawn(strand, serve(socket), [keep](std::exception_ptr e) { note(e); });\n"
        "  // asio::post(pool, job); std::thread([] {}); co_spawn(x, y, asio::detached)\n"
        "  const char* t = \"asio::post(pool, job) co_spawn(a, b, detached)\";\n"
        "  crypto_sign_verify_detached(sig, m, n, key);\n"
        "}\n", 0),
    # base is held to the rule as well, outside the helper's own files.
    "src/base/runtime_like.cpp": ("void f() { std::thread([] { loop(); }).detach(); }\n", 1),
    "src/base/background.hpp": ("void f() { boost::asio::post(ex, Job{name, fn}); std::thread(Job{}); }\n", 0),
}


def self_test():
    return _calls.self_test(PLANTED, check)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = check(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} job(s) started past base's helper")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
