"""The scan on a real pseudo-terminal: key presses stop it, the title follows
the progress text, output shows as it is printed, and the terminal's settings
come back however the run ends. Without a terminal nothing waits for a key.

Each run is a session leader with the pty as its controlling terminal, as a
program started from a shell in a terminal window is."""

import contextlib
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import devlib

try:
    import faultlib
except ImportError:  # the slow disk is optional on a desk; required under CI
    faultlib = None

MIB = 1 << 20
# One cylinder of the layer's standard geometry for a loop device.
SECTORS_PER_READ = 255 * 63
CYLINDER = SECTORS_PER_READ * 512
# The fault disk's delay per request: the loop device splits a cylinder read
# into a dozen or so, so a cylinder takes about 0.4 s, long enough to press a
# key in the middle of the scan.
SLOW_READ_MS = 30

PROGRESS = rb"(\d+)/(\d+) Ok \( [0-9.]+KB/sec = [0-9.]+x speed \) \d+:\d+ to go          \r"
PROGRESS_RE = re.compile(PROGRESS)
TITLE_RE = re.compile(rb"\x1b\]0;([^\x07]*)\x07")
REPORT = (rb"Checking ([A-Z]): as '\\\\\.\\\1:'\n"
          rb"Hard Drive has 512 bytes per sector\n63 sectors per track\n255 tracks per cylinder\n \n"
          rb"Hard Drive has \d+ cylinders of 8225280 bytes = [0-9.]+MB \((\d+)KB\) total \n")


def split_terminal_output(raw):
    """The program's text (line ends as printed, titles taken out) and the
    titles, in order, from what the pty master received."""
    titles = TITLE_RE.findall(raw)
    text = TITLE_RE.sub(b"", raw).replace(b"\r\n", b"\n")
    return text, titles


class TerminalRun:
    """spinchk on a fresh pty. stdin is "pty" or an open file descriptor;
    stdout is "pty" or "pipe" (read end: stdout_pipe). The run always ends
    (killed if need be) and the pty closes."""

    def __init__(self, args, stdin="pty", stdout="pty", typed_ahead=b""):
        self.master, self.slave = os.openpty()
        self.slave_name = os.ttyname(self.slave)
        self.raw = bytearray()
        self.proc = None
        self.output_on_pty = stdout == "pty"
        self.errors = tempfile.TemporaryFile()
        self.settings_before = termios.tcgetattr(self.slave)
        if typed_ahead:
            # Waiting in the terminal before the program starts; the echo is
            # the terminal's own, from before the program, and is dropped.
            os.write(self.master, typed_ahead)
            deadline = time.monotonic() + 5
            while not self.raw:
                if time.monotonic() > deadline:
                    raise AssertionError("the terminal did not take the typed-ahead keys")
                self.pump(0.01)
            self.pump(0.1)
            self.raw.clear()
        pty_in = self.slave if stdin == "pty" else stdin
        self.stdout_pipe = None
        if stdout == "pty":
            pty_out = self.slave
        else:
            assert stdout == "pipe"
            self.stdout_pipe, pty_out = os.pipe()

        def take_terminal():
            # A session leader's first terminal becomes its controlling one.
            os.close(os.open(self.slave_name, os.O_RDWR))

        self.proc = subprocess.Popen([devlib.SPINCHK] + list(args), stdin=pty_in, stdout=pty_out,
                                     stderr=self.errors, start_new_session=True,
                                     preexec_fn=take_terminal)
        if self.stdout_pipe is not None:
            os.close(pty_out)

    def left_for_the_shell(self):
        """Bytes typed into the terminal that nobody has read. A terminal in
        canonical mode counts only whole lines, so count without it."""
        saved = termios.tcgetattr(self.slave)
        raw = list(saved)
        raw[3] &= ~termios.ICANON
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        try:
            count = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, saved)
        return int.from_bytes(count, "little")

    def type(self, keys):
        os.write(self.master, keys)

    def pump(self, seconds):
        """Collects what the master receives for up to `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.master], [], [], max(left, 0))
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    chunk = b""
                self.raw += chunk
                if not chunk:
                    time.sleep(0.01)
            if left <= 0:
                return

    def wait_for(self, pattern, timeout=30):
        """Reads until the program's text matches `pattern`; the match."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.text())
            if m:
                return m
            if time.monotonic() > deadline or (self.proc.poll() is not None and not self._more()):
                raise AssertionError("no %r in the output so far: %r" % (pattern, self.text()))
            self.pump(0.02)

    def _more(self):
        before = len(self.raw)
        self.pump(0.05)
        return len(self.raw) != before

    def finish(self, timeout=30):
        """Waits for the end of the run, reading all the while; its status."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError("the run did not end; output so far: %r" % self.text())
            self.pump(0.02)
        self.pump(0.1)
        self.errors.seek(0)
        stderr = self.errors.read()
        if stderr:
            raise AssertionError("the run wrote to stderr: %r" % stderr)
        return self.proc.returncode

    def text(self):
        return split_terminal_output(bytes(self.raw))[0]

    def titles(self):
        return split_terminal_output(bytes(self.raw))[1]

    def settings(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)
        if self.stdout_pipe is not None:
            os.close(self.stdout_pipe)
        self.errors.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def in_key_mode(settings):
    lflag = settings[3]
    return not lflag & termios.ICANON and not lflag & termios.ECHO and bool(lflag & termios.ISIG)


def progress_sectors(text):
    return [int(m.group(1)) for m in PROGRESS_RE.finditer(text)]


def has_open(pid, dev):
    """Whether process `pid` has the device node `dev` open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == dev:
                return True
        except OSError:
            pass
    return False


class TerminalTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        devlib.require_root()
        devlib.require(os.path.isfile(devlib.SPINCHK), "needs the spinchk binary: " + devlib.SPINCHK)

    def setUp(self):
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        self.scratch = devlib.scratch_dir()
        self.stack.callback(shutil.rmtree, self.scratch, ignore_errors=True)

    def device(self, size, delay_ms=0):
        """A loop device over a fresh image, with slow reads through the fault
        disk when asked; (device node, size in bytes)."""
        image = os.path.join(self.scratch, "disk%d.img" % len(os.listdir(self.scratch)))
        devlib.make_image(image, size)
        path = image
        if delay_ms:
            devlib.require(faultlib is not None, "needs tests/devices/faultlib.py for a slow disk")
            path = self.stack.enter_context(faultlib.fault_disk(image, delay_ms=delay_ms))
        return self.stack.enter_context(devlib.loop_device(path)), size

    def slow_device(self):
        """Cylinder reads that take a good part of a second each."""
        return self.device(12 * CYLINDER, delay_ms=SLOW_READ_MS)

    def start(self, device, **kwargs):
        """spinchk on the letter of `device`, on a fresh pty. Other loop
        devices that come and go on this machine can move the letter between
        the listing and the run; a run that did not open this device is
        ended and started again."""
        dev, size = device
        for _ in range(5):
            letter = devlib.letter_of(dev)
            run = TerminalRun([letter], **kwargs)
            run.letter, run.size = letter, size
            if self._runs_on(run, dev, size):
                return run
            run.close()
        self.fail("the letter of %s kept moving to other devices" % dev)

    @staticmethod
    def _runs_on(run, dev, size):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if run.output_on_pty:
                # Whatever drive it opened, its report ends in this line.
                if re.search(rb" total \n", run.text()):
                    m = re.match(REPORT, run.text())
                    return m is not None and int(m.group(2)) == size // 1024
            elif has_open(run.proc.pid, dev):
                return True
            if run.proc.poll() is not None and not run._more():
                return False
            run.pump(0.01)
        raise AssertionError("no report in time: %r" % run.text())

    def check_report(self, text, run):
        m = re.match(REPORT, text)
        self.assertIsNotNone(m, text)
        self.assertEqual(m.group(1).decode(), run.letter)
        self.assertEqual(int(m.group(2)), run.size // 1024, "not the device of this test")
        return text[m.end():]

    def expect_stopped(self, run):
        """The run printed its report, progress texts only, then the stop;
        the first sector of each read."""
        rest = self.check_report(run.text(), run)
        m = re.fullmatch(rb"((?:%s)+)\nAborting\.\.\.\.\n" % PROGRESS, rest)
        self.assertIsNotNone(m, "expected progress texts and the stop: %r" % rest)
        return progress_sectors(m.group(1))

    def expect_full_scan(self, text, run, reads):
        rest = self.check_report(text, run)
        self.assertRegex(rest, rb"^(?:%s){%d}\n\nHard Drive checked out OK\n"
                               rb"Hit a key to exit\.\.\.\.\n$" % (PROGRESS, reads))

    # --- key presses ---------------------------------------------------

    def test_key_typed_ahead_stops_after_the_first_read(self):
        device = self.device(4 * CYLINDER)
        for keys in (b"q", b"\x1b[A", b"\x1bOA", b"\x1b[15~"):
            with self.subTest(keys=keys), self.start(device, typed_ahead=keys) as run:
                self.assertEqual(run.finish(), 0)
                self.assertEqual(self.expect_stopped(run), [0])
                self.assertEqual(run.left_for_the_shell(), 0, "bytes of the key left for the shell")

    def test_key_during_the_scan_stops_after_the_read_at_hand(self):
        with self.start(self.slow_device()) as run:
            run.wait_for(rb"(?:%s){2}" % PROGRESS)
            self.assertIsNone(run.proc.poll())
            run.type(b"~")
            self.assertEqual(run.finish(), 0)
            sectors = self.expect_stopped(run)
        # The key came after the second progress text: the scan stops after
        # the read that was going on then (or at once, had it been quick).
        self.assertIn(len(sectors), (2, 3), sectors)
        self.assertEqual(sectors, [i * SECTORS_PER_READ for i in range(len(sectors))])

    def test_key_while_the_report_prints_counts_and_does_not_echo(self):
        with self.start(self.slow_device()) as run:
            # The report is out; the first read is slow, so the key is there
            # when it ends. An echo would show in the text.
            run.type(b"~")
            self.assertEqual(run.finish(), 0)
            self.assertEqual(self.expect_stopped(run), [0])

    def test_one_key_answers_the_exit_prompt_and_leaves_nothing(self):
        device = self.device(2 * CYLINDER)
        for keys in (b"x", b"\x1b[A", b"\x1bOB", b"\x1b[15~", b"\x1b", "\u00e9".encode()):
            with self.subTest(keys=keys), self.start(device) as run:
                run.wait_for(rb"Hit a key to exit\.\.\.\.\n$")
                time.sleep(0.1)
                self.assertIsNone(run.proc.poll(), "did not wait for a key")
                run.type(keys)
                self.assertEqual(run.finish(timeout=5), 0)
                self.expect_full_scan(run.text(), run, 2)
                self.assertEqual(run.left_for_the_shell(), 0, "bytes of the key left for the shell")

    # --- title and output ----------------------------------------------

    def test_title_follows_every_progress_text(self):
        # A partial last cylinder: six reads.
        with self.start(self.device(5 * CYLINDER + 7 * 512)) as run:
            run.wait_for(rb"Hit a key to exit\.\.\.\.\n$")
            run.type(b"x")
            self.assertEqual(run.finish(), 0)
            raw = bytes(run.raw)
        # Each progress text is followed at once by the title that repeats it.
        pairs = re.findall(rb"([^\r\n\x1b]*)\r\x1b\]0;([^\x07]*)\x07", raw)
        self.assertEqual(len(pairs), 6, raw)
        self.assertEqual(len(TITLE_RE.findall(raw)), len(pairs))
        for printed, title in pairs:
            self.assertEqual(title, printed)
            self.assertIsNotNone(PROGRESS_RE.fullmatch(title + b"\r"), title)
        text = split_terminal_output(raw)[0]
        self.assertEqual(progress_sectors(text), [i * SECTORS_PER_READ for i in range(6)])
        last = text.split(b"\r")[-2].rsplit(b"\n", 1)[-1]
        self.assertEqual(pairs[-1][1], last)

    def test_output_shows_while_the_scan_runs(self):
        with self.start(self.slow_device()) as run:
            run.wait_for(PROGRESS)
            self.assertNotIn(b"checked out", run.text())
            self.assertIsNone(run.proc.poll())
            run.type(b"x")  # stop, rather than wait for the whole scan
            self.assertEqual(run.finish(), 0)

    def test_output_to_a_pipe_comes_as_it_goes_and_titles_still_reach_the_terminal(self):
        with self.start(self.slow_device(), stdin=subprocess.DEVNULL, stdout="pipe") as run:
            # Titles arrive on the terminal while the scan runs; each progress
            # text is written to the pipe before its title is set.
            deadline = time.monotonic() + 30
            while not run.titles():
                self.assertLess(time.monotonic(), deadline, "no title on the terminal")
                self.assertIsNone(run.proc.poll(), "the scan ended before a title came")
                run.pump(0.02)
            ready, _, _ = select.select([run.stdout_pipe], [], [], 0)
            self.assertEqual(ready, [run.stdout_pipe], "the pipe had nothing when a title came")
            self.assertEqual(run.finish(), 0)
            out = b""
            while True:
                chunk = os.read(run.stdout_pipe, 65536)
                if not chunk:
                    break
                out += chunk
            self.assertNotIn(b"\x1b", out)
            self.expect_full_scan(out, run, 12)
            self.assertEqual(run.text(), b"", "program text on the terminal")
            self.assertEqual(run.titles()[-1], out.split(b"\r")[-2].rsplit(b"\n", 1)[-1])

    # --- no terminal on standard input ---------------------------------

    def test_without_a_terminal_on_stdin_nothing_waits_and_nothing_is_read(self):
        device = self.device(2 * CYLINDER)
        data = b"keys that are not key presses\n"
        for kind in ("devnull", "file", "pipe"):
            with self.subTest(stdin=kind), contextlib.ExitStack() as local:
                if kind == "devnull":
                    stdin = local.enter_context(open(os.devnull, "rb")).fileno()
                elif kind == "file":
                    path = os.path.join(self.scratch, "stdin.txt")
                    with open(path, "wb") as f:
                        f.write(data)
                    stdin = os.open(path, os.O_RDONLY)
                    local.callback(os.close, stdin)
                    left = lambda: data[os.lseek(stdin, 0, os.SEEK_CUR):]
                else:
                    stdin, w = os.pipe()
                    local.callback(os.close, stdin)
                    os.write(w, data)
                    os.close(w)
                    left = lambda: os.read(stdin, 1000)
                run = local.enter_context(self.start(device, stdin=stdin))
                self.assertEqual(run.finish(timeout=10), 0)
                self.expect_full_scan(run.text(), run, 2)
                if kind != "devnull":
                    self.assertEqual(left(), data, "standard input was read")
                self.assertEqual(run.settings(), run.settings_before)

    # --- terminal settings ---------------------------------------------

    def test_settings_come_back_after_a_normal_end(self):
        with self.start(self.device(2 * CYLINDER)) as run:
            run.wait_for(rb"Hit a key to exit\.\.\.\.\n$")
            self.assertTrue(in_key_mode(run.settings()), run.settings())
            run.type(b"x")
            self.assertEqual(run.finish(), 0)
            self.assertEqual(run.settings(), run.settings_before)

    def test_settings_come_back_after_ctrl_c_mid_scan(self):
        with self.start(self.slow_device()) as run:
            run.wait_for(PROGRESS)
            self.assertTrue(in_key_mode(run.settings()))
            run.type(b"\x03")
            self.assertEqual(run.finish(), -signal.SIGINT)
            self.assertEqual(run.settings(), run.settings_before)
            self.assertNotIn(b"checked out", run.text())

    def test_settings_come_back_after_ending_signals(self):
        device = self.device(2 * CYLINDER)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE, signal.SIGALRM,
                    signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGVTALRM,
                    signal.SIGPROF):
            with self.subTest(signal=sig.name), self.start(device) as run:
                run.wait_for(rb"Hit a key to exit\.\.\.\.\n$")
                self.assertTrue(in_key_mode(run.settings()))
                run.proc.send_signal(sig)
                self.assertEqual(run.finish(), -sig)
                self.assertEqual(run.settings(), run.settings_before)

    def test_settings_come_back_when_the_reader_of_the_output_goes_away(self):
        # `spinchk X | head -c 100`: the write that finds no reader raises
        # SIGPIPE in the middle of the scan. The output goes out in blocks,
        # so the drive must be long enough to fill a few of them.
        image = os.path.join(self.scratch, "long.img")
        with open(image, "wb") as f:
            f.truncate(200 * CYLINDER)  # a hole reads fast
        device = (self.stack.enter_context(devlib.loop_device(image)), 200 * CYLINDER)
        with self.start(device, stdout="pipe") as run:
            self.assertTrue(in_key_mode(run.settings()), run.settings())
            os.close(run.stdout_pipe)
            run.stdout_pipe = None
            self.assertEqual(run.finish(timeout=60), -signal.SIGPIPE)
            self.assertEqual(run.settings(), run.settings_before)

    # --- job control, through a real shell -------------------------------

    def test_job_continued_in_the_background_ends_on_sigterm(self):
        # Ctrl-Z, bg, kill %1: the job must end, not stop on the terminal.
        device, _ = self.slow_device()
        with InteractiveShell() as shell:
            for _ in range(5):
                letter = devlib.letter_of(device)
                shell.type(b"%s %s >/dev/null\n" % (devlib.SPINCHK.encode(), letter.encode()))
                job = shell.job_with_open(device)
                if job is not None:
                    break
                shell.type(b"\x03")  # another device took the letter; again
                shell.wait_for(PROMPT)
            else:
                self.fail("the letter of %s kept moving to other devices" % device)
            shell.type(b"\x1a")
            shell.wait_for(b"Stopped")
            shell.type(b"bg\n")
            shell.wait_for(b"\\[1\\]\\+ .*&\r?\n")
            shell.type(b"kill %1; wait %1; echo status=$?; jobs -l; echo end\n")
            out = shell.wait_for(b"status=(\\d+)\r?\n(.*)end\r?\n")
            self.assertEqual(int(out.group(1)), 128 + signal.SIGTERM, shell.output)
            self.assertNotIn(b"Stopped", out.group(2))
            self.assertFalse(os.path.exists("/proc/%d" % job) and not _is_zombie(job))


