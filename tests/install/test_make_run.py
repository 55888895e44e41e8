"""`make run` as the README's quick start has it, in a scratch build tree:
it builds both programs where the README says they are, runs the tool
(its usage and the listing; status 1, which `make run` does not count as a
failure), and each program answers --version."""

import os
import shutil
import subprocess
import unittest

import installlib
from installlib import devlib


class MakeRun(unittest.TestCase):

    def test_make_run_builds_both_programs(self):
        devlib.require(shutil.which("make") is not None, "needs make")
        build = devlib.scratch_dir()
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        p = subprocess.run(["make", "run", "BUILD=" + build, "JOBS=4"], cwd=installlib.SOURCE_DIR,
                           capture_output=True, text=True, timeout=1200)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr[-2000:])
        tool = os.path.join(build, "spinchk")
        mapper = os.path.join(build, "map", "spinchk-map")
        self.assertIn("Built %s and %s\n" % (tool, mapper), p.stdout)
        # The tool ran: its usage line follows the line that names it.
        self.assertIn("\n%s\nUsage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n"
                      % tool, p.stdout)
        version = installlib.project_version()
        for program, path in (("spinchk", tool), ("spinchk-map", mapper)):
            with self.subTest(program=program):
                got = subprocess.run([path, "--version"], capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual((got.returncode, got.stdout), (0, "%s %s\n" % (program, version)))


if __name__ == "__main__":
    unittest.main()
