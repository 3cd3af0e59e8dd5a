#!/usr/bin/python3
"""Rewrites the project's own includes to name their layer.

    /usr/bin/python3 scripts/rewrite-includes.py [--check]

The include roots are lib/, apps/ and include/ (the installed headers, under
include/tobrik/): an include names the folder of its header below its root,
as in #include "io/sequenceWriter.h", #include "common/commandLine.h" or
#include "tobrik/tbkImageSequence.h".  A bare include of a header of lib/,
apps/ or include/tobrik/ ("status.h") is given its folder; one that names a
folder already is left alone, so the script may run any number of times.
Headers of tests/ stay bare, tests/ being their own root.  With --check it
changes nothing and fails when some include is still bare.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Made by the build in <build>/include/tobrik.
GENERATED = ("tobrikExport.h", "tobrikVersion.h")
INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"/]+\.h)"', re.M)


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", *patterns], cwd=ROOT,
                         check=True, capture_output=True, text=True).stdout
    return [ROOT / line for line in out.splitlines() if line]


def header_places():
    """Returns each project header's name with its path below its root."""
    places = {name: "tobrik/" + name for name in GENERATED}
    clashes = []
    for header in tracked("lib/*.h", "apps/*.h", "include/*.h"):
        relative = header.relative_to(ROOT)
        below = pathlib.Path(*relative.parts[1:]).as_posix()
        if header.name in places and places[header.name] != below:
            clashes.append(f"{header.name}: {places[header.name]}, {below}")
        places[header.name] = below
    if clashes:
        sys.exit("rewrite-includes: headers of one name in two folders: " +
                 "; ".join(clashes))
    return places


def main():
    check = "--check" in sys.argv[1:]
    places = header_places()
    bare = []
    for source in tracked("*.cpp", "*.h"):
        if source.relative_to(ROOT).parts[:2] == ("tests", "consumer"):
            continue  # includes the installed headers as <tobrik/...>
        text = source.read_text(encoding="utf-8")

        def placed(match):
            name = match.group(2)
            if name not in places:
                return match.group(0)  # a header of tests/ or bench/
            bare.append(f"{source.relative_to(ROOT)}: {name}")
            return f'{match.group(1)}"{places[name]}"'

        rewritten = INCLUDE.sub(placed, text)
        if rewritten != text and not check:
            source.write_text(rewritten, encoding="utf-8")
    if check and bare:
        print("\n".join(bare), file=sys.stderr)
        sys.exit("rewrite-includes: the includes above name no folder")
    if not check:
        print(f"rewrite-includes: {len(bare)} includes given their folder",
              file=sys.stderr)


if __name__ == "__main__":
    main()