def _is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


PROMPT = b"ready> $"


class InteractiveShell:
    """bash -i on a fresh pty, as a user's terminal window runs it, with job
    control on. Always ends (killed if need be), with the jobs it started."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        slave_name = os.ttyname(self.slave)
        self.output = bytearray()
        self.seen = 0

        def take_terminal():
            os.close(os.open(slave_name, os.O_RDWR))

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", "PS1": "ready> ",
               "HOME": "/tmp"}
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave, env=env,
                                     start_new_session=True, preexec_fn=take_terminal)
        self.wait_for(PROMPT)

    def type(self, keys):
        os.write(self.master, keys)

    def wait_for(self, pattern, timeout=30):
        """Reads until the output after the last match matches `pattern`."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(bytes(self.output), self.seen)
            if m:
                self.seen = m.end()
                return m
            if time.monotonic() > deadline:
                raise AssertionError("no %r from the shell: %r" % (pattern, bytes(self.output)))
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    time.sleep(0.01)

    def children(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def job_with_open(self, device, timeout=10):
        """The pid of the shell's job once it has `device` open; None if it
        does not open it in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for pid in self.children():
                if has_open(pid, device):
                    return pid
            time.sleep(0.02)
        return None

    def close(self):
        for pid in self.children():
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.master)
        os.close(self.slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    unittest.main()
