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
    LeakFreeGroupKFold(n_splits=5, ...)      a scikit-learn cross-validator:
                                             makeFoldLabels -duplicates' folds
    leaks(folds_or_split, prints, hamming=4) foldReport -duplicates' leaks,
                                             for folds made anywhere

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

import numpy as _np

from . import _tobrik
from ._tobrik import Error, Sequence, read_sequence, write_sequence

__all__ = [
    "Error",
    "LeakFreeGroupKFold",
    "Sequence",
    "fingerprint_dtype",
    "fingerprints",
    "leaks",
    "read_fingerprints",
    "read_sequence",
    "write_fingerprints",
    "write_sequence",
]

#: The most pixels an image may declare and still be decoded, by default.
DEFAULT_MAX_PIXELS = 100_000_000


def fingerprints(images, threads=None, max_pixels=DEFAULT_MAX_PIXELS,
                 complete=True, any_orientation=False):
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
    any_orientation  True: every decoded image also gets the difference
                hashes of its picture turned and mirrored (oriented,
                oriented_known), as fingerprintImages -anyOrientation makes
                them; the searches then find copies in any orientation.

    Returns a fingerprint array (see help(tobrik)).  An image that cannot
    be decoded is a record with decoded False and the reason; nothing stops
    the pass.
    """
    return _tobrik.fingerprints(images, threads, max_pixels, complete,
                                any_orientation)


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


def _prints_of(images, threads, any_orientation=False):
    """The fingerprint array of `images`: as it is when it is one, else
    decoded (a Sequence or paths)."""
    if isinstance(images, _np.ndarray) and images.dtype.names is not None:
        return images
    if not isinstance(images, Sequence):
        images = list(images)
    return fingerprints(images, threads=threads, any_orientation=any_orientation)


def _numbers(keys, what):
    """Numbers `keys` (one per image) in order of first appearance, as the
    tools number scene and class keys."""
    seen = {}
    try:
        return _np.array([seen.setdefault(k.item() if isinstance(k, _np.generic) else k,
                                          len(seen)) for k in keys], dtype=_np.int64)
    except TypeError as error:
        raise TypeError(f"{what} must be hashable values, one per image: {error}") from None


class LeakFreeGroupKFold:
    """K folds of groups that keep duplicate pictures on one side.

    Images of one scene (`groups`, as for scikit-learn's GroupKFold) share
    a fold, and so do scenes whose images are exact copies (equal pixels)
    or near copies (difference hashes at most `hamming` bits apart) of each
    other (within the limits below): no fold then has a duplicate of one of
    its test images among its training images but the kept leaks.  With
    `y` (cross_val_score always passes it) the folds are stratified by
    class.  For the same names, scenes and options these are exactly the
    folds of `makeFoldLabels -duplicates` (with `-stratifyKey` when y is
    given).

    n_splits         folds, at least 2.
    hamming          the most bits near duplicates lie apart, 0 to 16.
    max_group_share  the largest share (above 0, at most 1) of the images
                     one group may hold through near copies (makeFoldLabels
                     -maxGroupShare); None: half of one fold's share, and
                     lower as makeFoldLabels sets it, 1: no limit.  Exact
                     copies share a fold while their group fits what one
                     fold may hold (1/n_splits + 2 points); the near pairs
                     and copies the limits leave between groups are leaks
                     (leaks() counts them).
    threads          decoding and search threads; None: the machine's cores.
    any_orientation  images given as paths are fingerprinted with
                     any_orientation (makeFoldLabels -anyOrientation): copies
                     turned or mirrored join as well.  A fingerprint array
                     is searched as it was made.
    images           the images, when X is something else (the features
                     cross_val_score hands the estimator as well): a list of
                     paths, a Sequence or a fingerprint array, one per
                     sample of X.

    split(X, y=None, groups=None) takes X as the images (paths, a Sequence
    or a fingerprint array) unless `images` is given; groups=None takes the
    scene of an image from its name, its directory part, as makeFoldLabels
    does.  Raises ValueError when the groups are fewer than the folds once
    duplicates joined them, tobrik.Error when no image could be decoded.
    """

    def __init__(self, n_splits=5, *, hamming=4, max_group_share=None,
                 threads=None, images=None, any_orientation=False):
        self.n_splits = n_splits
        self.hamming = hamming
        self.max_group_share = max_group_share
        self.threads = threads
        self.images = images
        self.any_orientation = any_orientation

    # scikit-learn takes any object with split() and get_n_splits() as cv=;
    # importing it here would cost every `import tobrik` most of a second.
    _PARAMS = ("n_splits", "hamming", "max_group_share", "threads", "images",
               "any_orientation")

    def get_params(self, deep=True):
        """Returns the constructor's arguments, as scikit-learn objects do."""
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params):
        """Sets constructor arguments by name; returns self."""
        for name, value in params.items():
            if name not in self._PARAMS:
                raise ValueError(f"LeakFreeGroupKFold has no parameter {name!r}")
            setattr(self, name, value)
        return self

    def __repr__(self):
        shown = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items()
                          if k != "images" or v is None)
        return f"LeakFreeGroupKFold({shown}{', images=...' if self.images is not None else ''})"

    def get_n_splits(self, X=None, y=None, groups=None):
        """Returns the number of folds, n_splits."""
        return self.n_splits

    def fold_of(self, X, y=None, groups=None):
        """Returns the test fold (0 to n_splits - 1) of every image."""
        # Prints of no picture at all (a sequence read from the wrong folder)
        # are refused as the tools refuse them, by the library's calls.
        prints = _prints_of(X if self.images is None else self.images, self.threads,
                            self.any_orientation)
        n = len(prints)
        if self.images is not None and len(X) != n:
            raise ValueError(f"X holds {len(X)} samples and images {n}: "
                             "one image per sample is needed")
        if groups is None:
            groups = [name.rpartition("/")[0] for name in prints["name"]]
        scenes = _numbers(groups, "groups")
        classes = None if y is None else _numbers(_np.asarray(y).tolist(), "y")
        for given, what in ((scenes, "groups"), (classes, "y")):
            if given is not None and len(given) != n:
                raise ValueError(f"{what} holds {len(given)} values for {n} images")
        return _tobrik.duplicate_folds(prints, scenes, classes, self.n_splits,
                                       self.hamming, self.max_group_share,
                                       self.threads)

    def split(self, X, y=None, groups=None):
        """Yields (train, test) index arrays, one pair per fold, in order."""
        fold = self.fold_of(X, y, groups)
        for k in range(self.n_splits):
            yield _np.flatnonzero(fold != k), _np.flatnonzero(fold == k)


