#!/usr/bin/env python3
"""makeFoldLabels -duplicates -stratifyKey beside -stratifyKey alone.

Generates random grouped, labelled image sets as small grey PNG files whose
difference hashes are set bit by bit (9x8 pixels, each row rising or falling
by 10 per step), with planted duplicates: some images are exact copies of an
image in another scene, others take another image's hash with 1 to 4 bits
turned, so that near pairs chain through many scenes (a copy takes its
source's class: a copy of a picture shows what it shows).  On each set it runs
makeFoldLabels -stratifyKey (the plain stratified folds of the scenes) and
makeFoldLabels -duplicates -stratifyKey, and, when scikit-learn can be
imported, StratifiedGroupKFold on the joined groups.  The joined groups are
computed here on their own from the hashes the script made, by the rule the
README states (exact copies by their lowest image while the group stays
within the exact limit, then near pairs by distance and index, each only
while the group stays within the near limit), at the limits the tool says it
chose (its "largest group:" line): with classes the default near limit goes
down while the stratified folds are more than 1.5 times as far off as the
scenes' own, which only a stratified search tells.

Per set, from the folds alone (exact fractions):
  deviation: the largest difference, over folds and classes, between a
             class's share of a fold's test images and its share of all
             images (percentage points);
  leaks:     exact copies in different folds (a copy in test, the other in
             training data).
Printed: the share of sets whose deviation with -duplicates is no worse than
1.5 times that of -stratifyKey alone, beside the bound the exact groups set
(the sets in which no group joined by exact copies alone forces a fold
within 2 points of its share further off than that, whatever else the fold
holds), the sets with an exact copy across folds, the sets whose groups
(computed here) each lie in one fold, the sets whose every fold's test
share is within 2 points of 1/k, and the mean figures of the three.

Run with Debian's /usr/bin/python3 (numpy, scikit-learn).
"""

import argparse
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zlib
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import stratify_vs_sklearn as base  # noqa: E402


def png_with_hash(bits):
    """The bytes of a 9x8 grey PNG whose difference hash is `bits`."""
    raw = b""
    for r in range(8):
        value = 100
        row = [value]
        for c in range(8):
            value += 10 if (bits >> (r * 8 + c)) & 1 else -10
            row.append(value)
        raw += b"\0" + bytes(row)

    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body +
                struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", 9, 8, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def random_set(rng, exact=0.02, near=0.08):
    """Returns (scenes, labels, hashes, folds): per image; `exact` and `near`
    are the shares of images planted as copies and as near copies."""
    scenes = rng.randint(30, 300)
    classes = rng.randint(2, 8)
    folds = rng.choice((3, 5, 10))
    weights = [rng.random() ** 2 + 0.05 for _ in range(classes)]
    scene_of, labels, hashes = [], [], []
    for scene in range(scenes):
        size = min(30, int(rng.expovariate(1 / 6)) + 1)
        own = rng.choices(range(classes), weights, k=rng.choice((1, 1, 2)))
        for _ in range(size):
            scene_of.append(scene)
            labels.append(rng.choice(own) if rng.random() < 0.9 else
                          rng.choices(range(classes), weights)[0])
            planted = rng.random()
            if hashes and planted < exact + near:
                # A copy of a picture shows what it shows: its class.
                source = rng.randrange(len(hashes))
                labels[-1] = labels[source]
                h = hashes[source]
                if planted >= exact:
                    for bit in rng.sample(range(64), rng.randint(1, 4)):
                        h ^= 1 << bit
                hashes.append(h)
            else:
                hashes.append(rng.getrandbits(64))
    return scene_of, labels, hashes, folds


