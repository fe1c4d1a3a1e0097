"""Runs the unittest files of one folder and writes "passed failed" to a file."""
import sys
import unittest

folder, out = sys.argv[1], sys.argv[2]
suite = unittest.defaultTestLoader.discover(folder, pattern="test_*.py", top_level_dir=folder)
result = unittest.TextTestRunner(verbosity=2).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
with open(out, "w") as f:
    f.write(f"{result.testsRun - failed - len(result.skipped)} {failed}\n")
