"""The source tree's layers: every include runs downwards.

The folders: app/ may use ui/, ledger/, serial/ and core/; ui/ may use
ledger/, serial/ and core/; ledger/ and serial/ only core/. Inside core/,
each room may use the base (core/ itself) and the rooms before it:
tools/, installs/, board/, partitions/, firmware/, proof/, records/, operations/. An include that
runs upwards, or sideways between ledger/ and serial/, is a fault: it is
how a cycle starts.

Run from the source root; prints every include that breaks the order and
exits 1 if there is one.
"""

import os
import re
import sys

ROOMS = ["", "tools", "installs", "board", "partitions", "firmware", "proof", "records", "operations"]
FOLDERS = {
    "core": {"core"},
    "ledger": {"ledger", "core"},
    "serial": {"serial", "core"},
    "ui": {"ui", "ledger", "serial", "core"},
    "app": {"app", "ui", "ledger", "serial", "core"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    """The room of a path under core/ ("" for the base)."""
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else ""


def faults(root):
    found = []
    for folder, allowed in FOLDERS.items():
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    text = f.read()
                for include in INCLUDE.findall(text):
                    top = include.split("/")[0]
                    if top not in FOLDERS:
                        continue  # a header beside it, or generated
                    if top not in allowed:
                        found.append(f"{path}: {include} ({folder}/ may not use {top}/)")
                    elif folder == "core" and top == "core":
                        mine, theirs = room_of(path), room_of(include)
                        if theirs not in ROOMS or mine not in ROOMS:
                            found.append(f"{path}: {include} (a room the layout does not list)")
                        elif ROOMS.index(theirs) > ROOMS.index(mine):
                            found.append(f"{path}: {include} (core/{mine or ''} comes before "
                                         f"core/{theirs}/)")
    return found


if __name__ == "__main__":
    problems = faults(sys.argv[1] if len(sys.argv) > 1 else ".")
    for line in problems:
        print(line)
    sys.exit(1 if problems else 0)
