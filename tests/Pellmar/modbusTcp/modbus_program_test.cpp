// The Modbus TCP slave in the real Pellmar program: served from start-up on, on the port of
// modbus.json, and moved to a new port when a configuration client announces a new file over
// D-Bus (code 0x0315), without the program ending; the temporary files of saves cut short before
// the start removed.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modbus_test_env.h"

namespace {

using pellmar_test::Frame;

constexpr const char* kService = "org.evstation.OCPPGATEWAY";
constexpr const char* kPath = "/org/evstation/OCPPGATEWAY";

// Reads the gun count through libmodbus on 127.0.0.1:port, retrying while the port is not
// served yet; the registers, or empty.
std::vector<uint16_t> ReadGunNum(unsigned port) {
  modbus_test::Client client(port);
  if (!client.Connect()) return {};
  return client.Read(PILE_R_GUN_NUM, 2);
}

TEST(ModbusProgram, ServesFromStartUpAndMovesOnAnnouncedFile) {
  zq_test::PrivateBus bus;
  ASSERT_TRUE(bus.Start()) << bus.Error();
  pellmar_test::StationTree tree;
  tree.Prepare();
  common_test::WriteFile(tree.Root() + "/dev/ttymxc4", "");
  pellmar_test::MakeDirs(tree.Root() + "/ubi/conf/modbus");
  const std::string file = tree.Root() + "/ubi/conf/modbus/modbus.json";
  const unsigned port = modbus_test::FreePort();
  common_test::WriteFile(file, "{\"port\": " + std::to_string(port) +
                                   ", \"enable\": 1, \"yld_safeCurrent\": 10, \"hwb_safeCurrent\": 6}");
  // Saves cut short before this start left temporary files; a link of the same shape is no such file.
  const std::string stale = file + ".tmpa1B2c3";
  const std::string link = file + ".tmpLINKED";
  common_test::WriteFile(stale, "{\"po");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  setenv("STATION_ROOT", tree.Root().c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  const char* bin = std::getenv("STATION_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  zq_test::Process pellmar;
  ASSERT_TRUE(pellmar.Start({std::string(bin) + "/Pellmar"}));
  ASSERT_TRUE(pellmar.WaitOutput("TEST version, info:[Quilon_Pellmar_0_7]")) << pellmar.Output();

  EXPECT_EQ(ReadGunNum(port), (std::vector<uint16_t>{0, 1})) << pellmar.Output();
  EXPECT_NE(access(stale.c_str(), F_OK), 0) << "removed at start";
  EXPECT_TRUE(pellmar.WaitOutput("removed " + stale + ", left by an interrupted save")) << pellmar.Output();
  struct stat st {};
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const unsigned moved = modbus_test::FreePort();
  common_test::WriteFile(file, "{\"port\": " + std::to_string(moved) +
                                   ", \"enable\": 1, \"yld_safeCurrent\": 10, \"hwb_safeCurrent\": 6}");
  const pellmar_test::Bytes frame = Frame(0x0315, 1, {});
  std::vector<std::string> argv = {"busctl", "--address=" + bus.Address(), "call", kService, kPath,
                                   kService, "Message", "ay", std::to_string(frame.size())};
  for (uint8_t b : frame) argv.push_back(std::to_string(b));
  const zq_test::RunResult r = zq_test::Run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.out;

  EXPECT_EQ(ReadGunNum(moved), (std::vector<uint16_t>{0, 1})) << pellmar.Output();
  EXPECT_EQ(kill(pellmar.Pid(), 0), 0) << "the program still runs";
  modbus_test::Raw old(port);
  EXPECT_FALSE(old.Ok()) << "the old port is no longer served";
}

}  // namespace
