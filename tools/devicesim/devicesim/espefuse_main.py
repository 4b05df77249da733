"""The simulated espefuse: burn-key, burn-efuse, write-protect-efuse, summary."""

import json
import sys

from . import efuse_burn
from .chips import find_key_block, own_efuse
from .toolbase import (BAUD_OPTION, BEFORE_OPTION, CHIP_OPTION, PORT_OPTION, Aborted, BurnFault,
                       FatalError, Option, UsageError, out, parse, parse_command_line, run_tool,
                       version_at_least)

TOOL = "espefuse"

GLOBAL_OPTIONS = [
    CHIP_OPTION, PORT_OPTION, BAUD_OPTION, BEFORE_OPTION,
    Option(("--do-not-confirm",), "do_not_confirm", "flag"),
    Option(("-d", "--debug"), "debug", "flag"),
]
# espefuse takes --after from 5.3.0 on; before it, it is an unknown option.
if version_at_least(5, 3):
    GLOBAL_OPTIONS.append(Option(("-a", "--after"), "after", "choice",
                                 ("hard-reset", "soft-reset", "no-reset", "watchdog-reset"),
                                 "no-reset"))

BURN_KEY_OPTIONS = [
    Option(("--no-write-protect",), "no_write_protect", "flag"),
    Option(("--no-read-protect",), "no_read_protect", "flag"),
    Option(("--show-sensitive-info",), "show_sensitive_info", "flag"),
    Option(("--force-write-always",), "force_write_always", "flag"),
]

SUMMARY_OPTIONS = [
    Option(("--format",), "format", "choice", ("summary", "json", "value-only"), "summary"),
    Option(("--file",), "file"),
]

COMMANDS = ("burn-key", "burn-efuse", "write-protect-efuse", "summary")
KEY_SIZE = 32


def _main():
    return run_tool(TOOL, sys.argv[1:], _body, COMMANDS)


def _body(ctx):
    values, command, args = parse_command_line(ctx, GLOBAL_OPTIONS, COMMANDS)
    specs = {"burn-key": BURN_KEY_OPTIONS, "summary": SUMMARY_OPTIONS}
    options, positionals, _ = parse(args, specs.get(command, []), stop_at_positional=False,
                                    warnings=ctx.warnings)
    ctx.flush_warnings()
    if command == "burn-key":
        # Key files are opened before connecting, like any file argument.
        keys = _read_key_arguments(positionals)
    elif command == "summary":
        _check_summary_arguments(args, positionals)
    # espefuse connects without esptool's lines about the chip.
    board = ctx.connect(values["port"], values["chip"], announce=False)
    ctx.link.request()  # get-security-info, asked first
    if board.secure_download_mode():
        # It stops there, before reading anything.
        raise FatalError("Secure Download Mode is enabled. The tool can not read eFuses.")
    ctx.link.read_efuses(board.chip.chip_id)  # every block, whatever the command
    out(f'=== Run "{command}" command ===')
    status = _command(ctx, board, command, values, options, positionals,
                      keys if command == "burn-key" else None)
    if status is None:
        _after(ctx, board, values.get("after", "no-reset"))
    return status or 0


def _command(ctx, board, command, values, options, positionals, keys):
    """Runs the sub-command; returns None when the run ends normally."""
    if command == "summary":
        _summary(board, positionals, options)
        return None
    if command == "burn-key":
        fault = BurnFault(board, ["burn-key"])
        blocks = _burn_key(board, keys, options)
        _commit(ctx, board, values, fault, blocks, _first_key_block(board, keys))
        out("Successful.")
        return None
    plan = efuse_burn.burn_efuse if command == "burn-efuse" else efuse_burn.write_protect_efuse
    burn = plan(board, positionals)
    if not burn.changes:
        # Nothing to burn: no question asked, but espefuse still reads back
        # (where a value that is not the one held fails).
        out("Nothing to burn, see messages above.")
    else:
        fault = BurnFault(board, burn.names)
        burn.apply()
        if burn.secure_download:
            # The read-back after the burn finds the board in Secure Download
            # Mode: espefuse reconnects (a reset and a SYNC into the ROM, now
            # in that mode) and stops there, successfully.
            _commit(ctx, board, values, fault, [])
            ctx.link.burn_block(board.chip.chip_id, 0)
            ctx.link.connect("default-reset", ctx.link.baud, 1, 0)
            ctx.link.request()
            efuse_burn.secure_download_reached()
            return None
        _commit(ctx, board, values, fault, [0], burn.first_part, postponed=True)
    burn.check()
    out("Successful.")
    return None


