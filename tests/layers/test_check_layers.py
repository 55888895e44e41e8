"""The layer check on small trees with one include planted at a time: each
include against the order is found, each one the order allows is not."""

import os
import shutil
import tempfile
import unittest

import check_layers

# The least of a tree: platform.h as the real one is, naming one side's
# api.h by the build and the platform's own headers.
BASE = {
    "platform/platform.h": '#if defined(_WIN32)\n#include "platform/win32/api.h"\n#else\n'
                           '#include "platform/posix/api.h"\n#endif\n'
                           '#include "platform/fresh_file.h"\n',
    "platform/fresh_file.h": "",
    "platform/posix/api.h": "",
    "platform/win32/api.h": "",
}

CASES = [
    # (file, the header it includes, allowed)
    ("passes/scan.cc", "platform/platform.h", True),
    ("image/mapfile.cc", "platform/fresh_file.h", True),
    ("passes/scan.cc", "platform/posix/api.h", False),
    ("console/run.cc", "platform/win32/api.h", False),
    ("image/mapfile.cc", "console/run.h", False),
    ("log/lines.cc", "platform/platform.h", False),
    ("record/map_record.cc", "log/lines.h", False),
    ("map/files.cc", "platform/platform.h", True),
    ("map/files.cc", "image/mapfile.h", False),
    ("map/files.cc", "print/output.h", False),
    ("platform/posix/files.cc", "platform/posix/errors.h", True),
    ("platform/posix/files.cc", "platform/fresh_file.h", True),
    ("platform/posix/files.cc", "passes/scan.h", False),
    ("platform/posix/files.cc", "log/lines.h", False),
    ("platform/posix/files.cc", "platform/win32/api.h", False),
    ("platform/win32/fresh_file.cc", "platform/posix/errors.h", False),
    ("platform/win32/fresh_file.cc", "image/mapfile.h", False),
    ("platform/fresh_file_replace.cc", "platform/platform.h", True),
    ("platform/fresh_file_replace.cc", "platform/posix/api.h", False),
    ("spare/thing.cc", "log/lines.h", False),  # a folder with no place in the order
]


class LayerCheck(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="spinchk-layers-")
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        return root

    def test_base_tree_follows_the_order(self):
        self.assertEqual(check_layers.check(self.tree(BASE)), [])

    def test_each_planted_include(self):
        for path, header, allowed in CASES:
            with self.subTest(path=path, header=header):
                files = dict(BASE)
                files[path] = '#include "%s"\n' % header
                faults = check_layers.check(self.tree(files))
                self.assertEqual(faults == [], allowed, faults)
                if not allowed:
                    self.assertTrue(any(f.startswith(path.split("/")[0]) for f in faults), faults)

    def test_a_file_past_its_size(self):
        files = dict(BASE)
        files["drive/read_sectors.cc"] = "//\n" * (check_layers.MAX_LINES + 1)
        self.assertEqual(check_layers.check(self.tree(files)),
                         ["drive/read_sectors.cc: %d lines (at most %d)"
                          % (check_layers.MAX_LINES + 1, check_layers.MAX_LINES)])


if __name__ == "__main__":
    unittest.main()
