"""`cmake --install` of this build tree into a scratch prefix: every program
in bin/, its manual page in share/man/man1/, the README in
share/doc/spinchk/, and nothing else; each page renders without a warning
and its synopsis shows the usage that its program prints."""

import gzip
import os
import re
import shutil
import subprocess
import time
import unittest

import installlib
from installlib import devlib

PREFIX = None
PAGES = installlib.manual_pages()


def setUpModule():
    global PREFIX
    devlib.require(shutil.which("groff") is not None, "needs groff (Debian: groff-base)")
    PREFIX = devlib.scratch_dir()
    p = subprocess.run(["cmake", "--install", installlib.BUILD_DIR, "--prefix", PREFIX],
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + p.stdout + p.stderr)


def tearDownModule():
    if PREFIX:
        shutil.rmtree(PREFIX, ignore_errors=True)


class InstalledTree(unittest.TestCase):

    def test_programs_pages_and_readme_and_nothing_else(self):
        self.assertIn("spinchk", PAGES)
        self.assertEqual(installlib.files_below(PREFIX), installlib.expected_files(PAGES))
        for program, page in PAGES.items():
            with self.subTest(program=program):
                self.assertTrue(os.access(os.path.join(PREFIX, "bin", program), os.X_OK))
                with gzip.open(os.path.join(PREFIX, "share/man/man1", program + ".1.gz")) as f:
                    installed = f.read()
                with open(page, "rb") as f:
                    self.assertEqual(installed, f.read())
        for name in ("README.md", "docs/map-example.png", "debian/copyright"):
            with open(os.path.join(PREFIX, "share/doc/spinchk", os.path.basename(name)
                                   if name.startswith("debian/") else name), "rb") as f:
                installed = f.read()
            with open(os.path.join(installlib.SOURCE_DIR, name), "rb") as f:
                self.assertEqual(installed, f.read(), name)
        with gzip.open(os.path.join(PREFIX, "share/doc/spinchk/changelog.Debian.gz")) as f:
            installed = f.read()
        with open(os.path.join(installlib.SOURCE_DIR, "debian/changelog"), "rb") as f:
            self.assertEqual(installed, f.read())

    def test_pages_carry_the_version_and_its_date(self):
        # The date of a version is that of its changelog entry.
        with open(os.path.join(installlib.SOURCE_DIR, "debian/changelog")) as f:
            changelog = f.read()
        version = installlib.project_version()
        self.assertRegex(changelog, r"\Aspinchk \(%s-[0-9]+\) " % re.escape(version))
        signed = re.search(r"^ -- .*>  (.*)$", changelog, re.M).group(1)
        date = time.strftime("%Y-%m-%d", time.strptime(signed[5:16], "%d %b %Y"))
        for program, page in PAGES.items():
            with self.subTest(program=program), open(page) as f:
                title = f.readline()
                self.assertEqual(title, '.TH %s 1 %s "spinchk %s" "User Commands"\n'
                                 % (program.upper(), date, version))


class ManualPages(unittest.TestCase):

    def test_every_page_renders_without_a_warning(self):
        for program, page in PAGES.items():
            with self.subTest(page=os.path.basename(page)):
                with open(page, "rb") as f:
                    text = f.read()
                status, _, err = installlib.groff(text, "-ww", "-z")
                self.assertEqual((status, err), (0, ""))
                # The NAME line is what whatis and apropos show.
                name = installlib.section(installlib.rendered(text), "NAME")
                self.assertTrue(name and name[0].startswith(program + " - "), name)

    def test_synopsis_shows_the_usage_the_installed_program_prints(self):
        for program, page in PAGES.items():
            with self.subTest(program=program):
                _, out = installlib.run_program(os.path.join(PREFIX, "bin", program))
                forms = installlib.usage_forms(out)
                self.assertTrue(forms, "no usage line in the output of %s:\n%s"
                                % (program, out[:2000]))
                with open(page, "rb") as f:
                    synopsis = installlib.section(installlib.rendered(f.read()), "SYNOPSIS")
                for form in forms:
                    self.assertIn(form, synopsis)


if __name__ == "__main__":
    unittest.main()