def _after(ctx, board, after):
    """espefuse's --after (from 5.3; without it the chip keeps running what
    it ran, ROM or stub). espefuse closes the port first: a hard reset opens
    it again (esptool's reset does), while soft and watchdog resets send
    requests on the closed port and end in pyserial's error."""
    if after == "no-reset":
        return
    chip = board.chip
    if after == "soft-reset":
        out("Soft resetting...")
        if ctx.on_stub:
            raise FatalError("Soft resetting is currently only supported on ESP8266")
        raise PortNotOpenError("Attempting to use a port that is not open")
    if after == "watchdog-reset":
        if chip.chip_id not in ("esp32", "esp32c2"):
            out("Hard resetting with a watchdog...")
            raise PortNotOpenError("Attempting to use a port that is not open")
        out(f"Note: Watchdog hard reset is not supported on {chip.name}, attempting classic "
            "hard reset instead.")
    out("Hard resetting via RTS pin...")
    ctx.link.hard_reset()
    board.restarted()


class PortNotOpenError(OSError):
    """pyserial's error for a request on a closed port: uncaught by
    espefuse, a traceback and exit status 1."""


# Named as pyserial's own, so that the traceback's last line reads as its does.
PortNotOpenError.__module__ = "serial.serialutil"


def _commit(ctx, board, values, fault, blocks, first_part=None, postponed=False):
    """Asks (unless --do-not-confirm), burns (saves the board, where a burn
    fault strikes) and says which blocks were burned. A batch split by
    postponing (`first_part` of a burn-efuse) burns BLOCK0 twice."""
    out("This is an irreversible operation!")
    if not values["do_not_confirm"]:
        out("Type 'BURN' (all capitals) to continue.")
        if sys.stdin.readline().strip() != "BURN":
            raise Aborted()
    fault.before(first_part)
    board.save()
    fault.after()
    postponed = postponed and first_part is not None
    chip_id = board.chip.chip_id
    for block in blocks:
        ctx.link.burn_block(chip_id, block)
        if block == 0:
            out("BURN BLOCK0  - OK (all write block bits are set)")
            if postponed:
                out("Burn postponed eFuses from BLOCK0.")
                ctx.link.burn_block(chip_id, 0)
                out("BURN BLOCK0  - OK (all write block bits are set)")
        else:
            out(f"BURN BLOCK{block}  - OK (write block == read block)")
    if blocks:
        out("Reading updated eFuses...")
        ctx.link.read_efuses(chip_id)


def _check_summary_arguments(args, names):
    """eFuse names go before the options: a name after --file is refused."""
    if "--file" in args:
        after = args[args.index("--file") + 2:]
        stray = [a for a in after if not a.startswith("-") and a in names]
        if stray:
            raise UsageError(f"Got unexpected extra argument ({stray[0]})",
                             f"{TOOL} summary [OPTIONS] [EFUSES]...")


def _first_key_block(board, keys):
    """What a burn-key run that stops after its first block leaves: that
    block written, as the board now holds it."""
    block = find_key_block(board.chip, keys[0])
    data = board.state["blocks"][block.name]

    def first_part(target):
        target.state["blocks"][block.name] = data
    return first_part


def _read_key_arguments(positionals):
    """Groups of (block, key file, purpose); the purpose is taken later per chip."""
    if not positionals:
        raise UsageError("Missing argument 'BLOCK'.", f"{TOOL} burn-key [OPTIONS] "
                         "[BLOCK KEYFILE KEYPURPOSE]...")
    return list(positionals)


