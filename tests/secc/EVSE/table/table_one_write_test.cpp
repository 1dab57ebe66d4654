// Every report and every answer of the register-table adapter carries the values of one request,
// and every response the board values of one write. One thread writes request after request (as
// the session's thread does, the vehicle's values and then the adapter's hook) or write after
// write (as the board does, over the adapter's thread); another reads at the same time as the
// adapter's reports, its answers to the board's multi-reads or a response would. Request k sets
// every value from k, so each value read names its request: a reading whose values name two
// requests mixes two writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "EVSE/board_values.h"
#include "EVSE/table/TableEvse.h"
#include "EVSE/table/table_mapping.h"
#include "frame/table_regs.h"
#include "session/session.h"
#include "state/ChargeView.h"

namespace table_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kDistinct = 100;  // request i sets the values of k = i % kDistinct

// Request k's values: halves and whole numbers only, so that tenths are exact.
double TargetVoltage(int k) { return 300 + 0.5 * k; }
double TargetCurrent(int k) { return 0.5 * k; }
double EvMaxVoltage(int k) { return 400 + 0.5 * k; }
double EvMaxCurrent(int k) { return 100 + 0.5 * k; }
// The board's write k: register 0x31 (present) or 0x21 (maximum).
float BoardVoltage(int k) { return 200 + 0.5f * k; }
float BoardCurrent(int k) { return 10 + 0.5f * k; }

// The request that a value in tenths names: (tenths - base tenths) / 5, or -1 for none.
int RequestOfTenths(int tenths, int baseTenths) {
    const int d = tenths - baseTenths;
    return d >= 0 && d % 5 == 0 ? d / 5 : -1;
}
int RequestOfValue(double value, int baseTenths) {
    return RequestOfTenths(static_cast<int>(std::lround(value * 10)), baseTenths);
}

// Records what the adapter sends instead of writing it to a port.
class CapturingTable : public TableEvse {
public:
    using TableEvse::TableEvse;
    int SendMsg(unsigned char cmd, const unsigned char* data, int len) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.push_back({cmd, Bytes(data, data + len)});
        return len;
    }
    std::vector<std::pair<uint8_t, Bytes>> Sent() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<uint8_t, Bytes>> m_sent;
};

// The 4-byte entries of a report or multi-read answer by register; long entries are passed over.
std::map<uint8_t, Bytes> Entries(const Bytes& d) {
    std::map<uint8_t, Bytes> out;
    size_t i = 1;
    for (int n = 0; n < (d.empty() ? 0 : d[0]) && i < d.size(); ++n) {
        const uint8_t reg = d[i];
        if ((reg & table_regs::kLongRegFlag) != 0) {
            if (i + 1 >= d.size()) break;
            i += 2 + d[i + 1];
            continue;
        }
        if (i + 5 > d.size()) break;
        out[reg] = Bytes(d.begin() + static_cast<long>(i) + 1, d.begin() + static_cast<long>(i) + 5);
        i += 5;
    }
    return out;
}
int16_t Lo(const Bytes& v) { return static_cast<int16_t>(table_regs::GetU16(v.data())); }
int16_t Hi(const Bytes& v) { return static_cast<int16_t>(table_regs::GetU16(v.data() + 2)); }

// The requests that the vehicle's values of one report or answer name: target voltage and
// current (0x52), SoC (0x49), maximum voltage and current (0x46), each register that it holds.
std::vector<int> RequestsOfSessionRegs(const Bytes& data) {
    std::vector<int> k;
    const std::map<uint8_t, Bytes> e = Entries(data);
    if (auto it = e.find(table_regs::kRegEvTarget); it != e.end()) {
        k.push_back(RequestOfTenths(Lo(it->second), 3000));
        k.push_back(RequestOfTenths(Hi(it->second), 0));
    }
    if (auto it = e.find(table_regs::kRegEvSoc); it != e.end()) k.push_back(it->second[3]);
    if (auto it = e.find(table_regs::kRegEvMaxVI); it != e.end()) {
        k.push_back(RequestOfTenths(Lo(it->second), 4000));
        k.push_back(RequestOfTenths(Hi(it->second), 1000));
    }
    return k;
}

// One side of a case: the writer's step k, and one reading (the requests its values name; none
// for a reading that holds no values).
struct OneWriteCase {
    const char* name;
    int writes;  // requests or board writes in a run
    std::function<void(CapturingTable&, SeccSession&, int k)> write;
    std::function<std::vector<std::vector<int>>(CapturingTable&, SeccSession&)> read;
    // After the run: the readings left in what the adapter sent (reports), if any.
    std::function<std::vector<std::vector<int>>(CapturingTable&)> sent;
};
void PrintTo(const OneWriteCase& c, std::ostream* os) { *os << c.name; }

// The session's thread: the CurrentDemand state's stores of request k, then the adapter's hook.
void CurrentDemandRequest(CapturingTable& evse, SeccSession& s, int k) {
    s.UpdateEvStatus(DC_EVStatusType{1, kDC_EVErrorCodeType_NO_ERROR, k});
    s.SetEvRequireOutput(TargetVoltage(k), TargetCurrent(k));
    s.m_fEVMaximumCurrentLimit = EvMaxCurrent(k);
    s.m_fEVMaximumVoltageLimit = EvMaxVoltage(k);
    s.m_bChargeComplete = false;
    ASSERT_EQ(evse.EventCurrentDemandReq(), kResponseCodeType_OK);
}

