"""What a simulated board's chip runs between tool runs, and the price of
every step of a tool's talk with it.

A board's record keeps, under "link", what its chip runs: its firmware
("app": after a power-up or a hard reset), the ROM's download mode ("rom")
or esptool's flasher stub ("stub"), or nothing ("off": unplugged); and the
baud that program listens at. A ROM just reset listens at any baud (None):
it takes its baud from the first SYNC, as esptool's loader says ("The ROM
auto-bauds"). Only the ROM and the stub answer, and only at their baud.
Counters say what the tools did to the chip; "seconds" is the priced time
of all runs on the board (README, "One connection for several runs").

The price model turns each reset, SYNC, stub upload, baud change, request
and byte into seconds, at 10 bits a byte (start bit, 8 data bits, stop
bit); with SKARVEL_SIM_REALTIME=1 a run sleeps for them as it goes.
"""

import os
import time

ROM_BAUD = 115200  # esptool's ESP_ROM_BAUD: its default, and the highest it syncs at

# The stubs of esptool 5.3.1, text and data (the facts).
STUB_BYTES = {"esp32": 3696, "esp32s2": 4636, "esp32s3": 5928, "esp32c2": 3520,
              "esp32c3": 3972, "esp32c6": 3888, "esp32h2": 3888, "esp32p4": 5560}

# 32-bit words of eFuse blocks, from espefuse 5.3.1's block tables
# (mem_definition.py): BLOCK0, and all blocks together.
BLOCK0_WORDS = {"esp32": 7, "esp32c2": 2}
ALL_WORDS = {"esp32": 7 + 3 * 8, "esp32c2": 2 + 3 + 8 + 8}
XTS_BLOCK0_WORDS, XTS_ALL_WORDS = 6, 6 + 6 + 8 + 8 + 6 * 8 + 8
KEY_BLOCK_WORDS = 8

# Seconds, read from esptool's source (reset.py, loader.py).
RESET_SECONDS = 0.15        # EN held low 0.1 s, then IO0 held 0.05 s for the strapping pins
USB_RESET_SECONDS = 0.3     # the USB-Serial-JTAG sequence: three steps of 0.1 s
HARD_RESET_SECONDS = 0.1    # EN held low 0.1 s, then the firmware boots
WATCHDOG_SECONDS = 0.5      # esptool waits this long for the watchdog to reset the chip
SYNC_SECONDS = 0.1          # SYNC_TIMEOUT: the ROM's start and its answers to one SYNC
SYNC_RETRY_SECONDS = 0.05   # the pause after a SYNC nobody answered
SYNC_TRIES = 5              # SYNCs per connect attempt
REPLY_TIMEOUT_SECONDS = 3.0  # DEFAULT_TIMEOUT: how long a request waits for its answer
BAUD_SETTLE_SECONDS = 0.05  # change_baud's pause for the noise of the change
# Assumed (the facts give 1 to 16 ms for USB-serial adapters): the wait of
# each request and its answer on the adapter.
LATENCY_SECONDS = 0.002


def slip(size):
    """Bytes on the line for a packet of `size` bytes: SLIP's two frame
    bytes, and about one escaped byte in 128 (0xC0 and 0xDB, each 1/256 of
    random-looking data; an assumption)."""
    return size + 2 + size // 128


ANSWER = slip(8 + 4)                 # a response header with its status bytes
REGISTER_READ = (slip(8 + 4), ANSWER)
REGISTER_WRITE = (slip(8 + 16), ANSWER)
FLASH_BEGIN = (slip(8 + 16), ANSWER)
FLASH_MD5 = (slip(8 + 16), slip(8 + 16 + 2))
SYNC_BYTES = slip(8 + 36) + 8 * ANSWER  # one SYNC, eight answers
BAUD_REQUEST = (slip(8 + 8), ANSWER)
DATA_HEADER = 8 + 16                 # command header and the data block's header
# Register reads behind esptool's connect lines (chip detection, description,
# features, crystal, MAC, USB mode): an assumption, the source reads a
# handful that differ per chip.
CONNECT_READS = 8
EFUSE_PROGRAM_REQUESTS = 4           # per burned block: set up, program, wait, re-read


def realtime():
    return os.environ.get("SKARVEL_SIM_REALTIME", "") == "1"


def fresh():
    """A chip as powered up: its firmware runs."""
    return {"running": "app", "baud": None, "runs": 0, "resets": 0, "syncs": 0,
            "failed_connects": 0, "stub_uploads": 0, "baud_changes": 0, "app_starts": 0,
            "seconds": 0.0}


COUNTERS = [k for k in fresh() if k not in ("running", "baud")]


def state_of(board_state):
    """The board's link state, made for a board saved before it was kept."""
    link = board_state.setdefault("link", fresh())
    for key, value in fresh().items():
        link.setdefault(key, value)
    return link


def zero_counters(board_state):
    link = state_of(board_state)
    for key in COUNTERS:
        link[key] = 0.0 if key == "seconds" else 0


def power_off(board_state):
    """Unplugged: nothing runs, so no stub is left for a later run."""
    state_of(board_state).update(running="off", baud=None)


def power_on(board_state):
    """Plugged back: the chip boots its firmware."""
    link = state_of(board_state)
    if link["running"] == "off":
        link.update(running="app", baud=None)


def efuse_words(chip_id, block=None):
    """Words of one eFuse block (None: of all blocks) of the chip."""
    if block is None:
        return ALL_WORDS.get(chip_id, XTS_ALL_WORDS)
    if block == 0:
        return BLOCK0_WORDS.get(chip_id, XTS_BLOCK0_WORDS)
    return KEY_BLOCK_WORDS