_LEAK_COUNTS = _np.dtype([("fold", "<i8"), ("exact", "<i8"), ("near", "<i8"),
                         ("exact_test_images", "<i8"), ("near_test_images", "<i8"),
                         ("blank_test_images", "<i8")])
_LEAK_PAIRS = _np.dtype([("fold", "<i8"), ("kind", "<U5"), ("test", "<i8"),
                        ("train", "<i8"), ("distance", "<i8")])


def leaks(folds_or_split, prints, hamming=4, threads=None, pairs=False,
          as_frame=False, any_orientation=False):
    """Returns the duplicate leaks of folds made anywhere, fold by fold.

    folds_or_split  the folds: the test fold (from 0; -1 for none) of every
                    image, or a split, (train, test) index pairs one per fold
                    (what split() of a scikit-learn cross-validator yields).
                    Every fold uses every image any fold uses, as training
                    or test data (as KFold, GroupKFold and their kin do).
    prints          the images' fingerprint array (fingerprints()), or
                    their paths or Sequence, which are decoded then.
    hamming         the most bits near duplicates lie apart, 0 to 16.
    threads         search threads; None: the machine's cores.
    any_orientation prints given as paths are fingerprinted with it
                    (foldReport -anyOrientation).

    A pair of images leaks in a fold when one is test data and the other
    training data there: exact when their pixels are equal, else near.
    Blank images and images of one name take part in no pair.  These are
    foldReport -duplicates' figures for a label file of the same folds.

    Returns a numpy structured array with one record per fold: fold, exact
    and near (leaking pairs), exact_test_images and near_test_images (the
    distinct test images that leak), blank_test_images.  With pairs=True,
    (counts, pairs): pairs holds the first 20 leaking pairs of each fold and
    kind as foldReport lists them (fold, kind "exact" or "near", test,
    train, distance), by test then training index.  With as_frame=True the
    arrays are pandas DataFrames.
    """
    prints = _prints_of(prints, threads, any_orientation)
    if isinstance(folds_or_split, _np.ndarray) and folds_or_split.ndim == 1:
        fold = folds_or_split.astype(_np.int64)
        if len(fold) != len(prints):
            raise ValueError(f"{len(fold)} folds for {len(prints)} images")
        folds = int(fold.max()) + 1 if len(fold) else 0
        test = [_np.flatnonzero(fold == k) for k in range(folds)]
        train = [_np.flatnonzero((fold != k) & (fold >= 0)) for k in range(folds)]
    else:
        split = [(_np.asarray(tr, _np.int64), _np.asarray(te, _np.int64))
                 for tr, te in folds_or_split]
        train, test = [p[0] for p in split], [p[1] for p in split]
    counts, listed = _tobrik.fold_leaks(prints, train, test, hamming, threads)
    counts = _np.array(counts, dtype=_LEAK_COUNTS)
    listed = _np.array(listed, dtype=_LEAK_PAIRS)
    if as_frame:
        import pandas
        counts, listed = pandas.DataFrame(counts), pandas.DataFrame(listed)
    return (counts, listed) if pairs else counts
