// ModBusCRC, the common library's LinkList and CRC16 reached through the layer's header (linked
// into one program with the frame codec, so a clash of names would fail the link), and log_send
// against a stand-in log socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "evse_frame.h"
#include "libzq.h"

namespace {

// Checks the checksum, list and log functions from the caller's side. Checksums are held first to
// fixed values, then to two other implementations on random input, while the list test stores the
// addresses of locals and compares pointers. The log test binds a datagram socket under a
// temporary root, lets forked children send through InChild, and reads the queued datagrams back
// in the parent. The bind therefore has to come before the first child runs.
struct CrcCase {
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

TEST(ZqCrc, ModBusCrcValues) {
    const CrcCase cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84},  // Modbus RTU: sent 84 0A
        {{'a', 'b', 'c'}, 0x5749},
        {{}, 0xFFFF},
    };
    for (const CrcCase& c : cases) EXPECT_EQ(ModBusCRC(c.bytes.data(), static_cast<unsigned>(c.bytes.size())), c.crc);
    // A null pointer with a nonzero length must give the same start value as empty input.
    EXPECT_EQ(ModBusCRC(nullptr, 5), 0xFFFF);
}

TEST(ZqCrc, AgreesWithTheFrameCodecAndTheCommonLibrary) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 599, so empty input is covered and the casts to short below lose
        // nothing.
        std::vector<uint8_t> bytes(rng() % 600);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        const uint16_t crc = ModBusCRC(bytes.data(), static_cast<unsigned>(bytes.size()));
        EXPECT_EQ(crc, CRC16_Modbus(bytes.data(), static_cast<short>(bytes.size())));
        EXPECT_EQ(crc >> 8, CRC16(bytes.data(), static_cast<uint16_t>(bytes.size()), Hi));
        EXPECT_EQ(crc & 0xFF, CRC16(bytes.data(), static_cast<uint16_t>(bytes.size()), Lo));
    }
}

TEST(ZqList, TheCommonListThroughTheLayer) {
    LinkList list = Init_LinkList();
    int a = 1, b = 2;
    PushBack_LinkList(list, &a);
    PushBack_LinkList(list, &b);
    EXPECT_EQ(Size_LinkList(list), 2);
    EXPECT_EQ(Get_LinkList(list, 1), &b);
    auto same = [](void* node, void* key) { return node == key ? 1 : 0; };
    EXPECT_EQ(RemoveByVal_LinkList(list, &a, same), &a);
    // Removing &a has moved &b from position 1 to 0.
    EXPECT_EQ(RemoveByPos_LinkList(list, 0), &b);
    EXPECT_EQ(Size_LinkList(list), 0);
    Destroy_LinkList(list);
}

// Runs body in a child whose station root is root (the root is read once per process) and
// returns its exit status.
int InChild(const std::string& root, void (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("STATION_ROOT", root.c_str(), 1);
        body();
        // _exit skips the exit handlers and stdio buffers copied from the parent, so the child
        // prints no test output twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZqLog, LinesGoToTheLogSocketBoundedAndOnOneLine) {
    char dir[] = "/tmp/zqlog.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    mkdir((root + "/dev").c_str(), 0755);
    const std::string path = root + "/dev/log";
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed field holds keeps the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    ASSERT_EQ(InChild(root, [] {
        log_send("usrcnf->pwr[gunid-1].curMax = %d", 600);
        log_send("%s", std::string(2000, 'x').c_str());
        log_send("two\nlines\r");
    }), 0);
    // Each recv takes one whole datagram, so one call yields one log line.
    auto next = [&]() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return std::string("(nothing)");
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const std::string first = next();
    // Syslog priority 14 is facility 1 (user) times 8 plus severity 6 (info).
    EXPECT_EQ(first.rfind("<14>", 0), 0u) << first;
    EXPECT_NE(first.find(" platform_zq_util_test["), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.find("]: ") + 3), "usrcnf->pwr[gunid-1].curMax = 600");
    const std::string second = next();
    EXPECT_EQ(second.substr(second.find("]: ") + 3), std::string(kZqLogLineMax, 'x'));
    const std::string third = next();
    EXPECT_EQ(third.substr(third.find("]: ") + 3), "two lines");
    close(fd);
    // Closing the descriptor leaves the socket's file behind, and rmdir would refuse a directory
    // still holding it.
    unlink(path.c_str());

    // No log service: the line is dropped and the caller goes on.
    EXPECT_EQ(InChild(root, [] { log_send("nobody listens"); }), 0);
    rmdir((root + "/dev").c_str());
    rmdir(root.c_str());
}

}  // namespace
