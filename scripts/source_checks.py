"""What the checks of src/ that read its sources as text share: the reader that blanks comments and
string literals (check-testing-calls.py's), the sources a check reads, the top-level arguments of a
call and the run of a check's self-test over its planted samples."""
import importlib.util
import os

_here = os.path.dirname(os.path.abspath(__file__))


def load_script(name):
    """The module of the script `name` beside this one (a name with dashes, which import cannot
    take)."""
    spec = importlib.util.spec_from_file_location(name.replace("-", "_").removesuffix(".py"), os.path.join(_here, name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_calls = load_script("check-testing-calls.py")
blank_comments_and_strings = _calls.blank_comments_and_strings

SOURCES = (".cpp", ".hpp", ".h", ".inc", ".ipp", ".cc")


def sources_under(root):
    """Each source under `root`/src, in a steady order: its path from `root` (with '/') and its
    path on disk."""
    for folder, _, files in sorted(os.walk(os.path.join(root, "src"))):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            yield os.path.relpath(path, root).replace(os.sep, "/"), path


def read_source(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def top_arguments(code, open_paren):
    """The texts of the top-level arguments of the list opening at `open_paren`, with where each
    begins; none of an unclosed list's last."""
    depth = 0
    begin = open_paren + 1
    out = []
    for i in range(open_paren, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                out.append((begin, code[begin:i]))
                return out
        elif code[i] == "," and depth == 1:
            out.append((begin, code[begin:i]))
            begin = i + 1
    return out


def self_test(samples, check):
    """The self-test of `check` over the planted sources of the script `samples` beside this one."""
    return _calls.self_test(load_script(samples).PLANTED, check)
