"""Entries planted where the programs write, as another local user could
plant them in a shared directory: a symlink to a file, a symlink to the
drive's device, a hard link to the drive's backing file, a FIFO, a directory
and a device node. Planted at the name the mapfile's temporary file once
had (NAME.map.tmp), at the picture's (MAP.svg.part) and as the picture
itself, each must leave its victim byte for byte as it was, and the run must
end clearly (written safely, or refused with exit status 1) and in time. A
pipe or a character device as image gets no mapfile, and a disk device's
mapfile stays out of /dev.

Then the refusals and the run's own record: a name at the mapfile's place
that leads to a device or a FIFO is neither opened nor read (the fault
disk's read log shows no read of the drive); a refused run leaves no new
file; a FIFO as image never holds a run; a run whose mapfile could not be
saved says so at its end and exits 1."""

import os
import re
import shutil
import socket
import stat
import signal
import subprocess
import time
import unittest

import devlib
import faultlib
import maplib
from devlib import DUMP_MODE_LINE, loop_device, make_image, require, require_root, scratch_dir

MAP_PROGRAM = os.path.join(os.environ.get("SPINCHK_BUILD_DIR") or
                           os.path.join(os.path.dirname(__file__), "..", "..", "build"),
                           "map", "spinchk-map")
TIME_LIMIT = 120
FRESH = re.compile(r"\.[0-9a-f]{16}\.tmp$")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def entry_state(path):
    """What stands at path, without following it: kind, target or device."""
    st = os.lstat(path)
    kind = stat.S_IFMT(st.st_mode)
    extra = os.readlink(path) if stat.S_ISLNK(st.st_mode) else st.st_rdev
    return kind, st.st_ino, extra


def no_mapfile_line(name):
    """A copy of log/lines.cc's line for an image without a mapfile."""
    return (b"No mapfile: %s is a pipe or a character device, which keeps nothing to finish "
            b"later\n" % name)


class Hostile(unittest.TestCase):

    def setUp(self):
        require_root()
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.backing = os.path.join(self.dir, "drive.img")
        make_image(self.backing, 2 << 20, seed=7)
        self.victim = os.path.join(self.dir, "victim.txt")
        with open(self.victim, "wb") as f:
            f.write(b"precious\n" * 100)

    def plant(self, kind, path, device):
        """Makes an entry of `kind` at path; returns the files it could reach."""
        if kind == "symlink to a file":
            os.symlink(self.victim, path)
        elif kind == "symlink to the drive's device":
            os.symlink(device, path)
        elif kind == "hard link to the backing file":
            os.link(self.backing, path)
        elif kind == "FIFO":
            os.mkfifo(path)
        elif kind == "directory":
            os.mkdir(path)
            with open(os.path.join(path, "inside"), "wb") as f:
                f.write(b"kept")
        elif kind == "device node":
            os.mknod(path, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
        elif kind == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            self.addCleanup(s.close)
        else:
            raise ValueError(kind)

    def cleanup(self, *paths):
        for path in paths:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)

    KINDS = ("symlink to a file", "symlink to the drive's device",
             "hard link to the backing file", "FIFO", "directory", "device node")

    def victims(self, device):
        return {"victim": read_file(self.victim), "backing": read_file(self.backing),
                "device": read_file(device)}


