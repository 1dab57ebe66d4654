#!/usr/bin/env python3
"""The data path of the simulated PLC cable: IPv6 frames cross between the station modem's
side and the EV modem's side unchanged (the modem simulator carries the HomePlug frames).

    usage: ipv6_cable.py STATION_SIDE_IF EV_SIDE_IF
           ipv6_cable.py -h | --help

Prints "ready" once both ends are open; runs until SIGTERM or SIGINT and prints the number of
frames carried each way at the end.
"""
import select
import signal
import socket
import sys

ETH_P_IPV6 = 0x86DD
PACKET_OUTGOING = 4
# Offsets of the checksum in the upper-layer headers that the hosts send.
CHECKSUM_AT = {6: 16, 17: 6, 58: 2}  # TCP, UDP, ICMPv6


def fix_checksum(frame):
    """Returns the frame with its TCP/UDP/ICMPv6 checksum computed.

    A veth hands a captured frame over before the checksum was filled in (the sender leaves it
    to the "hardware"); a frame sent on through a packet socket must carry it complete."""
    if len(frame) < 54 or frame[12:14] != b"\x86\xdd":
        return frame
    next_header = frame[20]
    at = CHECKSUM_AT.get(next_header)
    length = int.from_bytes(frame[18:20], "big")
    if at is None or len(frame) < 54 + length or length < at + 2:
        return frame
    out = bytearray(frame)
    payload = 54
    out[payload + at:payload + at + 2] = b"\0\0"
    data = bytes(out[22:54]) + length.to_bytes(4, "big") + bytes(3) + bytes([next_header]) + \
        bytes(out[payload:payload + length])
    if len(data) % 2:
        data += b"\0"
    total = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    value = ~total & 0xFFFF
    if value == 0 and next_header == 17:
        value = 0xFFFF
    out[payload + at:payload + at + 2] = value.to_bytes(2, "big")
    return bytes(out)


def main():
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        print("usage: ipv6_cable.py STATION_SIDE_IF EV_SIDE_IF", file=sys.stderr)
        return 2
    names = sys.argv[1:3]
    socks = []
    for name in names:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IPV6))
        s.bind((name, ETH_P_IPV6))
        socks.append(s)
    other = {socks[0]: socks[1], socks[1]: socks[0]}
    counts = {socks[0]: 0, socks[1]: 0}
    running = [True]

    def stop(_signum, _frame):
        running[0] = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # Both ends are open: the simulation goes on (Python may take seconds to start on a busy machine).
    print("ready", flush=True)
    while running[0]:
        try:
            ready, _, _ = select.select(socks, [], [], 0.2)
        except InterruptedError:
            continue
        for s in ready:
            frame, addr = s.recvfrom(65535)
            # A packet socket also sees what is sent on its interface, ours included: only
            # frames arriving from the host cross the cable.
            if addr[2] == PACKET_OUTGOING:
                continue
            try:
                other[s].send(fix_checksum(frame))
                counts[s] += 1
            except OSError:
                pass
    print("ipv6 frames: station->ev %d, ev->station %d" % (counts[socks[0]], counts[socks[1]]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
