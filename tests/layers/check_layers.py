#!/usr/bin/env python3
"""Checks that every include of the product's own headers follows the layer
order, and that no product source file grows past its size limit.

Usage: check_layers.py SOURCE_DIR
"""
import os
import re
import sys

# What each folder may include of the project's own headers, as path
# prefixes. print/ is the one place of printing, below every folder that
# prints; console/ is the entry, above everything.
ALLOWED = {
    "log": ("log/",),
    "record": ("record/",),
    "print": ("print/", "log/", "platform/platform.h"),
    "drive": ("drive/", "log/", "platform/platform.h"),
    "image": ("image/", "print/", "record/", "log/", "platform/platform.h"),
    "passes": ("passes/", "image/", "drive/", "print/", "record/", "log/", "platform/platform.h"),
    "console": ("console/", "passes/", "image/", "drive/", "print/", "record/", "log/",
                "platform/platform.h"),
    "map": ("map/", "log/", "record/", "platform/platform.h"),
}
MAX_LINES = 400
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    root = sys.argv[1]
    faults = []
    for folder, allowed in sorted(ALLOWED.items()):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".cc")):
                continue
            path = folder + "/" + name
            rules = allowed
            with open(os.path.join(root, path), encoding="utf-8") as f:
                lines = f.read().splitlines()
            if len(lines) > MAX_LINES:
                faults.append("%s: %d lines (at most %d)" % (path, len(lines), MAX_LINES))
            for number, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if m and not m.group(1).startswith(rules):
                    faults.append("%s:%d: includes %s against the layer order" %
                                  (path, number, m.group(1)))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("layers: every include follows the order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