class MapfileTemporaryName(Hostile):

    def dump(self, device, image, cwd=None):
        _, status, out = devlib.run_on_device(device, [image], timeout=TIME_LIMIT, cwd=cwd)
        return status, out

    def test_planted_entries_at_the_old_temporary_name_are_never_written(self):
        with loop_device(self.backing) as dev:
            for kind in self.KINDS:
                with self.subTest(kind=kind):
                    image = os.path.join(self.dir, "dev.img")
                    planted = image + ".map.tmp"
                    self.cleanup(image, image + ".map", planted)
                    self.plant(kind, planted, dev)
                    before, state = self.victims(dev), entry_state(planted)
                    status, out = self.dump(dev, image)
                    self.assertEqual(status, 0, out)
                    self.assertIn(DUMP_MODE_LINE + devlib.mapfile_mode_line(image.encode() + b".map"),
                                  out)
                    self.assertNotIn(b"Failed to save mapfile", out)
                    self.assertEqual(self.victims(dev), before)
                    self.assertEqual(entry_state(planted), state)
                    self.assertEqual(read_file(image)[:2 << 20], before["backing"])
                    _, _, blocks = maplib.parse(image + ".map")
                    self.assertEqual(blocks, [(0, 2 << 20, "+")])
                    self.assertEqual(stat.S_IMODE(os.stat(image + ".map").st_mode),
                                     0o666 & ~current_umask())
                    # No fresh file is left behind.
                    self.assertEqual([n for n in os.listdir(self.dir) if FRESH.search(n)], [])

    def test_each_save_creates_a_fresh_name_exclusively(self):
        require(shutil.which("strace") is not None, "needs strace")
        with loop_device(self.backing) as dev:
            image = os.path.join(self.dir, "dev.img")
            trace = os.path.join(self.dir, "trace")

            def run(letter):
                if os.path.exists(image):
                    os.unlink(image)
                # The leak checker of a sanitizer build cannot run under ptrace.
                env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
                p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,rename",
                                    "-o", trace] + devlib.spinchk_command([letter, image]),
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=TIME_LIMIT, env=env)
                return p.returncode, p.stderr

            status, err = devlib.with_steady_letters((dev,), run)
            self.assertEqual(status, 0, err)
            with open(trace) as f:
                calls = f.read()
        opens = re.findall(r'openat\(AT_FDCWD, "%s\.map([^"]*)", ([^)]*)\)' % re.escape(image),
                           calls)
        # The look for an earlier run's mapfile to go on from only reads.
        reads = [(suffix, flags) for suffix, flags in opens if flags.startswith("O_RDONLY")]
        self.assertEqual([(s, "O_CREAT" in f) for s, f in reads], [("", False)], calls)
        opens = [entry for entry in opens if entry not in reads]
        self.assertGreaterEqual(len(opens), 2, calls)  # the saves at the start and the end
        names = set()
        for suffix, flags in opens:
            self.assertRegex(suffix, FRESH.pattern)
            for flag in ("O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW"):
                self.assertIn(flag, flags)
            self.assertTrue(flags.endswith("0600"), flags)
            names.add(suffix)
        self.assertEqual(len(names), len(opens), "a name was used twice")
        self.assertNotIn(image + '.map.tmp"', calls)
        self.assertEqual(len(re.findall(r'rename\("%s\.map\.[0-9a-f]{16}\.tmp", "%s\.map"\)'
                                        % (re.escape(image), re.escape(image)), calls)),
                         len(opens))

    def test_a_mapfile_name_that_is_no_file_is_left_alone(self):
        with loop_device(self.backing) as dev:
            for kind in ("FIFO", "directory", "device node", "hard link to the backing file"):
                with self.subTest(kind=kind):
                    image = os.path.join(self.dir, "dev.img")
                    mapfile = image + ".map"
                    self.cleanup(image, mapfile)
                    self.plant(kind, mapfile, dev)
                    before, state = self.victims(dev), entry_state(mapfile)
                    status, out = self.dump(dev, image)
                    self.assertIn(b"\nFailed to save mapfile %s: GetLastError " % mapfile.encode(),
                                  out)
                    self.assertEqual(out.count(b"Failed to save mapfile"), 1, out)
                    self.assertEqual(self.victims(dev), before)
                    self.assertEqual(entry_state(mapfile), state)
                    self.assertEqual([n for n in os.listdir(self.dir) if FRESH.search(n)], [])


