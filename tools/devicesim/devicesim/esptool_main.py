"""The simulated esptool: write-flash, erase-flash, get-security-info, chip-id, version."""

import hashlib
import os
import sys
import time
import zlib

from . import crypto, flash_guard, link as links
from .board import paused_marker
from .chips import FLASH_SIZE, own_efuse
from .dialects import dialect
from .toolbase import (BAUD_OPTION, BEFORE_OPTION, CHIP_OPTION, PORT_OPTION, TOOL_VERSION,
                       FatalError, Option, UsageError, out, parse, parse_command_line, parse_int,
                       run_tool, step_delay)

TOOL = "esptool"

GLOBAL_OPTIONS = [
    CHIP_OPTION, PORT_OPTION, BAUD_OPTION, BEFORE_OPTION,
    Option(("-a", "--after"), "after", "choice",
           ("hard-reset", "soft-reset", "no-reset", "no-reset-stub", "watchdog-reset"),
           "hard-reset", deprecated_choices=True),
    Option(("--no-stub",), "no_stub", "flag"),
    Option(("-t", "--trace"), "trace", "flag"),
    Option(("--connect-attempts",), "connect_attempts", "int", default=7),
]

FLASH_SIZES = ("detect", "keep", "256KB", "512KB", "1MB", "2MB", "2MB-c1", "4MB", "4MB-c1",
               "8MB", "16MB", "32MB", "64MB", "128MB")

WRITE_FLASH_OPTIONS = [
    Option(("-e", "--erase-all"), "erase_all", "flag", deprecated_names=("--erase_all",)),
    Option(("-fm", "--flash-mode"), "flash_mode", "choice", ("keep", "qio", "qout", "dio", "dout"),
           "keep", deprecated_names=("--flash_mode",)),
    Option(("-ff", "--flash-freq"), "flash_freq", "choice",
           ("keep", "80m", "60m", "48m", "40m", "30m", "26m", "24m", "20m", "16m", "15m", "12m"),
           "keep", deprecated_names=("--flash_freq",)),
    Option(("-fs", "--flash-size"), "flash_size", "choice", FLASH_SIZES, "keep",
           deprecated_names=("--flash_size",)),
    Option(("-p", "--no-progress"), "no_progress", "flag"),
    Option(("--encrypt",), "encrypt", "flag"),
    Option(("--ignore-flash-enc-efuse",), "ignore_flash_enc_efuse", "flag"),
    Option(("--force",), "force", "flag"),
    Option(("-z", "--compress"), "compress", "flag"),
    Option(("-u", "--no-compress"), "no_compress", "flag"),
]

VERIFY_FLASH_OPTIONS = [opt for opt in WRITE_FLASH_OPTIONS
                        if opt.dest in ("flash_mode", "flash_freq", "flash_size")] + [
    Option(("-d", "--diff"), "diff", "flag"),
]

ERASE_FLASH_OPTIONS = [
    Option(("--force",), "force", "flag"),
]

COMMANDS = ("write-flash", "verify-flash", "read-flash", "erase-flash", "get-security-info",
            "chip-id", "read-mac", "flash-id", "version")

# The header's flash settings: mode in byte 2, size (high nibble) and
# frequency (low nibble) in byte 3.
FLASH_MODES = {"qio": 0, "qout": 1, "dio": 2, "dout": 3}
FLASH_FREQS = {"40m": 0x0, "26m": 0x1, "20m": 0x2, "80m": 0xF, "60m": 0x0, "48m": 0x0,
               "30m": 0x0, "24m": 0x0, "16m": 0x0, "15m": 0x0, "12m": 0x0}
FLASH_SIZE_CODES = {"1MB": 0, "2MB": 1, "2MB-c1": 1, "4MB": 2, "4MB-c1": 2, "8MB": 3,
                    "16MB": 4, "32MB": 5, "64MB": 6, "128MB": 7}
DETECTED_SIZE = "4MB"

