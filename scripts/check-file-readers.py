#!/usr/bin/env python3
"""Checks that product code outside src/base reads files only through base's stored-file reader.

  scripts/check-file-readers.py [SOURCE_DIR]     SOURCE_DIR: the repository (default: this one)
  scripts/check-file-readers.py --self-test      plants readers in a scratch tree and checks that
                                                 each is reported and the allowed forms are not

base::open_regular_file (src/base/stored_file.hpp) opens without blocking and reads only a regular
file, within a bound; a reader of its own meets a FIFO that holds it for good, a link to /dev/zero
that feeds it without end, a folder. Under src/ outside src/base this reports, with file and line:
  - std::ifstream, std::fstream and std::filebuf (their basic_ and wide forms), which open for
    reading;
  - fopen, fopen64 and freopen with a mode that reads ("r", or "+"), or that may read: any of the
    modes a choice at run time may give, or a mode that cannot be told;
  - open, open64, openat, openat64, openat2, open_by_handle_at, their fortified forms (__open_2, …)
    and posix_spawn_file_actions_addopen of the system for reading: flags without O_WRONLY,
    O_RDWR, O_PATH or O_DIRECTORY, or with one only masked off (`0 & O_DIRECTORY`, `~O_PATH`) (a
    name holding the flags is looked up in the same file, each of its bindings (`=`, braces, a
    #define) and each branch of a choice (`c ? a : b`) on its own; flags that cannot be told are
    reported, and so are flags written as the number 0, O_RDONLY);
  - the system's open or fopen taken as a value (`&::open`, `= ::open`), which opens whatever its
    caller asks;
  - an open with O_RDWR whose descriptor, or a copy of it (dup, dup2, dup3, fcntl's F_DUPFD), the
    same file then reads (read, pread, readv, preadv, base's read_file_range), maps (mmap), moves
    to another (splice, sendfile, copy_file_range) or makes a stream of that reads (fdopen with "r"
    or "+"), also when the open is handed straight to such a call (`fdopen(open(…), "r+")`): a lock
    file opened only to be locked is no reader;
  - syscall() of open, openat, openat2 or open_by_handle_at, past the library's open;
  - popen(), system(), wordexp() (a shell's expansion, commands included), the exec and
    posix_spawn functions and GLib's g_spawn and g_subprocess functions, which run a program (cat,
    head, …) that reads a file for the caller: children run through base's child-process runner;
  - dlopen(), dlmopen(), GLib's g_module_open and Boost's dll loaders, which open and read the
    library by its name;
  - Boost's processes (boost::process, or a name given it), which run a program as exec does;
  - Boost's file devices (boost::iostreams, or a name given it: file_source, file,
    file_descriptor_source, file_descriptor), which open the file they are given by name;
  - the libraries' functions of LIBRARY_READERS that open and read a file by its name themselves
    (GLib's, GdkPixbuf's, GTK's builder, style, icon and picture files, librsvg's, poppler's,
    libzip's, libxml2's, libarchive's and libmagic's, curl's form part of a file, Boost's mapped
    files, load_string_file and property trees (read_json, …), Beast's files,
    std::filesystem::copy and copy_file's source, also under a name given the namespace);
    WebKit handed a file: address (written in the call, or held by a name bound to one in the
    same file) or told to let the page read files (by its setters or the settings' property
    names); curl's cookie and netrc files, its form files and a file: address;
  - SQLite opened read-only (by its flags, any branch of a choice of them, or a read-only address),
    with flags that cannot be told, or by sqlite3_open and sqlite3_open16, which take no flags.
Allowed: a call whose arguments name a file under /proc (the kernel's own, never a stored file),
the build-time tools of ALLOWED_TOOLS, which read the source tree while the product is built, the
sources of ALLOWED_READERS, each with the reason it may read by name, and those of ALLOWED_LOADS
and ALLOWED_EXECS, which alone may load a library or run a program by its name, each with its
reason.
Comments and string literals are not read as code. Exit 0 when there is none, 1 otherwise.
"""
import os
import re
import sys

from source_checks import blank_comments_and_strings, read_source, sources_under, top_arguments
import source_checks