class ImageThatHoldsNoMapfile(Hostile):

    def test_pipe_or_character_device_gets_no_mapfile(self):
        fifo = os.path.join(self.dir, "stream")
        os.mkfifo(fifo)
        # A null device of its own: a faulty program must not reach the system's.
        null = os.path.join(self.dir, "nulldev")
        os.mknod(null, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
        with loop_device(self.backing) as dev:
            for image in (null, fifo):
                with self.subTest(image=image):
                    reader = holder = None
                    if image == fifo:
                        # The reader is there before the run (a FIFO that
                        # nobody reads fails at once); a writer of the
                        # test's own keeps it from an end of file until then.
                        read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                        holder = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                        os.set_blocking(read_end, True)
                        reader = subprocess.Popen(["cat"], stdin=read_end,
                                                  stdout=subprocess.DEVNULL)
                        os.close(read_end)
                    try:
                        _, status, out = devlib.run_on_device(dev, [image], timeout=TIME_LIMIT,
                                                              cwd=self.dir)
                    finally:
                        if reader is not None:
                            os.close(holder)
                            try:
                                reader.wait(timeout=TIME_LIMIT)
                            finally:
                                if reader.poll() is None:
                                    reader.kill()
                                    reader.wait()
                    self.assertIn(DUMP_MODE_LINE + no_mapfile_line(image.encode()), out)
                    self.assertNotIn(b"Mapfile", out)
                    self.assertEqual(sorted(os.listdir(self.dir)),
                                     ["drive.img", "nulldev", "stream", "victim.txt"])
                    self.assertTrue(stat.S_ISCHR(os.lstat(null).st_mode))
                    self.assertFalse(os.path.exists(image + ".map"))
                    self.assertEqual(status, 0, out)

    def test_disk_device_keeps_its_mapfile_in_the_current_directory(self):
        target = os.path.join(self.dir, "target.img")
        make_image(target, 2 << 20, seed=9)
        with loop_device(self.backing) as dev, loop_device(target) as out_dev:
            name = os.path.basename(out_dev)
            in_dev = out_dev + ".map"

            def dev_entry():
                # Other programs on this machine may have left one there.
                if not os.path.lexists(in_dev):
                    return None
                st = os.lstat(in_dev)
                return st.st_ino, st.st_mtime_ns, st.st_size
            entry = dev_entry()
            _, status, out = devlib.run_on_device(dev, [out_dev], timeout=TIME_LIMIT,
                                                  cwd=self.dir)
            self.assertEqual(status, 0, out)
            self.assertIn(DUMP_MODE_LINE + devlib.mapfile_mode_line(name.encode() + b".map"),
                          out)
            self.assertEqual(dev_entry(), entry)
            _, _, blocks = maplib.parse(os.path.join(self.dir, name + ".map"))
            self.assertEqual(blocks, [(0, 2 << 20, "+")])
            self.assertEqual(read_file(out_dev), read_file(self.backing))
            # Run from /dev itself, the mapfile is refused rather than put there.
            _, status, out = devlib.run_on_device(dev, [out_dev], timeout=TIME_LIMIT, cwd="/dev")
            self.assertIn(b"Failed to save mapfile %s.map: GetLastError " % name.encode(), out)
            self.assertEqual(dev_entry(), entry)
            self.assertEqual([n for n in os.listdir("/dev") if n.startswith(name + ".map.")], [])


class PictureNames(Hostile):

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "run.map")
        with open(self.log, "wb") as f:
            f.write(b"# a mapfile\n0x0 + 1\n0x0 0x100000 +\n0x100000 0x200 -\n")

    def draw(self, out):
        return subprocess.run([MAP_PROGRAM, self.log, out], capture_output=True,
                              timeout=TIME_LIMIT, stdin=subprocess.DEVNULL)

    def test_planted_entries_at_the_old_temporary_name_are_never_written(self):
        kinds = self.KINDS + ("symlink to the input", "hard link to the input")
        with loop_device(self.backing) as dev:
            for kind in kinds:
                with self.subTest(kind=kind):
                    out = os.path.join(self.dir, "out.svg")
                    planted = out + ".part"
                    self.cleanup(out, planted)
                    if kind == "symlink to the input":
                        os.symlink(self.log, planted)
                    elif kind == "hard link to the input":
                        os.link(self.log, planted)
                    else:
                        self.plant(kind, planted, dev)
                    before, state, log = self.victims(dev), entry_state(planted), read_file(self.log)
                    p = self.draw(out)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(read_file(out).startswith(b"<?xml"))
                    self.assertEqual(self.victims(dev), before)
                    self.assertEqual(read_file(self.log), log)
                    self.assertEqual(entry_state(planted), state)
                    self.assertEqual([n for n in os.listdir(self.dir) if FRESH.search(n)], [])

    def test_destination_that_is_no_regular_file_is_refused(self):
        with loop_device(self.backing) as dev:
            for kind in ("FIFO", "directory", "device node", "socket"):
                with self.subTest(kind=kind):
                    out = os.path.join(self.dir, "out.svg")
                    self.cleanup(out)
                    self.plant(kind, out, dev)
                    before, state = self.victims(dev), entry_state(out)
                    p = self.draw(out)
                    self.assertEqual(p.returncode, 1)
                    self.assertRegex(p.stderr, rb"^spinchk-map: .*out\.svg is a .*, not a regular "
                                               rb"file; name a file to write the picture to\n$")
                    self.assertEqual(p.stdout, b"")
                    self.assertEqual(self.victims(dev), before)
                    self.assertEqual(entry_state(out), state)
                    self.assertEqual([n for n in os.listdir(self.dir) if FRESH.search(n)], [])
            # A character device named as the picture (a null device of the
            # test's own, not the system's): it stays the device.
            null = os.path.join(self.dir, "nulldev")
            os.mknod(null, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
            state = entry_state(null)
            p = self.draw(null)
            self.assertEqual(p.returncode, 1)
            self.assertIn(b"nulldev is a character device", p.stderr)
            self.assertEqual(entry_state(null), state)

    def test_links_as_destination_are_replaced_not_followed(self):
        with loop_device(self.backing) as dev:
            for kind in ("symlink to a file", "symlink to the drive's device"):
                with self.subTest(kind=kind):
                    out = os.path.join(self.dir, "out.svg")
                    self.cleanup(out)
                    self.plant(kind, out, dev)
                    before = self.victims(dev)
                    p = self.draw(out)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(stat.S_ISREG(os.lstat(out).st_mode))
                    self.assertEqual(self.victims(dev), before)
        # A hard link to the input is the input itself: refused.
        os.link(self.log, os.path.join(self.dir, "same.svg"))
        log = read_file(self.log)
        p = self.draw(os.path.join(self.dir, "same.svg"))
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"is the log itself", p.stderr)
        self.assertEqual(read_file(self.log), log)

    def test_standard_output_for_dash(self):
        p = self.draw("-")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(b"<?xml"), p.stdout[:40])
        self.assertTrue(p.stdout.rstrip().endswith(b"</svg>"))
        self.assertIn(b"Map: -\n", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "-")))


