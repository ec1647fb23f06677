#!/usr/bin/env python3
"""Checks that product code outside src/base reads files only through base's stored-file reader.

  scripts/check-file-readers.py [SOURCE_DIR]     SOURCE_DIR: the repository (default: this one)
  scripts/check-file-readers.py --self-test      plants readers in a scratch tree and checks that
                                                 each is reported and the allowed forms are not

base::open_regular_file (src/base/stored_file.hpp) opens without blocking and reads only a regular
file, within a bound; a reader of its own meets a FIFO that holds it for good, a link to /dev/zero
that feeds it without end, a folder. Under src/ outside src/base this reports, with file and line:
  - std::ifstream, std::fstream and std::filebuf (and their basic_ forms), which open for reading;
  - fopen, fopen64 and freopen with a mode that reads ("r", or "+");
  - open, open64, openat and openat2 of the system for reading: flags without O_WRONLY, O_RDWR,
    O_PATH or O_DIRECTORY (a name holding the flags is looked up in the same file; flags that
    cannot be told are reported);
  - the libraries' functions of LIBRARY_READERS that open and read a file by its name themselves
    (GLib's, GdkPixbuf's, std::filesystem::copy_file's source).
Allowed: a call whose arguments name a file under /proc (the kernel's own, never a stored file),
and the build-time tools of ALLOWED_TOOLS, which read the source tree while the product is built.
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
# Programs run while the product is built, on the source tree: never part of the application.
ALLOWED_TOOLS = ("src/shell/embed_tool/",)

STREAM = re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?(?:ifstream|fstream|filebuf)\b")
FOPEN = re.compile(r"\b(fopen|fopen64|freopen)\s*\(")
OPEN = re.compile(r"\b(open|open64|openat|openat2)\s*\(")
NOT_READING = re.compile(r"\bO_(?:WRONLY|RDWR|PATH|DIRECTORY)\b")
ANY_FLAG = re.compile(r"\bO_[A-Z]+\b")
PROC = re.compile(r'"/proc/')
# Library functions that open a file by name and read it with a blocking open of their own.
LIBRARY_READERS = re.compile(
    r"\b(gdk_pixbuf_new_from_file(?:_at_size|_at_scale)?|gdk_pixbuf_animation_new_from_file"
    r"|g_file_get_contents|g_mapped_file_new|g_key_file_load_from_file|copy_file)\s*\(")


def arguments(code, open_paren):
    """The end of the parenthesised list that starts at `open_paren` (the index after its ')')."""
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def qualifier(code, start):
    """What stands before a name at `start`: '.', '->', 'global' (::name), 'std', another
    qualifier's name, or '' for none."""
    before = code[:start].rstrip()
    if before.endswith(".") or before.endswith("->"):
        return "."
    if before.endswith("::"):
        m = re.search(r"(\w+)\s*::$", before)
        return m.group(1) if m else "global"
    return ""


def flags_of(code, args):
    """The flags' text of an open call's arguments, names bound in the file (`constexpr int kFlags
    = O_RDONLY | …;`) replaced by what they hold; None when no flag can be seen."""
    text = args
    for name in set(re.findall(r"\b[A-Za-z_]\w*\b", args)):
        bound = re.search(r"\b" + re.escape(name) + r"\s*=\s*([^;]*O_[A-Z][^;]*);", code)
        if bound:
            text += " " + bound.group(1)
    return text if ANY_FLAG.search(text) else None