_here = os.path.dirname(os.path.abspath(__file__))
# Programs run while the product is built, on the source tree: never part of the application.
ALLOWED_TOOLS = ("src/app/embed_tool/",)
# Sources that read a file by its name for a reason of their own.
ALLOWED_READERS = {
    # Loaded only into the document reader's child, which opens the user's document by the name it
    # is given, confined by the kernel to that file (Landlock) and bounded in memory and time.
    "src/agent/office/pdf_module/": "the document reader child's PDF module",
}
# Sources that load a library by its name (dlopen), each with the reason the name is its own.
ALLOWED_LOADS = {
    "src/agent/office/pdfium_library.cpp": (
        "pdfium from the application's install (the folder beside its executable, or the one the user's "
        "environment names), never a data folder"),
    "src/agent/office/pdf_module.cpp": "the PDF module from a sealed memory file this process wrote, by its /proc name",
}
# Sources that run a program past base's runner, each with the reason.
ALLOWED_EXECS = {
    "src/app/runtime/app_run.cpp": "the application's own executable takes this process's place after an update",
}

STREAM = re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?w?(?:ifstream|fstream|filebuf)\b")
FOPEN = re.compile(r"\b(fopen|fopen64|freopen)\s*\(")
OPEN = re.compile(r"\b(open|open64|openat|openat64|openat2|open_by_handle_at|__open_2|__open64_2|__openat_2"
                  r"|__openat64_2|posix_spawn_file_actions_addopen)\s*\(")
# The index of the flags among each open's arguments (1 where not named).
FLAGS_AT = {"openat": 2, "openat64": 2, "open_by_handle_at": 2, "__openat_2": 2, "__openat64_2": 2,
            "posix_spawn_file_actions_addopen": 3}
# The system's open taken as a value (a pointer to it, a callable bound to it): whoever calls it
# opens what it likes.
OPEN_TAKEN = re.compile(r"(?:&\s*(?:::\s*)?|(?<![\w:])::\s*)"
                        r"(open|open64|openat|openat64|openat2|fopen|fopen64|__open_2|__openat_2)\b(?!\s*\()")
READ_WRITE = re.compile(r"\bO_RDWR\b")
SYSCALL_OPEN = re.compile(r"\bsyscall\s*\(\s*(?:SYS|__NR)_(open|openat|openat2|open_by_handle_at)\b")
RUNS_A_PROGRAM = re.compile(
    r"\b(popen|system|g_spawn_\w+|g_subprocess_new|g_subprocess_newv|g_subprocess_launcher_spawnv?"
    r"|execl|execlp|execle|execv|execvp|execvpe|execve|execveat|fexecve|posix_spawnp?|wordexp)\s*\(")
# Loads a library from a file by its name: the loader's own blocking open and read.
LOADS_A_LIBRARY = re.compile(r"\b(dlopen|dlmopen|g_module_open|g_module_open_full)\s*\(")
# Boost's loader of a library by its name.
BOOST_DLL = re.compile(r"\bdll\s*::\s*(shared_library|import_symbol|import_alias|import_mangled|import)\b")
NOT_READING = re.compile(r"\bO_(?:WRONLY|RDWR|PATH|DIRECTORY)\b")
ANY_FLAG = re.compile(r"\bO_[A-Z]+\b")
PROC = re.compile(r'"/proc/')
# Library functions that open a file by name and read it with a blocking open of their own. Each
# is reported unless it is called on an object (a member of that name is another function).
LIBRARY_READERS = re.compile(
    r"\b(gdk_pixbuf_new_from_file(?:_at_size|_at_scale)?|gdk_pixbuf_animation_new_from_file"
    r"|g_file_get_contents|g_mapped_file_new|g_key_file_load_from_file|g_file_load_contents(?:_async)?"
    r"|g_file_read|g_file_new_for_path|gtk_image_new_from_file|gtk_image_set_from_file"
    r"|rsvg_handle_new_from_file|load_from_file|zip_open"
    r"|gtk_builder_new_from_file|gtk_builder_add_from_file|gtk_builder_add_objects_from_file"
    r"|gtk_css_provider_load_from_path|gtk_css_provider_load_from_file|gtk_window_set_icon_from_file"
    r"|gtk_window_set_default_icon_from_file|gtk_icon_theme_load_icon_for_scale|gdk_texture_new_from_filename"
    r"|gtk_picture_new_for_filename|curl_mime_filedata|load_string_file"
    r"|g_file_new_for_uri|g_file_new_for_commandline_arg(?:_and_cwd)?|g_key_file_load_from_(?:data_)?dirs"
    r"|gdk_pixbuf_get_file_info(?:_async)?|gtk_icon_theme_(?:add|append|prepend|set)_search_path"
    # libxml2's, libarchive's and libmagic's readers by name.
    r"|xmlReadFile|xmlParseFile|xmlCtxtReadFile|xmlReaderForFile|xmlNewTextReaderFilename|xmlSAXUserParseFile"
    r"|htmlReadFile|htmlParseFile|htmlCtxtReadFile|archive_read_open_filenames?(?:_w)?|archive_read_open_file"
    r"|magic_load|magic_file)\s*\(")