def not_saved_line(name, failed, tried):
    """A copy of log/lines_table.h's end line of a run whose saves failed."""
    return b"Mapfile %s not saved at %d of %d saves: GetLastError " % (name, failed, tried)


class Refusals(Hostile):
    """Each case: what is planted, then a run on a fault disk whose read log
    tells whether the drive was read; the victims stay byte for byte as they
    were, and the run ends within its time limit."""

    SHORT = 30

    def run_logged(self, prepare, args, expect_reads):
        log = os.path.join(self.dir, "reads.log")
        with faultlib.fault_disk(self.backing, read_log=log) as disk, \
                loop_device(disk) as dev:
            extra = prepare(dev)
            before = self.victims(dev)
            entries = {n: entry_state(os.path.join(self.dir, n)) for n in os.listdir(self.dir)
                       if n != "reads.log"}
            reads_before = len(faultlib.reads(log))
            started = time.monotonic()
            status, out = devlib.run_spinchk([dev] + args(dev), timeout=self.SHORT, cwd=self.dir)
            took = time.monotonic() - started
            reads = len(faultlib.reads(log)) - reads_before
            self.assertEqual(self.victims(dev), before)
            if not expect_reads:
                self.assertEqual(reads, 0, out)
                after = {n: entry_state(os.path.join(self.dir, n)) for n in os.listdir(self.dir)
                         if n != "reads.log"}
                self.assertEqual(after, entries, "a refused run changed the directory")
            return status, out, took, extra

    def test_refusals_read_nothing_and_leave_nothing(self):
        img = os.path.join(self.dir, "a.img")
        mapfile = img + ".map"
        other_size = b"# Mapfile\n0x0 ? 1\n0x0 0x1000 ?\n"

        def write(path, data):
            with open(path, "wb") as f:
                f.write(data)

        cases = [
            # name, how the mapfile's place is planted, the line that says why
            ("a link to the drive's device at the mapfile's name",
             lambda dev: os.symlink(dev, mapfile),
             b"a.img.map leads to a block device, not a file"),
            ("a link to a FIFO at the mapfile's name",
             lambda dev: (os.mkfifo(os.path.join(self.dir, "fifo")),
                          os.symlink(os.path.join(self.dir, "fifo"), mapfile)),
             b"a.img.map leads to a FIFO, not a file"),
            ("a link to a character device at the mapfile's name",
             lambda dev: (os.mknod(os.path.join(self.dir, "nulldev"), 0o666 | stat.S_IFCHR,
                                   os.stat("/dev/null").st_rdev),
                          os.symlink(os.path.join(self.dir, "nulldev"), mapfile)),
             b"a.img.map leads to a character device, not a file"),
            ("a mapfile of another size and no image yet",
             lambda dev: write(mapfile, other_size),
             b"it covers 4096 bytes, the drive has 2097152"),
            ("a mapfile of another size beside an image",
             lambda dev: (write(mapfile, other_size), write(img, b"kept")),
             b"it covers 4096 bytes, the drive has 2097152"),
        ]
        for name, plant, why in cases:
            with self.subTest(name):
                self.cleanup(img, mapfile, os.path.join(self.dir, "fifo"),
                             os.path.join(self.dir, "nulldev"))
                status, out, took, _ = self.run_logged(
                    plant, lambda dev: [img], expect_reads=False)
                self.assertEqual(status, 1, out)
                self.assertIn(why, out)
                self.assertIn(devlib.mapfile_left_alone_line(mapfile.encode()), out)
                self.assertLess(took, self.SHORT)

    def test_a_device_as_the_pictures_input_is_never_read(self):
        log = os.path.join(self.dir, "reads.log")
        with faultlib.fault_disk(self.backing, read_log=log) as disk, \
                loop_device(disk) as dev:
            for kind in ("symlink to the drive's device", "device node", "FIFO"):
                with self.subTest(kind):
                    given = os.path.join(self.dir, "run.map")
                    out = os.path.join(self.dir, "run.svg")
                    self.cleanup(given, out)
                    self.plant(kind, given, dev)
                    reads = len(faultlib.reads(log))
                    p = subprocess.run([MAP_PROGRAM, given, out], capture_output=True,
                                       timeout=self.SHORT, stdin=subprocess.DEVNULL)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stderr, b"spinchk-map: %s is no file; name a saved run or "
                                               b"a mapfile\n" % given.encode())
                    self.assertEqual(len(faultlib.reads(log)), reads)
                    self.assertFalse(os.path.lexists(out))

    def test_fifo_as_image_never_holds_the_run(self):
        fifo = os.path.join(self.dir, "stream")
        os.mkfifo(fifo)
        # Nobody reads it: the open fails at once, the scan goes on without
        # an image, and the run ends with status 1.
        status, out, took, _ = self.run_logged(lambda dev: None, lambda dev: [fifo],
                                               expect_reads=True)
        self.assertEqual(status, 1, out)
        self.assertIn(devlib.dump_not_opened_line(fifo.encode()), out)
        self.assertIn(b"checked out OK", out)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        # A reader that never reads: the first SIGTERM ends the run, the
        # write at hand given up.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        with loop_device(self.backing) as dev:
            p = subprocess.Popen([devlib.SPINCHK, dev, fifo], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, start_new_session=True)
            try:
                time.sleep(1.0)
                self.assertIsNone(p.poll(), "the run did not wait for the reader")
                sent = time.monotonic()
                p.send_signal(signal.SIGTERM)
                out = p.communicate(timeout=self.SHORT)[0]
                took = time.monotonic() - sent
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        self.assertEqual(p.returncode, -signal.SIGTERM, out)
        self.assertLess(took, 5, out)
        self.assertIn(b"Aborting....\n", out)
        self.assertIn(b"cylinder(s) missing from the dump file\n", out)

    def test_run_whose_mapfile_could_not_be_saved_says_so_and_fails(self):
        long_name = os.path.join(self.dir, "x" * 250)
        with loop_device(self.backing) as dev:
            cases = [("directory", os.path.join(self.dir, "d.img")),
                     ("FIFO", os.path.join(self.dir, "f.img")),
                     ("device node", os.path.join(self.dir, "n.img")),
                     ("name too long for the saves' fresh files", long_name)]
            for kind, image in cases:
                with self.subTest(kind):
                    mapfile = image + ".map"
                    if kind != cases[-1][0]:
                        self.plant(kind, mapfile, dev)
                    before = self.victims(dev)
                    status, out = devlib.run_spinchk([dev, image], timeout=TIME_LIMIT,
                                                     cwd=self.dir)
                    self.assertEqual(status, 1, out)
                    self.assertIn(b"checked out OK", out)
                    end = out[out.index(b"checked out OK"):]
                    self.assertIn(b"\n" + not_saved_line(mapfile.encode(), 2, 2), end)
                    self.assertEqual(self.victims(dev), before)
                    self.assertEqual(read_file(image), before["backing"])
                    self.cleanup(image, mapfile)


