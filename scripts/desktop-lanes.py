#!/usr/bin/env python3
"""The lanes of scripts/run-desktop-tests.sh: which desktop tests each lane runs, and the times
the lanes took, kept for the next split.

  desktop-lanes.py split LANES TESTS_JSON OUT_DIR TIMES_FILE...
      TESTS_JSON is `ctest --show-only=json-v1 -L shell`; of it, the tests labelled "shell" (a
      fixture's set-up test that only comes along is added by CTest to the lane that needs it).
      Writes OUT_DIR/lane-N.names (one test a line) and OUT_DIR/lane-N.regex (a CTest -R
      expression matching exactly those names, empty for none) for N = 1..LANES. Lane 1 also runs
      the end-to-end run, named E2E among the times. The split puts the longest first, each onto
      the lane with the least so far, by the first of TIMES_FILE that names a test (the middle of
      the times known for one none names).
  desktop-lanes.py record TIMES_FILE LANE_LOG... [--e2e SECONDS]
      Adds to TIMES_FILE the time of each test that passed in the lanes' CTest output, and the
      end-to-end run's; what the file held of other tests is kept.

A times file holds lines "<seconds> <name>"; lines starting with # are comments.
"""
import json
import os
import re
import statistics
import sys

E2E = 'run-e2e.sh'
# The time assumed for a test no times file names, when none names any.
DEFAULT_SECONDS = 5.0
# CTest's line for a finished test: "12/40 Test #345: name ......   Passed    3.21 sec".
FINISHED = re.compile(r'^\s*\d+/\d+ Test +#\d+: (\S+) \.*\s*(\S.*?)\s+([0-9.]+) sec\s*$')
# What CTest's expressions take literally only behind a backslash.
SPECIAL = set('^$.[]()*+?|\\{}')


def read_times(path):
    times = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and not parts[0].startswith('#'):
                    try:
                        times[parts[1]] = float(parts[0])
                    except ValueError:
                        pass
    except OSError:
        pass
    return times


def write_times(path, times):
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write('# seconds name, as the lanes of scripts/run-desktop-tests.sh took them\n')
        for name in sorted(times):
            f.write('%.1f %s\n' % (times[name], name))
    os.replace(tmp, path)


def shell_tests(listing):
    names = []
    for test in listing.get('tests', []):
        labels = []
        for prop in test.get('properties', []):
            if prop.get('name') == 'LABELS':
                labels = prop.get('value') or []
        if 'shell' in labels:
            names.append(test['name'])
    return names


def expected_times(names, sources):
    """Each name's time by the first source naming it; the others get the middle of those known."""
    known = {}
    for name in names:
        for times in sources:
            if name in times:
                known[name] = times[name]
                break
    fallback = statistics.median(known.values()) if known else DEFAULT_SECONDS
    return {name: known.get(name, fallback) for name in names}


def split(lanes, names, e2e_seconds, seconds):
    """Longest first, each onto the lane with the least time so far (the first such lane);
    lane 1 starts with the end-to-end run. Each lane keeps CTest's listing order."""
    load = [e2e_seconds] + [0.0] * (lanes - 1)
    chosen = [[] for _ in range(lanes)]
    order = sorted(range(len(names)), key=lambda i: (-seconds[names[i]], i))
    for i in order:
        lane = min(range(lanes), key=lambda n: (load[n], n))
        chosen[lane].append(i)
        load[lane] += seconds[names[i]]
    return [[names[i] for i in sorted(picked)] for picked in chosen], load


def regex(names):
    if not names:
        return ''
    escaped = [''.join('\\' + c if c in SPECIAL else c for c in name) for name in names]
    return '^(' + '|'.join(escaped) + ')$'


def main_split(args):
    lanes, listing_path, out_dir, time_files = int(args[0]), args[1], args[2], args[3:]
    with open(listing_path) as f:
        names = shell_tests(json.load(f))
    sources = [read_times(path) for path in time_files]
    seconds = expected_times(names + [E2E], sources)
    e2e_seconds = seconds.pop(E2E)
    per_lane, load = split(max(lanes, 1), names, e2e_seconds, seconds)
    for n, picked in enumerate(per_lane, 1):
        with open(os.path.join(out_dir, 'lane-%d.names' % n), 'w') as f:
            f.write(''.join(name + '\n' for name in picked))
        with open(os.path.join(out_dir, 'lane-%d.regex' % n), 'w') as f:
            f.write(regex(picked) + '\n')
        print('lane %d: %d tests%s, about %d s' % (n, len(picked), ' and the end-to-end run' if n == 1 else '',
                                                  round(load[n - 1])))


def main_record(args):
    e2e = None
    if '--e2e' in args:
        at = args.index('--e2e')
        e2e = float(args[at + 1])
        args = args[:at] + args[at + 2:]
    path, logs = args[0], args[1:]
    times = read_times(path)
    for log in logs:
        try:
            with open(log, errors='replace') as f:
                for line in f:
                    m = FINISHED.match(line)
                    if m and m.group(2) == 'Passed':
                        times[m.group(1)] = float(m.group(3))
        except OSError:
            pass
    if e2e is not None:
        times[E2E] = e2e
    write_times(path, times)


if __name__ == '__main__':
    if len(sys.argv) >= 5 and sys.argv[1] == 'split':
        main_split(sys.argv[2:])
    elif len(sys.argv) >= 3 and sys.argv[1] == 'record':
        main_record(sys.argv[2:])
    else:
        sys.exit(__doc__)
