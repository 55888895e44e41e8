"""Reading the mapfiles the tool writes beside its images (ddrescue's
format: heading comments, a status line, then one line per block), and the
checks that a mapfile never claims more than its image holds."""

import os


def parse(path):
    """(position, status, blocks) of the mapfile at path, blocks as
    (position, size, status); raises ValueError when it is no mapfile."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    status = None
    blocks = []
    for number, line in enumerate(text.split("\n"), 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if status is None:
            if len(fields) != 3 or fields[1] not in "?*/-FG+" or int(fields[2]) < 1:
                raise ValueError("%s:%d: bad status line %r" % (path, number, line))
            status = (int(fields[0], 0), fields[1])
            continue
        if len(fields) != 3 or fields[2] not in "?*/-+" or len(fields[2]) != 1:
            raise ValueError("%s:%d: bad block line %r" % (path, number, line))
        pos, size = int(fields[0], 16), int(fields[1], 16)
        expected = blocks[-1][0] + blocks[-1][1] if blocks else 0
        if pos != expected or size < 1:
            raise ValueError("%s:%d: block at %d, expected one at %d" % (path, number, pos,
                                                                        expected))
        blocks.append((pos, size, fields[2]))
    if status is None:
        raise ValueError("%s: no status line" % path)
    return status[0], status[1], blocks


def ranges(blocks, status):
    """The (first, end) byte ranges of the blocks with this status."""
    return [(pos, pos + size) for pos, size, s in blocks if s == status]


def check_claims(test, path, image, source):
    """Every '+' range of the mapfile at path (if there is one) holds the
    source's bytes in the image."""
    if not os.path.exists(path):
        return None
    parsed = parse(path)
    for first, end in ranges(parsed[2], "+"):
        test.assertTrue(image[first:end] == source[first:end],
                        "%s claims bytes %d to %d, which the image does not hold"
                        % (path, first, end))
    return parsed
