"""Runs one end-to-end test file for CTest and tells it what happened:

  python3 run.py test_sim

Exit 0 when every test passed, 1 when one failed or erred, and 77 (the
tests' SKIP_RETURN_CODE) when none failed but at least one was skipped, so
that CTest reports the file as skipped instead of passed. Per file rather
than only when all of its tests skipped: a file whose simulator tests
skipped while its other tests passed has still left untested what it is
there for, and CTest has no finer grain than the file. Each skip is printed
with its reason on a line of its own ("e2e skipped: <test>: <reason>"),
which scripts/test repeats at the end of a run.

Under CI=true a skip is a failure (exit 1): CI installs everything the
tests need and runs them in a network namespace of its own, so a skip there
means a test that did not run when it should have.
"""

import os
import sys
import unittest

SKIPPED = 77


def main(argv):
    if len(argv) != 2:
        print("usage: run.py <test module>", file=sys.stderr)
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    # Each file in a network namespace of its own (as root): CTest runs the
    # files side by side, and none sees another's ports. Without root the
    # tests that need fixed ports skip on their own.
    import harness
    harness.private_network()
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    for test, reason in result.skipped:
        print("e2e skipped: %s: %s" % (test.id() if hasattr(test, "id") else test, reason))
    sys.stdout.flush()
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        if os.environ.get("CI") == "true":
            print("e2e: %d skipped under CI=true, which counts as a failure" % len(result.skipped))
            return 1
        return SKIPPED
    if result.testsRun == 0:
        print("e2e: no test ran")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
