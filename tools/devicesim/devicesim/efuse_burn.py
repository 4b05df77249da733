"""espefuse's burn-efuse and write-protect-efuse: what each checks, prints
and changes on the board, and how it reads the eFuses back afterwards.

Each command is planned first (every refusal raised before anything is
burned), then printed, then applied; `Burn.check()` is espefuse's read-back
after the burn ("Checking eFuses...").
"""

from .chips import find_efuse, write_protect_group, write_protectable
from .toolbase import FatalError, UsageError, out, parse_int, version_at_least

TOOL = "espefuse"
SECURE_DOWNLOAD = "ENABLE_SECURITY_DOWNLOAD"

# What espefuse burns in a second BLOCK0 burn at the end of a batch, after
# the rest ("Burn postponed eFuses from BLOCK0."): from 4.8 on, as the facts
# record it; 4.7 burns a batch in one go.
POSTPONED = {
    "esp32": ("WR_DIS", "RD_DIS", "UART_DOWNLOAD_DIS", "ABS_DONE_1", "FLASH_CRYPT_CNT"),
    "other": ("WR_DIS", "RD_DIS", "ENABLE_SECURITY_DOWNLOAD", "DIS_DOWNLOAD_MODE",
              "SPI_BOOT_CRYPT_CNT", "SECURE_BOOT_EN"),
}


def postponed_names(chip):
    if not version_at_least(4, 8):
        return ()
    return POSTPONED["esp32" if chip.chip_id == "esp32" else "other"]


def bitstring(fuse, value):
    """A value as espefuse prints an eFuse's bits: binary unless the width is
    a multiple of four (then hexadecimal), zero-padded to the width."""
    if fuse.bits % 4:
        return f"0b{value:0{fuse.bits}b}"
    return f"0x{value:0{fuse.bits // 4}x}"


class Burn:
    """A planned burn: `names` are the eFuses it burns (what a burn fault
    names), `changes` whether any bit changes at all, `secure_download`
    whether it switches Secure Download Mode on. `first_part`, where the
    tool postpones some of the batch, burns only the rest (what a tool
    killed between the two BLOCK0 burns leaves); else it is None."""

    def __init__(self, names, changes, apply, check, secure_download=False, first_part=None):
        self.names = names
        self.changes = changes
        self.apply = apply
        self.check = check
        self.secure_download = secure_download
        self.first_part = first_part


