// Runs Kelmby on a pseudo-terminal below a temporary station root and plays secc's side of the
// Nolt line with the frame library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "evse_frame.h"

struct PeerFrame {
  uint8_t cmd;
  std::vector<uint8_t> data;
};

class KelmbyUnderTest : private EvseFrameDecoder::Listener {
 public:
  // withPort false leaves /dev/ttymxc7 missing below the root.
  explicit KelmbyUnderTest(bool withPort = true);
  ~KelmbyUnderTest() override;

  // Starts Kelmby with the arguments given (none by default).
  bool Start(const std::vector<std::string>& args = {});
  // Waits for the process to end; its exit status, or -1000 when it did not end in time.
  int WaitExit(int timeoutMs);

  void Send(uint8_t cmd, const std::vector<uint8_t>& data);
  void SendRaw(const std::vector<uint8_t>& bytes);
  // The next frame from Kelmby within timeoutMs; false when none came.
  bool Next(PeerFrame* frame, int timeoutMs);
  // The next frame that is not an Init request (Kelmby repeats those until it is answered).
  bool NextReply(PeerFrame* frame, int timeoutMs);

  // Everything Kelmby printed so far.
  std::string Console() const;
  // Waits until the console, from offset `from` on, contains text.
  bool WaitConsole(const std::string& text, size_t from, int timeoutMs) const;

  const std::string& Root() const { return m_root; }

 private:
  void OnFrame(EVSE_MSG_T* msg) override;

  std::string m_root;
  std::string m_console;
  int m_master = -1;
  int m_slave = -1;
  pid_t m_pid = -1;
  EvseFrameDecoder m_decoder{kEvseLinkTagNolt};
  EvseFrameCounter m_counter;
  EVSE_MSG_T m_msg{};
  std::deque<PeerFrame> m_frames;
};
