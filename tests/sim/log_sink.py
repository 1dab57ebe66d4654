#!/usr/bin/python3
"""The station's syslog for the whole-station simulation: a Unix datagram socket at
<root>/dev/log (where the platform layer's log_send writes below the station root); every line
received is appended to the log file, flushed at once.

  log_sink.py SOCKET LOGFILE
"""
import os
import socket
import sys


def main():
    path, log = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    with open(log, "a", buffering=1) as out:
        print("ready", file=out)
        while True:
            data = s.recv(65536)
            out.write(data.decode(errors="replace").rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