def stub_upload_bytes(chip_id):
    """The stub upload on the line: two segments (text and data), each a
    MEM_BEGIN and one MEM_DATA with its 16-byte header (each fits a 6 KiB
    RAM block), then MEM_END and the stub's "OHAI"; each request answered."""
    size = STUB_BYTES[chip_id]
    begin = sum(REGISTER_WRITE)
    data = slip(DATA_HEADER) + ANSWER
    end = slip(8 + 8) + ANSWER + slip(4)
    return 2 * (begin + data) + size + size // 128 + end


STUB_UPLOAD_REQUESTS = 5


class Link:
    """One tool run's end of the line to a board's chip."""

    def __init__(self, board):
        self.board = board
        self.chip = state_of(board.state)
        self.baud = ROM_BAUD    # the computer's side in this run
        self.stub_found = False  # the SYNC was answered by a running stub

    # -- prices ---------------------------------------------------------------

    def spend(self, seconds):
        self.chip["seconds"] = round(self.chip["seconds"] + seconds, 6)
        if realtime() and seconds > 0:
            time.sleep(seconds)

    def request(self, sent=REGISTER_READ[0], answered=REGISTER_READ[1], count=1):
        """`count` requests of `sent` bytes, each answered with `answered`."""
        self.spend(count * ((sent + answered) * 10 / self.baud + LATENCY_SECONDS))

    def transfer(self, payload, packets=1.0):
        """Data sent in `packets` requests (flash data blocks), each answered."""
        framing = packets * (slip(DATA_HEADER) + ANSWER)
        self.spend((payload + payload / 128 + framing) * 10 / self.baud
                   + packets * LATENCY_SECONDS)

    def stream(self, size):
        """Data the stub streams back (read-flash): 4 KiB packets, each
        acknowledged while the next one comes, so waiting only for the bytes."""
        self.spend((size + size / 128 + size / 4096 * 2) * 10 / self.baud)

    def _count(self, name):
        self.chip[name] += 1

    # -- what answers -----------------------------------------------------------

    def _listens(self, synced):
        running, baud = self.chip["running"], self.chip["baud"]
        if running == "rom" and baud is None:
            return synced  # a ROM just reset learns the baud from a SYNC
        return running in ("rom", "stub") and baud == self.baud

    def _firmware_started(self):
        self.chip.update(running="app", baud=None)
        self._count("app_starts")

    def reset(self, usb=False):
        """DTR/RTS into download mode. A chip whose download mode is burned
        off boots its firmware instead."""
        self._count("resets")
        self.spend(USB_RESET_SECONDS if usb else RESET_SECONDS)
        if self.board.download_disabled():
            self._firmware_started()
        else:
            self.chip.update(running="rom", baud=None)

    def connect(self, before, baud, attempts, replies):
        """esptool's connect at `baud` (also espefuse's): None when the chip
        answers, else "sync" (no answer to any SYNC) or "reply" (without a
        SYNC, no answer to the first request, after `replies` time-outs)."""
        self.baud = baud
        if before == "no-reset-no-sync":
            if self._listens(synced=False):
                return None
            self.spend(replies * REPLY_TIMEOUT_SECONDS)
            self._count("failed_connects")
            return "reply"
        # esptool tries for ever with 0 or fewer attempts; here that is the
        # default 7 (a board that never answers is the "hang" fault's).
        for _ in range(attempts if attempts > 0 else 7):
            if before != "no-reset":
                self.reset(usb=before == "usb-reset")
            if self._listens(synced=True):
                self.spend(SYNC_SECONDS)
                self.request(SYNC_BYTES, 0)
                self._count("syncs")
                self.stub_found = self.chip["running"] == "stub"
                self.chip["baud"] = baud
                return None
            self.spend(SYNC_TRIES * (SYNC_SECONDS + SYNC_RETRY_SECONDS))
        self._count("failed_connects")
        return "sync"

    def upload_stub(self, chip_id):
        """The stub into RAM and started, at the link's baud."""
        self.spend(stub_upload_bytes(chip_id) * 10 / self.baud
                   + STUB_UPLOAD_REQUESTS * LATENCY_SECONDS)
        self._count("stub_uploads")
        self.chip.update(running="stub", baud=self.baud)

    def change_baud(self, baud):
        self.request(*BAUD_REQUEST)
        self.spend(BAUD_SETTLE_SECONDS)
        self._count("baud_changes")
        self.baud = baud
        self.chip["baud"] = baud

    # -- what a run leaves running ----------------------------------------------

    # A reset after a run counts as a start of the firmware ("app_starts");
    # "resets" counts the resets into download mode that connects make.

    def hard_reset(self):
        self.spend(HARD_RESET_SECONDS)
        self._firmware_started()

    def watchdog_reset(self):
        self.request(*REGISTER_WRITE, count=4)
        self.spend(WATCHDOG_SECONDS)
        self._firmware_started()

    def back_to_rom(self):
        """The stub's soft reset into the ROM (flash begin, flash end with
        reboot): a ROM just started, which takes the next SYNC at any baud."""
        self.request(*FLASH_BEGIN, count=2)
        self.chip.update(running="rom", baud=None)

    def run_firmware(self):
        """The ROM told to run the firmware (flash begin, flash end)."""
        self.request(*FLASH_BEGIN, count=2)
        self._firmware_started()

    # -- espefuse -----------------------------------------------------------------

    def read_efuses(self, chip_id):
        """Every eFuse block, one register read per word."""
        self.request(count=efuse_words(chip_id))

    def burn_block(self, chip_id, block):
        """One block's write registers, one write per word, then programmed."""
        self.request(*REGISTER_WRITE, count=efuse_words(chip_id, block) + EFUSE_PROGRAM_REQUESTS)