def readers_in(path, text):
    code = blank_comments_and_strings(text)
    # A header named by an #include is no reader (<fstream> is also std::ofstream's).
    code = re.sub(r"(?m)^[ \t]*#[ \t]*include\b[^\n]*", lambda m: " " * len(m.group(0)), code)
    found = []

    def report(at, what):
        line = code.count("\n", 0, at) + 1
        found.append(f"{path}:{line}: {what} (read through base::read_stored_file or base::open_regular_file)")

    def names_proc(start, end):
        return PROC.search(text[start:end]) is not None

    for m in STREAM.finditer(code):
        statement_end = code.find(";", m.end())
        end = len(code) if statement_end < 0 else statement_end
        if not names_proc(m.start(), end):
            report(m.start(), m.group(0).replace(" ", "") + " reads a file with a stream of its own")
    for m in FOPEN.finditer(code):
        if qualifier(code, m.start()) not in ("", "global", "std"):
            continue
        end = arguments(code, m.end() - 1)
        if names_proc(m.start(), end):
            continue
        modes = re.findall(r'"([^"]*)"', text[m.start():end])
        mode = modes[-1] if modes else None
        if mode is None or "r" in mode or "+" in mode:
            report(m.start(), m.group(1) + "() opens a file for reading")
    for m in LIBRARY_READERS.finditer(code):
        if qualifier(code, m.start()) in ("", "global", "std", "filesystem", "fs"):
            report(m.start(), m.group(1) + "() reads a file by its name")
    for m in OPEN.finditer(code):
        where = qualifier(code, m.start())
        if where not in ("", "global"):
            continue
        end = arguments(code, m.end() - 1)
        args = code[m.end():end - 1]
        if names_proc(m.start(), end):
            continue
        flags = flags_of(code, args)
        if flags is None:
            # A function of our own named open, declared or called, takes no such flags.
            if where == "global":
                report(m.start(), "::" + m.group(1) + "() with flags that cannot be told")
            continue
        if not NOT_READING.search(flags):
            report(m.start(), m.group(1) + "() opens a file for reading")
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
            if rel.startswith("src/base/") or rel.startswith(ALLOWED_TOOLS):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                found += readers_in(rel, f.read())
    return found


PLANTED = {
    # Each reported: every way of reading a file past the reader.
    "src/a/planted.cpp": (
        "#include <fstream>\n"
        "std::string read(const std::filesystem::path& p) {\n"
        "  std::ifstream in(p, std::ios::binary);\n"
        "  std::fstream both(p);\n"
        "  FILE* f = fopen(p.c_str(), \"rb\");\n"
        "  FILE* g = std::fopen(p.c_str(), \"a+\");\n"
        "  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);\n"
        "  int at = ::openat(dir, \"x\", O_RDONLY | O_NONBLOCK);\n"
        "  int bare = open(p.c_str(), O_CLOEXEC);\n"
        "  int flagged = ::open(p.c_str(), kReadFlags);\n"
        "  int unknown = ::open(p.c_str(), flags);\n"
        "  std::basic_ifstream<char> wide(p);\n"
        "  GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(p.c_str(), 16, 16, &error);\n"
        "  g_file_get_contents(p.c_str(), &text, &length, nullptr);\n"
        "  std::filesystem::copy_file(p, q);\n"
        "}\n"
        "constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW;\n", 13),
    # None reported: writes, folders, handles, /proc, our own functions named open, mentions in
    # comments and strings.
    "src/a/allowed.cpp": (
        "void write(const std::filesystem::path& p) {\n"
        "  std::ofstream out(p);\n"
        "  FILE* f = fopen(p.c_str(), \"w\");\n"
        "  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);\n"
        "  int rw = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);\n"
        "  int dir = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);\n"
        "  int place = ::open(p.c_str(), O_PATH | O_CLOEXEC);\n"
        "  std::ifstream status(\"/proc/self/status\");\n"
        "  int maps = ::open(\"/proc/self/maps\", O_RDONLY);\n"
        "  auto db = Database::open(file, 5);\n"
        "  auto box = crypto::open(key, sealed);\n"
        "  auto exchange = client.open(request);\n"
        "  zip_file_t* z = zip_fopen_index(archive, 0, 0);\n"
        "  gdk_pixbuf_loader_write(loader, data, size, nullptr);\n"
        "  auto copied = base::copy_file(from, to);\n"
        "  // std::ifstream in(p); ::open(p, O_RDONLY)\n"
        "  const char* t = \"fopen(p, \\\"r\\\")\";\n"
        "}\n"
        "static Result<Store> open(const std::filesystem::path& file);\n", 0),
    # Readers of base itself and of the build-time tools are theirs.
    "src/base/reader.cpp": ("int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);\nstd::ifstream in(p);\n", 0),
    "src/shell/embed_tool/tool.cpp": ("std::ifstream in(path, std::ios::binary);\n", 0),
}


def self_test():
    return _calls.self_test(PLANTED, check)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(_here, "..")
    found = check(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} file reader(s) outside base's stored-file reader")
        return 1
    print("every file outside src/base is read through base's stored-file reader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
