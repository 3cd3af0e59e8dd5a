#!/usr/bin/env python3
"""What a user would write: the two fingerprints of foldReport -duplicates in
Python with Pillow and numpy, on one core.

    python3 bench/dhash.py SEQ.xml [COUNT]

Decodes the first COUNT images of the sequence (default: all), and for each
computes an MD5 of the decoded pixels and a 64-bit difference hash (grey,
resized to 9x8 with a box filter, right neighbour brighter).  Prints the rate.
"""
import hashlib
import sys
import time
import xml.etree.ElementTree as ElementTree

import numpy
from PIL import Image


def main():
    root = ElementTree.parse(sys.argv[1]).getroot()
    directory = root.get("dir", "") + "/"
    names = [image.get("name") for image in root.iter("Image")]
    if len(sys.argv) > 2:
        names = names[: int(sys.argv[2])]
    start = time.perf_counter()
    hashes = []
    for name in names:
        with Image.open(directory + name) as image:
            rgb = image.convert("RGB")
            exact = hashlib.md5(rgb.tobytes()).hexdigest()
            small = numpy.asarray(rgb.convert("L").resize((9, 8), Image.BOX),
                                  dtype=numpy.int16)
            bits = (small[:, 1:] > small[:, :-1]).flatten()
            hashes.append((exact, int("".join("1" if b else "0" for b in bits[::-1]), 2)))
    seconds = time.perf_counter() - start
    print("python-pillow images=%d seconds=%.3f images_per_s=%.0f (one core)"
          % (len(names), seconds, len(names) / seconds))


if __name__ == "__main__":
    main()