# Boost's property trees read the file they are given by name (also under a name given the namespace).
PTREE_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?boost\s*::\s*property_tree\s*;")
PTREE_READS = r"\s*::\s*(read_json|read_xml|read_ini|read_info)\s*\("
# Calls that read the descriptor they are handed as their first argument (fdopen by its mode).
DESCRIPTOR_READERS = re.compile(r"^(?:read|pread|pread64|readv|preadv|preadv2|splice|copy_file_range"
                                r"|read_file_range)$")
# What makes a flag no longer set: masked off (`0 & O_DIRECTORY`, `~O_PATH`), or negated.
MASKED_BEFORE = re.compile(r"(?:(?<!&)&|~|!|\^|-|\*)\s*$")
MASKED_AFTER = re.compile(r"^\s*(?:&(?!&)|\^|-|\*|<<|>>)")
# WebKit reads a file of the disk when it is handed a file: address, or let a page read the disk.
WEBKIT_LOADS = re.compile(r"\b(webkit_web_view_load_uri|webkit_web_view_load_html|webkit_web_view_load_alternate_html"
                          r"|webkit_web_view_load_plain_text)\s*\(")
WEBKIT_FILE_ACCESS = re.compile(
    r"\b(webkit_settings_set_allow_(?:file_access_from_file_urls|universal_access_from_file_urls))\s*\(")
FILE_URI = re.compile(r'"\s*file:', re.IGNORECASE)
# The same two settings set by their property names.
PROPERTY_SETTERS = re.compile(r"\b(g_object_set|g_object_new|webkit_settings_new_with_settings)\s*\(")
FILE_ACCESS_PROPERTY = re.compile(r'^"allow-(?:file-access-from-file-urls|universal-access-from-file-urls)"$')
# curl reads a file by its name for these: a form part of a file, a cookie or netrc file, a file:
# address.
CURL_FORM_FILE = re.compile(r"\bCURLFORM_(?:FILE|FILECONTENT)\b")
CURL_SETOPT = re.compile(r"\bcurl_easy_setopt\s*\(")
CURL_FILE_OPTIONS = re.compile(r"\bCURLOPT_(COOKIEFILE|NETRC_FILE)\b")
CURL_URL_OPTIONS = re.compile(r"\bCURLOPT_(?:URL|CURLU)\b")
# Read only when the function's qualifier says it is the library's: a copy of our own (base's
# copy_file, std::copy of a range) is none.
FILESYSTEM_READERS = re.compile(r"\b(copy_file|copy)\s*\(")
FILESYSTEM_QUALIFIERS = {"copy_file": ("", "global", "std", "filesystem", "fs"), "copy": ("filesystem", "fs")}
# Beast's file types open a file by name (file_posix, file_stdio, file).
BEAST_FILE = re.compile(r"\bbeast\s*::\s*(file(?:_posix|_stdio|_win32)?)\b")
SQLITE_OPEN = re.compile(r"\bsqlite3_open_v2\s*\(")
# SQLite's opens without flags: nothing says the database is the application's own.
SQLITE_OPEN_BARE = re.compile(r"\b(sqlite3_open|sqlite3_open16)\s*\(")
SQLITE_READ_ONLY_URI = re.compile(r"[?&](?:mode=ro|immutable=1)\b")
SQLITE_FLAG = re.compile(r"\bSQLITE_OPEN_[A-Z]+\b")
# Boost's mapped files open the file they are given by name (a mapped_file_sink only writes).
MAPPED_FILE = re.compile(r"\b(mapped_file_source|mapped_file)\b")
# Boost's file devices open the file they are given by name: read where the namespace (or a name
# given it) says they are Boost's.
IOSTREAMS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?boost\s*::\s*iostreams\s*;")
IOSTREAMS_DEVICE = r"\s*::\s*(file_source|file|file_descriptor_source|file_descriptor)\b"
# Boost's processes run a program, as the exec functions do.
PROCESS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?boost\s*::\s*process(?:\s*::\s*v2)?\s*;")
PROCESS_RUNS = r"\s*::\s*(?:v2\s*::\s*)?(system|child|spawn|async_system|process|execute|popen)\b"
# Names given std::filesystem (or Boost's) in a file: its copies are the library's under them too.
FILESYSTEM_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?(?:std|boost)\s*::\s*filesystem\s*;")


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


