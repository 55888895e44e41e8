"""The scan on a real pseudo-terminal: key presses stop it, the title follows
the progress text, output shows as it is printed, and the terminal's settings
come back however the run ends. Without a terminal nothing waits for a key.

Each run is a session leader with the pty as its controlling terminal, as a
program started from a shell in a terminal window is."""

import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import termios
import time
import unittest

import devlib
from terminallib import (PROMPT, TITLE_RE, InteractiveShell, TerminalRun, has_open,
                         split_terminal_output)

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
REPORT = (rb"Checking (/dev/[^ ]+) as '\1'\n"
          rb"Hard Drive has 512 bytes per sector\n63 sectors per track\n255 tracks per cylinder\n \n"
          rb"Hard Drive has \d+ cylinders of 8225280 bytes = [0-9.]+MB \((\d+)KB\) total \n")


def in_key_mode(settings):
    lflag = settings[3]
    return not lflag & termios.ICANON and not lflag & termios.ECHO and bool(lflag & termios.ISIG)


def progress_sectors(text):
    return [int(m.group(1)) for m in PROGRESS_RE.finditer(text)]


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

    def device(self, size, delay_ms=0, sparse=False):
        """A loop device over a fresh image (a hole if sparse), with slow
        reads through the fault disk when asked; (device node, size in
        bytes)."""
        image = os.path.join(self.scratch, "disk%d.img" % len(os.listdir(self.scratch)))
        if sparse:
            with open(image, "wb") as f:
                f.truncate(size)
        else:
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
        """spinchk on the letter of `device`, on a fresh pty, once it shows
        that it runs on that device (one that opened another is ended and
        started again)."""
        dev, size = device

        def run(letter):
            run = TerminalRun([letter], **kwargs)
            run.letter, run.size = letter, size
            if not self._runs_on(run, dev, size):
                run.close()
                raise devlib.LetterMoved("the run on %s: %r" % (letter, run.text()))
            return run

        return devlib.on_paths((dev,), run)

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
            shown = len(progress_sectors(run.text()))
            run.type(b"~")
            self.assertEqual(run.finish(), 0)
            sectors = self.expect_stopped(run)
        # The scan stops after the read that was going on when the key came
        # (or at once, had it just ended).
        self.assertIn(len(sectors), (shown, shown + 1), sectors)
        self.assertEqual(sectors, [i * SECTORS_PER_READ for i in range(len(sectors))])

    def test_key_while_the_report_prints_counts_and_does_not_echo(self):
        with self.start(self.slow_device()) as run:
            # The report is out; the first read is slow, so the key is there
            # when it ends. An echo would show in the text.
            shown = len(progress_sectors(run.text()))
            run.type(b"~")
            self.assertEqual(run.finish(), 0)
            sectors = self.expect_stopped(run)
        self.assertIn(len(sectors), (max(shown, 1), shown + 1), sectors)
        self.assertEqual(sectors, [i * SECTORS_PER_READ for i in range(len(sectors))])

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
            # It stops after the read at hand, as a key does; the shell's
            # prompt starts on a line of its own.
            self.assertRegex(run.text(), PROGRESS + re.escape(devlib.ABORTING_LINE) + b"$")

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
                self.assertTrue(run.text().endswith(b"Hit a key to exit....\n\n"), run.text())

    def test_settings_come_back_when_the_reader_of_the_output_goes_away(self):
        # `spinchk X | head -c 100`: the write that finds no reader raises
        # SIGPIPE in the middle of the scan. The output goes out in blocks,
        # so the drive must be long enough to fill a few of them.
        device = self.device(200 * CYLINDER, sparse=True)  # a hole reads fast
        with self.start(device, stdout="pipe") as run:
            self.assertTrue(in_key_mode(run.settings()), run.settings())
            os.close(run.stdout_pipe)
            run.stdout_pipe = None
            self.assertEqual(run.finish(timeout=60), -signal.SIGPIPE)
            self.assertEqual(run.settings(), run.settings_before)

    # --- job control, through a real shell -------------------------------

    def start_job(self, shell, device):
        """spinchk on the letter of `device` as the shell's foreground job,
        its output on the terminal; the job's pid once it has the device
        open. A run that opened another device is ended with Ctrl-C and
        started again."""
        dev, _ = device

        def run(letter):
            shell.type(b"%s %s\n" % (devlib.SPINCHK.encode(), letter.encode()))
            job = shell.job_with_open(dev)
            if job is None:
                shell.type(b"\x03")
                shell.wait_for(PROMPT)
                raise devlib.LetterMoved("the job on %s did not open %s" % (letter, dev))
            return job

        return devlib.on_paths((dev,), run)

    def suspend(self, shell):
        """Ctrl-Z, and the shell's prompt after it."""
        shell.type(b"\x1a")
        shell.wait_for(b"Stopped")
        shell.wait_for(PROMPT)

    def continue_in_background(self, shell):
        shell.type(b"bg\n")
        shell.wait_for(b"\\[1\\]\\+ [^\n]*&\r?\n")

    def continue_in_foreground(self, shell, job):
        """fg, and the scan's key mode back on the terminal. Nothing else
        puts the terminal in a non-canonical mode without echo while the
        job has it: the shell's own line editing is off until it ends."""
        shell.type(b"fg\n")
        shell.wait_until(lambda: shell.in_foreground(job) and in_key_mode(shell.settings()),
                         "the key mode back after fg")

    def check_shell_gets(self, shell, tag):
        """A command typed at the shell runs there: no key of it went to
        the job."""
        shell.type(b"echo shell-got-$((%d+1000))\n" % tag)
        shell.wait_for(b"shell-got-%d\r?\n" % (tag + 1000))

    def check_status(self, shell, expected):
        shell.type(b"echo status=$?\n")
        self.assertEqual(int(shell.wait_for(b"status=(\\d+)\r?\n").group(1)), expected,
                         shell.output)

    def test_ten_stops_and_continues_in_one_scan(self):
        # Long enough for every cycle to find the scan still running: a
        # sparse image reads fast from the disk but slowly through the
        # fault disk's delay.
        device = self.device(100 * CYLINDER, delay_ms=SLOW_READ_MS, sparse=True)
        with InteractiveShell() as shell:
            job = self.start_job(shell, device)
            shell.wait_for(PROGRESS)
            self.assertTrue(in_key_mode(shell.settings()), shell.settings())
            for cycle in range(10):
                self.suspend(shell)
                self.continue_in_background(shell)
                shell.wait_for(PROGRESS)  # it runs on in the background
                self.check_shell_gets(shell, cycle)
                shell.wait_for(PROGRESS)
                self.continue_in_foreground(shell, job)
            shell.type(b"q")
            shell.wait_for(b"\nAborting\\.\\.\\.\\.\r?\n")
            shell.wait_for(PROMPT)
            self.check_status(shell, 0)
            self.assertEqual(shell.output.count(b"Stopped"), 10, shell.output)
            self.assertNotIn(b"Stopped (tty", shell.output)

    def test_exit_prompt_in_the_background_waits_for_the_foreground(self):
        device = self.device(2 * CYLINDER, delay_ms=SLOW_READ_MS)
        with InteractiveShell() as shell:
            job = self.start_job(shell, device)
            started = shell.seen
            shell.wait_for(PROGRESS)
            self.suspend(shell)
            self.continue_in_background(shell)
            # Also when the scan came to its end before the stop.
            shell.wait_for(b"Hit a key to exit\\.\\.\\.\\.\r?\n", since=started)
            self.check_shell_gets(shell, 1)
            shell.wait_for(PROMPT)
            self.assertNotIn(shell.job_state(job)[0], ("T", "t", "Z", None), "stopped or gone")
            self.continue_in_foreground(shell, job)
            shell.type(b"x")
            shell.wait_for(PROMPT)
            self.check_status(shell, 0)
            self.assertNotIn(b"Stopped (tty", shell.output)

    def test_job_continued_in_the_background_ends_on_sigterm(self):
        # Ctrl-Z, bg, kill %1: the job must end, not stop on the terminal.
        with InteractiveShell() as shell:
            job = self.start_job(shell, self.slow_device())
            shell.wait_for(PROGRESS)
            self.suspend(shell)
            self.continue_in_background(shell)
            shell.wait_for(PROGRESS)
            shell.type(b"kill %1; wait %1; echo status=$?; jobs -l; echo end\n")
            out = shell.wait_for(b"status=(\\d+)\r?\n(.*)end\r?\n")
            self.assertEqual(int(out.group(1)), 128 + signal.SIGTERM, shell.output)
            self.assertNotIn(b"Stopped", out.group(2))
            self.assertIn(shell.job_state(job)[0], ("Z", None))


if __name__ == "__main__":
    unittest.main()
