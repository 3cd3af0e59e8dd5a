"""LeakFreeGroupKFold and leaks: the folds of makeFoldLabels -duplicates and
the leak counts of foldReport -duplicates, reached from scikit-learn."""

import json

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV, GroupKFold, cross_val_score
from sklearn.neighbors import KNeighborsClassifier

import tobrik
from conftest import brighter, picture, tool, write_png

# Enough scenes that the planted groups stay within the default group limit
# (half of one fold's share of the images).
SCENES, PER_SCENE, CLASSES = 40, 3, 3
# Copies planted across scenes: (original, copy, exact).  Scene 2's picture
# goes to scenes 9 and 11 as a chain (an exact copy, then a near copy of
# that), so that three scenes must share a fold.
def image_name(scene, k):
    return f"s{scene:02d}/c{(scene + k) % CLASSES}_{k}.png"


PLANTED = [
    (image_name(0, 0), "s05/c2_9.png", True),
    (image_name(1, 1), "s07/c1_9.png", False),
    (image_name(2, 2), "s09/c0_9.png", True),
    ("s09/c0_9.png", "s11/c2_9.png", False),
]


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    """Forty scenes of three pictures each, classes in the names, with the
    copies of PLANTED and two black frames in two scenes (alike, but no
    copies: they join nothing)."""
    root = tmp_path_factory.mktemp("planted")
    frames = root / "frames"
    pixels = {}
    for scene in range(SCENES):
        for k in range(PER_SCENE):
            pixels[image_name(scene, k)] = picture(100 * scene + k)
    for original, copy, exact in PLANTED:
        pixels[copy] = pixels[original] if exact else brighter(pixels[original])
    # A copy turned a quarter: a duplicate only in any orientation.
    pixels["s13/c1_9.png"] = np.ascontiguousarray(np.rot90(pixels[image_name(3, 0)]))
    for scene in (3, 4):
        pixels[f"s{scene:02d}/c0_8.png"] = np.zeros((48, 48, 3), np.uint8)
    for name, image in pixels.items():
        write_png(frames / name, image)
    sequence = root / "images.xml"
    tool("makeImageSequence", frames, sequence)
    s = tobrik.read_sequence(sequence)
    # Features for the classifier: the pictures, pooled to 8x8 grey.
    features = np.array([pixels[n].mean(axis=2).reshape(8, 6, 8, 6).mean(axis=(1, 3)).ravel()
                         for n in s.names])
    return {
        "root": root, "sequence": sequence, "names": s.names, "paths": s.paths(),
        "scenes": [n.split("/")[0] for n in s.names],
        "classes": [n.split("/")[1][:2] for n in s.names],
        "features": features,
    }


def label_folds(path, images):
    """Returns the fold (from 0) of every image in a fold label file that
    makeFoldLabels wrote (one test fold per record)."""
    numbers = [int(t) for t in path.read_text().split()]
    records, at = numbers[0], 2
    fold = np.full(images, -1)
    for _ in range(records):
        _, start, end, count = numbers[at:at + 4]
        assert count == 1
        fold[start:end + 1] = numbers[at + 4] - 1
        at += 5
    return fold


def split_folds(split, images):
    """Returns the test fold of every image in a split, checking that each
    image is test data once and training data in every other fold."""
    fold = np.full(images, -1)
    for k, (train, test) in enumerate(split):
        assert (fold[test] == -1).all()
        fold[test] = k
        assert sorted(np.concatenate([train, test])) == list(range(images))
    return fold


@pytest.mark.parametrize("options, arguments", [
    ({}, []),
    ({"hamming": 0}, ["-hamming", "0"]),
    ({"hamming": 10, "threads": 1}, ["-hamming", "10", "-threads", "1"]),
    ({"max_group_share": 1}, ["-maxGroupShare", "1"]),
    ({"any_orientation": True}, ["-anyOrientation"]),
    # A limit that the near copies' groups pass: those pairs stay apart.
    ({"max_group_share": 0.05}, ["-maxGroupShare", "0.05"]),
])
@pytest.mark.parametrize("stratified", [False, True])
def test_folds_are_those_of_makeFoldLabels(planted, tmp_path, options, arguments, stratified):
    labels = tmp_path / "labels.txt"
    strata = ["-stratifyKey", "/(c[0-9])_"] if stratified else []
    tool("makeFoldLabels", "-duplicates", *arguments, *strata, planted["sequence"], labels)
    expected = label_folds(labels, len(planted["names"]))

    cv = tobrik.LeakFreeGroupKFold(5, **options)
    y = planted["classes"] if stratified else None
    oriented = options.get("any_orientation", False)
    for images in (planted["paths"],
                   tobrik.fingerprints(planted["paths"], any_orientation=oriented)):
        got = split_folds(cv.split(images, y, planted["scenes"]), len(images))
        assert (got == expected).all()


