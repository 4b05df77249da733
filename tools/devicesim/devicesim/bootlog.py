"""A simulated board's serial port for its boot log: a pseudo-terminal whose
name is the board's port, on which the board's boot log appears after each
reset into its firmware (esptool's hard reset), as a real board prints it on
its UART.

    python3 -m devicesim serve-boot --chip esp32s3 [--mac M]

prints the port (e.g. /dev/pts/7) on its first line, creates a fresh board on
it and serves it until it is stopped. Tools use that name as the port as with
any board; a program that opens it reads the boot log. A pseudo-terminal has
no modem lines: setting DTR or RTS on it fails, as it does here.
"""

import os
import signal
import sys
import termios
import time
import tty

from . import board as boards
from .board import Board

POLL_SECONDS = 0.05
# A real board starts printing some time after the reset: time for the one
# who reset it to open the port.
FIRST_LINE_DELAY = 0.3
LINE_GAP = 0.05


def serve(chip_id, mac=None):
    master, slave = os.openpty()
    # Raw: the bytes arrive as the board sends them, nothing echoed or changed.
    tty.setraw(slave)
    port = os.ttyname(slave)
    boards.create(port, chip_id, mac, replace=True)
    print(port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    seen = 0
    try:
        while True:
            time.sleep(POLL_SECONDS)
            board = Board.open(port, lock=False)
            if board is None:
                return 0
            resets = board.state.get("resets", 0)
            if resets == seen:
                continue
            seen = resets
            time.sleep(FIRST_LINE_DELAY)
            # What nobody read of an earlier boot is gone, as on a real line.
            termios.tcflush(slave, termios.TCIFLUSH)
            for line in board.boot_log():
                os.write(master, line + b"\r\n")
                time.sleep(LINE_GAP)
    finally:
        boards.remove(port)
