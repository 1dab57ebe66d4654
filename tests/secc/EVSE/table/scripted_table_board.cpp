/*
 * Plays the controller board on its own thread: Run writes the configuration once, then keeps
 * reading frames, hands reports to OnReport and sends a status when something changed or the
 * period is over. OnReport turns requests and targets into the board's state, from which
 * SendStatus builds the next status and present output. What the tests look at is kept in lists
 * under m_lock, and the getters return copies, so they can be called while the board runs.
 */
#include "scripted_table_board.h"

#include "EVSE/table/TableEvse.h"
#include "frame/evse_frame.h"

namespace table_test {

using board_test::Bytes;
using board_test::Hex;

void ScriptedTableBoard::Stop() {
    m_stop = true;
    // The check makes a second call harmless, as when a test stops the board and the destructor
    // does so again. Run sees the flag after its current pass, whose read waits about 10 ms at
    // most.
    if (m_thread.joinable()) m_thread.join();
}

std::vector<std::pair<int, int>> ScriptedTableBoard::Requests() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

std::vector<uint8_t> ScriptedTableBoard::ReportedRegisters() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reported;
}

Bytes ScriptedTableBoard::LastReported(uint8_t reg) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_lastValue.find(reg);
    return it != m_lastValue.end() ? it->second : Bytes{};
}

std::vector<std::pair<double, double>> ScriptedTableBoard::PresentWritten() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_presentWritten;
}

void ScriptedTableBoard::Send(uint8_t cmd, const Bytes& data) {
    uint8_t frame[MAX_EVSE_MSG_SIZE];
    const int n = EvseFrameEncode(kEvseLinkTagTable, cmd, m_id++, data.data(),
                                  static_cast<int>(data.size()), frame, sizeof(frame));
    m_pty.Write(Bytes(frame, frame + n));
}

void ScriptedTableBoard::SendStatus() {
    // A request counts as ongoing until its deadline passes. The flags are then 0xA1, and 0x81
    // once it is done or when there was none.
    const bool ongoing = m_current != 0 && !m_doneAt.Expired();
    const uint8_t flags = static_cast<uint8_t>(0x80 | (ongoing ? 0x20 : 0) | 0x01);  // ready, isolation valid
    const uint16_t volts = m_targetV;
    const uint16_t amps = m_powerOn ? m_targetA : 0;
    // The leading 2 is the number of registers; each follows as its number and four value bytes,
    // low byte first. 400.0 V is 4000 tenths, 0x0FA0, sent as A0 0F.
    Send(TableEvse::kCmdMultiWrite,
         Bytes{2, 0x30, flags, m_current, 0, 0, 0x31, static_cast<uint8_t>(volts),
               static_cast<uint8_t>(volts >> 8), static_cast<uint8_t>(amps), static_cast<uint8_t>(amps >> 8)});
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::pair<double, double> present{volts / 10.0, amps / 10.0};
        // Only changes are stored, so the periodic repeats do not fill the list.
        if (m_presentWritten.empty() || m_presentWritten.back() != present) m_presentWritten.push_back(present);
    }
    m_lastStatus.Start(kStatusEveryMs);
}

void ScriptedTableBoard::OnReport(const uint8_t* d, int len) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Starts behind the leading count byte and walks the entries by their own sizes.
    for (int pos = 1; pos < len;) {
        const uint8_t reg = d[pos];
        const bool isLong = (reg & 0x80) != 0;
        if (isLong && pos + 1 >= len) break;
        // A long entry is number, length and value, so eight value bytes take 10 in all; a short
        // one is the number and four bytes.
        const int size = isLong ? 2 + d[pos + 1] : 5;
        // An entry that runs past the data ends the walk before its value is read.
        if (pos + size > len) break;
        m_reported.push_back(reg);
        const uint8_t* value = d + pos + (isLong ? 2 : 1);
        m_lastValue[reg] = Bytes(value, d + pos + size);
        if (reg == 0x51) {
            const std::pair<int, int> request{value[0], value[1]};
            if (m_requests.empty() || m_requests.back() != request) m_requests.push_back(request);
            if (request.first == TableEvse::kRequestPower) {
                // The second byte is 0 for on and 1 for off.
                m_powerOn = request.second == 0;
                if (m_powerOn && m_silentAtPowerOn) m_silent = true;
                if (!m_powerOn) m_targetV = 0;  // the output is switched off and discharged
            }
            // Repeating a request of the same type while it is being worked on does not restart
            // the 100 ms; otherwise a frequent repeat would keep it from ever being done.
            if (m_current != request.first || m_doneAt.Expired()) {
                m_current = static_cast<uint8_t>(request.first);
                m_doneAt.Start(kDoneAfterMs);
            }
            // Only a flag, because m_lock is held here and SendStatus locks it too, which would
            // deadlock. Run sends the status after the parsing.
            m_statusNow = true;
        } else if (reg == 0x52) {
            // The output follows the vehicle's targets at once.
            m_targetV = static_cast<uint16_t>(value[0] | value[1] << 8);
            m_targetA = static_cast<uint16_t>(value[2] | value[3] << 8);
            m_statusNow = true;
        }
        pos += size;
    }
}

void ScriptedTableBoard::Run() {
    // Work control with isolation monitoring (energy transfer mode 4); the EVSE limits: 33 max
    // 500.0 V 100.0 A, 32 min 150.0 V 1.0 A, 34 energy 0 and power 500 x 100 W, 35 ripple 2.0 A
    // and tolerance 5.0 A; requests enabled; SLAC on without authorising (payment follows).
    Send(TableEvse::kCmdMultiWrite,
         Hex("07 10 00 40 04 00 21 88 13 E8 03 20 DC 05 0A 00 22 00 00 F4 01 23 14 00 32 00"
             " 50 01 01 00 00 50 02 00 00 00"));
    SendStatus();
    Bytes pending;
    bool wasOngoing = false;
    while (!m_stop) {
        // The wait also paces the loop, so a due status goes out about 10 ms late at most.
        const Bytes in = m_pty.Read(10);
        pending.insert(pending.end(), in.begin(), in.end());
        for (;;) {
            EvseFrameView view{};
            const int r = EvseFrameParse(pending.data(), static_cast<int>(pending.size()), &view);
            // The rest of a split frame comes with a later read, so the bytes stay in the buffer.
            if (r == kEvseFrameShort) break;
            if (r != kEvseFrameOk) {
                // Drops a single byte and tries again, which finds the next frame start after
                // damaged input.
                pending.erase(pending.begin());
                continue;
            }
            if ((view.funcCode & 0xFF) == TableEvse::kCmdReport) OnReport(view.data, view.dataLen);
            pending.erase(pending.begin(), pending.begin() + view.frameLen);
        }
        // A silent board still takes in and records what secc writes; it only stops answering.
        if (m_silent) continue;
        const bool ongoing = m_current != 0 && !m_doneAt.Expired();
        // The middle condition reports the moment a request becomes done, without waiting for the
        // 200 ms period.
        if (m_statusNow || ongoing != wasOngoing || m_lastStatus.Expired()) {
            m_statusNow = false;
            SendStatus();
        }
        wasOngoing = ongoing;
    }
}

}  // namespace table_test
