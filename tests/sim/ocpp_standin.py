#!/usr/bin/python3
"""A small stand-in for the station's OCPP client (a neighbouring service, not part of this
system), for the whole-station simulation only. It owns org.evstation.OCPP on the station's bus,
takes the station controller's calls there, and speaks OCPP-J 1.6 to the CSMS through the broker's
two named pipes (it reads <root>/tmp/cpio_in, it writes <root>/tmp/cpio_out). It handles only what
the simulation's scenarios need:

  controller -> CSMS: boot (BootNotification once the pipes are open; the CSMS's time goes back to
                      the controller's gateway as OCPP_BOOT), heartbeat (Heartbeat; the answer goes
                      back as OCPP_HEART), meter values (MeterValues), the charge-point
                      information (acknowledged at once), the online query (answered "online"
                      while the broker reports its connection up)
  CSMS -> controller: RemoteStartTransaction (OCPP_REMOTE_START to the gateway, Accepted to the
                      CSMS); any other call is answered NotImplemented

Every step is printed as one line on standard output, flushed at once:
  ready | pipes open | dbus <code> <hex> | gateway <code> <hex> | to-csms <text> | from-csms <text>
  | link <0|1>

  ocpp_standin.py --address BUS --root STATION_ROOT
"""
import argparse
import datetime
import itertools
import json
import os
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PREFIX = "org.evstation"
OCPP_BOOT, OCPP_HEART, OCPP_METERVAL, OCPP_REMOTE_START, OCPP_CPINFO = 0x0000, 0x0001, 0x0004, 0x001B, 0x0021
OCPP_WEB_GET_OCPP_STATUS = 0x5009


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(code, msg_id, data=b""):
    body = bytes([msg_id >> 8 & 0xFF, msg_id & 0xFF, (len(data) + 4) >> 8, (len(data) + 4) & 0xFF,
                  code >> 8, code & 0xFF]) + bytes(data)
    crc = crc16(body)
    return b"\xFF\x6A\xA6" + body + bytes([crc >> 8, crc & 0xFF])


def unframe(raw):
    """(code, msg_id, data) of a good frame, else None."""
    if len(raw) < 11 or raw[:3] != b"\xFF\x6A\xA6":
        return None
    n = (raw[5] << 8 | raw[6]) - 4
    if n < 0 or len(raw) != n + 11:
        return None
    crc = crc16(raw[3:9 + n])
    if raw[9 + n] != crc >> 8 or raw[10 + n] != crc & 0xFF:
        return None
    return raw[7] << 8 | raw[8], raw[3] << 8 | raw[4], raw[9:9 + n]