def burn_efuse(board, args):
    chip = board.chip
    usage = f"{TOOL} burn-efuse [OPTIONS] [EFUSE_NAME VALUE]..."
    if not args or len(args) % 2:
        raise UsageError("Invalid value for '[<EFUSE_NAME> <VALUE>] ...': expected pairs of an "
                         "eFuse name and a value.", usage)
    plans = []
    for i in range(0, len(args), 2):
        fuse = find_efuse(chip, args[i])
        if fuse is None:
            names = " ".join(f.name for f in chip.efuses)
            raise UsageError(f"Invalid value for '[<EFUSE_NAME> <VALUE>] ...': Invalid eFuse "
                             f"name '{args[i]}'. Available eFuse names: [{names}]", usage)
        value = parse_int(args[i + 1], "[<EFUSE_NAME> <VALUE>] ...")
        if value < 0 or value >= 1 << fuse.bits:
            raise FatalError(f"{fuse.name}: the value {args[i + 1]} does not fit in "
                             f"{fuse.bits} bit(s).")
        plans.append((fuse, board.efuse(fuse.name), value))
    _check_duplicates([fuse.name for fuse, _, _ in plans])
    for fuse, old, value in plans:
        # As espefuse judges a new value: bits all burned already is "the same
        # value" (no burn); else clearing a bit is refused (not in RD_DIS, a bit
        # per block, where a value may leave out blocks protected before), then
        # a write-protected eFuse is.
        if value & old == value:
            continue
        if old & ~value and fuse.name != "RD_DIS":
            raise FatalError(f"\tNew value contains some bits that cannot be cleared "
                             f"(value will be {bitstring(fuse, old | value)})")
        if board.is_write_protected(fuse.name):
            raise FatalError(f"\t{fuse.name} is write-protected. Burn is not possible.")

    out("The eFuses to burn:")
    out("  from BLOCK0")
    for fuse, _, _ in plans:
        out(f"     - {fuse.name}")
    out()
    out("Burning eFuses:")
    for fuse, old, value in plans:
        out(f"    - '{fuse.name}' ({fuse.description}) {bitstring(fuse, old)} -> "
            f"{bitstring(fuse, value)}")
        if value & old == value and (value or old):
            out(f"\tThe same value for {fuse.name} is already burned. Do not change the eFuse.")
    out()
    if any(fuse.name == SECURE_DOWNLOAD for fuse, _, _ in plans):
        # Read back it cannot be: the board is in Secure Download Mode at once.
        out("ENABLE_SECURITY_DOWNLOAD -> 1: eFuses will not be read back for confirmation "
            "because this mode disables any SRAM and register operations.")
        out("                               espefuse will not work.")
        out("                               esptool can read/write only flash.")
    _check_all_blocks()

    def apply():
        for fuse, old, value in plans:
            board.set_efuse(fuse.name, old | value)

    # Split only where both parts burn something.
    changing = [fuse.name for fuse, old, value in plans if value & ~old]
    held_back = set(postponed_names(chip))
    first = [name for name in changing if name not in held_back]
    first_part = None
    if first and len(first) < len(changing):
        def first_part(target):
            for fuse, old, value in plans:
                if fuse.name in first:
                    target.set_efuse(fuse.name, old | value)

    def check():
        # Read back and compared with what was asked: a value whose bits were
        # all burned already but which is not the value held (1 asked of a
        # counter at 0b111) fails here, as it does with espefuse.
        out("Checking eFuses...")
        failed = False
        for fuse, _, value in plans:
            held = board.efuse(fuse.name)
            if held != value:
                out(f"{bitstring(fuse, held)} -> {bitstring(fuse, value)} Efuse {fuse.name} "
                    "failed to burn. Protected?")
                failed = True
        if failed:
            raise FatalError("The burn was not successful.")

    changes = any(value & ~old for _, old, value in plans)
    secure_download = any(fuse.name == SECURE_DOWNLOAD and value & ~old
                          for fuse, old, value in plans)
    return Burn([fuse.name for fuse, _, _ in plans], changes, apply, check, secure_download,
                first_part)


def write_protect_efuse(board, args):
    chip = board.chip
    usage = f"{TOOL} write-protect-efuse [OPTIONS] EFUSE_NAME..."
    if not args:
        raise UsageError("Missing argument 'EFUSE_NAME...'.", usage)
    names = []
    for name in args:
        own = write_protectable(chip, name)
        if own is None:
            choices = ["MAC"] + [n for f in chip.efuses for n in (f.name,) + f.aliases] + \
                [b.name for b in chip.key_blocks]
            listed = ", ".join(f"'{c}'" for c in choices)
            raise UsageError(f"Invalid value for 'EFUSE_NAME...': '{name}' is not one of "
                             f"{listed}.", usage)
        names.append(own)
    _check_duplicates(names)
    # Judged on the eFuses as read before the burn, as espefuse does: two
    # names of one group in one run both write-disable it.
    protect = [name for name in names if not board.is_write_protected(name)]
    for name in names:
        if name not in protect:
            out(f"Efuse {name} is already write protected.")
            continue
        group = write_protect_group(chip, name)
        plural = "s" if len(group) > 1 else ""
        out(f"Permanently write-disabling eFuse{plural} {', '.join(group)}")
    _check_all_blocks()

    def apply():
        for name in protect:
            board.protect(name, write=True)

    def check():
        out("Checking eFuses...")
        for name in names:
            if not board.is_write_protected(name):
                out(f"Efuse {name} is not write-protected.")
                raise FatalError("The burn was not successful.")

    return Burn(names, bool(protect), apply, check)


def secure_download_reached():
    """What espefuse says when its read-back finds the board in Secure
    Download Mode, which it itself switched on: it reconnects, sees the
    mode, and ends without reading anything back, successfully."""
    out("Established a connection with the chip.")
    out("Secure download mode is enabled.")
    out("espefuse can not continue to work in Secure download mode.")
    out("ENABLE_SECURITY_DOWNLOAD is enabled.")
    out("Successful.")


def _check_all_blocks():
    out()
    out("Check all blocks for burn...")
    out("idx, BLOCK_NAME,          Conclusion")


def _check_duplicates(names):
    repeated = [name for i, name in enumerate(names) if name in names[:i]]
    if repeated:
        raise FatalError(f"Found repeated {repeated} in the name list.")
