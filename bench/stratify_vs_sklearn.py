#!/usr/bin/env python3
"""makeFoldLabels -stratifyKey beside scikit-learn's StratifiedGroupKFold.

Generates random grouped, labelled image sets (scenes of 1 to 40 images, each
scene leaning to a few classes), writes each as an image sequence whose names
carry the scene and the class (g00012/c3_00007.png), runs makeFoldLabels on
it, and compares the folds with StratifiedGroupKFold(shuffle=False) on the
same groups and classes, when scikit-learn can be imported.  Then the same on
a real collection: the icon themes under /usr/share/icons, keyed
<theme>/<size>/<category>/<name> on theme and name, the category the class.

Two figures per set, computed here in exact fractions from the folds alone:
  deviation: the largest difference, over folds and classes, between a
             class's share of a fold's test images and its share of all
             images (percentage points);
  size gap:  the largest fold's test images less the smallest fold's.
Printed: the share of sets in which ours is no worse than scikit-learn's, for
each figure.  Without scikit-learn only our own figures are printed.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
from fractions import Fraction
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOOL = os.path.join(HERE, "..", "build", "apps", "makeFoldLabels",
                            "makeFoldLabels")

try:
    import numpy
    from sklearn.model_selection import StratifiedGroupKFold
except ImportError:
    StratifiedGroupKFold = None


def random_set(rng):
    """Returns (groups, classes, folds): a scene and a class per image."""
    scenes = rng.randint(20, 2000)
    classes = rng.randint(2, 10)
    folds = rng.randint(3, 10)
    # Uneven class frequencies, as in real collections.
    weights = [rng.random() ** 2 + 0.02 for _ in range(classes)]
    groups, labels = [], []
    for scene in range(scenes):
        size = min(40, int(rng.expovariate(1 / 8)) + 1)
        # Most scenes hold one or two classes.
        own = rng.choices(range(classes), weights, k=rng.choice((1, 1, 2, 3)))
        for _ in range(size):
            groups.append(scene)
            labels.append(rng.choice(own) if rng.random() < 0.9 else
                          rng.choices(range(classes), weights)[0])
    return groups, labels, folds


def write_sequence(path, names):
    with open(path, "w", encoding="utf-8") as f:
        f.write('<ImageSequence dir="/data" version="1.0">\n')
        for name in names:
            f.write("  <Image name=%s/>\n" % quoteattr(name))
        f.write("</ImageSequence>\n")


def read_labels(path, images):
    """Returns the test fold (from 0) of every image of a label file."""
    fold_of = [None] * images
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for line in lines[1:]:
        if not line:
            continue
        _, first, last, _, fold = (int(x) for x in line.split())
        for i in range(first, last + 1):
            fold_of[i] = fold - 1
    return fold_of


def run_ours(tool, work, names, folds, scene_key, class_key, stratify=True):
    seq = os.path.join(work, "seq.xml")
    labels = os.path.join(work, "labels.txt")
    write_sequence(seq, names)
    cmd = [tool, "-folds", str(folds), "-sceneKey", scene_key]
    if stratify:
        cmd += ["-stratifyKey", class_key]
    done = subprocess.run(cmd + [seq, labels], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("makeFoldLabels failed (%d): %s" %
                 (done.returncode, done.stderr.strip()))
    fold_of = read_labels(labels, len(names))
    os.remove(labels)
    return fold_of


def run_sklearn(groups, labels, folds):
    fold_of = [None] * len(groups)
    splitter = StratifiedGroupKFold(n_splits=folds, shuffle=False)
    x = numpy.zeros((len(groups), 1))
    for k, (_, test) in enumerate(splitter.split(x, labels, groups)):
        for i in test:
            fold_of[i] = k
    return fold_of


def figures(fold_of, labels, folds):
    """Returns (deviation in points as a Fraction, size gap, empty folds)."""
    total = {}
    per_fold = [dict() for _ in range(folds)]
    sizes = [0] * folds
    for k, c in zip(fold_of, labels):
        total[c] = total.get(c, 0) + 1
        per_fold[k][c] = per_fold[k].get(c, 0) + 1
        sizes[k] += 1
    n = len(labels)
    worst = Fraction(0)
    for k in range(folds):
        if sizes[k] == 0:
            continue
        for c, t in total.items():
            gap = abs(Fraction(per_fold[k].get(c, 0), sizes[k]) - Fraction(t, n))
            worst = max(worst, gap)
    return worst * 100, max(sizes) - min(sizes), sizes.count(0)


def compare(rows, title):
    print(title)
    count = len(rows)
    mean = lambda xs: sum(float(x) for x in xs) / max(count, 1)
    print("  sets: %d" % count)
    print("  ours:     mean deviation %.2f pp, mean size gap %.1f images, "
          "empty folds %d" % (mean(r["ours"][0] for r in rows),
                              mean(r["ours"][1] for r in rows),
                              sum(r["ours"][2] for r in rows)))
    print("  grouped only (no -stratifyKey): mean deviation %.2f pp, "
          "mean size gap %.1f images" % (mean(r["plain"][0] for r in rows),
                                         mean(r["plain"][1] for r in rows)))
    if StratifiedGroupKFold is None:
        return
    print("  sklearn:  mean deviation %.2f pp, mean size gap %.1f images, "
          "empty folds %d" % (mean(r["sk"][0] for r in rows),
                              mean(r["sk"][1] for r in rows),
                              sum(r["sk"][2] for r in rows)))
    dev = sum(r["ours"][0] <= r["sk"][0] for r in rows)
    gap = sum(r["ours"][1] <= r["sk"][1] for r in rows)
    same = sum(r["same"] for r in rows)
    print("  deviation no worse than sklearn: %d of %d (%.1f%%)" %
          (dev, count, 100 * dev / count))
    print("  size gap no worse than sklearn:  %d of %d (%.1f%%)" %
          (gap, count, 100 * gap / count))
    print("  the very same folds:             %d of %d" % (same, count))


def evaluate(tool, work, names, groups, labels, folds, scene_key, class_key):
    ours = run_ours(tool, work, names, folds, scene_key, class_key)
    plain = run_ours(tool, work, names, folds, scene_key, class_key, False)
    row = {"ours": figures(ours, labels, folds),
           "plain": figures(plain, labels, folds)}
    if StratifiedGroupKFold is not None:
        sk = run_sklearn(groups, labels, folds)
        row["sk"] = figures(sk, labels, folds)
        # The same partition, whatever the fold numbers.
        canon = lambda f: sorted(
            tuple(i for i, k in enumerate(f) if k == fold)
            for fold in range(folds))
        row["same"] = canon(ours) == canon(sk)
    return row


def icon_collection(root):
    """Returns (names, groups, labels) of root/<theme>/<size>/<category>/."""
    names = []
    for dirpath, _, files in os.walk(root):
        for f in files:
            if f.endswith((".png", ".svg")):
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                if rel.count("/") == 3:
                    names.append(rel)
    # The same icon at every size and in every format is one scene.
    group = lambda n: n.split("/")[0] + "/" + os.path.splitext(n.split("/")[3])[0]
    # Sorted by scene, so that our order of first appearance is sklearn's
    # order of sorted groups.
    names.sort(key=lambda n: (group(n), n))
    groups = [group(n) for n in names]
    labels = [n.split("/")[2] for n in names]
    return names, groups, labels


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=DEFAULT_TOOL)
    parser.add_argument("--sets", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--icons", default="/usr/share/icons")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit("no makeFoldLabels at %s (build first, or give --tool)" %
                 args.tool)
    if StratifiedGroupKFold is None:
        print("scikit-learn is not installed for %s: comparison skipped, "
              "only our own figures (apt-get install python3-sklearn, and run "
              "with /usr/bin/python3)" % sys.executable)
    rng = random.Random(args.seed)
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for _ in range(args.sets):
            groups, labels, folds = random_set(rng)
            names = ["g%05d/c%d_%06d.png" % (g, c, i)
                     for i, (g, c) in enumerate(zip(groups, labels))]
            rows.append(evaluate(args.tool, work, names, groups, labels, folds,
                                 "^(g[0-9]+)/", "/(c[0-9]+)_"))
        compare(rows, "random sets (20-2,000 scenes, 2-10 classes, "
                      "3-10 folds, seed %d):" % args.seed)
        names, groups, labels = icon_collection(args.icons)
        if len(set(groups)) < 10:
            print("real set: no icon themes under %s, skipped" % args.icons)
            return
        real = []
        for folds in range(3, 11):
            real.append(evaluate(args.tool, work, names, groups, labels, folds,
                                 r"^([^/]+)/[^/]+/[^/]+/(.+)\.[^./]+$",
                                 "^[^/]+/[^/]+/([^/]+)/"))
        compare(real, "real set: %s, %d images, %d scenes (theme/name), "
                      "%d classes (category), 3 to 10 folds:" %
                (args.icons, len(names), len(set(groups)), len(set(labels))))


if __name__ == "__main__":
    main()
