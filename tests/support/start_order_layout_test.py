#!/usr/bin/env python3
"""The start-up layout of optimised links, end to end on a small program: scripts/gen-start-order.py
makes a list from a run of it under callgrind and its link map, the list (with the repository's own
entries, all stale for this program, a stale name and a line that is no section) becomes a linker
script through cmake/start_order.cmake, and GNU ld links with it: what ran lies in the first-view
sections, the rest does not, a unit's local function is told from its namesake in another unit, the
constants stay out of the code's segment, a static archive's member (one plain .text, as the system's
libraries are built) is laid out whole with its constants, and the relative relocations stay packed. A missing list
links too. The preloaded probe of first touches the script's native starts use sees the program's
code and constants as it runs.
  start_order_layout_test.py <source-dir> <c-compiler> <cmake>
Exits 77 (skipped) where valgrind or GNU ld is missing."""
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

source, cc, cmake = sys.argv[1:4]

PROGRAM_A = r"""
#include <stdio.h>
#include <string.h>
__attribute__((noinline)) int not_run(int x) { return x > 3 ? puts("a constant of code never run") : x; }
static __attribute__((noinline)) int twin(int x) { return x + 1; }
int run_from_a(int x) { return x > 100 ? not_run(x) : twin(x); }
"""
PROGRAM_B = r"""
#include <stdio.h>
#include <string.h>
int run_from_a(int x);
int not_run(int x);
static const char *const names[] = {"first", "second", "third"};
static __attribute__((noinline)) int twin(int x) { return x * 5; }
__attribute__((noinline)) const char *run_late(int x) { return x > 1 ? names[x % 3] : "a constant of code that ran"; }
const char *from_archive(int x);
int main(int argc, char **argv) {
  (void)argv;
  if (argc > 100) return twin(argc) + not_run(argc);
  printf("%s %d %s\n", run_late(argc), run_from_a(argc), from_archive(argc));
  return 0;
}
"""
# A unit from a static archive built without a section per function, as the system's libraries are.
PROGRAM_C = r"""
__attribute__((noinline)) const char *from_archive(int x) { return x > 1 ? "" : "a constant of an archive's code"; }
"""


def run(*command, **kw):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kw).stdout


def symbols(program):
    """{name: (address, section index)} of the program's functions and objects."""
    out = {}
    for line in run("readelf", "-sW", program).splitlines():
        words = line.split()
        if len(words) >= 8 and words[3] in ("FUNC", "OBJECT") and words[6].isdigit():
            out.setdefault(words[7], []).append((int(words[1], 16), int(words[6])))
    return out


def sections(program):
    """[(index, name, file offset, size)] of the program's sections."""
    out = []
    for line in run("readelf", "-SW", program).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)\s", line)
        if m:
            out.append((int(m.group(1)), m.group(2), int(m.group(3), 16), int(m.group(4), 16)))
    return out


def segment_flags(program):
    """{section name: flags of the loaded segment holding it}."""
    text = run("readelf", "-lW", program)
    headers = [line.split() for line in text.split("Program Headers:")[1].split("Section to Segment")[0].splitlines()]
    headers = [h for h in headers if h and h[0].isupper() and h[0] != "Type"]
    out = {}
    for line in text.split("Section to Segment mapping:")[1].splitlines():
        words = line.split()
        if words and words[0].isdigit() and headers[int(words[0])][0] == "LOAD":
            flags = "".join(w for w in headers[int(words[0])][6:-1])
            for name in words[1:]:
                out[name] = flags
    return out