def near_pairs(scene_of, hashes, hamming=4):
    """(distance, a, b) of the first images of exact groups, by distance."""
    first = {}
    for i, h in enumerate(hashes):
        first.setdefault(h, i)
    reps = sorted(first.values())
    # Two hashes at most `hamming` bits apart agree in one of hamming + 1
    # bands of bits: only images that share a band's value are compared.
    bands = hamming + 1
    width = -(-64 // bands)
    candidates = set()
    for band in range(bands):
        bucket = {}
        for i in reps:
            key = (hashes[i] >> (band * width)) & ((1 << width) - 1)
            bucket.setdefault(key, []).append(i)
        for members in bucket.values():
            for x in range(len(members)):
                for y in range(x + 1, len(members)):
                    candidates.add((members[x], members[y]))
    pairs = []
    for a, b in candidates:
        d = bin(hashes[a] ^ hashes[b]).count("1")
        if d <= hamming and scene_of[a] != scene_of[b]:
            pairs.append((d, a, b))
    return sorted(pairs)


def joined_groups(scene_of, hashes, pairs, limit, exact_limit=None):
    """(group of every scene, whether anything was left apart) by the rule
    the README states."""
    parent = list(range(max(scene_of) + 1))
    size = [0] * len(parent)
    for s in scene_of:
        size[s] += 1

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    def unite(a, b):
        a, b = min(a, b), max(a, b)
        parent[b] = a
        size[a] += size[b]

    copies = {}
    for i, h in enumerate(hashes):
        copies.setdefault(h, []).append(i)
    most = max(limit, exact_limit or len(scene_of))
    exact = sorted((len(c) <= most, c[0], c) for c in copies.values()
                   if len(c) > 1)
    apart = False
    for limited, lowest, members in exact:
        for i in members:
            a, b = find(scene_of[lowest]), find(scene_of[i])
            if a == b:
                continue
            if not limited or size[a] + size[b] <= most:
                unite(a, b)
            else:
                apart = True
    for _, a, b in pairs:
        ra, rb = find(scene_of[a]), find(scene_of[b])
        if ra == rb:
            continue
        if size[ra] + size[rb] <= limit:
            unite(ra, rb)
        else:
            apart = True
    return [find(s) for s in range(len(parent))], apart


def tool_limits(table, images):
    """The near and exact limits of the tool's "largest group:" line."""
    found = re.search(r"\(limit: (none|[0-9]+ images?)(, ([0-9]+) for exact "
                      r"copies)?\)", table)
    if not found:
        sys.exit("no limit in the table:\n" + table)
    near = (images if found.group(1) == "none"
            else int(found.group(1).split()[0]))
    return near, int(found.group(3)) if found.group(3) else near


def forced_deviation(members, labels, folds):
    """The least largest class-share deviation (a fraction) of a fold that
    holds the images `members`, whatever else it holds, with a test share
    at most 2 points above 1/folds."""
    n = len(labels)
    test = max(math.floor(n * (1 / folds + 0.02)), len(members))
    others = test - len(members)
    count = {}
    for i in members:
        count[labels[i]] = count.get(labels[i], 0) + 1
    worst = 0.0
    for c in set(labels):
        p = labels.count(c) / n
        k = count.get(c, 0)
        worst = max(worst, k / test - p, p - (k + others) / test)
    return worst


def exact_bound(scene_of, hashes, labels, folds, exact_limit):
    """The largest forced deviation, in points, of the groups that exact
    copies alone join under `exact_limit`."""
    group_of_scene, _ = joined_groups(scene_of, hashes, [], 1, exact_limit)
    members = {}
    for i, s in enumerate(scene_of):
        members.setdefault(group_of_scene[s], []).append(i)
    return 100 * max(forced_deviation(m, labels, folds)
                     for m in members.values())


def run_tool(tool, work, names, folds, extra):
    seq = os.path.join(work, "seq.xml")
    labels = os.path.join(work, "labels.txt")
    base.write_sequence(seq, names)
    with open(seq, encoding="utf-8") as f:
        text = f.read().replace('dir="/data"', 'dir="%s/"' % work)
    with open(seq, "w", encoding="utf-8") as f:
        f.write(text)
    cmd = [tool, "-folds", str(folds), "-sceneKey", "^(g[0-9]+)/",
           "-stratifyKey", "/(c[0-9]+)_"] + extra
    done = subprocess.run(cmd + [seq, labels], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("makeFoldLabels failed (%d): %s" %
                 (done.returncode, done.stderr.strip()))
    fold_of = base.read_labels(labels, len(names))
    os.remove(labels)
    return fold_of, done.stdout


def exact_across(fold_of, hashes):
    """Exact copies that lie in different folds."""
    fold_of_hash = {}
    across = 0
    for k, h in zip(fold_of, hashes):
        if fold_of_hash.setdefault(h, k) != k:
            across += 1
    return across


def shares_close(fold_of, folds):
    n = len(fold_of)
    return all(abs(Fraction(fold_of.count(k), n) - Fraction(1, folds)) <=
               Fraction(2, 100) for k in range(folds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=base.DEFAULT_TOOL)
    parser.add_argument("--sets", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--exact", type=float, default=0.02,
                        help="share of images planted as exact copies")
    parser.add_argument("--near", type=float, default=0.08,
                        help="share of images planted 1 to 4 bits away")
    parser.add_argument("--maxGroupShare", type=float, default=None,
                        help="passed to makeFoldLabels (default: its own)")
    parser.add_argument("--work", default="/dev/shm" if os.path.isdir(
        "/dev/shm") else None, help="scratch directory for the images")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit("no makeFoldLabels at %s (build first, or give --tool)" %
                 args.tool)
    sk = base.StratifiedGroupKFold
    # Its note that a class has fewer images than folds, on many sets.
    warnings.filterwarnings("ignore", category=UserWarning)
    if sk is None:
        print("scikit-learn is not installed for %s: its column is left out "
              "(apt-get install python3-sklearn, and run with "
              "/usr/bin/python3)" % sys.executable)
    rng = random.Random(args.seed)
    rows = []
    for number in range(args.sets):
        scene_of, labels, hashes, folds = random_set(rng, args.exact,
                                                     args.near)
        work = tempfile.mkdtemp(prefix="tobrik-dupfolds-", dir=args.work)
        try:
            names = []
            for i, (g, c) in enumerate(zip(scene_of, labels)):
                name = "g%05d/c%d_%06d.png" % (g, c, i)
                os.makedirs(os.path.join(work, "g%05d" % g), exist_ok=True)
                with open(os.path.join(work, name), "wb") as f:
                    f.write(png_with_hash(hashes[i]))
                names.append(name)
            plain, _ = run_tool(args.tool, work, names, folds, [])
            share = ([] if args.maxGroupShare is None else
                     ["-maxGroupShare", repr(args.maxGroupShare)])
            dup, table = run_tool(args.tool, work, names, folds,
                                  ["-duplicates", "-threads", "2"] + share)
        finally:
            shutil.rmtree(work)
        near_limit, exact_limit = tool_limits(table, len(names))
        group_of_scene, _ = joined_groups(
            scene_of, hashes, near_pairs(scene_of, hashes), near_limit,
            exact_limit)
        groups = [group_of_scene[s] for s in scene_of]
        whole = all(len({k for k, g in zip(dup, groups) if g == group}) == 1
                    for group in set(groups))
        row = {
            "plain": base.figures(plain, labels, folds)[0],
            "dup": base.figures(dup, labels, folds)[0],
            "plainLeaks": exact_across(plain, hashes),
            "bound": exact_bound(scene_of, hashes, labels, folds,
                                 exact_limit),
            "dupLeaks": exact_across(dup, hashes),
            "whole": whole,
            "close": shares_close(dup, folds),
            "largest": max(groups.count(g) for g in set(groups)) / len(names),
            "images": len(names),
        }
        if sk is not None:
            row["sk"] = base.figures(base.run_sklearn(groups, labels, folds),
                                     labels, folds)[0]
        rows.append(row)
        print("set %3d: %5d images, %2d folds, deviation %.2f pp alone, "
              "%.2f pp with -duplicates%s; %s" %
              (number + 1, len(names), folds, float(row["plain"]),
               float(row["dup"]),
               ", %.2f pp sklearn" % float(row["sk"]) if sk else "",
               table.strip().split("\n")[-1]), flush=True)
    count = len(rows)
    mean = lambda key: sum(float(r[key]) for r in rows) / count
    within = sum(r["dup"] <= Fraction(3, 2) * r["plain"] for r in rows)
    print("random sets: %d (30-300 scenes, 2-8 classes, 3/5/10 folds, "
          "%g exact and %g near copies, seed %d)" %
          (count, args.exact, args.near, args.seed))
    print("  deviation with -duplicates no worse than 1.5x -stratifyKey "
          "alone: %d of %d (%.1f%%)" % (within, count, 100 * within / count))
    bound = sum(r["bound"] <= 1.5 * float(r["plain"]) for r in rows)
    print("  sets where no group of exact copies alone forces a fold (within "
          "2 points of its share) beyond that: %d of %d" % (bound, count))
    print("  sets with an exact copy across folds: %d with -duplicates, "
          "%d with -stratifyKey alone" %
          (sum(r["dupLeaks"] > 0 for r in rows),
           sum(r["plainLeaks"] > 0 for r in rows)))
    print("  sets whose groups (computed here) each lie in one fold: %d" %
          sum(r["whole"] for r in rows))
    print("  sets whose every fold's test share is within 2 points of 1/k: "
          "%d" % sum(r["close"] for r in rows))
    print("  mean deviation: %.2f pp alone, %.2f pp with -duplicates%s" %
          (mean("plain"), mean("dup"),
           ", %.2f pp sklearn on the joined groups" % mean("sk") if sk else ""))
    if sk is not None:
        better = sum(r["dup"] <= r["sk"] for r in rows)
        print("  -duplicates no worse than sklearn on the same groups: %d of "
              "%d" % (better, count))


if __name__ == "__main__":
    main()