# Requests of a command after the connect lines (assumed: the MAC's two
# words, a SPI flash command's register writes and reads, the security info).
COMMAND_REQUESTS = {"chip-id": 2, "read-mac": 2, "flash-id": 8, "get-security-info": 1}
# Bytes of flash data per write request: the stub's FLASH_WRITE_SIZE, the ROM's.
STUB_WRITE_SIZE, ROM_WRITE_SIZE = 0x4000, 0x400

AFTER_MESSAGES = {
    "hard-reset": "Hard resetting via RTS pin...",
    "soft-reset": "Soft resetting...",
    "no-reset": "Staying in bootloader.",
    "no-reset-stub": "Staying in flasher stub.",
    "watchdog-reset": "Hard resetting with a watchdog...",
}


def _main():
    return run_tool(TOOL, sys.argv[1:], _body, COMMANDS)


def _body(ctx):
    values, command, args = parse_command_line(ctx, GLOBAL_OPTIONS, COMMANDS)
    ctx.flush_warnings()
    if command == "write-flash":
        return _write_flash(ctx, values, args)
    if command == "verify-flash":
        return _verify_flash(ctx, values, args)
    if command == "read-flash":
        return _read_flash(ctx, values, args)
    if command == "erase-flash":
        return _erase_flash(ctx, values, args)
    _, extra, _ = parse(args, [], stop_at_positional=False, warnings=ctx.warnings)
    if extra:
        raise UsageError(f"Got unexpected extra argument ({extra[0]})",
                         f"{TOOL} {command} [OPTIONS]")
    if command == "version":
        out(TOOL_VERSION)
        return 0
    board = ctx.connect(values["port"], values["chip"])
    if command == "chip-id":
        out(f"Warning: {board.chip.name} has no chip ID. Reading MAC address instead.")
    # Where the command's first request goes to the chip.
    ctx.require_download_mode(board, command)
    ctx.link.request(count=COMMAND_REQUESTS[command])
    if command == "chip-id":
        out(f"{'MAC:':<20}{board.state['mac']}")
    elif command == "read-mac":
        out(f"{'MAC:':<20}{board.mac_line_value()}")
        if board.mac_line_value() != board.base_mac():
            out(f"{'BASE MAC:':<20}{board.base_mac()}")
    elif command == "flash-id":
        out("Manufacturer: c8")
        out("Device: 4016")
        out(f"Detected flash size: {DETECTED_SIZE}")
    else:
        _security_info(board)
    _after(ctx, board, values["after"])
    return 0


def _after(ctx, board, after):
    """The --after action, as esptool's reset_chip does it: a hard reset
    starts the board's firmware; no-reset takes the chip from the stub back
    to its ROM; no-reset-stub leaves the stub (or the ROM) running."""
    link, chip = ctx.link, board.chip
    if after == "soft-reset":
        out(AFTER_MESSAGES[after])
        if ctx.on_stub:
            raise FatalError("Soft resetting is currently only supported on ESP8266")
        link.run_firmware()
        board.restarted()
        return
    if after == "watchdog-reset":
        if board.secure_download_mode():
            out("Warning: Watchdog hard reset is not supported in Secure Download Mode, "
                "attempting classic hard reset instead.")
        elif chip.chip_id in ("esp32", "esp32c2"):
            out(f"Note: Watchdog hard reset is not supported on {chip.name}, attempting "
                "classic hard reset instead.")
        else:
            out(AFTER_MESSAGES[after])
            link.watchdog_reset()
            board.restarted()
            return
        after = "hard-reset"
    out(AFTER_MESSAGES[after])
    if after == "hard-reset":
        link.hard_reset()
        board.restarted()
    elif after == "no-reset" and ctx.on_stub:
        link.back_to_rom()


