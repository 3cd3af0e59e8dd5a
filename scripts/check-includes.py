#!/usr/bin/python3
"""Fails when an include of the project goes up a layer or across tools.

    /usr/bin/python3 scripts/check-includes.py [--self-test]

Every include of a project header names its folder below its root (lib/,
apps/ or include/, see rewrite-includes.py).  The layers and the arrows
allowed between them, lowest first:

    base        the system's own: nothing of the project
    io          base
    folds       base, io
    duplicates  base, io, folds
    common      (apps/common, what the tools share) every lib/ layer
    a tool      (apps/<tool>) every lib/ layer, common and itself
    bench       every lib/ layer, never apps/
    python      every lib/ layer and common
    tests       anything

The installed headers (include/tobrik/) belong to the layer of what they
declare: tbkLogger.h and the generated tobrikExport.h and tobrikVersion.h to
base, tbkImageSequence.h to io; they include only each other.  A bare
include of a project header (one without its folder) fails too.  With
--self-test the script checks itself on planted includes instead.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ["base", "io", "folds", "duplicates"]
# What each layer may include besides itself.
ARROWS = {
    "base": [],
    "io": ["base"],
    "folds": ["base", "io"],
    "duplicates": ["base", "io", "folds"],
    "common": LIB,
    "tool": LIB + ["common"],
    "bench": LIB,
    "python": LIB + ["common"],
}
PUBLIC = {
    "tbkLogger.h": "base",
    "tobrikExport.h": "base",
    "tobrikVersion.h": "base",
    "tbkImageSequence.h": "io",
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", *patterns], cwd=ROOT,
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def tools():
    return sorted({path.split("/")[1] for path in tracked("apps/*.h")} -
                  {"common"})


def layer_of_source(path, tool_names):
    """Returns (layer, own folder) of a source by its path; None: unchecked."""
    parts = path.split("/")
    if parts[0] == "lib" and parts[1] in LIB:
        return parts[1], parts[1]
    if parts[0] == "include":
        return "public", "tobrik"
    if parts[0] == "apps" and parts[1] == "common":
        return "common", "common"
    if parts[0] == "apps" and parts[1] in tool_names:
        return "tool", parts[1]
    if parts[0] in ("bench", "python"):
        return parts[0], None
    return None


def layer_of_header(include, tool_names):
    """Returns the layer of an included header, or None for a foreign one."""
    parts = include.split("/")
    if len(parts) == 2 and parts[0] == "tobrik" and parts[1] in PUBLIC:
        return PUBLIC[parts[1]]
    if len(parts) == 2 and parts[0] in LIB + ["common"]:
        return parts[0]
    if len(parts) == 2 and parts[0] in tool_names:
        return "tool:" + parts[0]
    return None


def problems(path, text, tool_names, project_names):
    """Returns what is wrong with the includes of `text`, the source at
    `path` (relative to the root)."""
    found = []
    placed = layer_of_source(path, tool_names)
    for include in INCLUDE.findall(text):
        if "/" not in include:
            if include in project_names:
                found.append(f"{path}: \"{include}\" names no folder")
            continue
        header = layer_of_header(include, tool_names)
        if placed is None or header is None:
            continue
        layer, own = placed
        if layer == "public":
            if not include.startswith("tobrik/"):
                found.append(f"{path}: \"{include}\": an installed header "
                             "includes only installed headers")
            continue
        if header.startswith("tool:"):
            name = header[len("tool:"):]
            if not (layer == "tool" and name == own):
                found.append(f"{path}: \"{include}\" is another tool's")
            continue
        if header == layer or header in ARROWS[layer]:
            continue
        found.append(f"{path}: \"{include}\" goes from {layer} to {header}, "
                     f"which {layer} may not include")
    return found


def project_header_names():
    return {pathlib.Path(p).name for p in tracked("lib/*.h", "apps/*.h",
                                                  "include/*.h")} | set(PUBLIC)


def self_test():
    names = {"status.h", "sequenceWriter.h", "commandLine.h", "splitMap.h"}
    tool_names = ["foldReport", "makeFoldLabels"]
    cases = [
        ("lib/io/x.cpp", '#include "base/status.h"', True),
        ("lib/base/x.cpp", '#include "io/sequenceWriter.h"', False),
        ("lib/base/x.cpp", '#include "tobrik/tbkImageSequence.h"', False),
        ("lib/folds/x.cpp", '#include "duplicates/nearPairs.h"', False),
        ("lib/duplicates/x.cpp", '#include "folds/foldLabels.h"', True),
        ("lib/folds/x.cpp", '#include "common/commandLine.h"', False),
        ("apps/foldReport/x.cpp", '#include "foldReport/splitMap.h"', True),
        ("apps/foldReport/x.cpp", '#include "makeFoldLabels/x.h"', False),
        ("apps/common/x.cpp", '#include "foldReport/splitMap.h"', False),
        ("bench/x.cpp", '#include "duplicates/duplicateLeaks.h"', True),
        ("bench/x.cpp", '#include "foldReport/splitMap.h"', False),
        ("bench/x.cpp", '#include "common/commandLine.h"', False),
        ("include/tobrik/x.h", '#include "base/status.h"', False),
        ("include/tobrik/x.h", '#include "tobrik/tobrikExport.h"', True),
        ("tests/x.cpp", '#include "foldReport/splitMap.h"', True),
        ("tests/x.cpp", '#include "testSupport.h"', True),
        ("apps/foldReport/x.cpp", '#include "status.h"', False),
    ]
    failed = 0
    for path, line, allowed in cases:
        found = problems(path, line + "\n", tool_names, names)
        if bool(found) == allowed:
            print(f"check-includes: self-test: {path} {line}: "
                  f"{'refused' if found else 'allowed'}", file=sys.stderr)
            failed += 1
    if failed:
        sys.exit(f"check-includes: {failed} self-test cases wrong")
    print(f"check-includes: self-test: {len(cases)} cases as they should be",
          file=sys.stderr)


def main():
    if "--self-test" in sys.argv[1:]:
        self_test()
        return
    tool_names = tools()
    names = project_header_names()
    found = []
    sources = tracked("*.cpp", "*.h")
    for path in sources:
        text = (ROOT / path).read_text(encoding="utf-8")
        found += problems(path, text, tool_names, names)
    if found:
        print("\n".join(found), file=sys.stderr)
        sys.exit(f"check-includes: {len(found)} includes break the layers")
    print(f"check-includes: the includes of {len(sources)} sources keep the "
          "layers", file=sys.stderr)


if __name__ == "__main__":
    main()
