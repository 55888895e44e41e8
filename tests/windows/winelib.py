"""Helpers of the wine smoke run: the cross build, one fresh wine prefix per
Windows build (64-bit and 32-bit) with drive letters of several kinds, and
running each .exe in its own prefix."""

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
import devlib  # noqa: E402
from devlib import require  # noqa: E402

# Where the cross builds, the prefixes and the scratch files go.
WORK_DIR = os.path.abspath(os.environ.get("SPINCHK_WINDOWS_DIR") or
                           os.path.join(SOURCE_DIR, "build-windows"))
DRIVES_DIR = os.path.join(WORK_DIR, "drives")

# The Linux build of the same sources, for the byte comparison.
LINUX_BIN = os.environ.get("SPINCHK_BIN")

OBJDUMP = "x86_64-w64-mingw32-objdump"
TOOLS = ["x86_64-w64-mingw32-g++-posix", "i686-w64-mingw32-g++-posix", OBJDUMP,
         "cmake", "wine", "wineboot", "wineserver"]

# Drive letters of each prefix: letter -> (kind in HKLM\Software\Wine\Drives or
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

# The 32-bit build also runs under this name, for which its prefix reports
# Windows 98: GetVersion then sends it down the 9x path.
NAME_9X = "spinchk9x.exe"


class Target:
    """One Windows build and the prefix of its own that it runs in."""

    def __init__(self, name, pe_format):
        self.name = name
        self.pe_format = pe_format
        self.exe = os.path.join(WORK_DIR, name, "spinchk.exe")
        self.map_exe = os.path.join(WORK_DIR, name, "map", "spinchk-map.exe")
        self.prefix = os.path.join(WORK_DIR, "wineprefix-" + name)

    def __repr__(self):
        return self.name


WIN64 = Target("win64", "pei-x86-64")
WIN32 = Target("win32", "pei-i386")
TARGETS = (WIN64, WIN32)
EXE_9X = os.path.join(WORK_DIR, "win9x", NAME_9X)


def require_tools():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    require(not missing, "needs mingw-w64 and wine (missing: %s)" % " ".join(missing))


def wine32_present():
    """Whether wine can run 32-bit programs: Debian's wrapper runs its 32-bit
    loader (package wine32:i386) when it is there; elsewhere `wine` itself
    is the loader."""
    wine = shutil.which("wine")
    for loader in ("/usr/lib/wine/wine", os.path.realpath(wine) if wine else None):
        try:
            with open(loader, "rb") as f:
                head = f.read(5)
        except (OSError, TypeError):
            continue
        if head[:4] == b"\x7fELF" and head[4] == 1:
            return True
    return False


def require_wine32():
    require(wine32_present(), "needs 32-bit wine (Debian: dpkg --add-architecture i386, "
                              "then wine32:i386)")


def cross_build():
    """Both .exe files, built (or brought up to date) by the build script."""
    p = subprocess.run(["bash", BUILD_SCRIPT, WORK_DIR], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=280)
    out = p.stdout.decode(errors="replace")
    require(p.returncode != 77, "windows-build.sh: " + out.strip().splitlines()[-1])
    if p.returncode != 0:
        raise AssertionError("cross build failed:\n" + out[-4000:])
    os.makedirs(os.path.dirname(EXE_9X), exist_ok=True)
    shutil.copyfile(WIN32.exe, EXE_9X)
    return [l for l in out.splitlines() if l.startswith("windows-build: ")]


def wine_env(target):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    home = os.path.join(WORK_DIR, "home")
    os.makedirs(home, exist_ok=True)
    env.update(WINEPREFIX=target.prefix, WINEARCH=target.name, WINEDEBUG="-all",
               # Wine links its user folders into the home directory: keep
               # that in the work directory too.
               HOME=home,
               # No Mono or Gecko installer, no desktop menu entries.
               WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d")
    return env


def _start_to_files(target, args, cwd=None):
    """Starts a wine command with its output in files, not pipes: the wine
    services it starts inherit the output and outlive it, so a pipe would not
    close until the server ends. Returns (process, stdout file, stderr file)."""
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    p = subprocess.Popen(args, env=wine_env(target), cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=out, stderr=err)
    return p, out, err


def _finish(started, timeout):
    """Waits for a command of _start_to_files: (exit status, stdout, stderr)."""
    p, out, err = started
    try:
        status = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise
    with out, err:
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def _run_to_files(target, args, cwd=None, timeout=120):
    return _finish(_start_to_files(target, args, cwd), timeout)


def _check(args, result):
    status, _, err = result
    if status != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), status,
                                                     err.decode(errors="replace")[-2000:]))


def _wine(target, args, timeout=120):
    _check(args, _run_to_files(target, args, timeout=timeout))


def stop_server(target):
    """Ends the wine server of the target's prefix (and with it every process
    in it)."""
    if os.path.isdir(target.prefix):
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=wine_env(target),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def _make_drives():
    shutil.rmtree(DRIVES_DIR, ignore_errors=True)
    shutil.rmtree(os.path.join(WORK_DIR, "scratch"), ignore_errors=True)
    for letter, (_, backing) in sorted(DRIVES.items()):
        os.makedirs(os.path.join(DRIVES_DIR, letter))
        if backing == "image":
            with open(os.path.join(DRIVES_DIR, letter + ".img"), "wb") as f:
                f.truncate(IMAGE_SIZE)


