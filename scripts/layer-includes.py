#!/usr/bin/env python3
"""Lists every include in a layered component that goes to a folder its own folder may not
reach (a folder may include itself and the folders below it, never a sibling or one above),
and every header or source outside the layer folders. Prints one line per finding and exits
1 when there is any; silent and 0 when none.

Usage: scripts/layer-includes.py   (from anywhere inside the checkout)
"""
import os
import re
import sys

# For each component: its public include prefix and, per folder, the folders it may include
# besides itself.
LAYERS = {
    "components/veltrino-gui": ("orb/gui", {
        "windows": [],
        "link": [],
        "updater": [],
        "file_manager": ["windows"],
        "popups": ["windows"],
        "tray": ["windows", "link"],
        "commands": ["windows", "link", "file_manager", "popups", "updater"],
        "app": ["windows", "link", "file_manager", "popups", "tray", "commands", "updater"],
    }),
    "components/app-share": ("orb/share", {
        "core": [],
        "chunk": ["core"],
        "wire": ["core", "chunk"],
        "store": ["core", "chunk", "wire"],
        "transfer": ["core", "chunk", "wire", "store"],
        "stream": ["core", "chunk", "wire", "store", "transfer"],
        "quic": ["core", "chunk", "wire", "store", "transfer"],
        "send": ["core", "chunk", "wire", "store", "transfer", "stream", "quic"],
        "receive": ["core", "chunk", "wire", "store", "transfer", "stream", "quic"],
        "module": ["core", "chunk", "wire", "store", "transfer", "stream", "quic", "send",
                   "receive"],
    }),
    "components/orb-mesh": ("orb/mesh", {
        "net": [],
        "quic": ["net"],
        "discovery/mdns": ["net"],
        "discovery": ["net", "discovery/mdns"],
        "signaling": ["net", "quic", "discovery/mdns", "discovery"],
        "turn": ["net", "quic"],
        "candidates": ["net", "quic", "turn", "signaling"],
        "webrtc": ["net", "quic", "turn", "signaling"],
        "connection": ["net", "quic", "discovery/mdns", "discovery", "signaling", "turn",
                       "candidates", "webrtc"],
    }),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(relative_path, folders):
    """The deepest layer folder a path (relative to include/<prefix>, src/ or tests/) lies in."""
    best = None
    for folder in folders:
        if relative_path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = []
    for component, (prefix, allowed) in LAYERS.items():
        base = os.path.join(root, component)
        for top in (os.path.join("include", prefix), "src", "tests"):
            top_dir = os.path.join(base, top)
            for directory, _, files in os.walk(top_dir):
                for name in files:
                    if not name.endswith((".h", ".cc")):
                        continue
                    path = os.path.join(directory, name)
                    source_folder = folder_of(os.path.relpath(path, top_dir), allowed)
                    if source_folder is None:
                        if top != "tests":  # rigs at the top of tests/ are no layer
                            found.append(f"{os.path.relpath(path, root)}: in no layer folder")
                        continue
                    reach = set(allowed[source_folder]) | {source_folder}
                    with open(path, encoding="utf-8") as text:
                        included = INCLUDE.findall(text.read())
                    for header in included:
                        if header.startswith(prefix + "/"):
                            target = folder_of(header[len(prefix) + 1:], allowed)
                        else:
                            target = folder_of(header, allowed)  # a private header under src/
                        if target is not None and target not in reach:
                            found.append(f"{os.path.relpath(path, root)}: {source_folder} -> "
                                         f"{target} ({header})")
    for line in sorted(found):
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
