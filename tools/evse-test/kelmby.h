// Kelmby: plays the EVSE controller board's side of the Nolt serial protocol against secc.
//
// It asks secc for the Init exchange every second until secc answers, then answers every request
// with a fixed, plausible reply, and prints every frame it receives and sends on the console.
// One thread; the board's state is the one KelmbyBoard record that main owns.
#pragma once

#include <cstdint>
#include <cstdio>

#include "evse_frame.h"

struct KelmbyBoard {
  int evse_fd = -1;              // serial port
  bool bInitialized = false;     // secc has answered the Init request
  int ChargeTimerCount = 0;      // CurrentDemand requests answered since the last PreCharge
  EvseFrameCounter msg_idx;      // numbers of the tool's own frames, from 0
  FILE* out = stdout;            // the console
};

// From the 101st CurrentDemand after a PreCharge on, the reply asks secc to stop.
constexpr int kKelmbyNormalCurrentDemands = 100;

// Writes one frame with link tag 0x08 and prints it. Returns the write's result, or -1.
int KelmbySendMsg(KelmbyBoard& board, uint8_t cmd, const uint8_t* data, int len);

// Sends the Init request (command 0x00 with 15 zero bytes).
int KelmbySendInitRequest(KelmbyBoard& board);

// Prints and answers one decoded message. Returns 0.
int KelmbyDispatchMsg(KelmbyBoard& board, const EVSE_MSG_T* msg);

// The decoder's listener: good frames go to KelmbyDispatchMsg, CRC errors are printed.
class KelmbyFrameSink : public EvseFrameDecoder::Listener {
 public:
  explicit KelmbyFrameSink(KelmbyBoard& board) : m_board(board) {}
  void OnFrame(EVSE_MSG_T* msg) override;
  void OnCrcError(uint16_t computed, uint16_t received) override;

 private:
  KelmbyBoard& m_board;
};
