#!/usr/bin/python3
"""A stand-in for a station service on D-Bus (the OCPP client, the Bluetooth service, the network
service): owns org.evstation.<NAME>, serves its method Message (one byte array in, one out) and
prints every call as "RECV <NAME> <hex>"; answers with --answer (hex, empty for no bytes).
--call sends one frame to the gateway OCPPGATEWAY.Message first and prints "ANSWER <hex>".
Lines are flushed at once, so the test can wait for them."""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PREFIX = "org.evstation"


def to_hex(data):
    return " ".join("%02X" % b for b in data)


def make_service(name, answer):
    interface = PREFIX + "." + name

    class Service(dbus.service.Object):
        @dbus.service.method(interface, in_signature="ay", out_signature="ay", byte_arrays=True)
        def Message(self, data):
            print("RECV %s %s" % (name, to_hex(bytes(data))), flush=True)
            return dbus.ByteArray(answer)

    return Service


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--name", action="append", required=True)
    parser.add_argument("--answer", default="")
    parser.add_argument("--call", default=None)
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    answer = bytes.fromhex(args.answer)
    keep = []
    for name in args.name:
        keep.append(dbus.service.BusName(PREFIX + "." + name, bus))
        keep.append(make_service(name, answer)(bus, "/" + (PREFIX + "." + name).replace(".", "/")))

    if args.call is not None:
        gateway = bus.get_object(PREFIX + ".OCPPGATEWAY", "/org/evstation/OCPPGATEWAY")
        reply = gateway.Message(dbus.ByteArray(bytes.fromhex(args.call)),
                                dbus_interface=PREFIX + ".OCPPGATEWAY", byte_arrays=True)
        print("ANSWER %s" % to_hex(bytes(reply)), flush=True)

    print("READY", flush=True)
    # Ends with the test: the test closes our standard input.
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit())
    loop = GLib.MainLoop()
    loop.run()


if __name__ == "__main__":
    main()
