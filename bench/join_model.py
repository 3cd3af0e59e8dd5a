#!/usr/bin/env python3
"""An independent model of makeFoldLabels -duplicates, checked against one
run of it.

From a fingerprint file (fingerprintImages), the scene key and the limits
the run's table names ("largest group: ... (limit: N images[, E for exact
copies])"), it finds the pairs with pandas and numpy and joins the scenes
by the README's rule, as bench/duplicate_folds.py's model joins them: exact
groups (equal exact fingerprint and difference hash) by their
lowest image, each copy's scene while the group stays within the exact
limit (whole when the copies alone are more); then the pairs of exact
groups whose difference hashes are at most D bits apart, or whose centre
hashes are at most D/2 bits from the other's plain hash, by distance and
index, each while the group stays within the near limit.  It checks that
every group lies in one fold of the label file and that the kept leaks file
lists exactly the image pairs in different groups (a pair of exact groups
standing for every pair of their images, an exact copy for a pair at
distance 0).  Status 1 when either differs.

  /usr/bin/python3 bench/join_model.py prints.csv KEY table.txt labels.txt \\
      kept.csv [--hamming D]
"""
import argparse
import csv
import itertools
import os
import re
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from duplicate_folds import joined_groups, tool_limits  # noqa: E402

POPCOUNT = np.array([bin(i).count("1") for i in range(256)], dtype=np.int64)


def bits(x):
    """The set bits of each of the uint64 values `x`."""
    count = np.zeros(len(x), dtype=np.int64)
    for byte in range(8):
        count += POPCOUNT[((x >> np.uint64(8 * byte)) &
                           np.uint64(255)).astype(np.int64)]
    return count


def load(path, key):
    with open(path, newline="", encoding="utf-8") as f:
        rows = [r for r in csv.reader(f) if r and not r[0].startswith("#")]
    df = pd.DataFrame(rows[1:], columns=rows[0])
    df["index"] = df["index"].astype(int)
    df = df[(df["decoded"] == "1") & (df["blank"] == "0")].copy()
    numbers = {}
    df["scene"] = [numbers.setdefault(re.search(key, n).group(1), len(numbers))
                   for n in df["name"]]
    df["hash"] = [np.uint64(int(h, 16)) for h in df["difference"]]
    return df


def near_pairs(df, hamming):
    """{(a, b): distance} of the first images of exact groups."""
    reps = np.sort(df.groupby(["exact", "difference"])["index"].min().values)
    by_index = df.set_index("index")
    h = np.array(list(by_index.loc[reps, "hash"]), dtype=np.uint64)
    best = {}
    for i in range(len(reps)):
        d = bits(h[i] ^ h[i + 1:])
        for j in np.nonzero(d <= hamming)[0]:
            best[(int(reps[i]), int(reps[i + 1 + j]))] = int(d[j])
    for i, centres in enumerate(by_index.loc[reps, "cropped"]):
        for c in (centres or "").split():
            d = bits(np.uint64(int(c, 16)) ^ h)
            for j in np.nonzero(d <= hamming // 2)[0]:
                if j != i:
                    pair = (int(min(reps[i], reps[j])), int(max(reps[i], reps[j])))
                    best[pair] = min(best.get(pair, 65), int(d[j]))
    return best


def join(df, pairs, near, exact):
    """{image: its group}, the groups joined as duplicate_folds.py's model
    joins them: one model of the rule for both benchmarks."""
    index = list(df["index"])
    at = {i: p for p, i in enumerate(index)}  # the frame is in index order
    scenes = list(df["scene"])
    group_of_scene, _ = joined_groups(
        scenes, list(zip(df["exact"], df["difference"])),
        sorted((d, at[a], at[b]) for (a, b), d in pairs.items()), near, exact)
    return {i: group_of_scene[s] for i, s in zip(index, scenes)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for name in ("prints", "key", "table", "labels", "kept"):
        parser.add_argument(name)
    parser.add_argument("--hamming", type=int, default=4)
    args = parser.parse_args()
    table = open(args.table, encoding="utf-8").read()
    df = load(args.prints, args.key)
    near, exact = tool_limits(table, len(df))
    copies = [sorted(c) for c in
              df.groupby(["exact", "difference"])["index"].apply(list)]
    pairs = near_pairs(df, args.hamming)
    group = join(df, pairs, near, exact)
    fold = {}
    for line in open(args.labels).read().split("\n")[1:]:
        if line:
            _, first, last, _, k = map(int, line.split())
            fold.update((i, k) for i in range(first, last + 1))
    folds_of = {}
    for i, g in group.items():
        folds_of.setdefault(g, set()).add(fold[i])
    whole = all(len(f) == 1 for f in folds_of.values())
    copy_of = {i: c for c in copies for i in c}
    want = {(min(x, y), max(x, y), d) for (a, b), d in pairs.items()
            for x in copy_of[a] for y in copy_of[b] if group[x] != group[y]}
    want |= {(x, y, 0) for c in copies for x, y in itertools.combinations(c, 2)
             if group[x] != group[y]}
    with open(args.kept, newline="", encoding="utf-8") as f:
        got = {(int(r[0]), int(r[2]), int(r[4])) for r in list(csv.reader(f))[1:]}
    print("model at limits %d / %d (near / exact): groups whole in folds: %s; "
          "kept leaks: %d in the model, %d listed, %s" %
          (near, exact, "yes" if whole else "NO", len(want), len(got),
           "the same" if want == got else "DIFFERENT"))
    sys.exit(0 if whole and want == got else 1)


if __name__ == "__main__":
    main()
