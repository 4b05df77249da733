"""Help, and the version-4 command line, of the simulated tools.

The real tools answer -h without touching a port, in the form of their
command-line library: click (with rich) from 5.0, argparse before. Help
lists the sub-commands as the version spells them (write-flash against
write_flash) and names the tool and its version ("esptool v5.3.1 - ...",
"esptool.py v4.7.0 - ...").

A version-4 tool set here knows only what finding and choosing tools need:
-h, esptool's `version`, and the --chip check. Every other command line is
refused as argparse refuses a choice it does not know; an assumption that
holds for the dashed spellings Skarvel uses (device-tools.md: no 4.x
release accepts them).
"""

import os

from .chips import CHIP_CHOICES

DESCRIPTIONS = {
    "esptool": "serial utility for flashing, provisioning, and interacting with Espressif SoCs",
    "espefuse": "Utility for burning eFuses on Espressif chips",
    "espsecure": "ESP32 Secure Boot & Flash Encryption tool",
}


def _version_tuple(version):
    parts = []
    for part in version.split(".")[:2]:
        digits = "".join(c for c in part if c.isdigit())
        parts.append(int(digits) if digits else 0)
    return tuple(parts + [0] * (2 - len(parts)))


def dialect(version):
    """5 or 4: SKARVEL_SIM_DIALECT when a test's tool set says (a set
    labelled 5.0.dev1 has a version-4 espefuse), else the version's own."""
    named = os.environ.get("SKARVEL_SIM_DIALECT", "").strip()
    if named in ("4", "5"):
        return int(named)
    return 5 if _version_tuple(version) >= (5, 0) else 4


def chip_choices(version):
    """What --chip accepts: releases before 4.7 do not know the ESP32-P4."""
    if _version_tuple(version) < (4, 7):
        return tuple(c for c in CHIP_CHOICES if c != "esp32p4")
    return CHIP_CHOICES


def asks_help(argv):
    """-h or --help before the sub-command."""
    for token in argv:
        if token in ("-h", "--help"):
            return True
        if not token.startswith("-"):
            return False
    return False


def help_text(tool, version, commands):
    chips = chip_choices(version)
    description = DESCRIPTIONS[tool]
    if dialect(version) == 4:
        old = [c.replace("-", "_") for c in commands]
        lines = [f"usage: {tool} [-h] [--chip {{{','.join(chips)}}}] [--port PORT]",
                 f"       {{{','.join(old)}}} ...", "",
                 f"{tool}.py v{version} - {description}", "",
                 "positional arguments:", f"  {{{','.join(old)}}}"]
        lines += [f"    {c}" for c in old]
        return "\n".join(lines)
    lines = []
    if tool == "espefuse":
        lines.append("Note: Chip not specified, showing commands for ESP32 by default.")
    lines += [f" Usage: {tool} [OPTIONS] COMMAND [ARGS]...", "",
              f" {tool} v{version} - {description}", "",
              "+- Options -------------------------------------------------------------+",
              f"| --chip  -c  [{'|'.join(chips)}]",
              "+- Commands ------------------------------------------------------------+"]
    lines += [f"| {c}" for c in commands]
    lines.append("+-----------------------------------------------------------------------+")
    return "\n".join(lines)


def run_version4(tool, version, argv, commands, out, err):
    """The version-4 command line: `version`, the --chip check, and argparse's
    refusal of anything else. Returns the exit status."""
    chips = chip_choices(version)
    old = [c.replace("-", "_") for c in commands]
    usage = f"usage: {tool} [-h] [--chip {{{','.join(chips)}}}] [--port PORT] ..."
    i = 0
    while i < len(argv) and argv[i].startswith("-"):
        option = argv[i]
        value = argv[i + 1] if i + 1 < len(argv) else ""
        if option in ("-c", "--chip"):
            # esptool 4.x lowercases the name and drops "-", "(" and ")".
            name = value.lower().translate(str.maketrans("", "", "-()")) \
                if tool == "esptool" else value
            if name not in chips:
                listed = ", ".join(f"'{c}'" for c in chips)
                err(usage)
                err(f"{tool}: error: argument --chip/-c: invalid choice: '{name}' "
                    f"(choose from {listed})")
                return 2
        i += 2 if option in ("-c", "--chip", "-p", "--port", "-b", "--baud", "--before",
                             "--after") else 1
    command = argv[i] if i < len(argv) else ""
    if tool == "esptool" and command == "version":
        out(f"esptool.py v{version}")
        out(version)
        return 0
    listed = ", ".join(f"'{c}'" for c in old)
    err(usage)
    err(f"{tool}: error: argument operation: invalid choice: '{command}' (choose from {listed})")
    return 2
