// The CAN socket layer on a real SocketCAN interface: a vcan interface named can0 in a network
// namespace of this test program's own, the controller's socket and a second raw socket playing
// a board. Kernels without AF_CAN or the vcan driver skip the test with the reason.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CCP.h"
#include "can_api.h"
#include "can_board.h"

namespace {

using can_test::Board;
using can_test::Frame;
using can_test::Recorder;

TEST(CanSocketTest, FramesCrossARealCanInterface) {
  const int probe = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (probe < 0) {
    // Without SocketCAN the layer says so and starts nothing.
    EXPECT_EQ(can_init(CAN0), -1);
    EXPECT_EQ(can_pthread_init(CAN0, &Recorder::OnFrame), -1);
    GTEST_SKIP() << "this kernel has no SocketCAN (socket(PF_CAN): " << strerror(errno)
                 << "); the protocol is tested over a socketpair in pellmar_can_test";
  }
  close(probe);
  // can0 of our own: the test changes nothing outside its namespace.
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << strerror(errno);
  if (system("ip link add dev can0 type vcan 2>/dev/null && ip link set can0 up") != 0) {
    GTEST_SKIP() << "no vcan interface can be made here (vcan driver missing)";
  }

  ASSERT_EQ(can_init(CAN0), 0);
  ASSERT_EQ(can_init(CAN0), 0);  // an open socket is kept
  const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  ASSERT_GE(fd, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strcpy(ifr.ifr_name, "can0");
  ASSERT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), 0);
  struct sockaddr_can addr;
  memset(&addr, 0, sizeof(addr));
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  Board board(fd);

  HANDLE_STRUCT handle{};
  handle.CanEvtHandle = &Recorder::OnEvent;
  ASSERT_EQ(CCP_Init(&handle), 0);
  ASSERT_EQ(can_pthread_init(CAN0, &Recorder::OnFrame), 0);

  CCP_OS_Send(GetSysTimeTick());
  Frame f;
  ASSERT_TRUE(board.Wait(CMD_HEART, &f));
  EXPECT_EQ(f.id, 0x14000066u | CAN_EFF_FLAG);
  GUN_PARA_STRUCT out{};
  out.volOut = 750;
  ASSERT_EQ(CCP_UpdateGunInfo(&out, 2), 0);
  board.Send(CMD_INSULATION_REQ, 0x02, {1, 0x02, 0xEE, 0, 0, 0, 0, 0});
  ASSERT_TRUE(board.Wait(CMD_INSULATION_RES, &f));
  EXPECT_EQ(f.id, 0x10290266u | CAN_EFF_FLAG);
  EXPECT_EQ(f.data, (can_test::Bytes{0x02, 0xEE}));
  GUN_PARA_STRUCT g{};
  ASSERT_EQ(CCP_GetGunRecord(&g, 2), 0);
  EXPECT_EQ(g.insulVol, 750);
  EXPECT_EQ(g.step, 2);

  can_pthread_unInit(CAN0);
  can_unInit(CAN0);
}

}  // namespace