def _burn_key(board, args, options):
    chip = board.chip
    with_purpose = chip.chip_id != "esp32"
    width = 3 if with_purpose else 2
    usage = f"{TOOL} burn-key [OPTIONS] " + ("[BLOCK KEYFILE KEYPURPOSE]..." if with_purpose
                                              else "[BLOCK KEYFILE]...")
    if len(args) % width:
        raise UsageError("Invalid number of arguments: each key needs "
                         + ("a block, a key file and a key purpose." if with_purpose
                            else "a block and a key file."), usage)
    plans = []
    for i in range(0, len(args), width):
        block = find_key_block(chip, args[i])
        if block is None:
            names = ", ".join(b.name for b in chip.key_blocks)
            raise UsageError(f"Invalid value for 'BLOCK': '{args[i]}' is not one of {names}.",
                             usage)
        try:
            with open(args[i + 1], "rb") as f:
                key = f.read()
        except OSError as e:
            raise UsageError(f"Invalid value for 'KEYFILE': '{args[i + 1]}': {e.strerror}", usage)
        purpose = args[i + 2] if with_purpose else None
        if with_purpose and purpose not in chip.key_purposes:
            listed = ", ".join(chip.key_purposes)
            raise UsageError(f"Invalid value for 'KEYPURPOSE': '{purpose}' is not one of "
                             f"{listed}.", usage)
        if len(key) != KEY_SIZE:
            raise FatalError(f"Incorrect key file size {len(key)}. Key file must be "
                             f"{KEY_SIZE} bytes ({KEY_SIZE * 8} bits) of raw binary key data.")
        if board.block_in_use(block.name) and not options["force_write_always"]:
            if board.is_read_protected(block.name):
                raise FatalError(
                    f"\t{block.name} is read-protected. The written value can not be read, "
                    "the eFuse/block looks as all 0.\n\tBurn in this case may damage an already "
                    "written value.(use '--force-write-always' option to ignore it)")
            raise FatalError(f"\t{block.name} is not empty: it already holds a value. "
                             "(use '--force-write-always' option to ignore it)")
        if block.purpose_efuse and board.is_write_protected(block.purpose_efuse):
            raise FatalError(f"\t'{block.purpose_efuse}' is write-protected.")
        plans.append((block, key, purpose))

    out("Sensitive data will be hidden (see --show-sensitive-info)")
    out("Burn keys to blocks:")
    for block, key, purpose in plans:
        shown = key.hex(" ") if options["show_sensitive_info"] else " ".join(["??"] * len(key))
        out(f" - {block.name} -> [{shown}]")
        if chip.scheme == "xts":
            out("\tReversing byte order for AES-XTS hardware peripheral...")
        else:
            out("\tReversing the byte order")
        board.set_block(block.name, key[::-1])
        if chip.chip_id == "esp32c2":
            if purpose == "XTS_AES_128_KEY":
                out("\t'XTS_KEY_LENGTH_256' -> 1.")
                board.set_efuse("XTS_KEY_LENGTH_256", 1)
        elif block.purpose_efuse:
            old = board.purpose_of(block)
            out(f"\t'{block.purpose_efuse}': '{old}' -> '{purpose}'.")
            board.set_efuse(block.purpose_efuse, chip.key_purposes[purpose])
            if not options["no_write_protect"]:
                out(f"\tDisabling write to '{block.purpose_efuse}'...")
                board.protect(block.purpose_efuse, write=True)
        secret = purpose is None or purpose.startswith("XTS") or purpose.startswith("HMAC")
        if secret and not options["no_read_protect"]:
            out("\tDisabling read to key block...")
            board.protect(block.name, read=True)
        if not options["no_write_protect"]:
            out("\tDisabling write to key block...")
            board.protect(block.name, write=True)
        out()
    out("Check all blocks for burn...")
    return [block.block for block, _, _ in plans] + [0]


def _rw(board, name):
    read = "-" if board.is_read_protected(name) else "R"
    write = "-" if board.is_write_protected(name) else "W"
    return f"{read}/{write}"


def _summary_value(board, fuse, value):
    if fuse.name.startswith("KEY_PURPOSE_"):
        shown = next((n for n, v in board.chip.key_purposes.items() if v == value), str(value))
        return shown, f"{value:#x}"
    if fuse.name == "XTS_KEY_LENGTH_256":
        return ("256 bits key" if value else "128 bits key"), f"0b{value:b}"
    if fuse.bits == 1:
        return ("True" if value else "False"), f"0b{value:b}"
    if fuse.name == "SPI_BOOT_CRYPT_CNT":
        # The XTS chips' counter reads as a word (an odd count of bits is
        # "Enable"), the bits in brackets; the ESP32's as the number it is.
        shown = "Enable" if bin(value).count("1") % 2 else "Disable"
        return shown, f"0b{value:0{fuse.bits}b}"
    if fuse.name.endswith("CRYPT_CNT"):
        return str(value), f"0b{value:0{fuse.bits}b}"
    return str(value), f"{value:#x}"


