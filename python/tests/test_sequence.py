"""Image sequence files from Python: the same files the tools read and
write, and their failures as tobrik.Error with the tools' lines."""

import errno
import pathlib

import pytest

import tobrik
from conftest import picture, tool, write_png


def test_reads_and_writes_the_files_of_makeImageSequence(tmp_path):
    frames = tmp_path / "frames"
    names = ["clip_b/f1.png", "clip_a/f2.png", "clip_a/f10.png", "ünï/cödé.png"]
    for k, name in enumerate(names):
        write_png(frames / name, picture(k, 8))
    made = tmp_path / "made.xml"
    tool("makeImageSequence", frames, made)

    sequence = tobrik.read_sequence(made)
    assert sequence.directory == str(frames)
    assert sequence.names == sorted(names, key=lambda n: n.encode())
    assert sequence.paths() == [f"{frames}/{n}" for n in sequence.names]
    assert len(sequence) == 4

    written = tmp_path / "written.xml"
    tobrik.write_sequence(written, sequence.directory, sequence.names)
    assert written.read_bytes() == made.read_bytes()


def test_directory_less_sequence_round_trips(tmp_path):
    path = tmp_path / "s.xml"
    tobrik.write_sequence(str(path), "", iter(["a.png", "b c.png", "a.png"]))
    sequence = tobrik.read_sequence(str(path))
    assert (sequence.directory, sequence.names) == ("", ["a.png", "b c.png", "a.png"])
    assert sequence.paths() == sequence.names


@pytest.mark.parametrize("make, call, line, code", [
    (None, lambda p: tobrik.read_sequence(p / "missing.xml"),
     "cannot read image sequence {p}/missing.xml: No such file or directory", None),
    (lambda p: (p / "bad.xml").write_text("<Image"),
     lambda p: tobrik.read_sequence(p / "bad.xml"),
     "cannot read image sequence {p}/bad.xml: ", None),
    (None, lambda p: tobrik.write_sequence(p / "no" / "s.xml", "d", ["a.png"]),
     "cannot write image sequence {p}/no/s.xml: No such file or directory", errno.ENOENT),
    (None, lambda p: tobrik.write_sequence(p / "s.xml", "d", ["a\x01.png"]),
     "cannot write image sequence {p}/s.xml: name 0 ", None),
])
def test_failures_are_errors_with_the_tools_line(tmp_path, make, call, line, code):
    if make:
        make(tmp_path)
    with pytest.raises(tobrik.Error) as raised:
        call(tmp_path)
    assert str(raised.value).startswith(line.format(p=tmp_path))
    assert raised.value.errno == code
    assert isinstance(raised.value, OSError) and isinstance(raised.value, ValueError)
    # Nothing is left behind by a write that failed.
    assert not (tmp_path / "s.xml").exists()
