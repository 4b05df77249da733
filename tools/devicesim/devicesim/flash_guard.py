"""What esptool's write-flash checks on a board in release mode or in
Secure Download Mode, worded as each version words it.

A plaintext write (no --encrypt) to such a board is refused unless --force:
the chip would decrypt the plaintext and not boot. With --force the bytes go
in as given, which is how an image encrypted on the computer with the
board's key is written.

In Secure Download Mode esptool cannot ask the flash chip its size: the ROM
takes the flash as 2 MB unless --flash-size names a size (`keep` sets
nothing, `detect` is refused), and an erase that reaches past that size
fails at the ROM's flash-begin answer.
"""

from .dialects import dialect, version_tuple
from .toolbase import TOOL_VERSION, FatalError, out

ROM_DEFAULT_FLASH_SIZE = 2 * 1024 * 1024


def _version4():
    return dialect(TOOL_VERSION) == 4


def _force_words():
    if _version4():
        return "Use --force to override the warning."
    return "Use the force argument to override the warning."


def _prefix():
    # "WARNING: " in front of both refusals until 5.2 dropped it.
    return "WARNING: " if _version4() or version_tuple(TOOL_VERSION) < (5, 2) else ""


def refuse_plaintext_write(board):
    """Raises esptool's refusal of a write without --encrypt or --force."""
    if not board.encryption_enabled():
        return
    if board.secure_download_mode():
        # Seen in get-security-info's crypt count, all the ROM tells here.
        raise FatalError(f"{_prefix()}Detected flash encryption and secure download mode "
                         "enabled.\nFlashing plaintext binary may brick your device! "
                         f"{_force_words()}")
    if board.manual_encrypt_disabled():
        if _version4() or version_tuple(TOOL_VERSION) < (5, 3):
            raise FatalError(f"{_prefix()}Detected flash encryption enabled and download manual "
                             "encrypt disabled.\nFlashing plaintext binary may brick your "
                             f"device! {_force_words()}")
        raise FatalError("Detected flash encryption enabled and download manual encrypt "
                         "disabled.\nData must be encrypted appropriately before flashing.\n"
                         f"Flashing plaintext data may brick your device! {_force_words()}")


def size_bytes(name):
    """Bytes of a --flash-size choice such as 4MB, 512KB or 2MB-c1."""
    number = name.split("-")[0]
    unit = 1024 * 1024 if number.endswith("MB") else 1024
    return int(number[:-2]) * unit


def secure_download_flash_size(flash_size):
    """The flash size the ROM works with in Secure Download Mode, after
    esptool's lines about it: 2 MB unless a size is given."""
    out("Configuring flash size...")
    if flash_size == "detect":
        raise FatalError("Detecting flash size is not supported in secure download mode. "
                         "Need to manually specify flash size.")
    if flash_size == "keep":
        out("Note: In case of failure, please set a specific flash size.")
        return ROM_DEFAULT_FLASH_SIZE
    return size_bytes(flash_size)


def refuse_past_rom_size(address, size, rom_size):
    """The ROM's answer to a flash-begin whose erase reaches past its size."""
    if address + size <= rom_size:
        return
    if _version4():
        raise FatalError("Failed to enter Flash download mode (result was 0106: Operation or "
                         "feature not supported)")
    meaning = ("Operation or feature not supported" if version_tuple(TOOL_VERSION) < (5, 1)
               else "Message is ok, but the running result is wrong")
    raise FatalError(f"Failed to enter flash download mode (result was 0106: {meaning})")
