// The YLD and HWB register maps as tables: rows inside their map and apart from each other, every
// writable row with what a write does, actions and refreshes only where the access allows them,
// one name per row.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mbinterface.h"

namespace {

struct Map {
  const char* name;
  const MbRegisterRow* rows;
  int count;
  unsigned first, end;  // the map's addresses: [first, end)
};

std::vector<Map> Maps() {
  return {{"YLD", yld_regTable, yld_regTableSize, 0, YLD_MAP_ADDR_ENTRY},
          {"HWB", hwb_regTable, hwb_regTableSize, HWB_MAP_ADDR_ENTRY, HWB_MAP_ADDR_ENTRY + HWB_REGISTER_NUM}};
}

bool Writable(const MbRegisterRow& r) { return r.rw == MODBUS_WRITE_ONLY || r.rw == MODBUS_READ_WRITE; }

TEST(ModbusTable, RowsLieInsideTheirMapAndNeverOverlap) {
  std::vector<const MbRegisterRow*> all;
  for (const Map& m : Maps()) {
    ASSERT_GT(m.count, 0) << m.name;
    for (int i = 0; i < m.count; ++i) {
      const MbRegisterRow& r = m.rows[i];
      SCOPED_TRACE(std::string(m.name) + " " + r.name);
      EXPECT_GE(r.size, 1u);
      EXPECT_GE(r.addr, m.first);
      EXPECT_LE(static_cast<unsigned>(r.addr) + r.size, m.end);
      all.push_back(&r);
    }
  }
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      const MbRegisterRow& a = *all[i];
      const MbRegisterRow& b = *all[j];
      const bool apart = a.addr + a.size <= b.addr || b.addr + b.size <= a.addr;
      EXPECT_TRUE(apart) << a.name << " (" << a.addr << ", " << a.size << ") and " << b.name << " (" << b.addr
                         << ", " << b.size << ")";
    }
  }
}

TEST(ModbusTable, WritesAndRefreshesFitTheAccess) {
  std::set<std::string> names;
  for (const Map& m : Maps()) {
    for (int i = 0; i < m.count; ++i) {
      const MbRegisterRow& r = m.rows[i];
      SCOPED_TRACE(std::string(m.name) + " " + r.name);
      EXPECT_NE(r.rw, MODBUS_NO_ACCESS);
      // A writable register without an action would silently take writes that do nothing.
      if (Writable(r)) {
        EXPECT_TRUE(r.action != nullptr || r.deviceRecord);
      } else {
        EXPECT_EQ(r.action, nullptr);
        EXPECT_EQ(r.guarded, nullptr);
        EXPECT_FALSE(r.deviceRecord);
      }
      // A client's write would be overwritten by the next read's refresh, except for the device
      // settings, which the board's record holds.
      if (Writable(r) && !r.deviceRecord) {
        EXPECT_EQ(r.refresh, nullptr);
      }
      if (r.deviceRecord) {
        EXPECT_NE(r.refresh, nullptr);
      }
      // 32-bit values take two registers; the actions read a pair or a single register.
      if (r.action != nullptr) {
        EXPECT_LE(r.size, 2u);
      }
      // Every initial value fits its registers as the map stores it (its low 16 bits in each).
      if (r.size == 1) {
        EXPECT_LE(r.value, 0xFFFFu);
      }
      EXPECT_TRUE(names.insert(r.name).second) << "name used twice";
      EXPECT_NE(std::string(r.name), "");
    }
  }
}

// The cells the tables build: access and initial value per register, and nothing outside a row.
TEST(ModbusTable, BuiltCellsFollowTheRows) {
  MBTCP_ParaInit();
  const MbRegisterRow* reserved = MBTCP_RowOf(PILE_R_RESERVED);
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved->addr, PILE_R_RESERVED);
  EXPECT_EQ(reserved->rw, MODBUS_READ_ONLY);
  for (unsigned a = DevInfo_PILE_W_PETEST; a <= DevInfo_PILE_R_UNDERVOL; ++a) {
    const MbRegisterRow* row = MBTCP_RowOf(a);
    ASSERT_NE(row, nullptr) << a;
    EXPECT_TRUE(row->deviceRecord) << a;
    EXPECT_EQ(row->addr, a);
  }
  for (const Map& m : Maps()) {
    for (unsigned a = m.first; a < m.end; ++a) {
      const MbRegisterRow* row = MBTCP_RowOf(a);
      const MODBUS_REGISTER_STRUCT* cell = MBTCP_Cell(a);
      ASSERT_NE(cell, nullptr) << a;
      if (row == nullptr) {
        EXPECT_EQ(cell->rw, MODBUS_NO_ACCESS) << a;
        continue;
      }
      EXPECT_EQ(cell->rw, row->rw) << a;
      // Two registers set at start from the configuration, not from their row.
      if (a == HWB_HWB_W_SWITCH || a == HWB_PILE_W_SET_OFFLINE_MAXCUR) continue;
      EXPECT_EQ(cell->value, static_cast<uint16_t>(row->value)) << a;
    }
  }
}

}  // namespace