class DiskDeviceTarget(Hostile):

    def test_target_disk_resumes_only_onto_itself(self):
        first, second = (os.path.join(self.dir, n) for n in ("t1.img", "t2.img"))
        make_image(first, 2 << 20, seed=3)
        make_image(second, 2 << 20, seed=4)
        with loop_device(self.backing) as dev:
            with loop_device(first) as target:
                mapfile = os.path.join(self.dir, os.path.basename(target) + ".map")
                status, out = devlib.run_spinchk([dev, target], timeout=TIME_LIMIT, cwd=self.dir)
                self.assertEqual(status, 0, out)
                with open(mapfile, "rb") as f:
                    heading = f.read()
                self.assertIn(b"\n# Image: %s+0, from byte 0, %d bytes\n"
                              % (first.encode(), 2 << 20), heading)
                # The same disk again: its '+' claims are taken, nothing is read.
                status, out = devlib.run_spinchk([dev, target], timeout=TIME_LIMIT, cwd=self.dir)
                self.assertEqual(status, 0, out)
                self.assertIn(devlib.resuming_line(2 << 20, 0, 0, 0), out)
                saved = read_file(mapfile)
            # Another disk of the same size under that name: refused.
            with loop_device(second) as other:
                moved = os.path.join(self.dir, os.path.basename(other) + ".map")
                if moved != mapfile:
                    shutil.copyfile(mapfile, moved)
                before = read_file(other)
                status, out = devlib.run_spinchk([dev, other], timeout=TIME_LIMIT, cwd=self.dir)
                self.assertEqual(status, 1, out)
                self.assertIn(b"does not fit: it was made for image '%s+0, from byte 0, %d bytes', "
                              b"this image is '%s+0, from byte 0, %d bytes'\n"
                              % (first.encode(), 2 << 20, second.encode(), 2 << 20), out)
                self.assertEqual(read_file(other), before)
                self.assertEqual(read_file(moved), saved)


