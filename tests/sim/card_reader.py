#!/usr/bin/python3
"""An RFID card reader module of the KQ family for the whole-station simulation, on its side of
the controller's card-reader line (a socat pseudo-terminal pair). KQ frames: 02, command, status,
length (16 bits), data, XOR of command..data, 03. It answers the module probe (01) and the card
query (10): with the card's report while a card lies on it, else "no card" (status 5A), and once
asked it reports a card put down at once, unasked; the
wake-up bytes and the other family's frames are left unanswered, as a KQ module does.

Commands, one per line, from --control (a named pipe the simulation writes):
  tap <uid hex> <ms>     a card put down for that long, then taken away

Prints "ready", "probe", "query" (the first card query), "card on <uid>", "card off" (flushed at
once).

  card_reader.py --port PTY --control FIFO
"""
import argparse
import os
import select
import time
import tty


def kq(cmd, status, data=b""):
    body = bytes([cmd, status, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    x = 0
    for b in body:
        x ^= b
    return b"\x02" + body + bytes([x, 0x03])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--control", required=True)
    args = ap.parse_args()
    fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    control = os.open(args.control, os.O_RDWR | os.O_NONBLOCK)
    print("ready", flush=True)
    rx, pending = b"", b""
    uid, until = None, 0.0
    queried = False
    while True:
        if uid is not None and time.monotonic() >= until:
            uid = None
            print("card off", flush=True)
        wait = max(0.0, until - time.monotonic()) if uid is not None else 1.0
        ready, _, _ = select.select([fd, control], [], [], wait)
        if control in ready:
            pending += os.read(control, 4096)
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                parts = line.decode(errors="replace").split()
                if len(parts) == 3 and parts[0] == "tap":
                    uid = bytes.fromhex(parts[1])
                    until = time.monotonic() + int(parts[2]) / 1000.0
                    print("card on %s" % uid.hex(), flush=True)
                    if queried:  # a module that was asked for cards reports one as it arrives
                        os.write(fd, kq(0x10, 0, bytes([0x04, 0x00, len(uid)]) + uid))
        if fd in ready:
            try:
                rx += os.read(fd, 4096)
            except BlockingIOError:
                pass
            while True:
                at = rx.find(b"\x02")
                if at < 0 or len(rx) - at < 6:
                    rx = rx[at:] if at >= 0 else b""
                    break
                n = 6 + (rx[at + 2] << 8 | rx[at + 3])
                if len(rx) - at < n:
                    rx = rx[at:]
                    break
                frame = rx[at:at + n]
                x = 0
                for b in frame[1:-2]:
                    x ^= b
                if frame[-1] != 0x03 or frame[-2] != x:
                    rx = rx[at + 1:]
                    continue
                rx = rx[at + n:]
                cmd = frame[1]
                if cmd == 0x01:
                    print("probe", flush=True)
                    os.write(fd, kq(0x01, 0))
                elif cmd == 0x10:
                    if not queried:
                        queried = True
                        print("query", flush=True)  # the first card query: the station waits for cards
                    if uid is not None:
                        os.write(fd, kq(0x10, 0, bytes([0x04, 0x00, len(uid)]) + uid))
                    else:
                        os.write(fd, kq(0x10, 0x5A))


if __name__ == "__main__":
    main()
