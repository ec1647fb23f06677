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
    the call's line or in the comment lines right above it; a dispatch() elsewhere whose handler
    throws outside a try block, which unwinds through whoever called or ran it;
  - a thread constructed with a body (a temporary, a named variable, one made by make_unique or
    make_shared (with a callable, named or not: only a thread moved in is none), or one made in
    place in a vector, deque, list or optional of threads): a std::thread, a std::jthread, a
    boost::thread or boost::scoped_thread, or a name a using-declaration or typedef gives one of
    them; one taken from base::start_thread or base::start_waited_thread is allowed;
  - such a thread member made in a constructor's initialiser list, other than one taken from the
    helper or moved in;
  - a thread started by std::async, boost::async, pthread_create, thrd_create, g_thread_new /
    g_thread_try_new or a thread group's create_thread;
  - co_spawn() with the token detached (bound to a cancellation slot or not, or through a name
    bound to it); with a handler (a lambda, whatever its parameters) whose body is empty or never
    reads the exception it is handed (a cast to void or std::ignore is no reading), which drops
    the coroutine's exception unread; with a
    handler that throws or rethrows outside a try block, which ends the thread that runs it; with
    use_future in a statement of its own (cast to void or assigned to std::ignore), whose future
    nobody waits for;
  - GLib's idle, timeout, invoke, Unix signal, descriptor, channel and child sources, and a source
    given its callback by g_source_set_callback, whose callback (a function of the same file, or a
    lambda) does not run its work through base::run_job: a throw would unwind through the main
    loop and end it;
  - asio's execute() on an executor, and execution::execute();
  - an asio operation (async_wait, async_read, …) whose completion handler throws outside a try
    block, which ends the io thread that runs it.