def _shown(board, names):
    """What summary shows, in its order: every eFuse and key block, or the
    ones whose own names were asked for. Any other name (an alias that
    burn-efuse takes, a name the chip does not have) is left out without a
    word, as by the real summary."""
    chip = board.chip
    every = ["MAC"] + [f.name for f in chip.efuses] + [b.name for b in chip.key_blocks]
    return [n for n in every if not names or n in names]


def _json_entry(board, name):
    chip = board.chip
    raw_values = version_at_least(5, 3)  # espefuse writes raw_value from 5.3.0 on
    block = find_key_block(chip, name)
    if block is not None:
        data = board.block_bytes(block.name)
        readable = not board.is_read_protected(block.name)
        return block.name, {
            "name": block.name, "block": block.block, "bit_len": len(data) * 8,
            "category": "keys", "description": block.description, "efuse_type": "bytes:32",
            "readable": readable, "writeable": not board.is_write_protected(block.name),
            "value": data.hex(" ") if readable else " ".join(["??"] * len(data)),
        }
    if name == "MAC":
        entry = {"name": "MAC", "block": 1, "bit_len": 48, "category": "identity",
                 "description": "MAC address", "efuse_type": "bytes:6",
                 "readable": True, "writeable": not board.is_write_protected("MAC"),
                 "value": f"{board.base_mac()} (OK)"}
        if raw_values:
            entry["raw_value"] = "0x" + board.base_mac().replace(":", "")
        return "MAC", entry
    fuse = own_efuse(chip, name)
    raw = board.efuse(fuse.name)
    if fuse.bits == 1 and fuse.name != "XTS_KEY_LENGTH_256":
        value = bool(raw)
    elif fuse.name.startswith("KEY_PURPOSE_") or fuse.name == "XTS_KEY_LENGTH_256":
        value = _summary_value(board, fuse, raw)[0]
    elif fuse.name == "SPI_BOOT_CRYPT_CNT":
        # The eFuse's own table names 0, 1, 3 and 7; other counts stay numbers.
        value = {0: "Disable", 1: "Enable", 3: "Disable", 7: "Enable"}.get(raw, raw)
    else:
        value = raw
    entry = {
        "name": fuse.name, "block": fuse.block, "bit_len": fuse.bits, "category": fuse.category,
        "description": fuse.description,
        "efuse_type": "bool" if fuse.bits == 1 else f"uint:{fuse.bits}",
        "readable": True, "writeable": not board.is_write_protected(fuse.name),
        "value": value,
    }
    if raw_values:
        entry["raw_value"] = f"{raw:#x}"
    return fuse.name, entry


def _summary(board, names, options):
    shown = _shown(board, names)
    if options["format"] == "json":
        entries = dict(_json_entry(board, name) for name in shown)
        text = json.dumps(entries, indent=4)
        if options["file"]:
            with open(options["file"], "w", encoding="utf-8") as f:
                f.write(text + "\n")
            out(f"Saving efuse values to {options['file']}")
        else:
            out(text)
        return
    _text_summary(board, shown)


def _text_summary(board, shown):
    chip = board.chip
    out()
    out("EFUSE_NAME (Block) Description  = [Meaningful Value] [Readable/Writeable] (Hex Value)")
    out("-" * 90)
    if "MAC" in shown:
        out("Identity fuses:")
        out(f"{'MAC (BLOCK1)':<32} MAC address{' ' * 28} = {board.state['mac']} (OK) "
            f"{_rw(board, 'MAC')}")
        out()
    fuses = [f for f in chip.efuses if f.name in shown]
    if fuses:
        out("Security fuses:")
    for fuse in fuses:
        shown_value, raw = _summary_value(board, fuse, board.efuse(fuse.name))
        label = f"{fuse.name} (BLOCK{fuse.block})"
        out(f"{label:<32} {fuse.description[:38]:<38} = {shown_value} {_rw(board, fuse.name)} "
            f"({raw})")
    blocks = [b for b in chip.key_blocks if b.name in shown]
    if fuses:
        out()
    if blocks:
        out("Block fuses:")
    for block in blocks:
        out(f"{block.name + ' (BLOCK' + str(block.block) + ')':<32} {block.description}")
        purpose = board.purpose_of(block)
        if purpose is not None:
            out(f"  Purpose: {purpose}")
        data = board.block_bytes(block.name)
        if board.is_read_protected(block.name):
            value = " ".join(["??"] * len(data))
        else:
            value = data.hex(" ")
        out(f"   = {value} {_rw(board, block.name)} ")
