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
    cannot be told are reported, and so are flags written as the number 0, O_RDONLY);
  - an open with O_RDWR whose descriptor the same file then reads (read, pread, readv, preadv,
    base's read_file_range), maps (mmap), moves to another (splice, sendfile, copy_file_range) or
    makes a stream of that reads (fdopen with "r" or "+"): a lock file opened only to be locked is
    no reader;
  - syscall() of open, openat, openat2 or open_by_handle_at, past the library's open;
  - popen(), system() and GLib's g_spawn functions, which run a program (cat, head, …) that reads
    a file for the caller: children run through base's child-process runner;
  - the libraries' functions of LIBRARY_READERS that open and read a file by its name themselves
    (GLib's, GdkPixbuf's, GTK's, librsvg's, poppler's, libzip's, Boost's mapped files, Beast's
    files, SQLite opened read-only, std::filesystem::copy and copy_file's source).
Allowed: a call whose arguments name a file under /proc (the kernel's own, never a stored file),
the build-time tools of ALLOWED_TOOLS, which read the source tree while the product is built, and
the sources of ALLOWED_READERS, each with the reason it may read by name.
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
# Sources that read a file by its name for a reason of their own.
ALLOWED_READERS = {
    # Loaded only into the document reader's child, which opens the user's document by the name it
    # is given, confined by the kernel to that file (Landlock) and bounded in memory and time.
    "src/agent/office/pdf_module/": "the document reader child's PDF module",
}

STREAM = re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?(?:ifstream|fstream|filebuf)\b")
FOPEN = re.compile(r"\b(fopen|fopen64|freopen)\s*\(")
OPEN = re.compile(r"\b(open|open64|openat|openat2)\s*\(")
READ_WRITE = re.compile(r"\bO_RDWR\b")
SYSCALL_OPEN = re.compile(r"\bsyscall\s*\(\s*(?:SYS|__NR)_(open|openat|openat2|open_by_handle_at)\b")
RUNS_A_PROGRAM = re.compile(r"\b(popen|system|g_spawn_\w+)\s*\(")
NOT_READING = re.compile(r"\bO_(?:WRONLY|RDWR|PATH|DIRECTORY)\b")
ANY_FLAG = re.compile(r"\bO_[A-Z]+\b")
PROC = re.compile(r'"/proc/')
# Library functions that open a file by name and read it with a blocking open of their own. Each
# is reported unless it is called on an object (a member of that name is another function).
LIBRARY_READERS = re.compile(
    r"\b(gdk_pixbuf_new_from_file(?:_at_size|_at_scale)?|gdk_pixbuf_animation_new_from_file"
    r"|g_file_get_contents|g_mapped_file_new|g_key_file_load_from_file|g_file_load_contents(?:_async)?"
    r"|g_file_read|g_file_new_for_path|gtk_image_new_from_file|gtk_image_set_from_file"
    r"|rsvg_handle_new_from_file|load_from_file|zip_open)\s*\(")
# Read only when the function's qualifier says it is the library's: a copy of our own (base's
# copy_file, std::copy of a range) is none.
FILESYSTEM_READERS = re.compile(r"\b(copy_file|copy)\s*\(")
FILESYSTEM_QUALIFIERS = {"copy_file": ("", "global", "std", "filesystem", "fs"), "copy": ("filesystem", "fs")}
# Beast's file types open a file by name (file_posix, file_stdio, file).
BEAST_FILE = re.compile(r"\bbeast\s*::\s*(file(?:_posix|_stdio|_win32)?)\b")
SQLITE_OPEN = re.compile(r"\bsqlite3_open_v2\s*\(")
SQLITE_FLAG = re.compile(r"\bSQLITE_OPEN_[A-Z]+\b")
# Boost's mapped files open the file they are given by name (a mapped_file_sink only writes).
MAPPED_FILE = re.compile(r"\b(mapped_file_source|mapped_file)\b")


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


def flags_of(code, args, flag=ANY_FLAG):
    """The flags' text of an open call's arguments, names bound in the file (`constexpr int kFlags
    = O_RDONLY | …;`) replaced by what they hold; None when no flag (`flag`) can be seen."""
    text = args
    for name in set(re.findall(r"\b[A-Za-z_]\w*\b", args)):
        bound = re.search(r"\b" + re.escape(name) + r"\s*=\s*([^;]*" + flag.pattern + r"[^;]*);", code)
        if bound:
            text += " " + bound.group(1)
    return text if flag.search(text) else None


def reads_descriptor(code, start, end, text):
    """Whether the descriptor an open at `start` gives (the name it is assigned to, or the handle
    made of it) is read or mapped later in the file: by the system's reads, by moving its bytes to
    another descriptor (splice, sendfile, copy_file_range), by a stream made of it with a mode that
    reads (fdopen) or by base's reader of a descriptor."""
    before = code[max(0, code.rfind("\n", 0, start) - 200):start]
    bound = re.search(r"(\w+)\s*(?:\(|\{|=)\s*(?:::)?\s*$", before)
    if not bound:
        return True  # a descriptor not kept under a name: nothing tells that it is not read
    name = re.escape(bound.group(1))
    rest = code[end:]
    rest_text = text[end:]  # the same with its strings, for fdopen's mode
    used = r"\b" + name + r"\b(?:\s*\.\s*get\s*\(\s*\))?"
    return bool(re.search(r"\b(?:read|pread|pread64|readv|preadv|preadv2|splice|copy_file_range"
                          r"|read_file_range)\s*\(\s*" + used, rest)
                or re.search(r"\bsendfile(?:64)?\s*\([^,;]*,\s*" + used, rest)
                or re.search(r"\bfdopen\s*\(\s*" + used + r"\s*,\s*\"[^\"]*[r+]", rest_text)
                or re.search(r"\bmmap(?:64)?\s*\([^;]*" + used, rest))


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
        if qualifier(code, m.start()) != ".":
            report(m.start(), m.group(1) + "() reads a file by its name")
    for m in FILESYSTEM_READERS.finditer(code):
        if qualifier(code, m.start()) in FILESYSTEM_QUALIFIERS[m.group(1)]:
            report(m.start(), m.group(1) + "() reads a file by its name")
    for m in MAPPED_FILE.finditer(code):
        report(m.start(), "boost::iostreams::" + m.group(1) + " reads a file by its name")
    for m in BEAST_FILE.finditer(code):
        report(m.start(), "beast::" + m.group(1) + " reads a file by its name")
    for m in SQLITE_OPEN.finditer(code):
        end = arguments(code, m.end() - 1)
        flags = flags_of(code, code[m.end():end - 1], SQLITE_FLAG) or ""
        if "SQLITE_OPEN_READONLY" in flags and "SQLITE_OPEN_READWRITE" not in flags:
            report(m.start(), "sqlite3_open_v2() opens a database read-only, a reader of another's file")
    for m in SYSCALL_OPEN.finditer(code):
        report(m.start(), "syscall() of " + m.group(1) + " opens a file past the library's open")
    for m in RUNS_A_PROGRAM.finditer(code):
        if qualifier(code, m.start()) in ("", "global", "std"):
            report(m.start(), m.group(1) + "() runs a program that may read a file (run children through base)")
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
            parts = [part.strip() for part in args.split(",")]
            if len(parts) >= 2 and parts[1] == "0":
                report(m.start(), m.group(1) + "() opens a file for reading (flags 0 are O_RDONLY)")
            # A function of our own named open, declared or called, takes no such flags.
            elif where == "global":
                report(m.start(), "::" + m.group(1) + "() with flags that cannot be told")
            continue
        if READ_WRITE.search(flags) and reads_descriptor(code, m.start(), end, text):
            report(m.start(), m.group(1) + "() opens a file for reading and writing, and reads it")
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
            if any(rel.startswith(folder) for folder in ALLOWED_READERS):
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
    # Allowed: a lock file opened to be locked, an archive from a descriptor base opened, SQLite's
    # own database opened for writing, other system calls, copies of our own and of ranges.
    "src/a/allowed_more.cpp": (
        "void lock(const std::filesystem::path& p) {\n"
        "  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);\n"
        "  ::flock(fd, LOCK_EX);\n"
        "  zip_t* archive = zip_fdopen(file->fd.get(), ZIP_RDONLY, &code);\n"
        "  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);\n"
        "  ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);\n"
        "  std::copy(a.begin(), a.end(), out);\n"
        "  std::ranges::copy(a, out);\n"
        "  auto done = base::copy_file(from, to);\n"
        "  doc.load_from_file(p);\n"
        "  runner.system(command);\n"
        "  archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);\n"
        "  const int log = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600);\n"
        "  FILE* out = fdopen(log, \"a\");\n"
        "  ::sendfile(log, source_fd, nullptr, n);\n"
        "  zip_t* z = zip_fdopen(log, 0, &code);\n"
        "}\n", 0),
    # The sources allowed to read by name for a reason of their own.
    "src/agent/office/pdf_module/reader.cpp": (
        "auto doc = poppler::document::load_from_file(path, \"\", \"\");\n", 0),
    # Readers of base itself and of the build-time tools are theirs.
    "src/base/reader.cpp": ("int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);\nstd::ifstream in(p);\n", 0),
    "src/shell/embed_tool/tool.cpp": ("std::ifstream in(path, std::ios::binary);\n", 0),
}


# Each reported once, in a file of its own: the other ways past the reader.
PLANTED_FORMS = {
    "read_write_then_read": "int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);\nread(fd, buffer, sizeof buffer);\n",
    "read_write_then_pread": "base::UniqueFd fd(::open(p.c_str(), O_RDWR));\n::pread(fd.get(), b, n, 0);\n",
    "read_write_then_mmap": (
        "int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);\n"
        "void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);\n"),
    "read_write_then_fdopen": (
        "int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);\n"
        "FILE* f = fdopen(fd, \"r+\");\nfgets(line, sizeof line, f);\n"),
    "read_write_then_sendfile": "int fd = ::open(p.c_str(), O_RDWR);\n::sendfile(out, fd, nullptr, size);\n",
    "read_write_then_splice": "const int fd = ::open(p.c_str(), O_RDWR);\nsplice(fd, nullptr, pipe_in, nullptr, n, 0);\n",
    "read_write_then_copy_file_range": (
        "base::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));\n"
        "::copy_file_range(fd.get(), nullptr, out, nullptr, n, 0);\n"),
    "read_write_then_base_read": (
        "base::UniqueFd fd(::open(p.c_str(), O_RDWR));\nauto text = base::read_file_range(fd.get(), 0, kMax);\n"),
    "syscall_openat": "long fd = ::syscall(SYS_openat, AT_FDCWD, p.c_str(), O_RDONLY);\n",
    "syscall_open": "long fd = syscall(SYS_open, p.c_str(), 0);\n",
    "syscall_openat2": "long fd = syscall(__NR_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);\n",
    "open_with_zero_flags": "int fd = open(p.c_str(), 0);\n",
    "popen_cat": "FILE* pipe = popen((\"cat \" + p.string()).c_str(), \"r\");\n",
    "system_cat": "int rc = std::system((\"cat \" + p.string() + \" > out\").c_str());\n",
    "g_spawn_command_line": "g_spawn_command_line_sync(\"cat /home/user/.ssh/id\", &out, nullptr, &status, &error);\n",
    "g_spawn_sync": "g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &st, &e);\n",
    "g_spawn_async": "g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, &e);\n",
    "poppler_load": "auto doc = poppler::document::load_from_file(path, \"\", \"\");\n",
    "zip_open": "zip_t* archive = zip_open(p.c_str(), ZIP_RDONLY, &code);\n",
    "mapped_file_source": "boost::iostreams::mapped_file_source mapped(p.string());\n",
    "mapped_file_braces": "boost::iostreams::mapped_file_source mapped{p.string()};\n",
    "beast_file": "boost::beast::file f;\nf.open(p.c_str(), boost::beast::file_mode::read, ec);\n",
    "beast_file_posix": "beast::file_posix f;\n",
    "g_file_load_contents": "g_file_load_contents(file, nullptr, &bytes, &length, nullptr, &error);\n",
    "g_file_new_for_path": "GFile* file = g_file_new_for_path(p.c_str());\n",
    "gtk_image_new_from_file": "GtkWidget* image = gtk_image_new_from_file(p.c_str());\n",
    "rsvg_handle_new_from_file": "RsvgHandle* svg = rsvg_handle_new_from_file(p.c_str(), &error);\n",
    "sqlite_read_only": "sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);\n",
    "sqlite_read_only_bound": (
        "constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;\n"
        "sqlite3_open_v2(p.c_str(), &db, kFlags, nullptr);\n"),
    "filesystem_copy": "std::filesystem::copy(p, staged);\n",
    "fs_copy_options": "fs::copy(p, staged, fs::copy_options::recursive);\n",
}
for _form, _text in PLANTED_FORMS.items():
    PLANTED["src/forms/" + _form + ".cpp"] = ("void f(const std::filesystem::path& p) {\n" + _text + "}\n", 1)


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
