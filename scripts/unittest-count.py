"""Runs the unittest files of one folder and writes "passed failed" to a file."""
import sys
import unittest

folder, out = sys.argv[1], sys.argv[2]
suite = unittest.defaultTestLoader.discover(folder, pattern="test_*.py", top_level_dir=folder)
result = unittest.TextTestRunner(verbosity=2).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
with open(out, "w") as f:
    f.write(f"{result.testsRun - failed - len(result.skipped)} {failed}\n")
# The names of what failed, for the run's closing list.
with open(out.removesuffix(".counts") + ".failures", "w") as f:
    for test, _ in result.failures + result.errors:
        f.write(f"{test.id()}\n")
    for test in result.unexpectedSuccesses:
        f.write(f"{test.id()} (unexpected success)\n")
