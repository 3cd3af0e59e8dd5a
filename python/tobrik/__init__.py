"""TOBRIK from Python: image sequences, image fingerprints and folds that
keep duplicate pictures out of each other's training and test data.

The calls are the library's own (the console tools run the same code), so a
result here equals the tools' on the same input:

    read_sequence(path) -> Sequence          the image sequence file
    write_sequence(path, directory, names)
    fingerprints(images, threads=None, ...)  decodes, on threads of its own
                                             (the GIL released meanwhile)
    read_fingerprints(files)                 fingerprintImages' files
    write_fingerprints(path, prints)

A fingerprint array is a numpy structured array with one record per image:
index, name, size and mtime_ns (the image's file when it was looked at),
then the fingerprint itself: exact (hash of size, type and pixels, or, where
coefficients is True, of what decides a JPEG's pixels: its coefficients,
tables, sampling and size), pixels (such a JPEG's pixel hash, valid where
pixels_known), difference (the 64-bit difference hash near duplicates are
found by), width, height, decoded, blank, problem (why an image could not be
decoded) and warnings (what its codec said).

Failures of files are tobrik.Error (a subclass of OSError and ValueError)
whose text is the tools' error line; arguments out of range are ValueError.
"""

from . import _tobrik
from ._tobrik import Error, Sequence, read_sequence, write_sequence

__all__ = [
    "Error",
    "Sequence",
    "fingerprint_dtype",
    "fingerprints",
    "read_fingerprints",
    "read_sequence",
    "write_fingerprints",
    "write_sequence",
]

#: The most pixels an image may declare and still be decoded, by default.
DEFAULT_MAX_PIXELS = 100_000_000


def fingerprints(images, threads=None, max_pixels=DEFAULT_MAX_PIXELS,
                 complete=True):
    """Decodes every image and returns its fingerprint, in the order given.

    images      a Sequence (read_sequence()), whose names the records get,
                or an iterable of paths (str or os.PathLike), which are
                their names then.
    threads     decoding threads, 1 to 1024; None: the machine's cores.
                The threads are the library's own and the GIL is released
                while they work, so other Python threads keep running.
    max_pixels  images declaring more pixels are not decoded (decoded False,
                with the reason in problem).
    complete    True: exact is every decoded image's exact group, as the
                duplicate searches use them (JPEGs of a size another format
                has decoded whole and grouped by pixels).  False: the
                records are the entries fingerprintImages writes to its
                file, a JPEG's exact of its coefficients.

    Returns a fingerprint array (see help(tobrik)).  An image that cannot
    be decoded is a record with decoded False and the reason; nothing stops
    the pass.
    """
    return _tobrik.fingerprints(images, threads, max_pixels, complete)


def read_fingerprints(files):
    """Reads fingerprint files (fingerprintImages', or write_fingerprints').

    files   one path or an iterable of paths: parts of one fingerprinting
            (fingerprintImages -part K/N), or one whole file.

    Returns a fingerprint array of the entries the files hold, by index.
    Raises tobrik.Error for a file that cannot be read or does not read as
    a fingerprint file, files made for sequences of different sizes, and an
    image held by two of them.
    """
    return _tobrik.read_fingerprints(files)


def write_fingerprints(path, prints):
    """Writes `prints` as the fingerprint file `path`, whole or not at all.

    prints  a fingerprint array of every image of one sequence, by index
            (prints['index'] is 0, 1, 2, ...), as fingerprints() and
            read_fingerprints() of all parts give it.

    The file is the one fingerprintImages writes for the same images, which
    makeFoldLabels and foldReport take with -fingerprints.  Raises
    tobrik.Error when it cannot be written.
    """
    _tobrik.write_fingerprints(path, prints)


def fingerprint_dtype():
    """Returns the numpy dtype of a fingerprint array."""
    return _tobrik.fingerprint_dtype()
