#include "evse_frame.h"

#include <cstring>

#include "crc.h"

int CRC16_Modbus(const unsigned char* buf, short len) {
  return Crc16Modbus(buf, len > 0 ? static_cast<size_t>(len) : 0);
}

int EvseFrameEncode(uint16_t funcCode, uint16_t msgId, const uint8_t* data, int len, uint8_t* out,
                    int outSize) {
  if (len < 0 || len + 4 > 0xFFFF || out == nullptr || outSize < len + MSG_CONTAINER_SIZE ||
      (len > 0 && data == nullptr)) {
    return -1;
  }
  std::memcpy(out, DBUS_MSG_HEAD, 3);
  const uint16_t length = static_cast<uint16_t>(len + 4);
  out[3] = static_cast<uint8_t>(msgId >> 8);
  out[4] = static_cast<uint8_t>(msgId);
  out[5] = static_cast<uint8_t>(length >> 8);
  out[6] = static_cast<uint8_t>(length);
  out[7] = static_cast<uint8_t>(funcCode >> 8);
  out[8] = static_cast<uint8_t>(funcCode);
  if (len > 0) std::memcpy(out + 9, data, static_cast<size_t>(len));
  const int crc = Crc16Modbus(out + 3, static_cast<size_t>(len) + 6);
  out[9 + len] = static_cast<uint8_t>(crc >> 8);
  out[10 + len] = static_cast<uint8_t>(crc);
  return len + MSG_CONTAINER_SIZE;
}

int EvseFrameParse(const uint8_t* buf, int len, EvseFrameView* view) {
  if (buf == nullptr || len < MSG_CONTAINER_SIZE) return kEvseFrameShort;
  if (std::memcmp(buf, DBUS_MSG_HEAD, 3) != 0) return kEvseFrameBadHead;
  const int length = buf[5] << 8 | buf[6];
  if (length < 4) return kEvseFrameBadLength;
  // head, msg_id and the length field itself are the 7 bytes that length does not count
  if (len < length + 7) return kEvseFrameShort;
  const int dataLen = length - 4;
  const int crc = Crc16Modbus(buf + 3, static_cast<size_t>(dataLen) + 6);
  const int received = buf[9 + dataLen] << 8 | buf[10 + dataLen];
  if (crc != received) return kEvseFrameBadCrc;
  if (view != nullptr) {
    view->msgId = static_cast<uint16_t>(buf[3] << 8 | buf[4]);
    view->funcCode = static_cast<uint16_t>(buf[7] << 8 | buf[8]);
    view->data = buf + 9;
    view->dataLen = dataLen;
    view->frameLen = dataLen + MSG_CONTAINER_SIZE;
  }
  return kEvseFrameOk;
}

// One state transition per byte:
//   0..2  head FF 6A A6 (a wrong byte goes back to 0 without being looked at again, so
//         FF FF 6A A6 does not start a frame)
//   3..4  msg_id, 5..6 length, 7 tag (another link's tag goes back to 0), 8 command,
//   9     data, 10..11 CRC high and low.
// A length field that cannot be a frame of this link (below 4, or more data than the buffers hold)
// is refused as soon as it is complete, and the reader looks for the next head; so no byte is ever
// stored past m_msgDecodeBody or msg->body, and a garbled length cannot swallow the frames behind it.
// The length that steers the reader is its own copy, not the caller's record, so nothing the
// caller does with msg between reads can move a write out of bounds.
int EvseFrameDecoder::Decode(const uint8_t* data, int len, EVSE_MSG_T* msg, Listener& listener) {
  for (int i = 0; i < len; ++i) {
    const uint8_t b = data[i];
    switch (m_decodeStatus) {
      case 0:
        if (b == DBUS_MSG_HEAD[0]) m_decodeStatus = 1;
        break;
      case 1:
        m_decodeStatus = (b == DBUS_MSG_HEAD[1]) ? 2 : 0;
        break;
      case 2:
        m_decodeStatus = (b == DBUS_MSG_HEAD[2]) ? 3 : 0;
        break;
      case 3:
      case 4:
        m_msgDecodeBody[m_decodeStatus - 3] = b;
        ++m_decodeStatus;
        break;
      case 5:
        m_length = static_cast<uint16_t>(b << 8);
        m_msgDecodeBody[2] = b;
        m_decodeStatus = 6;
        break;
      case 6:
        m_length = static_cast<uint16_t>(m_length + b);
        m_msgDecodeBody[3] = b;
        if (m_length < kMinLengthField || m_length > kMaxLengthField) {
          m_decodeStatus = 0;
          listener.OnBadLength(m_length);
        } else {
          m_decodeStatus = 7;
        }
        break;
      case 7:
        m_msgDecodeBody[4] = b;
        m_decodeStatus = (b == m_tag) ? 8 : 0;
        break;
      case 8:
        msg->msg_type = b;
        m_msgDecodeBody[5] = b;
        m_decodeOffset = 0;
        // a frame without data goes straight on to its CRC
        m_decodeStatus = (m_length == kMinLengthField) ? 10 : 9;
        break;
      case 9:
        msg->body[m_decodeOffset] = b;
        m_msgDecodeBody[6 + m_decodeOffset] = b;
        ++m_decodeOffset;
        if (m_decodeOffset + 4 == m_length) m_decodeStatus = 10;
        break;
      case 10:
        m_crcCheck = static_cast<uint16_t>(b << 8);
        m_decodeStatus = 11;
        break;
      case 11: {
        m_crcCheck = static_cast<uint16_t>(m_crcCheck + b);
        m_decodeStatus = 0;
        const int crc = Crc16Modbus(m_msgDecodeBody, static_cast<size_t>(m_length) + 2);
        if (crc == m_crcCheck) {
          msg->length = static_cast<uint16_t>(m_length - 4);
          listener.OnFrame(msg);
        } else {
          listener.OnCrcError(static_cast<uint16_t>(crc), m_crcCheck);
        }
        break;
      }
      default:
        m_decodeStatus = 0;
        break;
    }
  }
  return 0;
}
