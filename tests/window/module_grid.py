#!/usr/bin/python3
"""Checks that a screenshot of the preview shows a symbol whose modules are exact squares of one
size: every pixel of every module pure black or pure white and alike, the symbol n modules wide
for a QR size n, with at least four light modules of margin all round.
Usage: module_grid.py PICTURE.pgm (binary greyscale, as ImageMagick writes it). Prints what it
found; exits with 1 when a check fails."""

import sys


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:  # magic, width, height, maximum, separated by blanks and comments
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    if fields[0] != b"P5" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + width * height]
    return width, height, pixels


def main():
    width, height, pixels = read_pgm(sys.argv[1])

    def at(x, y):
        return pixels[y * width + x]

    dark = [(x, y) for y in range(height) for x in range(width) if at(x, y) < 128]
    if not dark:
        print("FAILED: no symbol in the picture")
        return 1
    left = min(x for x, _ in dark)
    right = max(x for x, _ in dark)
    top = min(y for _, y in dark)
    bottom = max(y for _, y in dark)
    side = right - left + 1
    run = 0  # the top-left finder pattern's top edge: seven modules
    while at(left + run, top) < 128:
        run += 1
    problems = []
    if run % 7 != 0:
        problems.append("the finder's edge is %d pixels, not seven whole modules" % run)
    module = run // 7
    n = side // module if module else 0
    if module == 0 or side % module != 0 or bottom - top + 1 != side:
        problems.append("the symbol (%d x %d pixels) is no whole number of %d-pixel modules"
                        % (side, bottom - top + 1, module))
    elif n < 21 or (n - 17) % 4 != 0:
        problems.append("%d modules is no QR size" % n)
    else:
        for r in range(n):
            for c in range(n):
                x0, y0 = left + c * module, top + r * module
                values = {at(x0 + dx, y0 + dy) for dy in range(module) for dx in range(module)}
                if len(values) != 1 or not values <= {0, 255}:
                    problems.append("module %d,%d holds the values %s" % (r, c, sorted(values)))
        margin = min(left, top, width - 1 - right, height - 1 - bottom)
        if margin < 4 * module:
            problems.append("a margin of %d pixels is less than four modules" % margin)
    print("symbol of %d modules, %d pixels each, at %d,%d" % (n, module, left, top))
    for problem in problems[:10]:
        print("FAILED: " + problem)
    return 1 if problems else 0


sys.exit(main())
