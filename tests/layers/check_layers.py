#!/usr/bin/env python3
"""Checks that every include of the product's own headers follows the layer
order, and that no product source file grows past its size limit.

Usage: check_layers.py SOURCE_DIR
"""
import os
import re
import sys

# The product's folders, each with what it may include of the project's own
# headers (path prefixes, or whole header names). print/ is the one place of
# printing, below every folder that prints; console/ is the entry, above
# everything. "PLATFORM" stands for platform/platform.h and the headers it
# names itself (never platform/posix or platform/win32, which it picks one of
# by the build): the only way above the platform to the operating system.
# Each side of the platform includes only its own folder and the platform's
# own headers, nothing above; the platform's shared code only those headers.
ALLOWED = {
    "log": ("log/",),
    "record": ("record/",),
    "print": ("print/", "log/", "PLATFORM"),
    "drive": ("drive/", "log/", "PLATFORM"),
    "image": ("image/", "print/", "record/", "log/", "PLATFORM"),
    "passes": ("passes/", "image/", "drive/", "print/", "record/", "log/", "PLATFORM"),
    "console": ("console/", "passes/", "image/", "drive/", "print/", "record/", "log/",
                "PLATFORM"),
    "map": ("map/", "log/", "record/", "PLATFORM"),
    "platform": ("PLATFORM",),
    "platform/posix": ("platform/posix/", "PLATFORM"),
    "platform/win32": ("platform/win32/", "PLATFORM"),
}
# platform.h itself picks one side's header by the build.
PICKS = {"platform/platform.h": ("platform/posix/api.h", "platform/win32/api.h")}
# Folders that hold no product code.
NOT_PRODUCT = {"tests", "bench", "build", "cmake", "debian", "docs", "man", "scripts"}
MAX_LINES = 400
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def includes(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return lines, [(n, m.group(1)) for n, line in enumerate(lines, 1)
                   for m in [INCLUDE.match(line)] if m]


def platform_headers(root):
    """platform/platform.h and the headers it names, but for the one side's
    api.h it picks."""
    _, named = includes(os.path.join(root, "platform", "platform.h"))
    return {"platform/platform.h"} | {h for _, h in named
                                      if not h.startswith(("platform/posix/", "platform/win32/"))}


def check(root):
    faults = []
    platform = platform_headers(root)
    folders = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and
                       (rel != "." or d not in NOT_PRODUCT) and not d.startswith("build")]
        if any(name.endswith((".h", ".cc")) for name in filenames) and rel != ".":
            folders.add(rel)
    for folder in sorted(folders - set(ALLOWED)):
        faults.append("%s/: a folder of product code that has no place in the layer order"
                      % folder)
    for folder, allowed in sorted(ALLOWED.items()):
        prefixes = tuple(a for a in allowed if a != "PLATFORM")
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if not name.endswith((".h", ".cc")):
                continue
            path = folder + "/" + name
            lines, named = includes(os.path.join(root, path))
            if len(lines) > MAX_LINES:
                faults.append("%s: %d lines (at most %d)" % (path, len(lines), MAX_LINES))
            for number, header in named:
                if ("PLATFORM" in allowed and header in platform) or \
                        (prefixes and header.startswith(prefixes)) or \
                        header in PICKS.get(path, ()):
                    continue
                faults.append("%s:%d: includes %s against the layer order" %
                              (path, number, header))
    return faults


def main():
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("layers: every include follows the order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
