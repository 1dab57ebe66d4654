#include "plc_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "mono_clock.h"

const Channel channel = {
    -1, 0, "eth1", {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01}, {0, 0, 0, 0, 0, 0},
    kEthertypeHomePlug, 50, 0,
};

bool SetChannelInterface(Channel* ch, const char* ifname) {
    if (ch == nullptr || ifname == nullptr) return false;
    const size_t len = std::strlen(ifname);
    if (len == 0 || len >= sizeof ch->ifname) return false;
    std::memcpy(ch->ifname, ifname, len + 1);
    return true;
}

int openchannel(Channel* ch) {
    if (ch == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ch->fd = -1;
    ch->ifindex = 0;
    // Opened for no protocol and bound to the ethertype on the interface in one step: a packet
    // socket that already takes a protocol waits for the kernel's network grace period when it is
    // bound (several milliseconds), which a SLAC responder made per vehicle request cannot afford.
    // It also sees no frame of another interface before the bind.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    ifreq ifr{};
    static_assert(sizeof ifr.ifr_name == sizeof ch->ifname, "interface name sizes differ");
    std::memcpy(ifr.ifr_name, ch->ifname, sizeof ifr.ifr_name);
    ifr.ifr_name[sizeof ifr.ifr_name - 1] = '\0';
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) goto fail;
    ch->ifindex = ifr.ifr_ifindex;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) goto fail;
    std::memcpy(ch->host, ifr.ifr_hwaddr.sa_data, kEtherAddrLen);

    {
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ch->type);
        sll.sll_ifindex = ch->ifindex;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) goto fail;
    }
    ch->fd = fd;
    return 0;

fail:
    const int saved = errno;
    close(fd);
    ch->ifindex = 0;
    errno = saved;
    return -1;
}

ssize_t readpacket(const Channel* ch, void* buffer, size_t length) {
    if (ch == nullptr || ch->fd < 0 || buffer == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int64_t deadline = station::MonoClock::MonoNowMs() + ch->timeout;
    for (;;) {
        const int64_t left = deadline - station::MonoClock::MonoNowMs();
        pollfd pfd{ch->fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) return 0;
        if ((pfd.revents & POLLIN) == 0) return -1;  // POLLERR, POLLNVAL

        sockaddr_ll from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = recvfrom(ch->fd, buffer, length, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        // A packet socket also sees the frames that this host sends, those of every other SLAC
        // thread included; they are not input from the modem or the vehicle.
        if (from.sll_pkttype == PACKET_OUTGOING) {
            if (deadline - station::MonoClock::MonoNowMs() <= 0) return 0;
            continue;
        }
        return got;
    }
}

ssize_t sendmessage(const Channel* ch, const void* frame, size_t length) {
    if (ch == nullptr || ch->fd < 0 || frame == nullptr || length > kEtherMaxFrame ||
        length < kOffMMV) {
        errno = EINVAL;
        return -1;
    }
    uint8_t padded[kEtherMinFrame];
    const void* out = frame;
    if (length < kEtherMinFrame) {
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, frame, length);
        out = padded;
        length = kEtherMinFrame;
    }
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ch->type);
    to.sll_ifindex = ch->ifindex;
    to.sll_halen = kEtherAddrLen;
    std::memcpy(to.sll_addr, static_cast<const uint8_t*>(out) + kOffDestination, kEtherAddrLen);
    for (;;) {
        const ssize_t sent = sendto(ch->fd, out, length, 0, reinterpret_cast<sockaddr*>(&to),
                                    sizeof to);
        if (sent < 0 && errno == EINTR) continue;
        return sent;
    }
}

int closechannel(Channel* ch) {
    if (ch != nullptr && ch->fd >= 0) {
        close(ch->fd);
        ch->fd = -1;
        ch->ifindex = 0;
    }
    return 0;
}
