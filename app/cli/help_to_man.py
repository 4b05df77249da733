"""Turns `pellmark_cli_v3 --help` into its manual page (troff), so that the
page says exactly what the program says:

    python3 help_to_man.py EXECUTABLE VERSION OUTPUT

The usage line is the synopsis, the first paragraph the description, and each
heading ("Sub-commands:", "Options:") a section of its own, kept as laid out.
"""

import subprocess
import sys


def escape(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    # A line starting with a dot or quote would be a troff request.
    return "\\&" + line if line.startswith((".", "'")) else line


def main(executable, version, output):
    # HOME names no real folder: the default key path reads the same on
    # every build machine.
    text = subprocess.run([executable, "--help"], check=True, capture_output=True,
                          text=True, env={"HOME": "/home/user", "PATH": "/usr/bin:/bin"}).stdout
    lines = text.rstrip("\n").split("\n")
    usage = lines[0].removeprefix("Usage: ")
    body = lines[2:]
    description = []
    while body and body[0].strip():
        description.append(body.pop(0))
    page = [
        f'.TH PELLMARK_CLI_V3 1 "" "Skarvel {version}" "User Commands"',
        ".SH NAME",
        "pellmark_cli_v3 \\- Skarvel's flash-encryption operations without a window",
        ".SH SYNOPSIS",
        f".B {escape(usage)}",
        ".SH DESCRIPTION",
        *[escape(line) for line in description],
    ]
    for line in body:
        if line and not line.startswith(" ") and line.endswith(":"):
            page += [".fi", f".SH {escape(line[:-1].upper())}", ".nf"]
        else:
            page.append(escape(line) if line else ".sp")
    page += [".fi", ".SH SEE ALSO", "skarvel(1) (the window: skarvel \\-\\-help)"]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:4])