def branches(text):
    """The texts a flag expression may stand for: `c ? a : b` gives one with `a` and one with `b`
    (what stands before the condition goes with both), recursively; else the text itself."""
    ask = text.find("?")
    if ask < 0:
        return [text]
    depth = 0
    for i in range(ask + 1, len(text)):
        if text[i] in "([{" or text[i] == "?":
            depth += 1
        elif text[i] in ")]}":
            depth -= 1
        elif text[i] == ":" and text[i - 1:i + 2].count(":") == 1:
            if depth == 0:
                head = text[:ask]
                return branches(head + " " + text[ask + 1:i]) + branches(head + " " + text[i + 1:])
            depth -= 1
    return [text]


def enclosing(text, start, end):
    """The span of the parentheses right around `text[start:end]`, or None at the top."""
    depth, left = 0, -1
    for i in range(start - 1, -1, -1):
        if text[i] in ")(":
            if text[i] == "(" and depth == 0:
                left = i
                break
            depth += 1 if text[i] == ")" else -1
    if left < 0:
        return None
    right = arguments(text, left)
    return (left, right) if right <= len(text) and text[right - 1:right] == ")" else None


def set_flags(text):
    """The flags of NOT_READING that `text` sets: those not masked off or negated, directly or
    through the parentheses around them."""
    out = []
    for m in NOT_READING.finditer(text):
        span = (m.start(), m.end())
        while span and not (MASKED_BEFORE.search(text[:span[0]]) or MASKED_AFTER.search(text[span[1]:])):
            span = enclosing(text, *span)
        if span is None:
            out.append(m.group(0))
    return out


def flag_alternatives(code, args, flag=ANY_FLAG):
    """The flag texts an open call's arguments may hold, names bound in the file (`constexpr int
    kFlags = O_RDONLY | …;`, `flags = …;`) replaced by what each binding holds (`flags |= …;` adds
    to every one), each branch of a choice one text of its own; None when no flag (`flag`) can be
    seen in any."""
    texts = [args]
    for name in set(re.findall(r"\b[A-Za-z_]\w*\b", args)):
        word = r"\b" + re.escape(name) + r"\b"
        bound = [b for b in re.findall(word + r"\s*(?<![=!<>|&])=(?!=)\s*([^;]*);", code)
                 + re.findall(word + r"\s*\{([^;{}]*)\}\s*;", code)
                 + re.findall(r"#[ \t]*define[ \t]+" + re.escape(name) + r"[ \t]+([^\n]*)", code) if flag.search(b)]
        if not bound:
            continue
        added = " ".join(re.findall(word + r"\s*\|=\s*([^;]*);", code))
        texts = [re.sub(word, lambda _: "(" + b + " " + added + ")", t) for t in texts for b in bound]
    out = [branch for t in texts for branch in branches(t)]
    return out if any(flag.search(t) for t in out) else None


def file_uri_bound(code, text, args):
    """Whether a name among `args` is bound in the file (`name = …;`, `name(…);`, `name{…};`) to
    what holds a file: address."""
    for name in set(re.findall(r"\b[A-Za-z_]\w*\b", args)):
        word = r"\b" + re.escape(name) + r"\b"
        for b in re.finditer(word + r"\s*(?:(?<![=!<>])=(?!=)[^;]*;|\([^;]*\)\s*;|\{[^;]*\}\s*;)", code):
            if FILE_URI.search(text[b.start():b.end()]):
                return True
    return False