class WholeDiskAsImage(Hostile):

    def test_whole_disk_with_a_mounted_partition_is_refused_with_the_reason(self):
        require(shutil.which("mkfs.ext4") is not None, "needs mkfs.ext4")
        image = os.path.join(self.dir, "disk.img")
        devlib.partitioned_image(image, 16 << 20,
                                 "start=2048, size=4096\nstart=6144, size=24576\n")
        mount_point = os.path.join(self.dir, "mnt")
        os.mkdir(mount_point)
        with loop_device(image, partitions=True) as dev:
            first, second = dev + "p1", dev + "p2"
            devlib.wait_for_node(second)
            subprocess.run(["mkfs.ext4", "-q", second], check=True, capture_output=True)
            subprocess.run(["mount", second, mount_point], check=True, capture_output=True)
            try:
                before = read_file(dev)
                for drive in (first, second):
                    with self.subTest(drive=drive):
                        status, out = devlib.run_spinchk([drive, dev], timeout=TIME_LIMIT,
                                                         cwd=self.dir)
                        self.assertEqual(status, 1, out)
                        self.assertIn(devlib.path_not_opened_line(drive) +
                                      b"GetLastError ", out)
                        self.assertIn(b"%s is the disk under %s; writing it would destroy the "
                                      b"drive's data\n" % (dev.encode(), drive.encode()), out)
                        self.assertNotIn(b"Failed to open dumpfile", out)
                        self.assertNotIn(b"bytes per sector", out)
                self.assertEqual(read_file(dev), before)
            finally:
                subprocess.run(["umount", mount_point], capture_output=True)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