def _link_drives(target):
    dosdevices = os.path.join(target.prefix, "dosdevices")
    # Z: is the host's root in a new prefix, and what wine shows for it
    # depends on how that is mounted; our work directory, a plain one, stands
    # in for it (the .exe and the scratch directories are reached through it).
    os.unlink(os.path.join(dosdevices, "z:"))
    os.symlink(WORK_DIR, os.path.join(dosdevices, "z:"))
    for letter, (_, backing) in sorted(DRIVES.items()):
        os.symlink(os.path.join(DRIVES_DIR, letter), os.path.join(dosdevices, letter + ":"))
        if backing == "image":
            os.symlink(os.path.join(DRIVES_DIR, letter + ".img"),
                       os.path.join(dosdevices, letter + "::"))


def _import_settings(target):
    """The drive kinds (and, in the 32-bit prefix, Windows 98 for NAME_9X) in
    one import: every wine command costs a process start."""
    reg = os.path.join(WORK_DIR, "settings-%s.reg" % target.name)
    with open(reg, "w", encoding="ascii") as f:
        f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\n")
        for letter, (kind, _) in sorted(DRIVES.items()):
            if kind is not None:
                f.write('"%s:"="%s"\n' % (letter, kind))
        if target is WIN32:
            f.write('\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s]\n'
                    '"Version"="win98"\n' % NAME_9X)
    args = ["wine", "reg", "import", dos_path(reg)]
    # Debian's `wine` starts its 32-bit loader whenever wine32 is installed,
    # and in a 64-bit prefix that runs the 32-bit reg.exe, whose writes to
    # HKLM\Software land in the WOW64 view (Software\Wow6432Node), which the
    # 64-bit mount manager never reads. Ask for the 64-bit view by name.
    if target is WIN64:
        args.append("/reg:64")
    return args


def make_prefixes(targets):
    """A fresh prefix for each target, created side by side (each takes half
    a minute or more), whose letters are C: (wine's own), Z: and DRIVES."""
    for target in targets:
        stop_server(target)
        shutil.rmtree(target.prefix, ignore_errors=True)
    _make_drives()
    booting = [(t, ["wineboot", "-i"]) for t in targets]
    started = [(t, args, _start_to_files(t, args)) for t, args in booting]
    for target, args, s in started:
        _check(args + ["(%s)" % target.name], _finish(s, timeout=240))
    importing = []
    for target in targets:
        _link_drives(target)
        args = _import_settings(target)
        importing.append((args, _start_to_files(target, args)))
    for args, s in importing:
        _check(args, _finish(s, timeout=120))
    # The mount manager reads the letters and their kinds when it starts.
    for target in targets:
        stop_server(target)


def start_server(target):
    """Keeps the wine server up between runs, which saves each run a server
    start; for a bounded time, so that a run killed before its teardown
    leaves no server behind for long."""
    _wine(target, ["wineserver", "-p30"])


def project_version():
    """The version in the top CMakeLists.txt's project()."""
    import re
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "CMakeLists.txt")) as f:
        return re.search(r"project\(spinchk VERSION ([0-9.]+)", f.read()).group(1)


def dos_path(path):
    """The name wine gives a host path below the work directory (Z:)."""
    return "Z:\\" + os.path.relpath(path, WORK_DIR).replace("/", "\\")


def run_exe(target, args, cwd, exe=None, timeout=120):
    """Runs the target's .exe (or `exe`) in its prefix with stdin at
    /dev/null (no console: the exit prompt's key wait returns at once).
    Returns (exit status, stdout with the runtime's "\\r\\n" turned into
    "\\n"); every line end must be "\\r\\n"."""
    status, out, _ = run_exe_with_errors(target, args, cwd, exe, timeout)
    return status, out


def run_exe_with_errors(target, args, cwd, exe=None, timeout=120):
    """run_exe that also gives standard error, its line ends checked and
    turned alike: (exit status, stdout, stderr)."""
    status, out, err = _run_to_files(target, ["wine", exe or target.exe] + list(args), cwd=cwd,
                                     timeout=timeout)
    texts = []
    for text in (out, err):
        lone = text.replace(b"\r\n", b"").count(b"\n")
        if lone:
            raise AssertionError("%d line end(s) without \\r in the output of %r:\n%r"
                                 % (lone, args, text[:2000]))
        texts.append(text.replace(b"\r\n", b"\n"))
    return status, texts[0], texts[1]


def run_linux(args, cwd, timeout=120):
    p = subprocess.run([LINUX_BIN] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout


def pe_headers(exe):
    """`objdump -p` of an .exe: (file format, subsystem number, imported DLLs)."""
    text = subprocess.run([OBJDUMP, "-p", exe], check=True, capture_output=True,
                          text=True).stdout
    fmt = subsystem = None
    dlls = []
    for line in text.splitlines():
        if "file format" in line:
            fmt = line.rsplit(" ", 1)[-1]
        elif line.startswith("Subsystem"):
            subsystem = int(line.split()[1], 16)
        elif line.strip().startswith("DLL Name:"):
            dlls.append(line.split(":", 1)[1].strip())
    return fmt, subsystem, dlls
