#!/usr/bin/env python3
"""Checks that background jobs and threads start only through base's helper (src/base/background.hpp).

  scripts/check-background-jobs.py [SOURCE_DIR]     SOURCE_DIR: the repository (default: this one)
  scripts/check-background-jobs.py --self-test      plants jobs in a scratch tree and checks that
                                                    each is reported and the allowed forms are not

The helper catches what leaves a job, logs it with the job's name and keeps the process up; a job
started past it that throws ends the process (a pool's or a thread's body) or vanishes unlogged (a
detached coroutine). Under src/, outside the helper's own files, this reports with file and line:
  - asio's post() and defer() of work to an executor, a strand or a context, and dispatch() to the
    blocking pool, also through an alias of asio's namespace or a using-declaration. Allowed: a post that
    the calling coroutine awaits (its token use_awaitable or deferred), and one that hands a
    completion back to the operation a waiter awaits, marked by a comment holding `completion:` on
    the call's line or in the comment lines right above it;
  - a std::thread or std::jthread constructed with a body (a temporary, a named variable, or an
    emplace_back into a vector of threads); one taken from base::start_thread or
    base::start_waited_thread is allowed;
  - a std::thread or std::jthread member made in a constructor's initialiser list, other than one
    taken from the helper or moved in;
  - a thread started by std::async, pthread_create or g_thread_new / g_thread_try_new;
  - co_spawn() with the token detached (bound to a cancellation slot or not), and with a handler
    (a lambda, whatever its parameters) whose body is empty, which drops the coroutine's exception
    unread.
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

POST = re.compile(r"\b(post|defer|dispatch)\s*\(")
# A name that stands for asio's namespace in a file: an alias of it, or (as '') any name when its
# functions are brought in by a using-declaration or directive.
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?(?:boost\s*::\s*)?asio\s*;")
USING = re.compile(r"\busing\s+(?:namespace\s+(?:::\s*)?(?:boost\s*::\s*)?asio\s*;|"
                   r"(?:::\s*)?(?:boost\s*::\s*)?asio\s*::\s*(post|defer|dispatch)\s*;)")
# Threads started past std::thread: each is reported wherever it is called.
OTHER_THREADS = re.compile(r"\b(?:std\s*::\s*async|pthread_create|g_thread_new|g_thread_try_new)\s*\(")
# What the blocking pool goes by as dispatch's target: a dispatch there starts a job on a worker
# that nothing guards, one to a strand or the io context runs inline or under the runtime's guard.
POOL = re.compile(r"blocking|pool|workers")
# A thread moved in, not made: what an initialiser list of a thread member may hold.
MOVED = re.compile(r"^\s*(?:std\s*::\s*move\s*\(\s*[\w.>-]+\s*\)|\w+)\s*$")
THREAD_MEMBERS = re.compile(r"\bstd\s*::\s*j?thread\s+(\w+)\s*(?:;|\{\s*\})")
AWAITED = re.compile(r"\b(use_awaitable|deferred)\b")
MARKER = "completion:"
THREAD = re.compile(r"\bstd\s*::\s*(j?thread)\b(?!\s*::)")
THREAD_VECTORS = re.compile(r"\bstd\s*::\s*vector\s*<\s*std\s*::\s*j?thread\s*>\s*(\w+)")
FROM_HELPER = re.compile(r"^\s*(?:::\s*)?(?:base\s*::\s*)?start_(?:waited_)?thread\s*\(")
CO_SPAWN = re.compile(r"\bco_spawn\s*\(")
DETACHED = re.compile(r"\bdetached\b")
# A lambda whose body is empty, as co_spawn's last argument: it drops the exception whatever its
# parameters are (an exception_ptr, a generic one, the value beside it).
EMPTY_HANDLER = re.compile(
    r"^\s*\[[^\]]*\]\s*\([^()]*\)\s*(?:mutable\s*)?(?:noexcept\s*)?(?:->\s*void\s*)?\{\s*\}\s*$")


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


def last_argument(code, open_paren):
    """The text of the last top-level argument of the list opening at `open_paren`."""
    depth = 0
    begin = open_paren + 1
    for i in range(open_paren, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                return code[begin:i]
        elif code[i] == "," and depth == 1:
            begin = i + 1
    return code[begin:]


def first_argument(code, open_paren):
    """The text of the first top-level argument of the list opening at `open_paren`."""
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                return code[open_paren + 1:i]
        elif code[i] == "," and depth == 1:
            return code[open_paren + 1:i]
    return code[open_paren + 1:]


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

    names = {"asio"} | set(ALIAS.findall(code))
    unqualified = bool(USING.search(code))
    for m in POST.finditer(code):
        name = qualifier(code, m.start())
        standalone = name == "" and not re.search(r"(?:\.|->|::|\w\s)\s*$", code[:m.start()])
        if name not in names and not (unqualified and standalone):
            continue
        end = arguments(code, m.end() - 1)
        if m.group(1) == "dispatch" and not POOL.search(first_argument(code, m.end() - 1)):
            continue  # run at once on the executor it is called on, or on an io thread that logs it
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
    for m in OTHER_THREADS.finditer(code):
        report(m.start(), f"a thread started by {code[m.start():m.end() - 1].replace(' ', '')}() past the helper")
    for member in set(THREAD_MEMBERS.findall(code)):
        # Made in a constructor's initialiser list: after its ':' or a ',' between two initialisers.
        for m in re.finditer(r"[:,]\s*" + re.escape(member) + r"\s*([({])", code):
            if code[m.start()] == ":" and code[m.start() - 1:m.start()] == ":":
                continue  # a qualified name, not an initialiser list
            open_at = m.start(1)
            inside = code[open_at + 1:arguments(code, open_at) - 1]
            if not inside.strip() or FROM_HELPER.match(inside) or MOVED.match(inside):
                continue
            report(m.start(1), f"a thread member {member} made past the helper")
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
        elif EMPTY_HANDLER.match(last_argument(code, m.end() - 1)):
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
    # Each reported: the same through an alias of asio's namespace, a using-declaration, dispatch,
    # the other ways to start a thread, a generic handler that drops the exception, and a thread
    # member made in a constructor's initialiser list.
    "src/a/planted_more.cpp": (
        "namespace net = boost::asio;\n"
        "void more(App& app) {\n"
        "  net::post(pool, [store] { sweep(*store); });\n"
        "  asio::dispatch(app.blocking, [store] { sweep(*store); });\n"
        "  auto f = std::async(std::launch::async, [] { work(); });\n"
        "  pthread_create(&tid, nullptr, &run, this);\n"
        "  GThread* t = g_thread_new(\"worker\", &run, this);\n"
        "  asio::co_spawn(ex, serve(socket), [](auto) {});\n"
        "  asio::co_spawn(ex, answer(), [keep](std::exception_ptr, int) {});\n"
        "}\n"
        "class Writer {\n"
        "  Writer() : other_(1), worker_([this] { run(); }) {}\n"
        "  explicit Writer(int) : ok_(base::start_thread(\"writer\", [this] { run(); })) {}\n"
        "  int other_;\n"
        "  std::jthread worker_;\n"
        "  std::thread ok_;\n"
        "};\n", 8),
    "src/a/planted_using.cpp": (
        "using boost::asio::post;\n"
        "void f(Pool& pool) { post(pool, [] { work(); }); }\n", 1),
    # None reported: the same names where they start no job.
    "src/a/allowed_more.cpp": (
        "namespace net = boost::asio;\n"
        "void more(App& app) {\n"
        "  co_await net::post(executor, asio::use_awaitable);\n"
        "  co_await asio::dispatch(strand, asio::use_awaitable);\n"
        "  auto reply = co_await running->app->dispatch(std::move(payload));\n"
        "  table.dispatch(request);\n"
        "  asio::dispatch(impl_->strand, [impl = impl_] { impl->stop(); });\n"
        "  GThread* self = g_thread_self();\n"
        "  asio::co_spawn(ex, serve(socket), [](auto e) { note(e); });\n"
        "  // std::async(run); pthread_create(&t, 0, run, 0); g_thread_new(\"x\", run, 0)\n"
        "}\n"
        "class Writer {\n"
        "  Writer() : worker_(base::start_thread(\"writer\", [this] { run(); })) {}\n"
        "  Writer(std::jthread t) : worker_(std::move(t)) {}\n"
        "  std::jthread worker_;\n"
        "};\n", 0),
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
