// The FF 6A A6 frame of the EVSE controller links (and of the station's D-Bus payloads).
//
//   offset 0      3 bytes  head FF 6A A6
//   offset 3      2 bytes  msg_id, big-endian: the sender's own frame number
//   offset 5      2 bytes  length = data bytes + 4, big-endian (function code + data + CRC)
//   offset 7      2 bytes  function code, big-endian; on the controller links the high byte is
//                          the link tag (0x08 Nolt side, 0x0C table board) and the low byte the command
//   offset 9      n bytes  data (numbers inside it are little-endian on the controller links)
//   offset 9+n    2 bytes  CRC16_Modbus over offsets 3 .. 8+n, high byte of the value first
//
// A frame is n + 11 bytes long. Replies are matched by command, never by msg_id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint8_t DBUS_MSG_HEAD[3] = {0xFF, 0x6A, 0xA6};

// Largest frame secc writes, and the bytes of a frame outside its data.
constexpr int MAX_EVSE_MSG_SIZE = 1024;
constexpr int MSG_CONTAINER_SIZE = 11;
// So a written frame carries at most 1012 data bytes (len < MAX_EVSE_MSG_SIZE - MSG_CONTAINER_SIZE).
constexpr int kEvseFrameMaxWriteData = MAX_EVSE_MSG_SIZE - MSG_CONTAINER_SIZE - 1;

constexpr uint8_t kEvseLinkTagNolt = 0x08;
constexpr uint8_t kEvseLinkTagTable = 0x0C;

constexpr int kEvseMsgBodySize = 1021;

// One decoded message: the command and its data.
struct EVSE_MSG_T {
  uint8_t msg_type;                // the command (low byte of the function code)
  uint16_t length;                 // number of data bytes in body (after a good CRC)
  uint8_t body[kEvseMsgBodySize];  // the data
};

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF, no final XOR) of len bytes; "abc" gives
// 0x5749, no bytes 0xFFFF. A len of 0 or less counts as no bytes.
int CRC16_Modbus(const unsigned char* buf, short len);

// The frame number shared by every writer of one link. Session threads and the adapter thread
// write frames, so taking a number and advancing it is one atomic step; after 0xFFFF comes 0.
class EvseFrameCounter {
 public:
  uint16_t Next() { return m_next.fetch_add(1, std::memory_order_relaxed); }
  uint16_t Peek() const { return m_next.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint16_t> m_next{0};
};

// Builds one frame into out. Returns the frame size (len + 11), or -1 when the frame would not fit
// into outSize bytes or its length field (len + 4) would not fit into 16 bits, or data is missing.
int EvseFrameEncode(uint16_t funcCode, uint16_t msgId, const uint8_t* data, int len, uint8_t* out,
                    int outSize);
inline int EvseFrameEncode(uint8_t tag, uint8_t cmd, uint16_t msgId, const uint8_t* data, int len,
                           uint8_t* out, int outSize) {
  return EvseFrameEncode(static_cast<uint16_t>(tag << 8 | cmd), msgId, data, len, out, outSize);
}

// Checks one frame that arrived as a whole buffer (the D-Bus users): the view points into buf.
struct EvseFrameView {
  uint16_t msgId;
  uint16_t funcCode;
  const uint8_t* data;
  int dataLen;
  int frameLen;  // bytes of buf that the frame takes (dataLen + 11)
};
enum EvseFrameParseResult {
  kEvseFrameOk = 0,
  kEvseFrameShort = -1,      // fewer than 11 bytes, or fewer than the length field asks for
  kEvseFrameBadHead = -2,    // the first three bytes are not FF 6A A6
  kEvseFrameBadLength = -3,  // length field below 4
  kEvseFrameBadCrc = -4,
};
int EvseFrameParse(const uint8_t* buf, int len, EvseFrameView* view);

// Byte-by-byte reader of one link. Its state lives between calls, so a frame may arrive over
// several reads; only frames with the link's tag are taken.
class EvseFrameDecoder {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A complete frame with a good CRC; msg->length is the number of data bytes.
    virtual void OnFrame(EVSE_MSG_T* msg) = 0;
    virtual void OnCrcError(uint16_t computed, uint16_t received) {}
    // A head whose length field is below 4 or beyond the buffers; the reader starts over.
    virtual void OnBadLength(uint16_t length) {}
  };

  // The frame buffer holds msg_id, length, tag, command and the data: 6 + 1018 bytes.
  static constexpr int kBodyBufferSize = 1024;
  static constexpr int kMaxDataLen = kBodyBufferSize - 6;  // 1018, below kEvseMsgBodySize
  static constexpr uint16_t kMinLengthField = 4;
  static constexpr uint16_t kMaxLengthField = kMaxDataLen + 4;  // 1022

  explicit EvseFrameDecoder(uint8_t tag) : m_tag(tag) {}

  // Consumes len bytes; msg is filled in place and handed to the listener for every good frame,
  // in order, before the next byte is read. Returns 0.
  int Decode(const uint8_t* data, int len, EVSE_MSG_T* msg, Listener& listener);

  uint8_t State() const { return m_decodeStatus; }

 private:
  uint8_t m_tag;
  uint8_t m_decodeStatus = 0;   // 0..11, see Decode
  uint16_t m_length = 0;        // the frame's length field (data bytes + 4)
  uint16_t m_decodeOffset = 0;  // data bytes stored so far
  uint16_t m_crcCheck = 0;      // the received CRC
  uint8_t m_msgDecodeBody[kBodyBufferSize] = {};
};
