"""The simulated espsecure: encrypt-flash-data and decrypt-flash-data.

The cryptography is real (see crypto.py), so copies made here decrypt on a
simulated board whose eFuses hold the same key.
"""

import os
import sys

from . import crypto
from .toolbase import (FatalError, Option, UsageError, out, parse, parse_command_line, parse_int,
                       run_tool)

TOOL = "espsecure"

FLASH_DATA_OPTIONS = [
    Option(("-k", "--keyfile"), "keyfile"),
    Option(("-a", "--address"), "address"),
    Option(("-o", "--output"), "output"),
    Option(("--flash-crypt-conf",), "flash_crypt_conf", "int", default=0xF,
           deprecated_names=("--flash_crypt_conf",)),
    Option(("-x", "--aes-xts"), "aes_xts", "flag", deprecated_names=("--aes_xts",)),
]

COMMANDS = ("encrypt-flash-data", "decrypt-flash-data")


def _main():
    return run_tool(TOOL, sys.argv[1:], _body, COMMANDS)


def _body(ctx):
    _, command, args = parse_command_line(ctx, [], COMMANDS)
    usage = f"{TOOL} {command} [OPTIONS] INPUT"
    values, positionals, _ = parse(args, FLASH_DATA_OPTIONS, stop_at_positional=False,
                                   warnings=ctx.warnings)
    ctx.flush_warnings()
    for dest, shown in (("keyfile", "'--keyfile' / '-k'"), ("address", "'--address' / '-a'"),
                        ("output", "'--output' / '-o'")):
        if values[dest] is None:
            raise UsageError(f"Missing option {shown}.", usage)
    if len(positionals) != 1:
        raise UsageError("Missing argument 'INPUT'." if not positionals else
                         f"Got unexpected extra argument ({positionals[1]})", usage)
    address = parse_int(values["address"], "--address")
    key = _read(values["keyfile"], "--keyfile", usage)
    data = _read(positionals[0], "INPUT", usage)

    if address % 16:
        raise FatalError(f"Address {address:#x} is not a multiple of 16; flash data is "
                         "encrypted in 16-byte blocks.")
    scheme = "xts" if values["aes_xts"] else "esp32"
    allowed = (32, 64) if scheme == "xts" else (16, 24, 32)
    if len(key) not in allowed:
        raise FatalError(f"The key file holds {len(key)} bytes; this scheme takes "
                         f"{' or '.join(map(str, allowed))} bytes.")
    out(f"Using {len(key) * 8}-bit key.")
    if len(data) % 16:
        if scheme == "xts" or command == "decrypt-flash-data":
            raise FatalError(f"Input data length ({len(data)}) must be a multiple of 16.")
        padding = 16 - len(data) % 16
        out(f"Note: Padding with {padding} bytes of random data (encrypted data must be "
            f"multiple of 16 bytes long).")
        data += os.urandom(padding)
    transform = crypto.encrypt if command == "encrypt-flash-data" else crypto.decrypt
    if scheme == "esp32" and len(key) != 32:
        key = key + key[:32 - len(key)]  # the classic chip expands shorter keys
    result = transform(scheme, key, address, data)
    # Never leave a partly written output behind.
    output = values["output"]
    partial = output + ".part"
    with open(partial, "wb") as f:
        f.write(result)
    os.replace(partial, output)
    return 0


def _read(path, what, usage):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise UsageError(f"Invalid value for '{what}': '{path}': {e.strerror}", usage)
