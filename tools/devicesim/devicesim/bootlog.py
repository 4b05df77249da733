"""A simulated board's serial port for its boot log: a pseudo-terminal on
which the board's boot log appears after each reset into its firmware
(esptool's hard reset), as a real board prints it on its UART.

    python3 -m devicesim serve-boot --chip esp32s3 [--mac M]

prints the port (e.g. /dev/pts/7) on its first line, creates a fresh board on
it and serves it until it is stopped. Tools use that name as the port as with
any board; a program that opens it reads the boot log.

    python3 -m devicesim serve-boot --existing [--follow]

serves every board that exists, each on a pseudo-terminal of its own, and
names it by a link `<SKARVEL_SIM_DIR>/tty/<port>` to the terminal (removed
when it stops): the demo's boards keep their names (SIM-ESP32S3), and a
program that wants a board's boot log follows the link. With --follow it
also serves each board created while it runs (as the demo's window stays
open while boards are added), and runs until it is stopped.

A pseudo-terminal has no modem lines: setting DTR or RTS on it fails, as it
does here.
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


class _Terminal:
    """One board's pseudo-terminal and how many of its restarts were shown."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        # Raw: the bytes arrive as the board sends them, nothing echoed or changed.
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        self.seen = None


# How often a following server looks for boards created since.
DISCOVER_SECONDS = 0.5


def _show_boots(terminals, discover=None):
    """Writes each board's boot log after each of its restarts; returns when
    no board is left, or, with `discover` (called now and then to add the
    boards created since), only when stopped."""
    looked = 0.0
    while True:
        time.sleep(POLL_SECONDS)
        if discover is not None and time.monotonic() - looked >= DISCOVER_SECONDS:
            discover()
            looked = time.monotonic()
        alive = discover is not None
        for port, terminal in terminals.items():
            board = Board.open(port, lock=False)
            if board is None:
                continue
            alive = True
            resets = board.state.get("resets", 0)
            if terminal.seen is None:
                terminal.seen = resets
            if resets == terminal.seen:
                continue
            terminal.seen = resets
            time.sleep(FIRST_LINE_DELAY)
            # What nobody read of an earlier boot is gone, as on a real line.
            termios.tcflush(terminal.slave, termios.TCIFLUSH)
            for line in board.boot_log():
                os.write(terminal.master, line + b"\r\n")
                time.sleep(LINE_GAP)
        if not alive:
            return 0


def serve(chip_id, mac=None, crystal=40):
    terminal = _Terminal()
    port = terminal.name
    boards.create(port, chip_id, mac, replace=True, crystal=crystal)
    terminal.seen = 0
    print(port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        return _show_boots({port: terminal})
    finally:
        boards.remove(port)


def serve_existing(follow=False):
    links = os.path.join(boards.sim_dir(), "tty")
    os.makedirs(links, exist_ok=True)
    terminals = {}

    def add_new_boards():
        for port in boards.board_ports():
            if port in terminals or "/" in port or os.sep in port:
                continue  # served already, or a pseudo-terminal served by its own serve-boot
            board = Board.open(port, lock=False)
            if board is None:
                continue
            terminal = _Terminal()
            # Restarts from now on are shown, whenever the first look comes.
            terminal.seen = board.state.get("resets", 0)
            link = os.path.join(links, port)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(terminal.name, link)
            terminals[port] = terminal
            print(f"{port}\t{terminal.name}", flush=True)

    add_new_boards()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(0))
    try:
        return _show_boots(terminals, add_new_boards if follow else None)
    finally:
        for port, terminal in terminals.items():
            link = os.path.join(links, port)
            if os.path.islink(link) and os.readlink(link) == terminal.name:
                os.remove(link)