Macros are read as what they stand for where they are used (those of every file under src/ and
those the build files define with -D or add_compile_definitions, variadic ones with what their
`...` stands for), so that a macro hides none of these. A macro the tree does not define (a system
header's, one the command line gives) may hide a co_spawn: reported are a coroutine handed to a name
shaped like a macro (upper case) that the tree does not define, unless the caller awaits or returns
what it gives (a return from a function that returns void or an awaitable of void hands nothing
on) (a coroutine is a lambda with co_await or co_return, or a call of, a pointer to or a name
declared as an awaitable in the tree, by its return type written first or trailing or by an alias
of an awaitable, or a variable made from such a call, or a text naming awaitable), asio's `detached` handed to any call but
co_spawn's and the helper's, and a co_spawn whose completion token is such a macro. Comments and string literals are not read as code. Exit 0 when
there is none, 1 otherwise.
"""
import os
import re
import sys

from source_checks import blank_comments_and_strings, read_source, sources_under, top_arguments
import source_checks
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
OTHER_THREADS = re.compile(r"\b(?:std\s*::\s*async|boost\s*::\s*async|pthread_create|thrd_create|g_thread_new|g_thread_try_new)\s*\("
                           r"|(?:\.|->)\s*create_thread\s*\(")
# GLib's main-loop sources run their callback on the main loop, which a throw ends: the callback
# runs its work through base::run_job. The index of the callback among each one's arguments.
MAIN_LOOP_SOURCES = {
    "g_idle_add": 0, "g_idle_add_once": 0, "g_idle_add_full": 1, "g_timeout_add": 1, "g_timeout_add_once": 1,
    "g_timeout_add_seconds": 1, "g_timeout_add_full": 2, "g_timeout_add_seconds_full": 2,
    "g_main_context_invoke": 1, "g_main_context_invoke_full": 2,
    # A source made by hand and given its callback; the system's signals, a descriptor, a channel
    # and a child's end, whose sources run on the main loop the same way.
    "g_source_set_callback": 1, "g_unix_signal_add": 1, "g_unix_signal_add_full": 2, "g_unix_fd_add": 2,
    "g_unix_fd_add_full": 3, "g_io_add_watch": 2, "g_io_add_watch_full": 3, "g_child_watch_add": 1,
    "g_child_watch_add_full": 2,
}
MAIN_LOOP = re.compile(r"\b(" + "|".join(MAIN_LOOP_SOURCES) + r")\s*\(")
RUN_JOB = re.compile(r"\brun_job\s*\(")
# asio's execute: on an executor (a name that says so, or one required or preferred of asio), or
# through asio's execution namespace.
EXECUTE = re.compile(r"\bexecution\s*::\s*execute\s*\(|(?:\.|->)\s*execute\s*\(")
EXECUTOR_LIKE = re.compile(r"(?i)(?:executor|strand|pool|\bex\b|\b(?:require|prefer)\s*\()")
USE_FUTURE = re.compile(r"\buse_future\b")
# A completion handler written as a lambda: its parameters and its body.
HANDLER = re.compile(
    r"^\s*\[[^\]]*\]\s*\(([^()]*)\)\s*(?:mutable\s*)?(?:noexcept\s*)?(?:->\s*void\s*)?\{(.*)\}\s*$", re.S)
THROWS = re.compile(r"\b(?:throw|rethrow_exception)\b")
# Any lambda, with its parameters or without: its body.
LAMBDA = re.compile(r"^\s*\[[^\]]*\]\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:noexcept\s*)?(?:->\s*[\w:]+\s*)?\{(.*)\}\s*$",
                    re.S)
# asio's operations that call their completion handler on an io thread: a throw there ends it.
ASYNC_OPERATION = re.compile(r"\b(async_\w+)\s*\(")
# What reads a name only to silence the compiler: no reading of the exception it holds.
SILENCED = r"(?:\(\s*void\s*\)\s*{0}|static_cast\s*<\s*void\s*>\s*\(\s*{0}\s*\)|\bignore\s*=\s*{0})\s*;"
# A thread moved into the one made (what else a single name could be is a callable to run).
MOVED_IN = re.compile(r"^\s*std\s*::\s*move\s*\(\s*[\w.>-]+\s*\)\s*$")
DEFINE = re.compile(r"(?m)^[ \t]*#[ \t]*define[ \t]+(\w+)(\([^)\n]*\))?((?:[^\n]*\\\n)*[^\n]*)")
# What the blocking pool goes by as dispatch's target: a dispatch there starts a job on a worker
# that nothing guards, one to a strand or the io context runs inline or under the runtime's guard.
POOL = re.compile(r"blocking|pool|workers")
# A thread moved in, not made: what an initialiser list of a thread member may hold.
MOVED = re.compile(r"^\s*(?:std\s*::\s*move\s*\(\s*[\w.>-]+\s*\)|\w+)\s*$")
THREAD_MEMBERS = re.compile(r"\bstd\s*::\s*j?thread\s+(\w+)\s*(?:;|\{\s*\})")
AWAITED = re.compile(r"\b(use_awaitable|deferred)\b")
MARKER = "completion:"
# The thread types: the standard's, Boost's, and the names a using-declaration or typedef gives them.
THREAD_TYPES = r"std\s*::\s*j?thread|boost\s*::\s*(?:thread|scoped_thread)"
THREAD_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:::\s*)?(?:" + THREAD_TYPES + r")\s*;"
                          r"|\btypedef\s+(?:::\s*)?(?:" + THREAD_TYPES + r")\s+(\w+)\s*;")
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


def macros_in(code):
    """The macros `code` defines: name -> (parameters or None, body)."""
    out = {}
    for m in DEFINE.finditer(code):
        params = None if m.group(2) is None else [p.strip() for p in m.group(2)[1:-1].split(",") if p.strip()]
        out[m.group(1)] = (params, m.group(3).replace("\\\n", " ").strip())
    return out


def expand_macros(code, macros):
    """`code` with its #define lines blanked and each use of a macro of `macros` replaced by what
    it stands for (a function-like one's parameters by the use's arguments), a few levels deep;
    the lines stay where they were."""
    code = DEFINE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    if not macros:
        return code
    use = re.compile(r"\b(" + "|".join(re.escape(n) for n in sorted(macros, key=len, reverse=True)) + r")\b")
    for _ in range(4):
        out = []
        at = 0
        changed = False
        for m in use.finditer(code):
            if m.start() < at:
                continue
            params, body = macros[m.group(1)]
            end = m.end()
            if params is not None:
                paren = re.match(r"\s*\(", code[m.end():])
                if not paren:
                    continue
                open_at = m.end() + paren.end() - 1
                end = arguments(code, open_at)
                given = split_arguments(code, open_at)
                for i, param in enumerate(params):
                    if param.endswith("..."):
                        # A variadic macro: the rest of the arguments, as __VA_ARGS__ (or by its name).
                        rest = ",".join(given[i:])
                        name = param[:-3].strip() or "__VA_ARGS__"
                        body = re.sub(r"\b" + re.escape(name) + r"\b", lambda _: rest.strip(), body)
                        break
                    value = given[i] if i < len(given) else ""
                    body = re.sub(r"\b" + re.escape(param) + r"\b", lambda _: value.strip(), body)
            out.append(code[at:m.start()])
            out.append(body + "\n" * code.count("\n", m.start(), end))
            at = end
            changed = True
        out.append(code[at:])
        code = "".join(out)
        if not changed:
            break
    return code


def split_arguments(code, open_paren):
    """The texts of the top-level arguments of the list opening at `open_paren`."""
    return [text for _, text in top_arguments(code, open_paren)]


def bound_to(code, name):
    """What the name `name` is bound to in `code` (`name = …;`, `name{…};`, `name(…);`), joined."""
    word = r"\b" + re.escape(name) + r"\b"
    bindings = re.findall(word + r"\s*(?:(?<![=!<>])=(?!=)\s*([^;]*);|\{([^;]*)\};|\(([^;]*)\);)", code)
    return " ".join(" ".join(groups) for groups in bindings)


def squeezed(text):
    return re.sub(r"\s+", "", text)


def function_body(code, name):
    """The body of the function `name` defined in `code`, or None."""
    m = re.search(r"\b" + re.escape(name) + r"\s*\([^()]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*\w+\s*)?\{", code)
    if not m:
        return None
    return code[m.end() - 1:arguments(code, m.end() - 1)]


def outside_try(body):
    """`body` without what its try blocks hold (their catch clauses stay): a rethrow there is how
    the handler reads the exception it is handed, caught right after."""
    out = []
    at = 0
    for m in re.finditer(r"\btry\s*\{", body):
        if m.start() < at:
            continue
        out.append(body[at:m.start()])
        at = arguments(body, m.end() - 1)
    out.append(body[at:])
    return "".join(out)


def handler_faults(handler):
    """What a lambda completion handler does wrong with the exception it is handed: it throws, or
    it never reads it; None for a handler that reads it, or one that is no lambda."""
    m = HANDLER.match(handler)
    if not m:
        return None
    params, body = m.group(1), m.group(2)
    if THROWS.search(outside_try(body)):
        return "co_spawn() with a completion handler that throws, which ends the thread that runs it"
    first = params.split(",")[0].strip()
    named = re.search(r"(\w+)\s*$", first)
    name = named.group(1) if named and re.search(r"[\s&*]", first.strip()) else None
    if name is not None:
        body = re.sub(SILENCED.format(r"\b" + re.escape(name) + r"\b"), " ", body)
    if name is None or not re.search(r"\b" + re.escape(name) + r"\b", body):
        return "co_spawn() with a handler that drops its exception"
    return None


def throws_outside_try(handler):
    """Whether `handler`, a lambda, throws or rethrows outside a try block."""
    m = LAMBDA.match(handler)
    return bool(m and THROWS.search(outside_try(m.group(1))))


def future_dropped(code, start, end):
    """Whether the future of a co_spawn with use_future from `start` to `end` is dropped: the call
    is a statement of its own (cast to void or not), its future neither kept, passed, returned nor
    waited for."""
    before = code[:start]
    before = re.sub(r"(?:(?:::\s*)?\w+\s*::\s*)*$", "", before).rstrip()
    after = code[end:].lstrip()
    dropped = re.search(r"(?:\(void\)|\bignore\s*=)$", before)
    return (not before or before[-1] in ";{}" or dropped is not None) and after.startswith(";")


# A name shaped like a macro, called.
MACRO_CALL = re.compile(r"\b([A-Z](?:[A-Z0-9_]*[A-Z0-9])?)\s*\(")
# A definition of a function-like or plain macro in a build file: -DNAME(a,b)=body or NAME=body.
BUILD_DEFINE = re.compile(r"""(?:-D|\badd_compile_definitions\s*\(|\btarget_compile_definitions\s*\([^)]*?\b(?:PUBLIC|PRIVATE|INTERFACE)\b)\s*["']?([A-Za-z_]\w*)(\([^)=]*\))?=([^"'\n)]*)""")
# What the caller does with a macro's value that hands its failure on: awaits or returns it.
HANDED_ON = re.compile(r"(?:\bco_await|\bco_return|\breturn)\s*(?:(?:::\s*)?\w+\s*::\s*)*$")
LAMBDA_COROUTINE = re.compile(r"\bco_(?:await|return|yield)\b")


# A type alias of an awaitable: `using task = asio::awaitable<void>;` or its typedef.
AWAITABLE_ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?(?:(?:::\s*)?\w+\s*::\s*)*awaitable\s*<"
                             r"|\btypedef\s+(?:(?:::\s*)?\w+\s*::\s*)*awaitable\s*<[^;]*>\s*(\w+)\s*;")
# A function declared with an awaitable as its trailing return type.
TRAILING_AWAITABLE = re.compile(r"\b(\w+)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?->\s*"
                                r"(?:(?:::\s*)?\w+\s*::\s*)*awaitable\s*<")


def awaitable_names(code):
    """The names `code` declares as awaitables: functions returning one (as "name("; the return
    type written first, as the trailing one, or as an alias of an awaitable) and variables holding
    one (as "name")."""
    names = set(m.group(1) + "(" for m in TRAILING_AWAITABLE.finditer(code))
    aliases = set(a for m in AWAITABLE_ALIAS.finditer(code) for a in m.groups() if a)
    for alias in aliases:
        for m in re.finditer(r"\b" + alias + r"\s+(?:(?:\w+\s*::\s*)*)(\w+)\s*([({=;])", code):
            if m.group(1) not in ("operator", "const"):
                names.add(m.group(1) + ("(" if m.group(2) == "(" else ""))
    for m in re.finditer(r"\bawaitable\s*<", code):
        depth = 1
        i = m.end()
        while i < len(code) and depth:
            depth += {"<": 1, ">": -1}.get(code[i], 0)
            i += 1
        named = re.match(r"\s*(?:&&?\s*)?(?:(?:\w+\s*::\s*)*)(\w+)\s*([({=;])", code[i:])
        if named and named.group(1) not in ("operator", "const"):
            names.add(named.group(1) + ("(" if named.group(2) == "(" else ""))
    return names


def hands_coroutine(argument, coroutines):
    """Whether the argument text hands over a coroutine: a lambda coroutine, a text naming
    awaitable, a call of a function that gives one, or a variable that holds one."""
    if "awaitable" in argument or (LAMBDA.match(argument) and LAMBDA_COROUTINE.search(argument)):
        return True
    called = set(re.findall(r"(\w+)\s*\(", argument))
    if any(n + "(" in coroutines for n in called):
        return True
    # A coroutine function named, to be called by what it is handed to (std::bind, a member pointer).
    named = set(re.findall(r"&\s*(?:\w+\s*::\s*)*(\w+)", argument))
    if any(n + "(" in coroutines for n in named):
        return True
    held = re.match(r"^\s*(?:std\s*::\s*move\s*\(\s*)?(\w+)\s*\)?\s*$", argument)
    return bool(held and held.group(1) in coroutines)


def build_macros(root):
    """The macros the build files under `root` define on the command line: name -> (parameters, body)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules")]
        for name in files:
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            try:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            for m in BUILD_DEFINE.finditer(text):
                params = None if m.group(2) is None else [p.strip() for p in m.group(2)[1:-1].split(",") if p.strip()]
                out[m.group(1)] = (params, m.group(3).strip())
    return out


CONTROL_WORDS = ("if", "for", "while", "switch", "catch", "return", "sizeof", "decltype")
# The head of a function's body: its return type, its name and parameters, a trailing return type.
FUNCTION_HEAD = re.compile(r"([\w:<>,\s*&]*?)\b(\w+)\s*\([^(){};]*\)\s*(?:const\s*)?(?:noexcept\s*)?"
                           r"(?:->\s*([\w:<>,\s]+?))?\s*$")
VOID_LIKE = re.compile(r"^(?:(?:static|inline|virtual|constexpr)\s+)*(?:void|(?:(?:::\s*)?\w+\s*::\s*)*awaitable\s*<\s*void\s*>)$")


def returns_void(code, pos):
    """Whether the function whose body holds `pos` returns void or an awaitable of void: what its
    return or co_return hands on is then nothing, whatever a macro there does."""
    depth = 0
    for i in range(pos - 1, -1, -1):
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            if depth:
                depth -= 1
                continue
            head = FUNCTION_HEAD.search(code[max(0, i - 400):i])
            if head and head.group(2) not in CONTROL_WORDS:
                declared = (head.group(3) or head.group(1).split(";")[-1].split("}")[-1]).strip()
                return bool(VOID_LIKE.match(re.sub(r"\s+", " ", declared)))
    return False


def unseen_macro_jobs(code, macros, coroutines, report):
    """The co_spawns a macro the tree does not define may hide (see the module's text)."""
    # A variable made from a coroutine's call holds one as a declared one does.
    coroutines = set(coroutines)
    for m in re.finditer(r"\b(\w+)\s*=\s*(?:(?:\w+\s*::\s*)*)(\w+)\s*\(", code):
        if m.group(2) + "(" in coroutines:
            coroutines.add(m.group(1))
    for m in MACRO_CALL.finditer(code):
        name = m.group(1)
        if name in macros:
            continue
        handed_on = HANDED_ON.search(code[:m.start()])
        if handed_on and ("co_await" in handed_on.group(0) or not returns_void(code, m.start())):
            continue
        given = split_arguments(code, m.end() - 1)
        if any(hands_coroutine(a, coroutines) for a in given):
            report(m.start(), f"a coroutine handed to {name}(), a macro the tree does not define: it may co_spawn it past the helper")
        elif any(DETACHED.search(a) for a in given):
            report(m.start(), f"asio's detached handed to {name}(), a macro the tree does not define")
    for m in CO_SPAWN.finditer(code):
        last = last_argument(code, m.end() - 1).strip()
        token = re.match(r"^([A-Z][A-Z0-9_]*[A-Z0-9])\s*(?:\(.*\))?$", last, re.S)
        if token and token.group(1) not in macros:
            report(m.start(), f"co_spawn() with the completion token {token.group(1)}, a macro the tree does not define")


def jobs_in(path, text, macros=None, aliases=(), blanked=None, coroutines=()):
    """The jobs the source `text` starts past the helper; `blanked` is the text with its comments
    and strings blanked, when known."""
    code = expand_macros(blank_comments_and_strings(text) if blanked is None else blanked, macros or {})
    lines = text.split("\n")
    found = []

    def line_of(at):
        return code.count("\n", 0, at) + 1

    def report(at, what):
        found.append(f"{path}:{line_of(at)}: {what} {HINT}")

    types = THREAD_TYPES + "".join("|\\b" + re.escape(a) + r"\b" for a in sorted(set(aliases)))
    thread = re.compile(r"\b(" + types + r")\b(?!\s*::)")
    thread_members = re.compile(r"\b(?:" + types + r")\s+(\w+)\s*(?:;|\{\s*\})")
    thread_vectors = re.compile(r"\bstd\s*::\s*(?:vector|deque|list|optional)\s*<\s*(?:" + types + r")\s*>\s*(\w+)")
    made_threads = re.compile(r"\bmake_(?:unique|shared)\s*<\s*(" + types + r")\s*>\s*\(")
    names = {"asio"} | set(ALIAS.findall(code))
    unqualified = bool(USING.search(code))
    for m in POST.finditer(code):
        name = qualifier(code, m.start())
        standalone = name == "" and not re.search(r"(?:\.|->|::|\w\s)\s*$", code[:m.start()])
        if name not in names and not (unqualified and standalone):
            continue
        end = arguments(code, m.end() - 1)
        if m.group(1) == "dispatch" and not POOL.search(first_argument(code, m.end() - 1)):
            # Run at once on the executor it is called on, or on an io thread that logs it: a
            # handler that throws there unwinds through whoever called or ran it.
            if throws_outside_try(last_argument(code, m.end() - 1)):
                report(m.start(), "asio::dispatch() of a handler that throws")
            continue
        if AWAITED.search(code[m.end():end]) or marked(lines, line_of(m.start())):
            continue
        report(m.start(), f"asio::{m.group(1)}() of a job past the helper")
    for m in thread.finditer(code):
        rest = code[m.end():]
        body = re.match(r"\s*(?:\w+\s*)?([({])", rest)
        if not body or re.match(r"\s*(?:=|;)", code[m.end():]):
            continue  # a declaration, a type named in a template, a member without a body yet
        open_at = m.end() + body.start(1)
        close_at = arguments(code, open_at)
        inside = code[open_at + 1:close_at - 1]
        if not inside.strip() or FROM_HELPER.match(inside):
            continue
        report(m.start(), f"a {squeezed(m.group(1))} constructed past the helper")
    for m in made_threads.finditer(code):
        inside = code[m.end():arguments(code, m.end() - 1) - 1]
        if inside.strip() and not FROM_HELPER.match(inside) and not MOVED_IN.match(inside):
            report(m.start(), f"a {squeezed(m.group(1))} made by {m.group(0).split('<')[0]} past the helper")
    for m in OTHER_THREADS.finditer(code):
        what = code[m.start():m.end() - 1].replace(" ", "").lstrip(".->")
        report(m.start(), f"a thread started by {what}() past the helper")
    for member in set(thread_members.findall(code)):
        # Made in a constructor's initialiser list: after its ':' or a ',' between two initialisers.
        for m in re.finditer(r"[:,]\s*" + re.escape(member) + r"\s*([({])", code):
            if code[m.start()] == ":" and code[m.start() - 1:m.start()] == ":":
                continue  # a qualified name, not an initialiser list
            open_at = m.start(1)
            inside = code[open_at + 1:arguments(code, open_at) - 1]
            if not inside.strip() or FROM_HELPER.match(inside) or MOVED.match(inside):
                continue
            report(m.start(1), f"a thread member {member} made past the helper")
    for vector in set(thread_vectors.findall(code)):
        for m in re.finditer(r"\b" + re.escape(vector) + r"\s*(?:\.|->)\s*(emplace_back|push_back|emplace)\s*\(", code):
            end = arguments(code, m.end() - 1)
            if FROM_HELPER.match(code[m.end():end - 1]) or thread.match(code[m.end():end - 1].lstrip()):
                continue  # the helper's thread, or one the rule above reports
            report(m.start(), f"a thread made in place in {vector} past the helper")
    for m in CO_SPAWN.finditer(code):
        end = arguments(code, m.end() - 1)
        args = code[m.end():end]
        last = last_argument(code, m.end() - 1)
        token = re.match(r"^\s*(?:std\s*::\s*move\s*\(\s*)?(\w+)\s*\)?\s*$", last)
        if DETACHED.search(args):
            report(m.start(), "co_spawn() detached, its exception unread")
        elif token and DETACHED.search(bound_to(code, token.group(1))):
            report(m.start(), f"co_spawn() detached through {token.group(1)}, its exception unread")
        elif EMPTY_HANDLER.match(last):
            report(m.start(), "co_spawn() with a handler that drops its exception")
        elif handler_faults(last):
            report(m.start(), handler_faults(last))
        elif USE_FUTURE.search(last) and future_dropped(code, m.start(), end):
            report(m.start(), "co_spawn() with use_future whose future is dropped, its exception unread")
    unseen_macro_jobs(code, macros or {}, set(coroutines) | awaitable_names(code), report)
    for m in ASYNC_OPERATION.finditer(code):
        if throws_outside_try(last_argument(code, m.end() - 1)):
            report(m.start(), f"{m.group(1)}() with a completion handler that throws, which ends the thread that runs it")
    for m in MAIN_LOOP.finditer(code):
        given = split_arguments(code, m.end() - 1)
        index = MAIN_LOOP_SOURCES[m.group(1)]
        callback = given[index] if index < len(given) else ""
        lambda_body = re.search(r"\]\s*\([^()]*\)[^{]*(\{.*\})", callback, re.S)
        if lambda_body:
            body = lambda_body.group(1)
        else:
            named = re.findall(r"\w+", callback)
            body = function_body(code, named[-1]) if named else None
        if body is None or not RUN_JOB.search(body):
            report(m.start(), f"{m.group(1)}() of a callback that does not run its work through base::run_job")
    for m in EXECUTE.finditer(code):
        if m.group(0).startswith("execution"):
            report(m.start(), "asio's execution::execute() of a job past the helper")
            continue
        receiver = re.search(r"([\w.>\-]*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?)\s*$", code[max(0, m.start() - 200):m.start()])
        if receiver and EXECUTOR_LIKE.search(receiver.group(1)):
            report(m.start(), "execute() of a job on an executor past the helper")
    return found


def check(root):
    found = []
    sources = [(rel, read_source(path)) for rel, path in sources_under(root)]
    # A macro or a thread alias defined in one file is used in others: they are gathered first.
    macros = build_macros(root)
    aliases = set()
    coroutines = set()
    blanked = []
    for rel, text in sources:
        code = blank_comments_and_strings(text)
        blanked.append(code)
        macros.update(macros_in(code))
        coroutines |= awaitable_names(code)
        for alias in THREAD_ALIAS.findall(code):
            aliases.update(a for a in alias if a)
    for (rel, text), code in zip(sources, blanked):
        if rel not in HELPER:
            found += jobs_in(rel, text, macros, aliases, code, coroutines)
    return found



def self_test():
    return source_checks.self_test("check-background-jobs-samples.py", check)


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
