// The two kernel boot scripts, carried inside the program and written out per kernel.
#include "agent/tools/code_kernel.hpp"

namespace agent {

std::string_view kernel_boot_script(KernelLanguage language) {
  static constexpr std::string_view kNode = R"zel(
'use strict';
// A persistent JavaScript kernel: one JSON request per input line, one reply line per request.
const util = require('util');
const readline = require('readline');

const RAW = process.stdout.write.bind(process.stdout);
const MAGIC = '\u0001ZEL\u0001';
const MAX_CHUNKS = 4000;
const INSPECT = { depth: 4, breakLength: Infinity, maxArrayLength: 200 };
// The capture buffers of the request being served; each request gets its own pair, so a reply
// carries what its run printed before it went asynchronous, and everything after that while it
// is the latest request.
let cur = { out: [], err: [] };

function render(args) {
  return args.map((a) => (typeof a === 'string' ? a : util.inspect(a, INSPECT))).join(' ');
}
function toOut(...args) {
  if (cur.out.length > MAX_CHUNKS) return;
  cur.out.push(render(args));
}
function toErr(...args) {
  if (cur.err.length > MAX_CHUNKS) return;
  cur.err.push(render(args));
}
console.log = toOut;
console.info = toOut;
console.debug = toOut;
console.warn = toErr;
console.error = toErr;
console.trace = toErr;
process.stdout.write = function (chunk) {
  if (cur.out.length < MAX_CHUNKS) cur.out.push(String(chunk));
  return true;
};
process.stderr.write = function (chunk) {
  if (cur.err.length < MAX_CHUNKS) cur.err.push(String(chunk));
  return true;
};

function renderValue(v) {
  if (v === undefined) return 'undefined';
  try {
    return util.inspect(v, { depth: 4, breakLength: Infinity, maxArrayLength: 200, maxStringLength: 8000 });
  } catch (e) {
    return String(v);
  }
}
function errorText(e) {
  return e && e.stack ? String(e.stack) : String(e);
}

const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

// A settled result, or a promise of one when the code needed the async path.
function run(code) {
  try {
    const v = (0, eval)(code);
    return { ok: true, value: renderValue(v), error: null, async_wrapped: false };
  } catch (e) {
    if (e instanceof SyntaxError && /await/i.test(String(e.message))) {
      return (async () => {
        const v = await new AsyncFunction(code)();
        return { ok: true, value: renderValue(v), error: null, async_wrapped: true };
      })();
    }
    return { ok: false, value: null, error: errorText(e), async_wrapped: false };
  }
}

function reply(id, buffers, r) {
  const frame = {
    id: id,
    ok: r.ok,
    value: r.value,
    error: r.error,
    async_wrapped: r.async_wrapped,
    stdout: buffers.out.join(''),
    stderr: buffers.err.join(''),
  };
  RAW(MAGIC + JSON.stringify(frame) + '\n');
}

readline.createInterface({ input: process.stdin, terminal: false }).on('line', (line) => {
  line = line.trim();
  if (!line) return;
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (req === null || typeof req !== 'object') return;
  const buffers = { out: [], err: [] };
  cur = buffers;
  const code = req.code === undefined || req.code === null ? '' : String(req.code);
  const r = run(code);
  if (!(r instanceof Promise)) {
    reply(req.id, buffers, r);
    return;
  }
  r.then(
    (settled) => reply(req.id, buffers, settled),
    (e) => reply(req.id, buffers, { ok: false, value: null, error: errorText(e), async_wrapped: false }),
  );
});
)zel";
  static constexpr std::string_view kPython = R"zel(
# A persistent Python kernel: one JSON request per input line, one reply line per request.
import ast
import asyncio
import contextlib
import io
import json
import sys
import traceback

try:
    sys.stdout.reconfigure(encoding="utf-8")
    sys.stderr.reconfigure(encoding="utf-8")
except Exception:
    pass

try:
    LOOP = asyncio.new_event_loop()
    asyncio.set_event_loop(LOOP)
except Exception:
    LOOP = None

GLOBAL = {"__name__": "__main__"}
RAW = sys.__stdout__
MAGIC = "\x01ZEL\x01"
MAX_REPR = 8000


def repr_of(value):
    try:
        text = repr(value)
    except Exception as e:
        text = "<repr failed: %s>" % (e,)
    if len(text) > MAX_REPR:
        text = text[:MAX_REPR] + "...(truncated)"
    return text


def run(code):
    out, err = io.StringIO(), io.StringIO()
    try:
        tree = ast.parse(code, "<repl>", "exec")
    except SyntaxError as e:
        return {"ok": False, "error": "SyntaxError: %s (line %s)" % (e.msg, e.lineno),
                "stdout": "", "stderr": "", "async_wrapped": False}
    has_await = any(isinstance(node, ast.Await) for node in ast.walk(tree))
    result = {"ok": True, "value": None, "stdout": "", "stderr": "", "async_wrapped": has_await}
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            if has_await and LOOP is not None:
                compiled = compile(tree, "<repl>", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT, dont_inherit=True)
                pending = eval(compiled, GLOBAL)
                if asyncio.iscoroutine(pending):
                    result["value"] = repr_of(LOOP.run_until_complete(pending))
            elif tree.body and isinstance(tree.body[-1], ast.Expr):
                last = tree.body.pop()
                exec(compile(tree, "<repl>", "exec"), GLOBAL)
                expression = ast.fix_missing_locations(ast.Expression(last.value))
                result["value"] = repr_of(eval(compile(expression, "<repl>", "eval"), GLOBAL))
            else:
                exec(compile(tree, "<repl>", "exec"), GLOBAL)
        except Exception:
            result["ok"] = False
            result["error"] = traceback.format_exc(limit=20)
    result["stdout"] = out.getvalue()
    result["stderr"] = err.getvalue()
    return result


def main():
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
        except Exception:
            continue
        if not isinstance(request, dict):
            request = {}
        code = request.get("code", "")
        try:
            result = run(code if isinstance(code, str) else str(code))
        except Exception:
            result = {"ok": False, "error": traceback.format_exc(limit=20),
                      "stdout": "", "stderr": "", "async_wrapped": False}
        result["id"] = request.get("id")
        try:
            RAW.write(MAGIC + json.dumps(result, ensure_ascii=False) + "\n")
            RAW.flush()
        except Exception:
            break


main()
)zel";
  return language == KernelLanguage::Node ? kNode.substr(1) : kPython.substr(1);
}

}  // namespace agent
