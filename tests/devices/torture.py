"""A bounded torture run of the built tree (not part of CTest): crafted and
random mapfiles beside an image, hostile entries at the names the programs
read and write, runs interrupted by signals and kills and then resumed,
and odd command lines, all against a fault disk (a FUSE file with bad
sectors and slow reads, behind a loop device). Every run must end within
its time limit; a refused run must leave every file byte-identical and no
new one, and read nothing of the drive; a mapfile must never claim bytes
the image does not hold; a finished run's image must equal the drive
outside its bad sectors. Prints the cases tried and the faults found per
kind, and exits 1 when any was found.

    sudo env SPINCHK_BIN=build/spinchk FAULTDISK_BIN=build/tests/faultdisk/faultdisk \\
        PYTHONPATH=tests/devices python3 tests/devices/torture.py [--minutes M] [--seed S]
"""

import argparse
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import time

import devlib
import faultlib
import maplib

SIZE = 4 << 20          # the drive: four cylinders of 1 MiB
BAD = [(1 << 20) + 512 * 37, 512], [(3 << 20) + 4096, 1536]
LIMIT = 60              # seconds any one run may take


class Torture:

    def __init__(self, seed, minutes):
        self.rng = random.Random(seed)
        self.minutes = minutes
        self.deadline = time.monotonic() + minutes * 60
        self.kind_deadline = self.deadline
        self.tried = {}
        self.faults = {}

    def note(self, kind, fault=None):
        self.tried[kind] = self.tried.get(kind, 0) + 1
        if fault is not None:
            self.faults.setdefault(kind, []).append(fault)
            print("FAULT [%s] %s" % (kind, fault), flush=True)

    def time_left(self, share=0):
        return time.monotonic() < min(self.deadline, self.kind_deadline) - share

    # -- running ----------------------------------------------------------

    def run(self, args, cwd, timeout=LIMIT):
        started = time.monotonic()
        try:
            p = subprocess.run([devlib.SPINCHK] + args, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, cwd=cwd,
                               start_new_session=True)
            return p.returncode, p.stdout + p.stderr, time.monotonic() - started
        except subprocess.TimeoutExpired as e:
            return None, (e.stdout or b""), timeout

    def snapshot(self, directory):
        """Every entry of directory: kind and bytes (or target)."""
        out = {}
        for name in sorted(os.listdir(directory)):
            if name == "reads.log":
                continue
            path = os.path.join(directory, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                out[name] = ("file", devlib.read_file(path))
            elif stat.S_ISLNK(st.st_mode):
                out[name] = ("link", os.readlink(path))
            else:
                out[name] = (stat.S_IFMT(st.st_mode), st.st_rdev)
        return out

    def claims_ok(self, mapfile, image, source):
        if not os.path.exists(mapfile) or not os.path.isfile(image):
            return None
        try:
            _, _, blocks = maplib.parse(mapfile)
        except ValueError as e:
            return "unreadable mapfile written: %s" % e
        data = devlib.read_file(image)
        for first, end in maplib.ranges(blocks, "+"):
            if data[first:end] != source[first:end]:
                return "%s claims %d..%d, not in the image" % (mapfile, first, end)
        return None

    # -- mapfile cases ----------------------------------------------------

    def random_mapfile(self):
        rng = self.rng
        choice = rng.random()
        if choice < 0.1:
            return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        if choice < 0.15:
            return b"# x\n0x0 ? 1\n" + b"0x0 " + b"f" * rng.randrange(10, 70000) + b" +\n"
        total = SIZE if rng.random() < 0.8 else rng.choice([SIZE - 512, SIZE + 512, 4096])
        pos, lines = 0, []
        while pos < total:
            size = min(total - pos, rng.choice([1, 100, 256, 512, 513, 4096, 65536, 1 << 20]))
            lines.append(b"0x%x 0x%x %s\n" % (pos, size, rng.choice(b"?*/-+").to_bytes(1, "big")))
            pos += size
        if rng.random() < 0.1 and lines:
            lines[rng.randrange(len(lines))] = b"garbage line\n"
        head = b"# Mapfile. Created by torture\n0x%x %s 1\n" % (
            rng.randrange(total), rng.choice(b"?*/-F+").to_bytes(1, "big"))
        return head + b"".join(lines)

    def mapfile_cases(self, dev, source, work, log, count):
        kind = "mapfile cases"
        for _ in range(count):
            if not self.time_left(5):
                return
            self.clear(work)
            image = os.path.join(work, "a.img")
            mapfile = image + ".map"
            text = self.random_mapfile()
            with open(mapfile, "wb") as f:
                f.write(text)
            image_state = self.rng.choice(["none", "empty", "drive", "half"])
            if image_state != "none":
                with open(image, "wb") as f:
                    f.write({"empty": b"", "drive": source,
                             "half": source[:SIZE // 2]}[image_state])
            before = self.snapshot(work)
            reads = len(faultlib.reads(log))
            status, out, _ = self.run([dev, image], work)
            if status is None:
                self.note(kind, "run did not end (%s image, mapfile %r...)" % (image_state,
                                                                              text[:60]))
                continue
            if status not in (0, 1):
                self.note(kind, "exit status %s: %r" % (status, out[-300:]))
                continue
            if b"does not fit" in out:
                fault = None
                if status != 1:
                    fault = "refused with status %d" % status
                elif self.snapshot(work) != before:
                    fault = "a refused run changed the directory (%s image)" % image_state
                elif len(faultlib.reads(log)) != reads:
                    fault = "a refused run read the drive"
                self.note(kind, fault)
                continue
            self.note(kind, self.claims_ok(mapfile, image, source))

    # -- hostile entries --------------------------------------------------

    def plant(self, kind, path, dev, work):
        if kind == "link to the drive":
            os.symlink(dev, path)
        elif kind == "link to a FIFO":
            os.mkfifo(os.path.join(work, "fifo"))
            os.symlink(os.path.join(work, "fifo"), path)
        elif kind == "link to a char device":
            os.mknod(os.path.join(work, "null"), 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
            os.symlink(os.path.join(work, "null"), path)
        elif kind == "FIFO":
            os.mkfifo(path)
        elif kind == "directory":
            os.mkdir(path)
        elif kind == "device node":
            os.mknod(path, 0o600 | stat.S_IFBLK, os.stat(dev).st_rdev)
        elif kind == "dangling link":
            os.symlink(os.path.join(work, "nowhere"), path)
        elif kind == "link to a file":
            with open(os.path.join(work, "victim"), "wb") as f:
                f.write(b"precious\n")
            os.symlink(os.path.join(work, "victim"), path)

    HOSTILE = ("link to the drive", "link to a FIFO", "link to a char device", "FIFO",
               "directory", "device node", "dangling link", "link to a file")

    def hostile_entries(self, dev, source, work, log, backing):
        kind = "hostile entries"
        for entry in self.HOSTILE:
            for where in ("NAME.map", "NAME.map.tmp", "spinchk-map input", "spinchk-map output"):
                if not self.time_left(5):
                    return
                self.clear(work)
                image = os.path.join(work, "a.img")
                target = {"NAME.map": image + ".map", "NAME.map.tmp": image + ".map.tmp",
                          "spinchk-map input": os.path.join(work, "in.map"),
                          "spinchk-map output": os.path.join(work, "out.svg")}[where]
                self.plant(entry, target, dev, work)
                before = self.snapshot(work)
                backing_before = devlib.read_file(backing)
                reads = len(faultlib.reads(log))
                fault = None
                if where.startswith("spinchk-map"):
                    src = target if where == "spinchk-map input" else os.path.join(work, "r.map")
                    if where == "spinchk-map output":
                        with open(src, "wb") as f:
                            f.write(b"0x0 + 1\n0x0 0x200 +\n")
                        before = self.snapshot(work)
                    out_name = os.path.join(work, "o.svg") if where == "spinchk-map input" \
                        else target
                    try:
                        p = subprocess.run([devlib.SPINCHK_MAP, src, out_name],
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           timeout=LIMIT)
                        status = p.returncode
                    except subprocess.TimeoutExpired:
                        status = None
                    if status is None:
                        fault = "spinchk-map did not end"
                    elif status < 0:
                        fault = "spinchk-map killed by signal %d" % -status
                    elif where == "spinchk-map input" and len(faultlib.reads(log)) != reads:
                        fault = "spinchk-map read the drive through its input"
                    elif entry == "link to a file" and \
                            devlib.read_file(os.path.join(work, "victim")) != b"precious\n":
                        fault = "victim written through"
                else:
                    status, out, _ = self.run([dev, image], work)
                    if status is None:
                        fault = "run did not end"
                    elif status not in (0, 1):
                        fault = "exit status %s" % status
                    elif b"does not fit" in out and len(faultlib.reads(log)) != reads:
                        fault = "refused after reading the drive"
                    elif b"does not fit" in out and self.snapshot(work) != before:
                        fault = "a refused run changed the directory"
                    elif entry in ("FIFO", "directory", "device node") and where == "NAME.map" \
                            and status != 1:
                        fault = "mapfile never saved, yet exit status %d" % status
                    elif entry == "link to a file" and \
                            devlib.read_file(os.path.join(work, "victim")) != b"precious\n":
                        fault = "victim written through"
                    else:
                        fault = self.claims_ok(image + ".map", image, source) \
                            if os.path.isfile(image + ".map") and \
                            not os.path.islink(image + ".map") else None
                if devlib.read_file(backing) != backing_before:
                    fault = "the drive's backing file changed"
                self.note(kind, fault and "%s at %s: %s" % (entry, where, fault))

    # -- interrupted runs -------------------------------------------------

    def interrupted_runs(self, dev, source, work, chains):
        kind = "interrupted runs"
        for _ in range(chains):
            if not self.time_left(30):
                return
            self.clear(work)
            image = os.path.join(work, "a.img")
            mapfile = image + ".map"
            for step in range(self.rng.randrange(2, 5)):
                sig = self.rng.choice([signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                       signal.SIGKILL])
                p = subprocess.Popen([devlib.SPINCHK, dev, image], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work,
                                     start_new_session=True)
                time.sleep(self.rng.uniform(0.05, 2.5))
                p.send_signal(sig)
                try:
                    p.communicate(timeout=LIMIT)
                    fault = None
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    fault = "run did not end after signal %d" % sig
                if fault is None and p.returncode not in (0, 1, -sig):
                    fault = "exit status %d after signal %d" % (p.returncode, sig)
                if fault is None:
                    fault = self.claims_ok(mapfile, image, source)
                self.note(kind, fault)
            # Then a run to the end: the image must be the drive's outside
            # its bad sectors (one chain).
            kind = "kill chains"
            status, out, _ = self.run([dev, image], work, timeout=4 * LIMIT)
            fault = None
            if status not in (0,):
                fault = "final run: status %s %r" % (status, out[-200:])
            else:
                data = devlib.read_file(image)[:SIZE]
                bad = [(o, o + n) for o, n in BAD]
                for at in range(0, SIZE, 512):
                    if any(a <= at < b for a, b in bad):
                        continue
                    if data[at:at + 512] != source[at:at + 512]:
                        fault = "final image differs at byte %d" % at
                        break
                fault = fault or self.claims_ok(mapfile, image, source)
            self.note(kind, fault)
            kind = "interrupted runs"

    # -- command lines ----------------------------------------------------

    def command_lines(self, dev, work):
        kind = "command lines"
        names = ["a.img", "!a.img", "!!a.img", "!", "", "n\nl.img", "x" * 250, "x" * 300,
                 "/nonexistent/dir/a.img", ".", "..", "/", dev, "-", "--", "a b.img",
                 "\x1b[2Ja.img", "dir/"]
        lines = [[], ["-h"], ["--version"], ["--x"], ["-"], ["--"], ["--", dev],
                 ["--retries=1", dev], ["--retries=-1", dev], ["--retries=99999999999", dev],
                 [dev, "a.img", "third"], [dev, "a.img", "third", "fourth"], [""],
                 ["", "a.img"], ["/dev/null"], ["/dev/nonexistent"], [work], ["\n"], ["@"]]
        lines += [[dev, n] for n in names]
        for args in lines:
            if not self.time_left(3):
                return
            self.clear(work)
            os.mkdir(os.path.join(work, "dir"))
            status, out, _ = self.run(args, work)
            fault = None
            if status is None:
                fault = "did not end: %r" % args
            elif status < 0 or status > 1:
                fault = "status %d for %r" % (status, args)
            elif b"\n\nl.img.map" in out or b"Mapfile n\n" in out:
                fault = "a name's line end split a line: %r" % args
            self.note(kind, fault)

    # -- the whole run ----------------------------------------------------

    def clear(self, work):
        for name in os.listdir(work):
            if name == "reads.log":
                continue
            path = os.path.join(work, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def all(self):
        base = devlib.scratch_dir()
        try:
            backing = os.path.join(base, "drive.img")
            devlib.make_image(backing, SIZE, seed=11)
            source = devlib.read_file(backing)
            work = os.path.join(base, "work")
            os.mkdir(work)
            log = os.path.join(work, "reads.log")
            # Each kind gets its share of the time.
            def share(fraction):
                self.kind_deadline = time.monotonic() + fraction * self.minutes * 60
            with faultlib.fault_disk(backing, bad=BAD, read_log=log) as disk, \
                    devlib.loop_device(disk) as dev:
                share(0.15)
                self.command_lines(dev, work)
                share(0.2)
                self.hostile_entries(dev, source, work, log, backing)
                share(0.35)
                self.mapfile_cases(dev, source, work, log, 100000)
            with faultlib.fault_disk(backing, bad=BAD, delay_ms=15, read_log=log) as disk, \
                    devlib.loop_device(disk) as dev:
                share(0.3)
                self.interrupted_runs(dev, source, work, 1000)
        finally:
            shutil.rmtree(base, True)
            self.report()
        return 1 if self.faults else 0

    def report(self):
        print("kind                 tried  faults")
        for kind in ("mapfile cases", "hostile entries", "interrupted runs", "kill chains",
                     "command lines"):
            print("%-20s %5d  %6d" % (kind, self.tried.get(kind, 0),
                                      len(self.faults.get(kind, []))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=12)
    parser.add_argument("--seed", type=int, default=27)
    args = parser.parse_args()
    devlib.require_root()
    # Copies of the programs: a build meanwhile must not change them mid-run.
    programs = devlib.scratch_dir()
    try:
        for name, source in (("spinchk", devlib.SPINCHK),
                             ("spinchk-map", os.path.join(os.path.dirname(devlib.SPINCHK), "map",
                                                          "spinchk-map"))):
            shutil.copy2(source, os.path.join(programs, name))
        devlib.SPINCHK = os.path.join(programs, "spinchk")
        devlib.SPINCHK_MAP = os.path.join(programs, "spinchk-map")
        return Torture(args.seed, args.minutes).all()
    finally:
        shutil.rmtree(programs, True)


if __name__ == "__main__":
    sys.exit(main())
