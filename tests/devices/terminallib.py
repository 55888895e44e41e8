"""Programs on real pseudo-terminals for the device tests: spinchk on a pty
of its own (TerminalRun), or a job-control shell on one (InteractiveShell),
with what the terminal received."""

import contextlib
import errno
import fcntl
import os
import re
import select
import signal
import subprocess
import tempfile
import termios
import time

import devlib

TITLE_RE = re.compile(rb"\x1b\]0;([^\x07]*)\x07")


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

    def wait_for(self, pattern, timeout=30, or_end=False):
        """Reads until the program's text matches `pattern`; the match. When
        the run ends first: None if or_end, else a failure."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.text())
            if m:
                return m
            ended = self.proc.poll() is not None and not self._more()
            if ended and or_end:
                return None
            if time.monotonic() > deadline or ended:
                raise AssertionError("no %r in the output so far: %r" % (pattern, self.text()))
            self.pump(0.02)

    def wait_for_point(self, point, timeout=120):
        """Reads until `point` is reached: a pattern in the output (as
        wait_for), or a callable that says so, checked while the run goes
        on. A run that ends first or a timeout is a failure."""
        if not callable(point):
            self.wait_for(point, timeout=timeout)
            return
        deadline = time.monotonic() + timeout
        while not point():
            if self.proc.poll() is not None:
                raise AssertionError("the run ended before the point: %r" % self.text()[-600:])
            if time.monotonic() > deadline:
                raise AssertionError("the point never came: %r" % self.text()[-600:])
            self.pump(0.01)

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


PROMPT = b"ready> "


def process_state(pid):
    """(state letter, process group, the terminal's foreground group) of
    `pid` from /proc, or (None, None, None) once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None, None, None
    return fields[0], int(fields[2]), int(fields[5])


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

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", "PS1": PROMPT.decode(),
               "HOME": "/tmp"}
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave, env=env,
                                     start_new_session=True, preexec_fn=take_terminal)
        self.wait_for(PROMPT)

    def type(self, keys):
        os.write(self.master, keys)

    def pump(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                self.output += os.read(self.master, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                time.sleep(0.01)

    def wait_for(self, pattern, timeout=30, since=None):
        """Reads until the output after the last match (or from `since`, a
        position in it) matches `pattern`."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(bytes(self.output), self.seen if since is None else since)
            if m:
                self.seen = m.end()
                return m
            if time.monotonic() > deadline:
                raise AssertionError("no %r from the shell after %r: %r"
                                     % (pattern, bytes(self.output[:self.seen][-300:]),
                                        bytes(self.output[self.seen:])))
            self.pump(0.05)

    def wait_until(self, condition, what, timeout=30):
        """Reads on until condition() holds."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("%s did not happen: %r" % (what, bytes(self.output[-600:])))
            self.pump(0.01)

    def settings(self):
        return termios.tcgetattr(self.slave)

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
            self.pump(0.02)
        return None

    @staticmethod
    def job_state(pid):
        return process_state(pid)

    @staticmethod
    def in_foreground(pid):
        _, group, foreground = process_state(pid)
        return group is not None and group == foreground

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
