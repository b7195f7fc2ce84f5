"""Checks that no engine source includes a header of a layer above its own.

The layers, bottom to top, are the folders named on the line of docs/architecture.md that starts
with "Layers, bottom to top:". A source file belongs to the deepest listed folder that holds it (a
subfolder not listed, such as renderer/passes/, belongs to its parent's layer); it may include
headers of its own layer and of the layers listed before it. Files outside every
listed folder (tests, benchmarks, examples) are not checked. Prints each offending include and
exits 1 when there is one.

    python3 scripts/check_include_layers.py [repository root]
"""

import pathlib
import re
import sys

MARKER = "Layers, bottom to top:"
LAYERS_PAGE = "docs/architecture.md"
SOURCES = {".h", ".hpp", ".cpp", ".inl"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def read_layers(root):
    for line in (root / LAYERS_PAGE).read_text(encoding="utf-8").splitlines():
        if line.startswith(MARKER):
            layers = re.findall(r"`([^`]+/)`", line)
            if layers:
                return [layer.rstrip("/") for layer in layers]
    raise SystemExit(f"{LAYERS_PAGE} has no line starting with '{MARKER}' that names folders")


def layer_of(path, layers):
    """The index of the deepest listed folder holding `path` (relative, POSIX), or None."""
    best = None
    for index, folder in enumerate(layers):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(layers[best]):
                best = index
    return best


def resolve(root, source, name):
    """The included file relative to the root: beside the source first, then from the root (the
    include directory of every library); None for headers outside the repository."""
    for base in (source.parent, root):
        candidate = (base / name).resolve()
        if candidate.is_file() and root in candidate.parents:
            return candidate.relative_to(root).as_posix()
    return None


def violations(root):
    layers = read_layers(root)
    found = []
    for folder in layers:
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in SOURCES or not source.is_file():
                continue
            relative = source.relative_to(root).as_posix()
            own = layer_of(relative, layers)
            if layers[own] != folder:
                continue  # listed under a deeper folder, visited there
            for name in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
                target = resolve(root, source, name)
                if target is None:
                    continue
                theirs = layer_of(target, layers)
                if theirs is not None and theirs > own:
                    found.append(f"{relative} includes {target}: '{layers[own]}/' is below '{layers[theirs]}/'")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1]).resolve()
    found = violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
