"""What the tests of the package share: the build's tools and small
pictures written as PNG by the test itself (zlib only), so that every
fixture is made here and checked against the tools' own files."""

import os
import pathlib
import struct
import subprocess
import zlib

import numpy as np
import pytest

import tobrik

# The build tree the package was imported from: <build>/python/tobrik.
BUILD = pathlib.Path(os.environ.get(
    "TOBRIK_BUILD", pathlib.Path(tobrik.__file__).resolve().parents[2]))


def tool(name, *args, check=True):
    """Runs the console tool `name` of the build; returns its result."""
    result = subprocess.run([str(BUILD / "apps" / name / name), *map(str, args)],
                            capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{name} exited {result.returncode}: {result.stderr}")
    return result


def write_png(path, pixels):
    """Writes `pixels` (uint8, HxW grey or HxWx3 RGB) as a PNG file."""
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    height, width = pixels.shape[:2]
    colour = 2 if pixels.ndim == 3 else 0
    rows = b"".join(b"\0" + pixels[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" +
                     chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8,
                                                colour, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def picture(seed, size=48):
    """Returns a picture of its own for every seed: smooth colour blobs with
    fine noise, so that two seeds are never near duplicates."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (6, 6, 3)).astype(float)
    # Bilinear upsampling of the coarse grid.
    at = np.linspace(0, 5, size)
    low = np.minimum(at.astype(int), 4)
    frac = at - low
    rows = coarse[low] * (1 - frac)[:, None, None] + coarse[low + 1] * frac[:, None, None]
    image = rows[:, low] * (1 - frac)[None, :, None] + rows[:, low + 1] * frac[None, :, None]
    image += rng.normal(0, 3, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def brighter(pixels, by=6):
    """Returns a near copy: the picture a little brighter."""
    return np.clip(pixels.astype(int) + by, 0, 255).astype(np.uint8)
