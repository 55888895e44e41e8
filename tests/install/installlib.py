"""Helpers of the install tests: the manual pages of the source tree, what an
installation must hold, and reading a page's synopsis and a program's usage."""

import glob
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("SPINCHK_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
MAN_DIR = os.path.join(SOURCE_DIR, "man")

# The device tests' helpers: the root and CI rules, scratch space, loop
# devices and the scan's lines.
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "devices"))
import devlib  # noqa: E402


def manual_pages():
    """{program: path of its page as the build made it}: each program has
    man/<program>.1 in the source tree, which the build gives its version
    and date in the build tree's man/."""
    sources = sorted(glob.glob(os.path.join(MAN_DIR, "*.1")))
    return {os.path.basename(p)[:-2]: os.path.join(BUILD_DIR, "man", os.path.basename(p))
            for p in sources}


def project_version():
    """The version in the top CMakeLists.txt's project()."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(spinchk VERSION ([0-9.]+)", f.read()).group(1)


def expected_files(programs):
    """The files an installation holds, relative to its prefix."""
    files = {"share/doc/spinchk/README.md", "share/doc/spinchk/docs/map-example.png",
             "share/doc/spinchk/copyright", "share/doc/spinchk/changelog.Debian.gz"}
    for program in programs:
        files.add("bin/" + program)
        files.add("share/man/man1/%s.1.gz" % program)
    return files


def files_below(root):
    found = set()
    for dirpath, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def groff(page_text, *args):
    """Runs groff with the man macros on a page: (exit status, stdout, stderr)."""
    p = subprocess.run(["groff", "-man"] + list(args), input=page_text, capture_output=True,
                       timeout=60)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def rendered(page_text):
    """The page as plain text, one output line per source line where it fits:
    no bold, underline or escape sequences, lines 200 columns wide."""
    status, out, err = groff(page_text, "-Tascii", "-P-cbou", "-rLL=200n")
    assert status == 0, err
    return out


def section(text, title):
    """The lines of a rendered section, blanks and indentation stripped."""
    lines = []
    inside = False
    for line in text.splitlines():
        if line and not line[0].isspace():
            inside = line.strip() == title
            continue
        if inside and line.strip():
            lines.append(" ".join(line.split()))
    return lines


def usage_forms(output):
    """The command forms a program's usage text names: from every line that
    begins with "Usage" (any case, with or without a colon) the program's
    name, in lower case, and its arguments, with the angle brackets around
    a required argument taken off; an explanation after " - " is left out."""
    forms = []
    for line in output.splitlines():
        m = re.match(r"(?i)\s*usage:?\s+(\S.*)$", line)
        if not m:
            continue
        words = m.group(1).split(" - ", 1)[0].split()
        words[0] = words[0].lower()
        forms.append(" ".join(re.sub(r"<([^<>]+)>", r"\1", w) for w in words))
    return forms


def run_program(path, args=(), timeout=60):
    """Runs a program with no input: (exit status, stdout and stderr)."""
    p = subprocess.run([path] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout, start_new_session=True)
    return p.returncode, p.stdout.decode(errors="replace")