def _security_info(board):
    chip = board.chip
    if chip.scheme == "esp32":
        raise FatalError("Failed to get security info (result was FF00: Command not implemented)")
    out("Security Information:")
    out("=====================")
    flags = _security_flags(board)
    out(f"Flags: {flags:#010x} ({bin(flags)})")
    if chip.chip_id != "esp32c2":  # the C2 reports no key purposes at all
        purposes = [board.efuse(b.purpose_efuse) for b in chip.key_blocks]
        out(f"Key Purposes: {tuple(purposes + [0])}")
        for block in chip.key_blocks:
            purpose = board.purpose_of(block)
            shown = "USER/EMPTY" if purpose == "USER" else purpose
            out(f"  {block.name} - {shown}")
    out(f"Chip ID: {chip.security_chip_id}")
    out("API Version: 0")
    out("Secure Boot: Disabled")
    out(f"Flash Encryption: {'Enabled' if board.encryption_enabled() else 'Disabled'}")
    count = board.efuse(chip.crypt_cnt)
    out(f"SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): {count:#x}")
    if flags & FLAG_DIS_DOWNLOAD_DCACHE:
        out("Dcache in UART download mode: Disabled")
    if flags & FLAG_DIS_DOWNLOAD_ICACHE:
        out("Icache in UART download mode: Disabled")
    if flags & FLAG_HARD_DIS_JTAG:
        out("JTAG: Permanently Disabled")


# get-security-info's flags (esptool's own table): Secure Download Mode is
# bit 2; the JTAG and download-cache bits are set from the eFuses named below
# (an assumption of this simulator: the ROM's own mapping is not published).
FLAG_SECURE_DOWNLOAD = 1 << 2
FLAG_HARD_DIS_JTAG = 1 << 7
FLAG_DIS_DOWNLOAD_DCACHE = 1 << 9
FLAG_DIS_DOWNLOAD_ICACHE = 1 << 10
FLAG_EFUSES = ((FLAG_SECURE_DOWNLOAD, ("ENABLE_SECURITY_DOWNLOAD",)),
               (FLAG_HARD_DIS_JTAG, ("DIS_PAD_JTAG", "HARD_DIS_JTAG")),
               (FLAG_DIS_DOWNLOAD_DCACHE, ("DIS_DOWNLOAD_DCACHE",)),
               (FLAG_DIS_DOWNLOAD_ICACHE, ("DIS_DOWNLOAD_ICACHE",)))


def _security_flags(board):
    flags = 0
    for flag, names in FLAG_EFUSES:
        if any(own_efuse(board.chip, n) is not None and board.efuse(n) for n in names):
            flags |= flag
    return flags


def _read_image_arguments(positionals, usage):
    """(address, path, data) per address/file pair; checked before connecting."""
    if not positionals:
        raise UsageError("Missing argument '<address> <filename>'.", usage)
    if len(positionals) % 2:
        raise UsageError("Invalid value for '<address> <filename>': Must be pairs of an address "
                         "and the binary filename to write there", usage)
    images = []
    for i in range(0, len(positionals), 2):
        address = parse_int(positionals[i], "<address> <filename>")
        path = positionals[i + 1]
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise UsageError(f"Invalid value for '<address> <filename>': "
                             f"'{path}': {e.strerror}", usage)
        images.append((address, path, data))
    return images


def _image_command(ctx, command, options, args):
    """Options and (address, path, data) images of write-flash or verify-flash,
    checked before connecting as the real tool does; and its usage text."""
    usage = f"{TOOL} {command} [OPTIONS] <address> <filename>..."
    values, positionals, _ = parse(args, options, stop_at_positional=False,
                                   warnings=ctx.warnings)
    ctx.flush_warnings()
    return values, _read_image_arguments(positionals, usage), usage


