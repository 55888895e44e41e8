"""Helpers of the wine smoke run: the cross build, a fresh wine prefix with
drive letters of several kinds, and running the .exe in it."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "windows-build.sh")

# The rule for runs that cannot happen here is the device tests' own: skip
# on a developer's desk, fail under CI.
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "devices"))
from devlib import require  # noqa: E402

# Where the cross builds, the prefix and the scratch files go.
WORK_DIR = os.path.abspath(os.environ.get("SPINCHK_WINDOWS_DIR") or
                           os.path.join(SOURCE_DIR, "build-windows"))
WIN64_EXE = os.path.join(WORK_DIR, "win64", "spinchk.exe")
PREFIX = os.path.join(WORK_DIR, "wineprefix")
DRIVES_DIR = os.path.join(WORK_DIR, "drives")

# The Linux build of the same sources, for the byte comparison.
LINUX_BIN = os.environ.get("SPINCHK_BIN")

TOOLS = ["x86_64-w64-mingw32-g++-posix", "i686-w64-mingw32-g++-posix",
         "x86_64-w64-mingw32-objdump", "cmake", "wine", "wineboot", "wineserver"]

# Drive letters of the prefix: letter -> (kind in HKLM\Software\Wine\Drives or
# None for wine's own default, what the letter links to). "image" drives get
# a second link, "x::", to an image file: wine then opens that file for
# "\\.\x:" instead of its own volume device.
DRIVES = {
    "a": ("floppy", "dir"),
    "d": ("cdrom", "dir"),
    "e": ("network", "dir"),
    "f": ("ramdisk", "dir"),
    "x": ("hd", "image"),
}
IMAGE_SIZE = 1474560


def require_tools():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    require(not missing, "needs mingw-w64 and wine (missing: %s)" % " ".join(missing))


def cross_build():
    """Both .exe files, built (or brought up to date) by the build script."""
    p = subprocess.run(["bash", BUILD_SCRIPT, WORK_DIR], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=280)
    out = p.stdout.decode(errors="replace")
    require(p.returncode != 77, "windows-build.sh: " + out.strip().splitlines()[-1])
    if p.returncode != 0:
        raise AssertionError("cross build failed:\n" + out[-4000:])
    return [l for l in out.splitlines() if l.startswith("windows-build: ")]


def wine_env():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    home = os.path.join(WORK_DIR, "home")
    os.makedirs(home, exist_ok=True)
    env.update(WINEPREFIX=PREFIX, WINEARCH="win64", WINEDEBUG="-all",
               # Wine links its user folders into the home directory: keep
               # that in the work directory too.
               HOME=home,
               # No Mono or Gecko installer, no desktop menu entries.
               WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d")
    return env


def _run_to_files(args, cwd=None, timeout=120):
    """Runs a wine command with its output in files, not pipes: the wine
    services it starts inherit the output and outlive it, so a pipe would not
    close until the server ends. Returns (exit status, stdout, stderr)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(args, env=wine_env(), cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read(), err.read()


def _wine(args, timeout=120):
    status, _, err = _run_to_files(args, timeout=timeout)
    if status != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), status,
                                                     err.decode(errors="replace")[-2000:]))


def stop_server():
    """Ends the wine server of our prefix (and with it every process in it)."""
    if os.path.isdir(PREFIX):
        subprocess.run(["wineserver", "-k"], env=wine_env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=wine_env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def make_prefix():
    """A fresh prefix whose letters are C: (wine's own), Z: and DRIVES."""
    stop_server()
    shutil.rmtree(PREFIX, ignore_errors=True)
    shutil.rmtree(DRIVES_DIR, ignore_errors=True)
    shutil.rmtree(os.path.join(WORK_DIR, "scratch"), ignore_errors=True)
    os.makedirs(DRIVES_DIR)
    _wine(["wineboot", "-i"], timeout=240)

    dosdevices = os.path.join(PREFIX, "dosdevices")
    # Z: is the host's root in a new prefix, and what wine shows for it
    # depends on how that is mounted; our work directory, a plain one, stands
    # in for it (the .exe and the scratch directories are reached through it).
    os.unlink(os.path.join(dosdevices, "z:"))
    os.symlink(WORK_DIR, os.path.join(dosdevices, "z:"))
    for letter, (kind, backing) in sorted(DRIVES.items()):
        root = os.path.join(DRIVES_DIR, letter)
        os.makedirs(root)
        os.symlink(root, os.path.join(dosdevices, letter + ":"))
        if backing == "image":
            image = os.path.join(DRIVES_DIR, letter + ".img")
            with open(image, "wb") as f:
                f.truncate(IMAGE_SIZE)
            os.symlink(image, os.path.join(dosdevices, letter + "::"))
    # One import for all kinds: every wine command costs a process start.
    reg = os.path.join(WORK_DIR, "drives.reg")
    with open(reg, "w", encoding="ascii") as f:
        f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\n")
        for letter, (kind, _) in sorted(DRIVES.items()):
            if kind is not None:
                f.write('"%s:"="%s"\n' % (letter, kind))
    _wine(["wine", "regedit", "/S", dos_path(reg)])
    # The mount manager reads the letters and their kinds when it starts.
    stop_server()


def start_server():
    """Keeps the wine server up between runs, which saves each run a server
    start; for a bounded time, so that a run killed before its teardown
    leaves no server behind for long."""
    _wine(["wineserver", "-p30"])


def dos_path(path):
    """The name wine gives a host path below the work directory (Z:)."""
    return "Z:\\" + os.path.relpath(path, WORK_DIR).replace("/", "\\")


def scratch_dir():
    base = os.path.join(WORK_DIR, "scratch")
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(dir=base)


def run_exe(args, cwd, exe=WIN64_EXE, timeout=120):
    """Runs the .exe under wine with stdin at /dev/null (no console: the exit
    prompt's key wait returns at once). Returns (exit status, stdout with the
    runtime's "\\r\\n" turned into "\\n"); every line end must be "\\r\\n"."""
    status, out, _ = _run_to_files(["wine", exe] + list(args), cwd=cwd, timeout=timeout)
    lone = out.replace(b"\r\n", b"").count(b"\n")
    if lone:
        raise AssertionError("%d line end(s) without \\r in the output of %r:\n%r"
                             % (lone, args, out[:2000]))
    return status, out.replace(b"\r\n", b"\n")


def run_linux(args, cwd, timeout=120):
    p = subprocess.run([LINUX_BIN] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout
