"""Help, and the version-4 command line, of the simulated tools.

The real tools answer -h without touching a port, in the form of their
command-line library: click (with rich) from 5.0, argparse before. Help
lists the sub-commands as the version spells them (write-flash against
write_flash) and names the tool and its version ("esptool v5.3.1 - ...",
"esptool.py v4.7.0 - ...").

A version-4 tool takes the underscored spellings (device-tools.md: no 4.x
release accepts the dashed ones, refused as argparse refuses what it does
not know), runs the same board work, and prints as 4.x does: "Chip is",
unpadded connect lines, the stub's three lines, "Leaving...", progress as
"Writing at 0x... (26 %)", fatal errors on standard output, "Successful"
without a full stop, no "BLOCK_KEYn - PURPOSE" lines, no summary name
filter before 4.8.
"""

import os
import re
import sys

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


# Version 4's spellings of what version 5 spells with dashes, where they
# differ: sub-commands, the underscored options, the reset modes.
VERSION4 = {
    "write-flash": "write_flash", "read-flash": "read_flash", "verify-flash": "verify_flash",
    "read-mac": "read_mac", "chip-id": "chip_id", "flash-id": "flash_id",
    "get-security-info": "get_security_info", "erase-flash": "erase_flash",
    "erase-region": "erase_region", "burn-key": "burn_key", "burn-efuse": "burn_efuse",
    "write-protect-efuse": "write_protect_efuse", "read-protect-efuse": "read_protect_efuse",
    "encrypt-flash-data": "encrypt_flash_data", "decrypt-flash-data": "decrypt_flash_data",
    "generate-flash-encryption-key": "generate_flash_encryption_key",
    "--flash-mode": "--flash_mode", "--flash-freq": "--flash_freq", "--flash-size": "--flash_size",
    "--aes-xts": "--aes_xts", "--flash-crypt-conf": "--flash_crypt_conf",
    "default-reset": "default_reset", "usb-reset": "usb_reset", "no-reset": "no_reset",
    "no-reset-no-sync": "no_reset_no_sync", "hard-reset": "hard_reset",
    "soft-reset": "soft_reset", "no-reset-stub": "no_reset_stub",
}
DASHED = {old: new for new, old in VERSION4.items()}


class Refused(Exception):
    """argparse's refusal: printed with the usage, exit status 2."""


def version_tuple(version):
    return _version_tuple(version)


def version4_argv(tool, version, argv, commands):
    """The version-4 command line `argv` as the simulator's body reads it
    (dashed); raises Refused for what version 4 does not take, and returns
    the names a summary was asked for that this version cannot filter by."""
    old = [c.replace("-", "_") for c in commands]
    read = []
    for token in argv:
        if token in DASHED:
            read.append(DASHED[token])
        elif token in VERSION4 or (tool == "espefuse" and token == "--after"):
            what = "unrecognized arguments" if token.startswith("--") else "invalid choice"
            listed = ", ".join(f"'{c}'" for c in old)
            raise Refused(f"{what}: '{token}'" + ("" if token.startswith("--") else
                                                   f" (choose from {listed})"))
        else:
            read.append(token)
    unfiltered = []
    if tool == "espefuse" and version_tuple(version) < (4, 8) and "summary" in read:
        at = read.index("summary") + 1
        while at < len(read) and not read[at].startswith("-"):
            unfiltered.append(read.pop(at))
    return read, unfiltered


def summary_names_refused(names):
    """espefuse before 4.8 given names after `summary`: an uncaught
    AssertionError, as 4.5.1 was measured to end."""
    sys.stderr.write("Traceback (most recent call last):\n")
    sys.stderr.write('  File "espefuse/__init__.py", line 286, in main\n')
    sys.stderr.write(f'AssertionError: Not all commands were recognized "{names!r}"\n')
    sys.stderr.flush()
    return 1


_PADDED = re.compile(r"^(Features|MAC|BASE MAC|MAC_EXT):\s+(.*)$")
_WRITING = re.compile(r"^Writing at (0x[0-9a-f]{8}) \[.*\]\s+([\d.]+)% ")
_READING = re.compile(r"^Reading from 0x[0-9a-f]{8} \[.*\]\s+([\d.]+)% (\d+)/(\d+) bytes")
_READ = re.compile(r"^Read (\d+) bytes from (0x[0-9a-f]{8}) in ([\d.]+) seconds \(([\d.]+) kbit/s\)")
_WROTE = re.compile(r"^Wrote (\d+) bytes (\(\d+ compressed\) )?at (0x[0-9a-f]{8}) in ([\d.]+) "
                    r"seconds \(([\d.]+) kbit/s\)\.$")


# Lines version 4 words otherwise (read from 4.7.0's source): espefuse's
# "efuse" where 5.x says "eFuse", its lines without a full stop, esptool's
# stub warning in Secure Download Mode. An empty text drops the line: 4.x
# prints no such line.
VERSION4_LINES = {
    "The eFuses to burn:": "The efuses to burn:",
    "Burning eFuses:": "Burning efuses:",
    "Checking eFuses...": "Checking efuses...",
    "Established a connection with the chip.": "Established a connection with the chip",
    "Secure download mode is enabled.": "Secure download mode is enabled",
    "espefuse can not continue to work in Secure download mode.":
        "espefuse tool can not continue to work in Secure download mode",
    "ENABLE_SECURITY_DOWNLOAD is enabled.": "ENABLE_SECURITY_DOWNLOAD is enabled",
    "Warning: Stub flasher is not supported in Secure Download Mode, it has been disabled. "
    "Set --no-stub to suppress this warning.":
        "WARNING: Stub loader is not supported in Secure Download Mode, setting --no-stub",
    "Warning: Security features enabled, so not changing any flash settings.": "",
    "Note: In case of failure, please set a specific flash size.": "",
    "Cannot verify written data if encrypted or in secure download mode.": "",
    "Stub flasher is already running. No upload is necessary.":
        "Stub is already running. No upload is necessary.",
    "Warning: Baud rate change is not supported in secure download mode. Keeping 115200 baud.":
        "WARNING: Baud rate change is not supported in secure download mode. "
        "Keeping 115200 baud.",
    "Note: Please set a higher baud rate if ESP32-C2 doesn't connect (at least 115200 Bd is "
    "recommended).": "Note: Please set a higher baud rate (--baud) if ESP32-C2 doesn't connect "
                     "(at least 115200 Bd is recommended).",
    "Please make sure you specified the right port with --port.":
        "Please make sure that you have specified the right port with the --port argument",
}
_PRE_CONNECTION = re.compile(r'^Note: Pre-connection option "([a-z-]+)" was selected\. (.*)$')
_CHANGING_BAUD = re.compile(r"^Changing baud rate to (\d+)\.\.\.$")
_SAME_VALUE = re.compile(r"^(\tThe same value for \S+ is already burned\. "
                         r"Do not change the )eFuse\.$")
_ALREADY_PROTECTED = re.compile(r"^(Efuse \S+ is already write protected)\.$")


class Version4Output:
    """Standard output as a version-4 tool prints it: the lines version 5
    would print, each rewritten (or dropped, or several) on its way."""

    def __init__(self, stream, tool, version, argv):
        self.stream = stream
        self.buffer = stream.buffer  # raw bytes (script faults) pass as they are
        self.tool = tool
        self.version = version
        self.encrypt = "--encrypt" in argv
        self.pending = ""

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            self.stream.write(self.rewrite(line.lstrip("\r")))
        return len(text)

    def flush(self):
        self.stream.flush()

    def isatty(self):
        return False

    def rewrite(self, line):
        if line in VERSION4_LINES:
            return VERSION4_LINES[line] + "\n" if VERSION4_LINES[line] else ""
        if line.startswith("Permanently write-disabling eFuse"):
            return line.replace("eFuse", "efuse", 1) + "\n"
        for words, tail in ((_SAME_VALUE, "efuse.\n"), (_ALREADY_PROTECTED, "\n")):
            found = words.match(line)
            if found:
                return found.group(1) + tail
        early = _PRE_CONNECTION.match(line)
        if early:
            mode = VERSION4.get(early.group(1), early.group(1))
            return f'WARNING: Pre-connection option "{mode}" was selected. {early.group(2)}\n'
        baud = _CHANGING_BAUD.match(line)
        if baud:
            return f"Changing baud rate to {baud.group(1)}\n"
        serial = re.match(r"^Serial port (.*):$", line)
        if serial:
            return f"Serial port {serial.group(1)}\n"
        if line.startswith("Connected to ") or line.startswith("USB mode:"):
            return ""
        if line.startswith("Chip type:"):
            return "Chip is " + line[len("Chip type:"):].strip() + "\n"
        if line.startswith("Crystal frequency:"):
            return "Crystal is " + line[len("Crystal frequency:"):].strip() + "\n"
        padded = _PADDED.match(line)
        if padded:
            return f"{padded.group(1)}: {padded.group(2)}\n"
        if line == "Stub flasher running.":
            return "Uploading stub...\nRunning stub...\nStub running...\n"
        if line.endswith("has no chip ID. Reading MAC address instead."):
            return line.replace("has no chip ID. Reading MAC address instead.",
                                "has no Chip ID. Reading MAC instead.") + "\n"
        if re.match(r"^\s+BLOCK_KEY\d+ - ", line):
            return ""
        if line == "JTAG: Permanently Disabled":
            return "JTAG: Permenantly Disabled\n"
        if line in ("Hard resetting via RTS pin...", "Staying in bootloader.", "Soft resetting...",
                    "Staying in flasher stub."):
            return f"\nLeaving...\n{line}\n"
        if line == "Successful.":
            return "Successful\n"
        if line.startswith("Burn postponed eFuses") and version_tuple(self.version) < (4, 8):
            return ""  # 4.7 burns in the order given
        if line.startswith("Compressed ") and self.encrypt:
            return ""  # encrypted writes go uncompressed in version 4
        if line.startswith("Erasing flash memory"):
            return "Erasing flash (this may take a while)...\n"
        erased = re.match(r"^Flash memory erased successfully in ([\d.]+) seconds\.$", line)
        if erased:
            return f"Chip erase completed successfully in {erased.group(1)}s\n"
        if line == "Verification successful (digest matched).":
            return "-- verify OK (digest matched)\n"
        if line == "Verification failed (digest mismatch).":
            return "-- verify FAILED: digest mismatch\n"
        writing = _WRITING.match(line)
        if writing:
            return f"Writing at {writing.group(1)}... ({int(float(writing.group(2)))} %)\n"
        reading = _READING.match(line)
        if reading:
            msg = f"{reading.group(2)} ({int(float(reading.group(1)))} %)"
            return msg + ("\n" if reading.group(2) == reading.group(3) else "\b" * len(msg))
        read = _READ.match(line)
        if read:
            return (f"Read {read.group(1)} bytes at {read.group(2)} in {read.group(3)} seconds "
                    f"({read.group(4)} kbit/s)...\n")
        wrote = _WROTE.match(line)
        if wrote:
            packed = "" if self.encrypt else (wrote.group(2) or "")
            effective = "effective " if packed else ""
            return (f"Wrote {wrote.group(1)} bytes {packed}at {wrote.group(3)} in "
                    f"{wrote.group(4)} seconds ({effective}{wrote.group(5)} kbit/s)...\n")
        return line + "\n"