// The board's write k of register reg, stored as the adapter thread stores a multi-write entry
// (without its log line, so that a run holds many writes).
void BoardWrite(CapturingTable& evse, uint8_t reg, int k) {
    uint8_t value[4];
    table_regs::PutU16(value, static_cast<uint16_t>(std::lround(BoardVoltage(k) * 10)));
    table_regs::PutU16(value + 2, static_cast<uint16_t>(std::lround(BoardCurrent(k) * 10)));
    EvseReplyValues values;
    ASSERT_TRUE(TableWriteValues(reg, value, &values));
    ApplyReplyValues(evse, values);
}

class TableOneWriteTest : public ::testing::TestWithParam<OneWriteCase> {};

TEST_P(TableOneWriteTest, EveryReadingCarriesOneWrite) {
    const OneWriteCase& c = GetParam();
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    CapturingTable evse(0);
    // EVSE maxima above every request: no overload warnings on the way.
    evse.m_fMaximumVoltageLimit = 1000;
    evse.m_fMaximumCurrentLimit = 500;
    evse.m_fMaximumPowerLimit = 1.0e6f;
    SeccSession session;
    session.BindEVSEEntity(&evse);
    std::memcpy(session.m_usRemoteMAC, mac, 6);
    evse.EventSLAC(kSLACStateMatched, 10, mac);
    ASSERT_EQ(evse.RegisterSession(&session), &evse);
    session.SetCurrentState(EM_SECC_STATE_CURRENT_DEMAND);
    // Request (or write) 0 comes before the first reading, so that every reading names one.
    c.write(evse, session, 0);

    std::atomic<bool> done{false};
    std::vector<std::vector<int>> readings;
    // At least one reading, however late the reader's thread starts.
    std::thread reader([&] {
        do {
            for (auto& r : c.read(evse, session)) readings.push_back(std::move(r));
        } while (!done.load());
    });
    for (int i = 1; i < c.writes && !HasFatalFailure(); ++i) c.write(evse, session, i % kDistinct);
    done = true;
    reader.join();
    if (c.sent) {
        for (auto& r : c.sent(evse)) readings.push_back(std::move(r));
    }

    int mixed = 0;
    int read = 0;
    std::ostringstream first;
    for (const std::vector<int>& k : readings) {
        if (k.empty()) continue;
        ++read;
        bool one = k.front() >= 0;
        for (int x : k) one = one && x == k.front();
        if (one) continue;
        if (mixed++ < 5) {
            first << " [";
            for (int x : k) first << ' ' << x;
            first << " ]";
        }
    }
    EXPECT_GT(read, 0) << c.name;
    EXPECT_EQ(mixed, 0) << c.name << ": " << mixed << " of " << read
                        << " readings mix requests (the request each value names):" << first.str();
    evse.UnRegisterSession(&session);
    session.UnbindEVSEEntity();
}

INSTANTIATE_TEST_SUITE_P(
    Readings, TableOneWriteTest,
    ::testing::Values(
        // The adapter thread's reports of the registers that CurrentDemand queues (0x52, 0x49),
        // sent while the session's thread stores the next request.
        OneWriteCase{"reports_of_current_demand", 2000, CurrentDemandRequest,
                     [](CapturingTable& evse, SeccSession&) {
                         evse.TriggerReport();
                         return std::vector<std::vector<int>>{};
                     },
                     [](CapturingTable& evse) {
                         std::vector<std::vector<int>> out;
                         for (const auto& [cmd, data] : evse.Sent()) {
                             if (cmd == TableEvse::kCmdReport) out.push_back(RequestsOfSessionRegs(data));
                         }
                         return out;
                     }},
        // The adapter thread's answers to the board's multi-read of 0x52, 0x49 and 0x46.
        OneWriteCase{"answers_to_multi_reads", 2000, CurrentDemandRequest,
                     [](CapturingTable& evse, SeccSession&) {
                         const uint8_t ask[] = {3, table_regs::kRegEvTarget, table_regs::kRegEvSoc,
                                                table_regs::kRegEvMaxVI};
                         evse.EventMultiRead(ask, sizeof ask);
                         return std::vector<std::vector<int>>{};
                     },
                     [](CapturingTable& evse) {
                         std::vector<std::vector<int>> out;
                         for (const auto& [cmd, data] : evse.Sent()) {
                             if (cmd == TableEvse::kCmdMultiRead) out.push_back(RequestsOfSessionRegs(data));
                         }
                         return out;
                     }},
        // A response's present voltage and current while the board writes register 0x31.
        OneWriteCase{"present_output_in_responses", 100000,
                     [](CapturingTable& evse, SeccSession&, int k) {
                         BoardWrite(evse, table_regs::kRegEvsePresent, k);
                     },
                     [](CapturingTable& evse, SeccSession& s) {
                         const ChargeView v = ReadChargeView(s, evse);
                         return std::vector<std::vector<int>>{
                             {RequestOfValue(v.presentVoltage, 2000), RequestOfValue(v.presentCurrent, 100)}};
                     },
                     nullptr},
        // A response's maximum voltage and current while the board writes register 0x21.
        OneWriteCase{"maximum_limits_in_responses", 100000,
                     [](CapturingTable& evse, SeccSession&, int k) {
                         BoardWrite(evse, table_regs::kRegEvseMax, k);
                     },
                     [](CapturingTable& evse, SeccSession& s) {
                         const ChargeView v = ReadChargeView(s, evse);
                         return std::vector<std::vector<int>>{
                             {RequestOfValue(v.maxVoltage, 2000), RequestOfValue(v.maxCurrent, 100)}};
                     },
                     nullptr}),
    [](const ::testing::TestParamInfo<OneWriteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace table_test
