"""The split of the desktop tests between the lanes of scripts/run-desktop-tests.sh
(scripts/desktop-lanes.py), against CTest itself: each lane's expression selects exactly its own
tests of a small CTest tree, every test labelled "shell" is run by one lane and only one, the
lanes' loads stay within one test of each other, and the times read back from CTest's real output
are those of the tests that passed.

  desktop_lanes_test.py <ctest> <cmake>
"""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC = importlib.util.spec_from_file_location('desktop_lanes', os.path.join(HERE, '..', '..', 'scripts',
                                                                            'desktop-lanes.py'))
lanes = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(lanes)
CTEST = sys.argv.pop(1) if len(sys.argv) > 1 else 'ctest'
CMAKE = sys.argv.pop(1) if len(sys.argv) > 1 else 'cmake'

# Names as CTest holds them, with their neighbours that an expression too loose would also take:
# test cases with dots, a parameterised case, a name that begins another.
NAMES = ['Autostart.QuotesExecArguments', 'AutostartXQuotesExecArguments', 'window_keep_desktop',
         'window_keep_desktop_other', 'Param/Case.Run/0', 'Param/Case.Run/1', 'a+b', 'ab', 'x[1]', 'x1',
         'p(q)', 'pq', 'end$', 'end']


class CTestTree:
    """A CTest tree in a scratch directory: the tests `tests` ({name: (exit status, labels)})
    plus the fixture set-up `fixture_setup`, which `fixture_user` requires."""

    def __init__(self, tests, fixture_setup=None, fixture_user=None):
        self.dir = tempfile.mkdtemp(prefix='tv-lanes-')
        lines = []
        for name, (status, labels) in tests.items():
            lines.append('add_test([=[%s]=] "%s" -E %s)' % (name, CMAKE, 'true' if status == 0 else 'false'))
            lines.append('set_tests_properties([=[%s]=] PROPERTIES LABELS "%s")' % (name, ';'.join(labels)))
        if fixture_setup:
            lines.append('add_test(%s "%s" -E true)' % (fixture_setup, CMAKE))
            lines.append('set_tests_properties(%s PROPERTIES LABELS "other" FIXTURES_SETUP fx)' % fixture_setup)
            lines.append('set_tests_properties(%s PROPERTIES FIXTURES_REQUIRED fx)' % fixture_user)
        with open(os.path.join(self.dir, 'CTestTestfile.cmake'), 'w') as f:
            f.write('\n'.join(lines) + '\n')

    def run(self, *args):
        return subprocess.run([CTEST, '--test-dir', self.dir] + list(args), capture_output=True, text=True,
                              timeout=120)

    def listed(self, regex):
        out = self.run('-N', '-R', regex).stdout
        return sorted(line.split(': ', 1)[1].strip() for line in out.splitlines() if ' Test ' in line and '#' in line)

    def listing(self):
        return json.loads(self.run('--show-only=json-v1', '-L', 'shell').stdout)

    def close(self):
        subprocess.run(['rm', '-rf', self.dir], check=False)


class Expressions(unittest.TestCase):
    def setUp(self):
        self.tree = CTestTree({name: (0, ['shell']) for name in NAMES})

    def tearDown(self):
        self.tree.close()

    def test_each_expression_selects_exactly_its_names(self):
        cases = [[name] for name in NAMES] + [NAMES[0::2], NAMES[1::2], NAMES]
        for picked in cases:
            with self.subTest(picked=picked):
                self.assertEqual(sorted(picked), self.tree.listed(lanes.regex(picked)))

    def test_no_names_give_no_expression(self):
        self.assertEqual('', lanes.regex([]))


