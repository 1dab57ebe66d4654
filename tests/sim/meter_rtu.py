#!/usr/bin/python3
"""An SDM120 energy meter for the whole-station simulation: a Modbus RTU slave (address 1) on its
side of the controller's meter line (a socat pseudo-terminal pair). It answers "read input
registers" (function 4) from its table of 32-bit floats (big-endian, two registers each):
voltage 230.1 V at 0x0000, current 16.0 A at 0x0006, power 3.68 kW at 0x000C and the total
energy at 0x0156 (--energy kWh); the other input registers read 0. Other functions get exception
1. Prints "ready" and one
"read <start> <count>" line per request (flushed at once).

  meter_rtu.py --port PTY --energy KWH
"""
import argparse
import os
import select
import struct
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(body):
    c = crc16(body)
    return bytes(body) + bytes([c & 0xFF, c >> 8])  # Modbus RTU: CRC low byte first


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--energy", type=float, default=1500.0)
    args = ap.parse_args()
    registers = {}
    for start, value in ((0x0000, 230.1), (0x0006, 16.0), (0x000C, 3680.0), (0x0156, args.energy)):
        hi, lo = struct.unpack(">HH", struct.pack(">f", value))
        registers[start], registers[start + 1] = hi, lo
    fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    print("ready", flush=True)
    rx = b""
    while True:
        select.select([fd], [], [], 1.0)
        try:
            rx += os.read(fd, 4096)
        except BlockingIOError:
            continue
        while len(rx) >= 8:
            req, c = rx[:8], crc16(rx[:6])
            if req[6] != c & 0xFF or req[7] != c >> 8:
                rx = rx[1:]
                continue
            rx = rx[8:]
            if req[0] != 1:
                continue
            start, count = req[2] << 8 | req[3], req[4] << 8 | req[5]
            print("read %04X %d" % (start, count), flush=True)
            if req[1] != 4 or count == 0 or count > 125:
                os.write(fd, frame([1, req[1] | 0x80, 1 if req[1] != 4 else 3]))
                continue
            data = b"".join(struct.pack(">H", registers.get(r, 0)) for r in range(start, start + count))
            os.write(fd, frame(bytes([1, 4, len(data)]) + data))


if __name__ == "__main__":
    main()
