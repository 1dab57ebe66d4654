// How the station's short service, method and signal names map onto D-Bus.
//
// The station's programs name each other with short names ("OCPPGATEWAY", "OCPP.Message",
// "networktest.sig_reset"). A D-Bus bus name or interface needs at least two dot-separated
// elements and an object path is a separate thing, so every short name is mapped by one rule,
// below the station's prefix kZqNamePrefix ("org.evstation"):
//
//   short name                       D-Bus form
//   -------------------------------  ------------------------------------------------------------
//   service "OCPPGATEWAY"            bus name   org.evstation.OCPPGATEWAY
//   (dbs_connect_init)               object     /org/evstation/OCPPGATEWAY
//   method "OCPPGATEWAY.Message"     call to    org.evstation.OCPPGATEWAY
//   (handler table, call target)     object     /org/evstation/OCPPGATEWAY
//                                    interface  org.evstation.OCPPGATEWAY, member Message
//                                    argument   exactly one byte array (signature "ay"): the
//                                               frame; any other argument list is answered
//                                               org.freedesktop.DBus.Error.InvalidArgs, a frame
//                                               over kZqFrameMax bytes ...LimitsExceeded, and
//                                               neither reaches the handler
//                                    answer     one byte array ("ay"), empty for no answer
//   signal "networktest.sig_reset"   object     /org/evstation/networktest
//   (signal table)                   interface  org.evstation.networktest, member sig_reset
//                                    argument   one byte array ("ay"); a string ("s") is taken
//                                    as its bytes (so dbus-send string:... works by hand)
//
// The same rule covers every other name: "NETWORKING" and "NETWORKING.Message",
// "OCPP.Message", "BLUETOOTH.Message", "networktest.sig_test_param", "networktest.sig_save_param".
// Signals are taken from any object path and any sender that the bus policy lets through.
//
// A short service or group name is one element of letters, digits and '_' not starting with a
// digit; a member likewise. Anything else is refused (the call or registration fails).
//
// By hand, on a station (each command on one line):
//   busctl call org.evstation.NETWORKING /org/evstation/NETWORKING org.evstation.NETWORKING
//       Message ay 11 0xFF 0x6A 0xA6 0x00 0x01 0x00 0x04 0x06 0x0D <crc hi> <crc lo>
//   dbus-send --system --type=signal /org/evstation/networktest
//       org.evstation.networktest.sig_reset array:byte:0x31
#pragma once

#include <string>

namespace zq {

constexpr const char* kZqNamePrefix = "org.evstation";

// A service: its bus name and its object path.
struct ServiceName {
    std::string busName;
    std::string path;
};

// A method or signal: the service part (bus name and path) plus interface and member.
struct MemberName {
    std::string busName;
    std::string path;
    std::string interface;
    std::string member;
};

// "OCPPGATEWAY" -> org.evstation.OCPPGATEWAY, /org/evstation/OCPPGATEWAY. False when invalid.
bool MapServiceName(const std::string& service, ServiceName* out);
// "OCPP.Message" -> org.evstation.OCPP, /org/evstation/OCPP, org.evstation.OCPP, Message; the
// last dot splits service and member. False when invalid.
bool MapMemberName(const std::string& dotted, MemberName* out);

}  // namespace zq