class Split(unittest.TestCase):
    def split_tree(self, count, tests, times, fixture=False):
        tree = CTestTree(tests, 'fixture_check' if fixture else None, 'long_one' if fixture else None)
        self.addCleanup(tree.close)
        out = tempfile.mkdtemp(prefix='tv-lanes-out-')
        self.addCleanup(subprocess.run, ['rm', '-rf', out])
        listing = os.path.join(out, 'tests.json')
        with open(listing, 'w') as f:
            json.dump(tree.listing(), f)
        time_files = []
        for i, table in enumerate(times):
            path = os.path.join(out, 'times-%d.txt' % i)
            with open(path, 'w') as f:
                f.write('# a comment line\n' + ''.join('%s %s\n' % (s, n) for n, s in table.items()))
            time_files.append(path)
        subprocess.run([sys.executable, os.path.join(HERE, '..', '..', 'scripts', 'desktop-lanes.py'), 'split',
                        str(count), listing, out] + time_files, check=True, capture_output=True)
        names, regexes = [], []
        for n in range(1, count + 1):
            with open(os.path.join(out, 'lane-%d.names' % n)) as f:
                names.append(f.read().split())
            with open(os.path.join(out, 'lane-%d.regex' % n)) as f:
                regexes.append(f.read().strip())
        return tree, names, regexes

    def test_every_shell_test_runs_in_one_lane_only(self):
        tests = {'short_%d' % i: (0, ['shell']) for i in range(9)}
        tests.update({'long_one': (0, ['shell', 'other']), 'not_shell': (0, ['other'])})
        for count in (1, 2, 3):
            with self.subTest(lanes=count):
                tree, names, regexes = self.split_tree(count, tests, [{'long_one': 30}], fixture=True)
                everything = sorted(n for lane in names for n in lane)
                self.assertEqual(sorted(n for n, (_, labels) in tests.items() if 'shell' in labels), everything)
                # CTest brings the fixture's set-up along to the lane of the test that requires it.
                for lane, regex in zip(names, regexes):
                    wanted = sorted(lane + (['fixture_check'] if 'long_one' in lane else []))
                    self.assertEqual(wanted, tree.listed(regex) if regex else [])

    def test_longest_first_onto_the_lighter_lane_with_the_end_to_end_run_in_lane_one(self):
        tests = {name: (0, ['shell']) for name in 'abcdefgh'}
        times = {'a': 16, 'b': 14, 'c': 13, 'd': 13, 'e': 12, 'f': 3, 'g': 2, 'h': 1, lanes.E2E: 30}
        _, names, _ = self.split_tree(2, tests, [times])
        loads = [sum(times[n] for n in lane) + (times[lanes.E2E] if i == 0 else 0) for i, lane in enumerate(names)]
        self.assertLessEqual(abs(loads[0] - loads[1]), max(times[n] for n in 'abcdefgh'))
        # Lane 1 starts with the end-to-end run's 30 s; each lane keeps CTest's order.
        self.assertEqual([['c', 'e'], ['a', 'b', 'd', 'f', 'g', 'h']], names)

    def test_the_first_times_file_naming_a_test_wins_and_the_unnamed_get_the_middle(self):
        cases = [
            # (times files, expected seconds of each test)
            ([{'a': 10}, {'a': 99, 'b': 4}], {'a': 10, 'b': 4, 'c': 7}),
            ([], {'a': lanes.DEFAULT_SECONDS, 'b': lanes.DEFAULT_SECONDS, 'c': lanes.DEFAULT_SECONDS}),
            ([{'b': 2}], {'a': 2, 'b': 2, 'c': 2}),
        ]
        for sources, expected in cases:
            with self.subTest(sources=sources):
                self.assertEqual(expected, lanes.expected_times(['a', 'b', 'c'], sources))


class Record(unittest.TestCase):
    def test_times_of_passed_tests_from_ctest_output_are_kept_with_the_others(self):
        tree = CTestTree({'passes': (0, ['shell']), 'fails': (1, ['shell']), 'Case.Passes': (0, ['shell'])})
        self.addCleanup(tree.close)
        log = os.path.join(tree.dir, 'lane.log')
        with open(log, 'w') as f:
            f.write(tree.run('-L', 'shell', '--output-on-failure').stdout)
        times = os.path.join(tree.dir, 'times.txt')
        with open(times, 'w') as f:
            f.write('12.5 kept_from_before\n3.0 fails\n')
        subprocess.run([sys.executable, os.path.join(HERE, '..', '..', 'scripts', 'desktop-lanes.py'), 'record',
                        times, log, os.path.join(tree.dir, 'no-such.log'), '--e2e', '41'], check=True)
        got = lanes.read_times(times)
        self.assertEqual(['Case.Passes', 'fails', 'kept_from_before', 'passes', lanes.E2E], sorted(got))
        self.assertEqual((12.5, 3.0, 41.0), (got['kept_from_before'], got['fails'], got[lanes.E2E]))
        self.assertLess(got['passes'], 60)


if __name__ == '__main__':
    unittest.main()