def _verify_flash(ctx, globals_, args):
    values, images, _ = _image_command(ctx, "verify-flash", VERIFY_FLASH_OPTIONS, args)
    board = ctx.connect(globals_["port"], globals_["chip"])
    failed = False
    for address, path, data in images:
        if address + len(data) > FLASH_SIZE:
            raise FatalError(f"File {path} (length {len(data)}) at offset {address} will not "
                             f"fit in {FLASH_SIZE} bytes of flash.")
        out(f"Verifying 0x{len(data):x} ({len(data)}) bytes @ 0x{address:08x} in flash "
            f"against {path}...")
        ctx.require_download_mode(board, "verify-flash")  # the flash's MD5
        ctx.link.request(*links.FLASH_MD5)  # computed on the chip: only its answer comes back
        flash = board.read_flash(address, len(data))
        if hashlib.md5(flash).digest() == hashlib.md5(data).digest():
            out("Verification successful (digest matched).")
            continue
        failed = True
        out("Verification failed (digest mismatch).")
        if values["diff"]:
            ctx.link.request(*links.REGISTER_WRITE)  # the flash read back, to compare
            ctx.link.stream(len(data))
            differ = [i for i in range(len(data)) if flash[i] != data[i]]
            out(f"{len(differ)} byte(s) differ.")
    if failed:
        raise FatalError("Verification failed.")
    _after(ctx, board, globals_["after"])
    return 0


def _read_flash(ctx, globals_, args):
    usage = f"{TOOL} read-flash [OPTIONS] <address> <size> <filename>"
    _, positionals, _ = parse(args, [Option(("-p", "--no-progress"), "no_progress", "flag")],
                              stop_at_positional=False, warnings=ctx.warnings)
    ctx.flush_warnings()
    if len(positionals) != 3:
        raise UsageError("Missing argument '<address> <size> <filename>'.", usage)
    address = parse_int(positionals[0], "<address>")
    size = parse_int(positionals[1], "<size>")
    path = positionals[2]
    board = ctx.connect(globals_["port"], globals_["chip"])
    ctx.require_download_mode(board, "read-flash")
    if address < 0 or size < 0 or address + size > FLASH_SIZE:
        raise FatalError(f"Reading {size} bytes at {address:#x} goes past the end of the flash.")
    data = board.read_flash(address, size)
    ctx.link.request(*links.REGISTER_WRITE)  # the read request
    for done in range(1024, size + 1024, 1024):
        ctx.link.stream(min(done, size) - (done - 1024))
        done = min(done, size)
        bar = "=" * int(30 * done / max(size, 1))
        sys.stdout.write(f"\rReading from 0x{address + done - min(1024, done):08x} "
                         f"[{bar:<30}] {100.0 * done / max(size, 1):5.1f}% {done}/{size} bytes... \n")
    ctx.link.stream(16)  # the MD5 the stub sends after the data
    with open(path, "wb") as f:
        f.write(data)
    out(f"Read {size} bytes from 0x{address:08x} in 0.1 seconds ({size * 80 / 1000:.1f} kbit/s) "
        f"to '{path}'.")
    _after(ctx, board, globals_["after"])
    return 0


def _erase_flash(ctx, globals_, args):
    usage = f"{TOOL} erase-flash [OPTIONS]"
    values, extra, _ = parse(args, ERASE_FLASH_OPTIONS, stop_at_positional=False,
                             warnings=ctx.warnings)
    ctx.flush_warnings()
    if extra:
        raise UsageError(f"Got unexpected extra argument ({extra[0]})", usage)
    # Secure Download Mode refuses the command when connecting (version 5),
    # before any check of its own, so --force does not get past it.
    board = ctx.connect(globals_["port"], globals_["chip"])
    # Erasing a board whose flash encryption is on leaves it nothing it can
    # decrypt and boot, so the tool wants --force. Flash encryption is the
    # only security feature modelled here; the wording is esptool's own.
    # Version 4 in Secure Download Mode cannot read the eFuses to check.
    if board.encryption_enabled() and not values["force"] and not board.secure_download_mode():
        raise FatalError("Active security features detected, erasing flash is disabled as a "
                         "safety measure. Use --force to override, please use with caution, "
                         "otherwise it may brick your device!")
    out("Erasing flash memory (this may take a while)...")
    ctx.require_download_mode(board, "erase-flash")  # no function of the ROM
    if not ctx.on_stub:  # --no-stub: the ROM has no chip erase
        raise FatalError(f"{board.chip.name} ROM does not support function erase_flash.")
    # The chip's own erase time is not priced (as no write time is).
    ctx.link.request(*links.REGISTER_WRITE)
    started = time.monotonic()
    # The whole flash back to 0xFF; the eFuses stay as they are.
    board.erase_all()
    seconds = max(time.monotonic() - started, 0.1)
    out(f"Flash memory erased successfully in {seconds:.1f} seconds.")
    _after(ctx, board, globals_["after"])
    return 0