def reads_descriptor(code, start, end, text):
    """Whether the descriptor an open at `start` gives (the name it is assigned to, or the handle
    made of it) is read or mapped later in the file: by the system's reads, by moving its bytes to
    another descriptor (splice, sendfile, copy_file_range), by a stream made of it with a mode that
    reads (fdopen) or by base's reader of a descriptor."""
    before = code[max(0, code.rfind("\n", 0, start) - 200):start]
    bound = re.search(r"(\w+)\s*(?:\(|\{|=)\s*(?:::)?\s*$", before)
    if not bound:
        return True  # a descriptor not kept under a name: nothing tells that it is not read
    # Handed straight to a call that reads it (`fdopen(open(…), "r")`, `read(open(…), …)`).
    called = re.search(r"(?<![\w.>:])(?:::\s*)?(\w+)\s*\(\s*(?:::)?\s*$", before)
    if called and (DESCRIPTOR_READERS.match(called.group(1)) or called.group(1) in ("mmap", "mmap64")):
        return True
    if called and called.group(1) == "fdopen":
        return bool(re.match(r"\s*,\s*\"[^\"]*[r+]", text[end:]))
    rest = code[end:]
    rest_text = text[end:]  # the same with its strings, for fdopen's mode
    # The descriptor's copies read it as well: dup, dup3 and fcntl's F_DUPFD into a name, dup2 and
    # dup3 onto one.
    names = [bound.group(1)]
    for name in names:
        used = r"\b" + re.escape(name) + r"\b(?:\s*\.\s*get\s*\(\s*\))?"
        made = r"(\w+)\s*(?:\(|\{|=)\s*(?:::\s*)?"
        for copy in re.finditer(made + r"(?:dup\s*\(\s*" + used + r"|fcntl\s*\(\s*" + used + r"\s*,\s*F_DUPFD)", rest):
            if copy.group(1) not in names:
                names.append(copy.group(1))
        for copy in re.finditer(r"\bdup[23]\s*\(\s*" + used + r"\s*,\s*(\w+)", rest):
            if copy.group(1) not in names:
                names.append(copy.group(1))
    used = r"\b(?:" + "|".join(re.escape(n) for n in names) + r")\b(?:\s*\.\s*get\s*\(\s*\))?"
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
        # The mode is the second argument: any of the modes it may choose that reads is a reader.
        args = top_arguments(code, m.end() - 1)
        mode_at = args[1][0] if len(args) > 1 else m.end()
        modes = re.findall(r'"([^"]*)"', text[mode_at:end])
        if not modes or any("r" in mode or "+" in mode for mode in modes):
            report(m.start(), m.group(1) + "() opens a file for reading")
    for m in LIBRARY_READERS.finditer(code):
        if qualifier(code, m.start()) != ".":
            report(m.start(), m.group(1) + "() reads a file by its name")
    filesystem_aliases = tuple(FILESYSTEM_ALIAS.findall(code))
    for m in FILESYSTEM_READERS.finditer(code):
        if qualifier(code, m.start()) in FILESYSTEM_QUALIFIERS[m.group(1)] + filesystem_aliases:
            report(m.start(), m.group(1) + "() reads a file by its name")
    for m in MAPPED_FILE.finditer(code):
        report(m.start(), "boost::iostreams::" + m.group(1) + " reads a file by its name")
    for name in {"iostreams"} | set(IOSTREAMS_ALIAS.findall(code)):
        for m in re.finditer(r"\b" + re.escape(name) + IOSTREAMS_DEVICE, code):
            report(m.start(), "boost::iostreams::" + m.group(1) + " reads a file by its name")
    for name in {"process"} | set(PROCESS_ALIAS.findall(code)):
        for m in re.finditer(r"\b" + re.escape(name) + PROCESS_RUNS, code):
            if path not in ALLOWED_EXECS:
                report(m.start(), "boost::process::" + m.group(1) + " runs a program that may read a file (run children through base)")
    for m in BOOST_DLL.finditer(code):
        if path not in ALLOWED_LOADS:
            report(m.start(), "boost::dll::" + m.group(1) + " loads a library from a file by its name")
    for m in PROPERTY_SETTERS.finditer(code):
        args = top_arguments(code, m.end() - 1)
        for i, (begin, arg) in enumerate(args):
            if FILE_ACCESS_PROPERTY.match(text[begin:begin + len(arg)].strip()):
                value = args[i + 1][1].strip() if i + 1 < len(args) else ""
                if value not in ("FALSE", "false", "0"):
                    report(m.start(), m.group(1) + "() lets the page read files by their names")
    for name in {"property_tree"} | set(PTREE_ALIAS.findall(code)):
        for m in re.finditer(r"\b" + re.escape(name) + PTREE_READS, code):
            report(m.start(), "boost::property_tree::" + m.group(1) + "() reads a file by its name")
    for m in OPEN_TAKEN.finditer(code):
        report(m.start(), m.group(1) + "() taken as a value opens whatever its caller asks")
    for m in BEAST_FILE.finditer(code):
        report(m.start(), "beast::" + m.group(1) + " reads a file by its name")
    for m in SQLITE_OPEN.finditer(code):
        end = arguments(code, m.end() - 1)
        args = top_arguments(code, m.end() - 1)
        flags = flag_alternatives(code, args[2][1], SQLITE_FLAG) if len(args) > 2 else None
        uri = text[args[0][0]:args[0][0] + len(args[0][1])] if args else ""
        if flags is None:
            report(m.start(), "sqlite3_open_v2() with flags that cannot be told")
        elif any("SQLITE_OPEN_READONLY" in f and "SQLITE_OPEN_READWRITE" not in f for f in flags):
            report(m.start(), "sqlite3_open_v2() opens a database read-only, a reader of another's file")
        elif SQLITE_READ_ONLY_URI.search(uri):
            report(m.start(), "sqlite3_open_v2() opens a database read-only by its address")
    for m in SQLITE_OPEN_BARE.finditer(code):
        if qualifier(code, m.start()) in ("", "global"):
            report(m.start(), m.group(1) + "() opens a database with no flags that say it is the application's own")
    for m in LOADS_A_LIBRARY.finditer(code):
        if qualifier(code, m.start()) in ("", "global") and path not in ALLOWED_LOADS:
            report(m.start(), m.group(1) + "() loads a library from a file by its name")
    for m in WEBKIT_LOADS.finditer(code):
        end = arguments(code, m.end() - 1)
        if FILE_URI.search(text[m.end():end]) or file_uri_bound(code, text, code[m.end():end]):
            report(m.start(), m.group(1) + "() of a file: address reads a file by its name")
    for m in WEBKIT_FILE_ACCESS.finditer(code):
        args = top_arguments(code, m.end() - 1)
        if len(args) < 2 or args[1][1].strip() not in ("FALSE", "false", "0"):
            report(m.start(), m.group(1) + "() lets the page read files by their names")
    for m in CURL_FORM_FILE.finditer(code):
        report(m.start(), "curl's " + m.group(0) + " reads a file by its name")
    for m in CURL_SETOPT.finditer(code):
        args = top_arguments(code, m.end() - 1)
        if len(args) < 3:
            continue
        option, value = args[1][1], args[2][1].strip()
        value_text = text[args[2][0]:args[2][0] + len(args[2][1])]
        if CURL_FILE_OPTIONS.search(option) and value not in ("nullptr", "NULL", "0"):
            report(m.start(), "curl's " + CURL_FILE_OPTIONS.search(option).group(0) + " reads a file by its name")
        elif CURL_URL_OPTIONS.search(option) and FILE_URI.search(value_text):
            report(m.start(), "curl of a file: address reads a file by its name")
    for m in SYSCALL_OPEN.finditer(code):
        report(m.start(), "syscall() of " + m.group(1) + " opens a file past the library's open")
    for m in RUNS_A_PROGRAM.finditer(code):
        if m.group(1).startswith(("exec", "fexec")) and path in ALLOWED_EXECS:
            continue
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
        # The flags and what follows them: a choice in the path is none of the flags'.
        listed = top_arguments(code, m.end() - 1)
        first_flag = FLAGS_AT.get(m.group(1), 1)
        flag_args = ",".join(a for _, a in listed[first_flag:]) if len(listed) > first_flag else args
        alternatives = flag_alternatives(code, flag_args)
        if alternatives is None:
            parts = [part.strip() for part in args.split(",")]
            if len(listed) > first_flag and listed[first_flag][1].strip() == "0" or len(parts) >= 2 and parts[1] == "0":
                report(m.start(), m.group(1) + "() opens a file for reading (flags 0 are O_RDONLY)")
            # A function of our own named open, declared or called, takes no such flags.
            elif where == "global":
                report(m.start(), "::" + m.group(1) + "() with flags that cannot be told")
            continue
        # Each of the flags the call may choose: one that reads makes it a reader.
        if any(READ_WRITE.search(f) for f in alternatives) and reads_descriptor(code, m.start(), end, text):
            report(m.start(), m.group(1) + "() opens a file for reading and writing, and reads it")
            continue
        if any(not set_flags(f) for f in alternatives):
            report(m.start(), m.group(1) + "() opens a file for reading")
    return found


def check(root):
    found = []
    for rel, path in sources_under(root):
        if rel.startswith("src/base/") or rel.startswith(ALLOWED_TOOLS):
            continue
        if any(rel.startswith(folder) for folder in ALLOWED_READERS):
            continue
        found += readers_in(rel, read_source(path))
    return found



def self_test():
    return source_checks.self_test("check-file-readers-samples.py", check)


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