def main():
    if not shutil.which("valgrind") or not shutil.which("ld.bfd"):
        print("valgrind or GNU ld is missing")
        return 77
    spec = importlib.util.spec_from_file_location("gen", os.path.join(source, "scripts", "gen-start-order.py"))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    work = tempfile.mkdtemp()
    try:
        objects = os.path.join(work, "CMakeFiles", "prog.dir")
        os.makedirs(objects)
        for name, text in (("a.c", PROGRAM_A), ("b.c", PROGRAM_B)):
            with open(os.path.join(objects, name), "w") as f:
                f.write(text)
            run(cc, "-O2", "-fPIE", "-ffunction-sections", "-fdata-sections", "-c", name, "-o", name + ".o",
                cwd=objects)
        with open(os.path.join(work, "c.c"), "w") as f:
            f.write(PROGRAM_C)
        run(cc, "-O2", "-fPIE", "-c", "c.c", "-o", "c.o", cwd=work)
        run("ar", "rcs", "libthird.a", "c.o", cwd=work)
        program = os.path.join(work, "prog")

        def link(*extra):
            run(cc, "-pie", "-fuse-ld=bfd", "-Wl,--gc-sections", "-Wl,-z,pack-relative-relocs",
                "CMakeFiles/prog.dir/a.c.o", "CMakeFiles/prog.dir/b.c.o", "libthird.a", "-o", program, *extra,
                cwd=work)

        # A list made from a run of the program as the build links it.
        link("-Wl,-Map=prog.map")
        # The native probe of first touches sees the program's code and constants as it runs.
        probe = os.path.join(work, "probe.so")
        run(cc, "-O2", "-shared", "-fPIC", "-o", probe, os.path.join(source, "scripts", "first-touch-probe.c"), "-ldl")
        mapped = gen.read_map(os.path.join(work, "prog.map"))
        touches = os.path.join(work, "touches")
        ranges = ",".join(f"{min(s[0] for s in mapped if s[4] == out):x}-{max(s[0] + s[1] for s in mapped if s[4] == out):x}:{kind}"
                          for out, kind in ((".text", "x"), (".rodata", "r")))
        env = dict(os.environ, LD_PRELOAD=probe, TV_PROBE_EXE=os.path.realpath(program), TV_PROBE_OUT=touches,
                   TV_PROBE_RANGES=ranges)
        assert subprocess.run([program], env=env, capture_output=True, text=True, check=True).stdout.startswith(
            "a constant of code that ran 2")
        with open(touches, "rb") as f:
            pages = {address // 4096 for address, _ in struct.iter_unpack("<QQ", f.read())}
        for name in (".text.run_late", ".rodata.run_late.str1.1"):
            section = next(s for s in mapped if s[2] == name)
            assert section[0] // 4096 in pages, (name, pages)
        out = os.path.join(work, "callgrind.out")
        subprocess.run(gen.callgrind_command(out) + [program], check=True, capture_output=True)
        addresses = gen.callgrind_addresses(out, program)
        listed, entries = gen.order_entries(mapped, addresses, work)
        order = os.path.join(work, "start-order.txt")
        gen.write_list(order, entries)
        with open(order) as f:
            made = f.read()
        assert ".text.run_late\n" in made, made
        assert "prog.dir/a.c.o .text.twin\n" in made, made  # a's namesake in b did not run
        assert "prog.dir/b.c.o .text.twin" not in made and ".text.not_run" not in made, made
        # The archive's member is named by archive and member, its whole code and its constants.
        assert "libthird.a:c.o .text\n" in made and "libthird.a:c.o .rodata.str1.1\n" in made, made
        with open(os.path.join(source, "cmake", "start-order.txt")) as f:
            repository = f.read()
        with open(order, "a") as f:
            f.write(repository + ".text.no_such_function_any_more\nno.dir/such.o .rodata.gone.str1.1\n"
                    "no.dir/such.o .rodata\n*(.text.*) a line that is no section\n")

        script = os.path.join(work, "order.ld")
        result = subprocess.run([cmake, f"-DLIST={order}", f"-DSCRIPT={script}", "-P",
                                 os.path.join(source, "cmake", "start_order.cmake")],
                                capture_output=True, text=True, check=True)
        assert "a line that is no section" in result.stderr, result.stderr
        # Every line of the repository's list and the stale ones are sections: only that one is skipped.
        assert result.stderr.count("skipping a line") == 1, result.stderr
        link(f"-Wl,-T,{script}")
        assert run(program).startswith("a constant of code that ran 2"), run(program)

        laid = {s[1]: s for s in sections(program)}
        by_index = {s[0]: s for s in laid.values()}
        syms = symbols(program)
        first_view = laid[".text.first_view"][0]
        assert [s for _, s in syms["run_late"]] == [first_view], syms["run_late"]
        assert [s for _, s in syms["main"]] == [first_view], syms["main"]  # .text.startup as a whole
        assert [s for _, s in syms["not_run"]] == [laid[".text"][0]], syms["not_run"]
        assert [s for _, s in syms["from_archive"]] == [first_view], syms["from_archive"]
        twins = sorted(by_index[s][1] for _, s in syms["twin"])
        assert twins == [".text", ".text.first_view"], twins
        constants = laid[".rodata.first_view"]
        with open(program, "rb") as f:
            f.seek(constants[2])
            image = f.read(constants[3])
        assert b"a constant of code that ran" in image and b"a constant of code never run" not in image
        assert b"a constant of an archive's code" in image
        assert b"second" in image  # through the table of names the code that ran reads
        flags = segment_flags(program)
        assert "E" in flags[".text.first_view"] and "E" not in flags[".rodata.first_view"], flags
        assert "RELR" in run("readelf", "-d", program)

        # No list: the link is the same as without one but for the initialisers' section.
        subprocess.run([cmake, f"-DLIST={os.path.join(work, 'missing.txt')}", f"-DSCRIPT={script}", "-P",
                        os.path.join(source, "cmake", "start_order.cmake")], check=True, capture_output=True)
        link(f"-Wl,-T,{script}")
        assert run(program).startswith("a constant of code that ran 2")
        print(f"listed {len(entries)} sections; laid out and run")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