def _encryption_key_for_write(board):
    """The key an encrypted write uses, after the checks esptool makes first."""
    if board.manual_encrypt_disabled():
        raise FatalError("This chip has encrypt functionality in UART download mode disabled. "
                         "This is the Flash Encryption configuration for Production mode "
                         "instead of Development mode.")
    if not board.flash_crypt_config_ok():
        out(f"Unexpected FLASH_CRYPT_CONFIG value: {board.efuse('FLASH_CRYPT_CONFIG'):#x}")
    key = board.flash_encryption_key()
    if key is None:
        out("Flash encryption key is not programmed.")
    if key is None or not board.flash_crypt_config_ok():
        raise FatalError("Can't perform encrypted flash write, consult Flash Encryption "
                         "documentation for more information.")
    return key


def _set_flash_params(chip, address, data, values):
    """What write-flash writes at the bootloader's address: the image header's
    flash mode, frequency and size changed to the ones given, unless `keep`
    (`detect` is the detected size)."""
    if address != chip.bootloader_addr or len(data) < 4 or data[0] != 0xE9:
        return data
    mode, freq, size = data[2], data[3] & 0x0F, data[3] >> 4
    if values["flash_mode"] != "keep":
        mode = FLASH_MODES[values["flash_mode"]]
    if values["flash_freq"] != "keep":
        freq = FLASH_FREQS[values["flash_freq"]]
    if values["flash_size"] != "keep":
        wanted = DETECTED_SIZE if values["flash_size"] == "detect" else values["flash_size"]
        size = FLASH_SIZE_CODES[wanted]
    params = bytes([mode, size << 4 | freq])
    if params == data[2:4]:
        return data
    out(f"Flash params set to 0x{params[0]:02x}{params[1]:02x}.")
    return data[:2] + params + data[4:]


def _check_fit(images, size):
    for address, path, data in images:
        if address + len(data) > size:
            raise FatalError(f"File {path} (length {len(data)}) at offset {address} will not fit "
                             f"in {size} bytes of flash. Change the --flash-size argument, "
                             f"or flashing address.")