class StandIn:
    def __init__(self, bus, root):
        self.bus = bus
        self.root = root
        self.out = None            # write end of cpio_out once open
        self.ids = itertools.count(1)
        self.msg_ids = itertools.count(1)
        self.pending = {}          # our call id -> what to do with the CSMS's answer
        self.online = 0
        self.boot_time = None      # the CSMS's time of the accepted boot
        self.gateway = bus.get_object(PREFIX + ".OCPPGATEWAY", "/org/evstation/OCPPGATEWAY",
                                      introspect=False, follow_name_owner_changes=True)

    # ---- towards the controller's gateway ----
    def to_gateway(self, code, data=b""):
        say("gateway", "%04X" % code, bytes(data).hex())
        self.gateway.Message(dbus.ByteArray(frame(code, next(self.msg_ids) & 0xFFFF, data)),
                             dbus_interface=PREFIX + ".OCPPGATEWAY", byte_arrays=True,
                             reply_handler=lambda *a: None,
                             error_handler=lambda e: say("gateway-error", "%04X" % code, e))

    def boot_accepted(self, payload):
        t = datetime.datetime.now(datetime.timezone.utc)
        self.boot_time = bytes([t.year - 1900, t.month, t.day, t.hour, t.minute, t.second])
        self.to_gateway(OCPP_BOOT, self.boot_time)

    # ---- towards the CSMS ----
    def to_csms(self, action, payload, then=None):
        if self.out is None:
            say("to-csms-dropped", action)
            return
        call_id = str(next(self.ids))
        self.pending[call_id] = then
        self.write([2, call_id, action, payload])

    def write(self, message):
        text = json.dumps(message, separators=(",", ":"))
        say("to-csms", text)
        os.write(self.out, text.encode())

    def from_csms(self, message):
        say("from-csms", json.dumps(message, separators=(",", ":")))
        if not isinstance(message, list) or not message:
            return
        kind = message[0]
        if kind == 99:  # the broker's own connection status
            status = message[3].get("connectionStatus", 0) if len(message) > 3 else 0
            self.online = 1 if status == 1 else 0
            say("link", self.online)
        elif kind == 3 and len(message) >= 3:
            then = self.pending.pop(str(message[1]), None)
            if then is not None:
                then(message[2])
        elif kind == 2 and len(message) >= 4:
            call_id, action, payload = message[1], message[2], message[3]
            if action == "RemoteStartTransaction":
                connector = int(payload.get("connectorId", 1))
                tag = payload.get("idTag", "").encode()[:36].ljust(36, b"\0")
                self.to_gateway(OCPP_REMOTE_START, bytes([0, 1, connector]) + tag)
                self.write([3, call_id, {"status": "Accepted"}])
            else:
                self.write([4, call_id, "NotImplemented", "", {}])

    # ---- the controller's calls ----
    def on_call(self, raw):
        got = unframe(bytes(raw))
        if got is None:
            say("dbus-bad", bytes(raw).hex())
            return b""
        code, msg_id, data = got
        say("dbus", "%04X" % code, data.hex())
        if code == OCPP_WEB_GET_OCPP_STATUS:
            return frame(code, msg_id, bytes([self.online]))
        if code == OCPP_BOOT:
            if self.boot_time is not None:
                GLib.idle_add(lambda: self.to_gateway(OCPP_BOOT, self.boot_time) and False)
        elif code == OCPP_HEART:
            self.to_csms("Heartbeat", {}, lambda p: self.to_gateway(OCPP_HEART))
        elif code == OCPP_METERVAL and len(data) >= 7:
            connector = data[2]
            energy = int.from_bytes(data[3:7], "big")  # 0.01 kWh
            stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            self.to_csms("MeterValues", {"connectorId": connector, "meterValue": [{
                "timestamp": stamp, "sampledValue": [{
                    "value": str(energy * 10), "measurand": "Energy.Active.Import.Register", "unit": "Wh"}]}]})
        elif code == OCPP_CPINFO:
            GLib.idle_add(lambda: self.to_gateway(OCPP_CPINFO, b"\x00") and False)
        return b""

    # ---- the pipes ----
    def open_pipes(self):
        """On a thread: the broker makes the pipes once the CSMS accepted its first connection."""
        cpin = os.path.join(self.root, "tmp/cpio_in")
        cpout = os.path.join(self.root, "tmp/cpio_out")
        # The broker makes and opens cpio_in first (its open waits for this reader), then cpio_out.
        while not os.path.exists(cpin):
            threading.Event().wait(0.05)
        fd_in = os.open(cpin, os.O_RDONLY)
        while not os.path.exists(cpout):
            threading.Event().wait(0.05)
        fd_out = os.open(cpout, os.O_WRONLY)
        GLib.idle_add(self.pipes_open, fd_out)
        decoder = json.JSONDecoder()
        text = ""
        while True:
            chunk = os.read(fd_in, 10240)
            if not chunk:
                break
            text += chunk.decode(errors="replace")
            while text:
                text = text.lstrip()
                try:
                    message, end = decoder.raw_decode(text)
                except ValueError:
                    break
                text = text[end:]
                GLib.idle_add(lambda m=message: self.from_csms(m) and False)
        say("pipes closed")

    def pipes_open(self, fd_out):
        self.out = fd_out
        say("pipes open")
        self.to_csms("BootNotification", {"chargePointVendor": "Sim", "chargePointModel": "Sim-1"},
                     self.boot_accepted)
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    standin = StandIn(bus, args.root)

    class Service(dbus.service.Object):
        @dbus.service.method(PREFIX + ".OCPP", in_signature="ay", out_signature="ay", byte_arrays=True)
        def Message(self, data):
            return dbus.ByteArray(standin.on_call(data))

    name = dbus.service.BusName(PREFIX + ".OCPP", bus)
    service = Service(bus, "/org/evstation/OCPP")
    threading.Thread(target=standin.open_pipes, daemon=True).start()
    say("ready")
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP, lambda *a: loop.quit())
    loop.run()
    del name, service


if __name__ == "__main__":
    main()
