#!/usr/bin/python3
"""The power board of the whole-station simulation, on its side of the controller's serial line
(a socat pseudo-terminal pair): frames 0xAA (controller to board) and 0xBB (board to controller),
msg_id, command, length, data, CRC-16/MODBUS over the frame before it, high byte first.

It sends its boot notice (230 bytes of identity) every 3 s until the controller answers it (the
controller may open its port after the board's first notice), and a heartbeat of gun 1 every
--heart-ms. Every frame read is printed as "rx <cmd> <msg_id> <data hex>" (flushed at once);
every frame sent as "tx <cmd> <msg_id> <data hex>". A start by the station's card reader (command
1B, start type 3) is answered with the board's authorisation request (03) for that card; a record
read (24) with the record it names (device information, currents, voltages, energy). Commands, one per line, from --control (a
named pipe the simulation writes):
  meter <gun> <energy in 0.01 kWh>     a meter-value message (COM_METER)
  send <cmd hex> <data hex>            any frame
  boot                                 the boot notice again

  power_board.py --port PTY --control FIFO [--heart-ms N]
"""
import argparse
import itertools
import os
import select
import termios
import time
import tty

COM_BOOT, COM_HEART, COM_PWR_AUTHRLY, COM_METER, COM_OCPP_ASKAUTH = 0x00, 0x01, 0x03, 0x04, 0x1B
START_BY_CARD = 3
COM_CHARGER_READ = 0x24


def be16(*values):
    return b"".join(v.to_bytes(2, "big") for v in values)


# The records the controller may read (command 24 with the connector and the record's code):
# device information (one phase, 32 A rated, 230 V), phase currents, phase voltages, energy.
READS = {
    0x30: bytes([1, 1, 0, 0, 0, 1, 1, 0, 0, 0]) + be16(3200, 3200, 23000, 26400, 18700, 100),
    0x31: be16(1600, 0, 0),
    0x32: be16(2301, 0, 0),
    0x33: (0).to_bytes(4, "big") + (123456).to_bytes(4, "big") + (60).to_bytes(4, "big"),
}


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def field(text, size):
    return text.encode()[:size].ljust(size, b"\0")


class Board:
    def __init__(self, fd):
        self.fd = fd
        self.ids = itertools.count(1)
        self.rx = b""
        self.booted = False

    def send(self, cmd, data):
        msg_id = next(self.ids) & 0xFFFF
        f = bytes([0xBB, msg_id >> 8, msg_id & 0xFF, cmd, len(data)]) + bytes(data)
        crc = crc16(f)
        os.write(self.fd, f + bytes([crc >> 8, crc & 0xFF]))
        print("tx %02X %d %s" % (cmd, msg_id, bytes(data).hex()), flush=True)

    def boot(self):
        data = (field("PB-SIM-0001", 25) + field("SIM-MODEL", 20) + field("CP-SIM-0001", 25) + field("SIMVENDOR", 20)
                + field("PB-1.0.0", 50) + field("89860112345678901234", 20) + field("460011234567890", 20)
                + field("MTR-0001", 25) + field("SDM120", 25))
        self.send(COM_BOOT, data)

    def heart(self):
        # gun 1, Available, no warning, fault word 0, state 0, CP 12, board 25, connector 24 (degrees)
        self.send(COM_HEART, bytes([1, 0, 0, 0, 0, 0, 0, 0, 12, 25, 24]))

    def meter(self, gun, energy):
        data = bytearray(30)
        data[0] = gun
        data[1:5] = int(energy).to_bytes(4, "little")
        self.send(COM_METER, data)

    def read(self):
        try:
            chunk = os.read(self.fd, 4096)
        except BlockingIOError:
            return
        self.rx += chunk
        while True:
            at = self.rx.find(b"\xAA")
            if at < 0:
                self.rx = b""
                return
            self.rx = self.rx[at:]
            if len(self.rx) < 7:
                return
            n = self.rx[4]
            if len(self.rx) < 7 + n:
                return
            f = self.rx[:7 + n]
            crc = crc16(f[:5 + n])
            if f[5 + n] != crc >> 8 or f[6 + n] != crc & 0xFF:
                self.rx = self.rx[1:]
                continue
            print("rx %02X %d %s" % (f[3], f[1] << 8 | f[2], f[5:5 + n].hex()), flush=True)
            if f[3] == COM_BOOT:
                self.booted = True
            elif f[3] == COM_CHARGER_READ and n == 2 and f[6] in READS:
                self.send(f[6], READS[f[6]])
            elif f[3] == COM_OCPP_ASKAUTH and n == 22 and f[5 + n - 1] == START_BY_CARD:
                # A start by the station's own card reader: the board asks for its authorisation
                # (gun, its meter value, the card's id, the start type).
                self.send(COM_PWR_AUTHRLY, bytes([f[5]]) + (0).to_bytes(4, "little") + f[6:26] + bytes([START_BY_CARD]))
            self.rx = self.rx[7 + n:]

    def command(self, line):
        parts = line.split()
        if not parts:
            return
        if parts[0] == "meter" and len(parts) == 3:
            self.meter(int(parts[1]), int(parts[2]))
        elif parts[0] == "send" and len(parts) >= 2:
            self.send(int(parts[1], 16), bytes.fromhex(parts[2] if len(parts) > 2 else ""))
        elif parts[0] == "boot":
            self.boot()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--heart-ms", type=int, default=2000)
    args = ap.parse_args()
    fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B38400
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    control = os.open(args.control, os.O_RDWR | os.O_NONBLOCK)  # RDWR: never sees end of file
    board = Board(fd)
    print("ready", flush=True)
    next_heart = next_boot = time.monotonic()
    pending = b""
    while True:
        now = time.monotonic()
        if not board.booted and now >= next_boot:
            board.boot()
            next_boot = now + 3.0
        if now >= next_heart:
            board.heart()
            next_heart = now + args.heart_ms / 1000.0
        wake = next_heart if board.booted else min(next_heart, next_boot)
        ready, _, _ = select.select([fd, control], [], [], max(0.0, wake - time.monotonic()))
        if fd in ready:
            board.read()
        if control in ready:
            pending += os.read(control, 4096)
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                board.command(line.decode(errors="replace"))


if __name__ == "__main__":
    main()