def test_cross_val_score_keeps_planted_copies_on_one_side(planted):
    paths, scenes = planted["paths"], planted["scenes"]
    cv = tobrik.LeakFreeGroupKFold(5, images=paths)
    scores = cross_val_score(KNeighborsClassifier(1), planted["features"],
                             planted["classes"], groups=scenes, cv=cv)
    assert len(scores) == cv.get_n_splits() == 5
    search = GridSearchCV(KNeighborsClassifier(), {"n_neighbors": [1, 3]}, cv=cv)
    search.fit(planted["features"], planted["classes"], groups=scenes)
    assert search.n_splits_ == 5
    index = {p.split("/frames/")[1]: i for i, p in enumerate(paths)}
    pairs = [(index[a], index[b]) for a, b, _ in PLANTED]
    for train, test in cv.split(planted["features"], planted["classes"], scenes):
        train, test = set(train), set(test)
        for a, b in pairs:
            assert not (a in train and b in test) and not (b in train and a in test)
    # Folds by scene alone leak them: the planted copies are what is kept apart.
    assert any(sum((a in set(te)) != (b in set(te)) for a, b in pairs)
               for _, te in GroupKFold(5).split(paths, groups=scenes))


def test_leaks_equal_foldReport_counts(planted, tmp_path):
    paths, scenes = planted["paths"], planted["scenes"]
    split = list(GroupKFold(5).split(paths, groups=scenes))
    fold = split_folds(split, len(paths))
    labels = tmp_path / "labels.txt"
    labels.write_text(f"{len(paths)} 5\n" +
                      "".join(f"{i + 1} {i} {i} 1 {fold[i] + 1}\n" for i in range(len(paths))))
    tool("foldReport", "-duplicates", planted["sequence"], labels, tmp_path / "report")
    report = json.loads((tmp_path / "report.json").read_text())
    prints = tobrik.fingerprints(tobrik.read_sequence(planted["sequence"]))
    for given in (split, iter(split), fold):
        counts, pairs = tobrik.leaks(given, prints, pairs=True)
        for k, per in enumerate(report["perFold"]):
            for kind in ("exact", "near"):
                expected = per[f"{kind}DuplicateLeaks"]
                assert counts[kind][k] == expected["count"]
                assert counts[f"{kind}_test_images"][k] == expected["testImages"]
                listed = pairs[(pairs["fold"] == k) & (pairs["kind"] == kind)]
                assert len(listed) == min(expected["count"], 20)
    assert counts["exact"].sum() > 0 and counts["near"].sum() > 0
    frame = tobrik.leaks(fold, prints, as_frame=True)
    assert list(frame["exact"]) == list(counts["exact"])


def test_leak_free_folds_leak_nothing(planted):
    prints = tobrik.fingerprints(planted["paths"])
    split = tobrik.LeakFreeGroupKFold(4).split(prints, groups=planted["scenes"])
    counts = tobrik.leaks(split, prints)
    assert len(counts) == 4
    assert (counts["exact"] == 0).all() and (counts["near"] == 0).all()


def test_fewer_groups_than_folds_is_an_error(planted):
    # Without a limit every copy joins its scenes: fewer groups than scenes.
    # (Under the default, a fold of 3 images cannot hold two scenes, and
    # their copies are left apart as kept leaks instead.)
    with pytest.raises(ValueError, match="folds"):
        list(tobrik.LeakFreeGroupKFold(SCENES, max_group_share=1).split(
            planted["paths"], groups=planted["scenes"]))


@pytest.mark.parametrize("call", [
    lambda paths: tobrik.fingerprints(paths),
    lambda paths: list(tobrik.LeakFreeGroupKFold(2).split(paths)),
    lambda paths: tobrik.LeakFreeGroupKFold(2).fold_of(paths),
    lambda paths: tobrik.leaks(np.array([0, 1, 1]), paths),
])
def test_nothing_decoded_is_an_error(tmp_path, call):
    # Images named from the wrong folder: as the tools, no prints, no folds
    # and no counts of nothing.
    paths = [str(tmp_path / f"s{k}/missing.png") for k in range(3)]
    with pytest.raises(tobrik.Error, match='none of the 3 images could be decoded: '
                       f'the first, image 0, "{paths[0]}", read from "{paths[0]}": '
                       'No such file'):
        call(paths)
