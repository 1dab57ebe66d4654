// Raw Ethernet channel for HomePlug management messages (AF_PACKET, ethertype 0x88E1).
//
// One channel is one packet socket bound to one interface and one ethertype. Every SLAC thread
// owns its own channel, so each sees every frame on the interface and filters for itself.
// The functions return errors instead of ending the process; the caller decides what a failure
// means (the SLAC threads cannot work without their channel).
#pragma once

#include <net/if.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "homeplug.h"

struct Channel {
    int fd;                       // packet socket, -1 while closed
    int ifindex;                  // index of the interface, 0 while closed
    char ifname[IFNAMSIZ];        // interface name, NUL-terminated
    uint8_t peer[kEtherAddrLen];  // default destination: the local modem
    uint8_t host[kEtherAddrLen];  // the interface's own MAC, filled in by openchannel
    uint16_t type;                // ethertype
    unsigned timeout;             // poll time: the longest wait of one read, in ms
    unsigned flags;               // trace flags (none are used)
};

// Template of every channel: interface "eth1", peer 00:B0:52:00:00:01 (the local modem),
// ethertype 0x88E1, poll time 50 ms, closed.
extern const Channel channel;

// Copies `ifname` into the channel. False (channel unchanged) when the name is empty or longer
// than an interface name can be.
bool SetChannelInterface(Channel* ch, const char* ifname);

// Opens the packet socket on ch->ifname for ch->type and fills in ch->ifindex and ch->host.
// Needs CAP_NET_RAW. Returns 0, or -1 with errno set and the channel closed.
int openchannel(Channel* ch);

// Waits at most ch->timeout ms for one frame received on the channel and copies at most
// `length` bytes of it into `buffer`. Frames that this host itself sent on the interface are not
// received frames and are passed over. Returns the frame's length (cut to `length`), 0 when
// nothing arrived within the poll time, -1 on an error of the socket.
ssize_t readpacket(const Channel* ch, void* buffer, size_t length);

// Sends one whole frame as built by the caller (the Ethernet header included). A frame shorter
// than 60 bytes goes out padded with zero bytes to 60; one longer than 1514 bytes is refused.
// Returns the number of bytes handed to the interface (at least 60), or -1.
ssize_t sendmessage(const Channel* ch, const void* frame, size_t length);

// Closes the socket; a closed channel stays closed. Returns 0.
int closechannel(Channel* ch);
