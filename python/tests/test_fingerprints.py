"""tobrik.fingerprints and the fingerprint files: entry for entry what
fingerprintImages writes, on every thread count, with the GIL released."""

import os
import threading

import numpy as np
import pytest

import tobrik
from conftest import brighter, picture, tool, write_png


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """A small collection with what the fingerprints must tell apart: an
    exact copy and a near copy in other scenes, a blank frame, a file that
    is no image and an empty one; with its sequence file and the file
    fingerprintImages made of it."""
    root = tmp_path_factory.mktemp("images")
    frames = root / "frames"
    for scene in range(4):
        for k in range(3):
            write_png(frames / f"s{scene}/f{k}.png", picture(10 * scene + k))
    write_png(frames / "s4/copy.png", picture(0))
    write_png(frames / "s5/near.png", brighter(picture(1)))
    write_png(frames / "s5/grey.png", picture(7)[:, :, 0])
    write_png(frames / "s6/black.png", np.zeros((20, 30, 3), np.uint8))
    (frames / "s6/broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot a png")
    (frames / "s6/empty.png").write_bytes(b"")
    sequence = root / "images.xml"
    tool("makeImageSequence", frames, sequence)
    made = root / "tool.csv"
    tool("fingerprintImages", "-threads", 2, sequence, made)
    return root, sequence, made


@pytest.mark.parametrize("threads, oriented", [(1, False), (3, False), (None, False),
                                               (2, True)])
def test_equals_the_file_of_fingerprintImages(images, tmp_path, threads, oriented):
    root, sequence, made = images
    if oriented:
        made = tmp_path / "oriented.csv"
        tool("fingerprintImages", "-anyOrientation", sequence, made)
    prints = tobrik.fingerprints(tobrik.read_sequence(sequence), threads=threads,
                                 complete=False, any_orientation=oriented)
    assert prints["oriented_known"][prints["decoded"]].all() == oriented
    written = tmp_path / "mine.csv"
    tobrik.write_fingerprints(written, prints)
    assert written.read_bytes() == made.read_bytes()

    from_file = tobrik.read_fingerprints(made)
    assert from_file.dtype == prints.dtype == tobrik.fingerprint_dtype()
    kept = [f for f in prints.dtype.names if f != "warnings"]  # not in files
    assert (from_file[kept] == prints[kept]).all()


def test_records_tell_copies_blanks_and_failures_apart(images):
    root, sequence, _ = images
    s = tobrik.read_sequence(sequence)
    prints = tobrik.fingerprints(s)
    by = {name: p for name, p in zip(s.names, prints)}
    assert by["s4/copy.png"]["exact"] == by["s0/f0.png"]["exact"]
    assert by["s5/near.png"]["exact"] != by["s0/f1.png"]["exact"]
    assert bin(int(by["s5/near.png"]["difference"]) ^
               int(by["s0/f1.png"]["difference"])).count("1") <= 4
    assert by["s6/black.png"]["blank"] and not by["s0/f0.png"]["blank"]
    assert (by["s6/black.png"]["width"], by["s6/black.png"]["height"]) == (30, 20)
    for bad in ("s6/broken.png", "s6/empty.png"):
        assert not by[bad]["decoded"] and by[bad]["problem"]
    # Paths in, in the order given, with their paths as names.
    paths = s.paths()[::-1]
    again = tobrik.fingerprints([os.fsencode(p) for p in paths], threads=2)
    assert list(again["name"]) == paths
    assert (again["exact"] == prints["exact"][::-1]).all()


def test_parts_read_together_are_the_whole(images, tmp_path):
    _, sequence, made = images
    parts = [tmp_path / f"p{k}.csv" for k in (1, 2, 3)]
    for k, part in enumerate(parts, 1):
        tool("fingerprintImages", "-part", f"{k}/3", sequence, part)
    whole = tobrik.read_fingerprints(made)
    together = tobrik.read_fingerprints(reversed(parts))
    assert (together == whole).all()
    assert list(tobrik.read_fingerprints(parts[1])["index"]) == list(range(1, 18, 3))


@pytest.mark.parametrize("files, line", [
    (lambda d, made: [made, made],
     "fingerprint files {made} and {made} both hold image 0"),
    (lambda d, made: [d / "missing.csv"],
     "cannot read fingerprint file {d}/missing.csv: "),
    (lambda d, made: [(d / "x.csv", (d / "x.csv").write_text("a,b\n"))[0]],
     "cannot read fingerprint file {d}/x.csv: line 1 is not"),
    (lambda d, made: [(d / "v1.csv",
                       (d / "v1.csv").write_text("# tobrik fingerprints 1 part 1/1 of 0 images\n"))[0]],
     "cannot read fingerprint file {d}/v1.csv: line 1: version 1"),
])
def test_unusable_files_are_errors(images, tmp_path, files, line):
    made = images[2]
    with pytest.raises(tobrik.Error, match="^" + line.format(d=tmp_path, made=made)
                       .replace(".", r"\.")):
        tobrik.read_fingerprints(files(tmp_path, made))


def test_write_takes_only_a_whole_sequence(images, tmp_path):
    prints = tobrik.read_fingerprints(images[2])
    with pytest.raises(ValueError, match=r"record 0 has 1"):
        tobrik.write_fingerprints(tmp_path / "p.csv", prints[1:])
    without_exact = [f for f in prints.dtype.names if f != "exact"]
    with pytest.raises(ValueError, match="no field 'exact'"):
        tobrik.write_fingerprints(tmp_path / "p.csv", prints[without_exact])
    with pytest.raises(tobrik.Error, match="cannot write fingerprint file"):
        tobrik.write_fingerprints(tmp_path / "no" / "p.csv", prints)
    assert not (tmp_path / "p.csv").exists()


@pytest.mark.parametrize("threads", [0, 1025, -1])
def test_threads_out_of_range(images, threads):
    with pytest.raises(ValueError, match="threads must be a whole number from 1 to 1024"):
        tobrik.fingerprints([], threads=threads)


def test_other_python_threads_run_while_it_decodes(tmp_path):
    for k in range(150):
        write_png(tmp_path / f"{k}.png", picture(k, 160))
    paths = sorted(str(p) for p in tmp_path.iterdir())
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        tobrik.fingerprints(paths, threads=1)
        during = counted[0] - before
    finally:
        stop.set()
        counter.join()
    # Holding the GIL through the decoding would leave the counter where
    # it was but for a switch or two.
    assert during > 1000