def _write_flash(ctx, globals_, args):
    values, images, usage = _image_command(ctx, "write-flash", WRITE_FLASH_OPTIONS, args)
    if values["compress"] and values["no_compress"]:
        raise UsageError("Options --compress and --no-compress are mutually exclusive.", usage)

    board = ctx.connect(globals_["port"], globals_["chip"])
    chip = board.chip
    secure_download = board.secure_download_mode()
    key = _encryption_key_for_write(board) if values["encrypt"] else None
    if not values["encrypt"] and not values["force"]:
        flash_guard.refuse_plaintext_write(board)
    rom_size = None
    if secure_download:
        rom_size = flash_guard.secure_download_flash_size(values["flash_size"])
        if values["flash_size"] != "keep":
            _check_fit(images, rom_size)
    elif values["flash_size"] == "detect":
        out("Configuring flash size...")
        out("Auto-detected flash size: 4MB")
    _check_fit(images, FLASH_SIZE)
    if not secure_download:
        images = [(address, path, _set_flash_params(chip, address, data, values))
                  for address, path, data in images]
    # As esptool decides: compressed where its stub runs, which it cannot in
    # Secure Download Mode (the ROM there takes uncompressed writes only).
    compress = values["compress"] or (not values["no_compress"] and
                                      not board.secure_download_mode())
    if key is not None and dialect(TOOL_VERSION) == 4:
        compress = False  # version 4 writes encrypted images uncompressed
    write_size = STUB_WRITE_SIZE if ctx.on_stub else ROM_WRITE_SIZE
    die = board.fault["kind"] == "die-mid-write"
    stall = board.fault["kind"] == "stall-mid-write"
    for address, path, data in images:
        if key is not None:
            # Padded with 0xFF to the chip's encryption block: 32 bytes on
            # the ESP32, 16 on the others.
            unit = 32 if chip.scheme == "esp32" else 16
            data = data + b"\xff" * (-len(data) % unit)
            data = crypto.encrypt(chip.scheme, key, address, data)
        if secure_download:
            # The header would need the chip's own size, which nothing here
            # can ask: left as it is.
            out("Warning: Security features enabled, so not changing any flash settings.")
        end = address + max(len(data), 1) - 1
        out(f"Flash will be erased from 0x{address:08x} to 0x{end | 0xfff:08x}...")
        if rom_size is not None:
            flash_guard.refuse_past_rom_size(address, len(data), rom_size)
        # Until this image is written whole, the board holds a cut image:
        # a tool stopped or killed before the end leaves it unbootable.
        board.write_started(address, len(data))
        started = time.monotonic()
        ctx.link.request(*links.FLASH_BEGIN)
        packed = len(data)
        if compress:
            packed = len(zlib.compress(data, 9))
            out(f"Compressed {len(data)} bytes to {packed}...")
        packets = -(-packed // write_size)
        step = 0x4000
        for offset in range(0, max(len(data), 1), step):
            if (die or stall) and offset >= len(data) // 2:
                board.write_flash(address, data[:offset])
                if stall:  # the board stops answering and the tool waits
                    # Said as a pause is, so that a test can act on the stall
                    # itself rather than on the write's start.
                    with open(paused_marker(board.port), "w", encoding="utf-8") as f:
                        f.write(str(os.getpid()))
                    while True:
                        time.sleep(3600)
                raise FatalError("Serial data stream stopped: Possible serial noise or "
                                 "corruption.")
            # What goes over the line: this block's share of the (compressed) image.
            share = min(step, len(data) - offset) / max(len(data), 1)
            ctx.link.transfer(packed * share, packets * share)
            if not values["no_progress"]:
                done = min(offset + step, len(data))
                bar = "=" * int(30 * done / max(len(data), 1))
                bar = (bar[:-1] + ">") if bar and done < len(data) else bar
                percent = 100.0 * done / max(len(data), 1)
                sys.stdout.write(f"\rWriting at 0x{address + offset:08x} [{bar:<30}] "
                                 f"{percent:5.1f}% {done}/{len(data)} bytes... \n")
                sys.stdout.flush()
            delay = step_delay()
            if delay:
                time.sleep(delay)
        board.write_flash(address, data)
        board.write_ended(address)
        seconds = max(time.monotonic() - started, 0.1)
        rate = len(data) * 8 / seconds / 1000
        if compress:
            out(f"Wrote {len(data)} bytes ({packed} compressed) at 0x{address:08x} in "
                f"{seconds:.1f} seconds ({rate:.1f} kbit/s).")
        else:
            out(f"Wrote {len(data)} bytes at 0x{address:08x} in {seconds:.1f} seconds "
                f"({rate:.1f} kbit/s).")
        if key is not None or board.secure_download_mode():
            out("Cannot verify written data if encrypted or in secure download mode.")
        else:
            ctx.link.request(*links.FLASH_MD5)
            out("Hash of data verified.")
        out()
    _after(ctx, board, globals_["after"])
    return 0
