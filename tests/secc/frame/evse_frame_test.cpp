// Frame codec: golden frames in both directions, the byte-wise decoder, whole-buffer checks and
// the shared frame counter.
#include "evse_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "hex.h"

namespace {

// The length field counts tag, cmd, data and CRC, so it is the number of data bytes plus 4. With
// three data bytes it is 7, and the whole frame has 14 bytes.
struct Golden {
  const char* name;
  // head | msg_id | length | tag cmd | data | CRC (high byte first)
  const char* frame;
  uint16_t msgId;
  uint8_t tag;
  uint8_t cmd;
  const char* data;
};

// Frame number, length and CRC are sent high byte first, but the stop reason inside the data is
// low byte first: 06 3b is 0x3B06, which is 15110.
const Golden kGolden[] = {
    {"board heartbeat, no data",
     "ff 6a a6" " 00 00" " 00 04" " 08 01" /* no data */ " da 87", 0x0000, 0x08, 0x01, ""},
    {"secc heartbeat, SLAC disabled and board silent",
     "ff 6a a6" " 01 02" " 00 07" " 08 01" " 0a 00 00" " 31 47", 0x0102, 0x08, 0x01, "0a 00 00"},
    {"stop reason 15110, last frame number before the wrap",
     "ff 6a a6" " ff ff" " 00 08" " 08 32" " 06 3b 00 00" " 09 c0", 0xFFFF, 0x08, 0x32,
     "06 3b 00 00"},
    {"table board heartbeat",
     "ff 6a a6" " 00 07" " 00 04" " 0c 01" " da 30", 0x0007, 0x0C, 0x01, ""},
};

struct Captured {
  uint8_t cmd;
  std::vector<uint8_t> data;
};

// Records each callback in order for later checks. The frame body is copied because Feed uses one
// message record for all frames, and the next frame would overwrite it.
class Collector : public EvseFrameDecoder::Listener {
 public:
  void OnFrame(EVSE_MSG_T* msg) override {
    // Here the length is the number of data bytes, not the value on the wire: a heartbeat with
    // wire length 4 must give an empty vector.
    frames.push_back({msg->msg_type, std::vector<uint8_t>(msg->body, msg->body + msg->length)});
  }
  void OnCrcError(uint16_t computed, uint16_t received) override {
    crcErrors.push_back({computed, received});
  }
  void OnBadLength(uint16_t length) override { badLengths.push_back(length); }

  std::vector<Captured> frames;
  std::vector<std::pair<uint16_t, uint16_t>> crcErrors;
  std::vector<uint16_t> badLengths;
};

// Hands the bytes over in reads of at most the chunk size; 12 bytes with chunk 5 go in as 5, 5 and
// 2. The chunk must be at least 1 or the loop would not advance. One record lives through all
// reads, so a frame split between them is finished in the record where it began.
void Feed(EvseFrameDecoder& d, const std::vector<uint8_t>& bytes, Collector& c, size_t chunk) {
  EVSE_MSG_T msg{};
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    const size_t n = std::min(chunk, bytes.size() - i);
    d.Decode(bytes.data() + i, static_cast<int>(n), &msg, c);
  }
}

TEST(CrcModbus, KnownValues) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CRC16_Modbus(abc, 3), 0x5749);
  // 0x4B37 is the standard check value of CRC-16/MODBUS for the digits 1 to 9. With a zero or
  // negative length no byte is processed, and the initial value 0xFFFF comes back.
  EXPECT_EQ(CRC16_Modbus(check, 9), 0x4B37);
  EXPECT_EQ(CRC16_Modbus(abc, 0), 0xFFFF);
  EXPECT_EQ(CRC16_Modbus(abc, -1), 0xFFFF);
}

TEST(EvseFrameGolden, EncodeGivesTheGoldenBytes) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    const std::vector<uint8_t> data = Hex(g.data);
    // The 0xEE fill makes a byte that the encoder skipped show up in the comparison.
    std::vector<uint8_t> out(MAX_EVSE_MSG_SIZE, 0xEE);
    // For a frame without data the vector is empty and its pointer may be null, so the encoder has
    // to accept a null pointer together with length 0.
    const int n = EvseFrameEncode(g.tag, g.cmd, g.msgId, data.data(), static_cast<int>(data.size()),
                                  out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(n, static_cast<int>(data.size()) + MSG_CONTAINER_SIZE);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(ToHex(out), ToHex(Hex(g.frame)));
  }
}

TEST(EvseFrameGolden, DecoderAndParseGiveTheGoldenFields) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    const std::vector<uint8_t> frame = Hex(g.frame);
    // The decoder reports only frames with its own tag, so each golden frame needs a decoder built
    // for that frame's tag.
    EvseFrameDecoder decoder(g.tag);
    Collector c;
    Feed(decoder, frame, c, frame.size());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].cmd, g.cmd);
    EXPECT_EQ(ToHex(c.frames[0].data), ToHex(Hex(g.data)));

    EvseFrameView view{};
    ASSERT_EQ(EvseFrameParse(frame.data(), static_cast<int>(frame.size()), &view), kEvseFrameOk);
    EXPECT_EQ(view.msgId, g.msgId);
    // The function code joins tag and command, tag in the high byte: 08 and 32 give 0x0832.
    EXPECT_EQ(view.funcCode, g.tag << 8 | g.cmd);
    EXPECT_EQ(ToHex(view.data, static_cast<size_t>(view.dataLen)), ToHex(Hex(g.data)));
    EXPECT_EQ(view.frameLen, static_cast<int>(frame.size()));
  }
}

// The three frames with the decoder's tag make a stream of 11 + 14 + 15 = 40 bytes. One read of
// all 40 gives the reference, and chunks of 1 to 39 bytes must give the same frames, wherever the
// cuts fall.
TEST(EvseFrameGolden, EverySplitDecodesLikeOneRead) {
  std::vector<uint8_t> stream;
  for (const Golden& g : kGolden) {
    if (g.tag != kEvseLinkTagNolt) continue;
    const std::vector<uint8_t> f = Hex(g.frame);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  EvseFrameDecoder whole(kEvseLinkTagNolt);
  Collector expected;
  Feed(whole, stream, expected, stream.size());
  ASSERT_EQ(expected.frames.size(), 3u);
  for (size_t chunk = 1; chunk < stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    EvseFrameDecoder d(kEvseLinkTagNolt);
    Collector c;
    Feed(d, stream, c, chunk);
    ASSERT_EQ(c.frames.size(), expected.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(c.frames[i].cmd, expected.frames[i].cmd);
      EXPECT_EQ(c.frames[i].data, expected.frames[i].data);
    }
    // State 0 means the decoder is waiting for a new head, with no frame left half read.
    EXPECT_EQ(d.State(), 0);
  }
}

struct DecoderCase {
  const char* name;
  const char* input;
  std::vector<uint8_t> cmds;  // dispatched commands, in order
  size_t crcErrors;
  std::vector<uint16_t> badLengths;
};

// Frames used below: H = board heartbeat (cmd 01), S = stop reason (cmd 32, 4 data bytes).
#define H "ff 6a a6 00 00 00 04 08 01 da 87 "
// The trailing space keeps the last byte apart from the next one when adjacent string literals are
// joined in the table.
#define S "ff 6a a6 ff ff 00 08 08 32 06 3b 00 00 09 c0 "

// After refusing a length the decoder looks for a new head at once and does not skip the announced
// number of bytes. That is why both heartbeats after length 0xFFFF must arrive. A frame with
// another tag causes no callback at all. In the FF FF case the second FF ends the first match and
// does not start a new one, so only the following frame is found.
const DecoderCase kDecoderCases[] = {
    {"two frames in one read, in order", S H, {0x32, 0x01}, 0, {}},
    {"garbage before the head is skipped", "00 11 ff 00 6a a6 ff 6a 42 " H, {0x01}, 0, {}},
    {"FF FF 6A A6 loses that frame", "ff " H S, {0x32}, 0, {}},
    {"another link's tag is ignored", "ff 6a a6 00 07 00 04 0c 01 da 30 " H, {0x01}, 0, {}},
    {"a changed data byte is a CRC error, the next frame still comes",
     "ff 6a a6 ff ff 00 08 08 32 07 3b 00 00 09 c0 " H, {0x01}, 1, {}},
    {"length 3 is refused at once and the decoder starts over",
     "ff 6a a6 00 01 00 03 " H, {0x01}, 0, {0x0003}},
    {"length 0 is refused", "ff 6a a6 00 01 00 00 " S, {0x32}, 0, {0x0000}},
    {"length above the buffer is refused before any data is stored",
     "ff 6a a6 00 01 03 ff 08 11 " H, {0x01}, 0, {0x03FF}},
    {"length 0xFFFF is refused", "ff 6a a6 00 01 ff ff " H H, {0x01, 0x01}, 0, {0xFFFF}},
};

#undef H
#undef S

TEST(EvseFrameDecoder, CaseTable) {
  for (const DecoderCase& tc : kDecoderCases) {
    SCOPED_TRACE(tc.name);
    // Byte by byte, in small pieces that cut across fields, and everything in one read, since all
    // inputs are shorter than 1024 bytes.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{1024}}) {
      SCOPED_TRACE(chunk);
      EvseFrameDecoder d(kEvseLinkTagNolt);
      Collector c;
      Feed(d, Hex(tc.input), c, chunk);
      std::vector<uint8_t> cmds;
      for (const Captured& f : c.frames) cmds.push_back(f.cmd);
      EXPECT_EQ(cmds, tc.cmds);
      EXPECT_EQ(c.crcErrors.size(), tc.crcErrors);
      EXPECT_EQ(c.badLengths, tc.badLengths);
    }
  }
}

TEST(EvseFrameDecoder, RecordTouchedBetweenReadsDoesNotSteerTheReader) {
  const std::vector<uint8_t> f = Hex("ff 6a a6 ff ff 00 08 08 32 06 3b 00 00 09 c0");
  EvseFrameDecoder d(kEvseLinkTagNolt);
  Collector c;
  EVSE_MSG_T msg{};
  // Ten bytes end just after the first data byte, 06, so the decoder already knows the length and
  // is in the middle of the data.
  d.Decode(f.data(), 10, &msg, c);
  // The decoder must count the remaining data from its own state. If it trusted this field, it
  // would not stop after the four data bytes.
  msg.length = 0xFFFF;  // e.g. a record reused by the caller
  d.Decode(f.data() + 10, static_cast<int>(f.size()) - 10, &msg, c);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(ToHex(c.frames[0].data), "06 3b 00 00");
}

TEST(EvseFrameDecoder, CrcErrorReportsComputedThenReceived) {
  // stop-reason frame with its first data byte changed from 06 to 07
  const std::vector<uint8_t> bad = Hex("ff 6a a6 ff ff 00 08 08 32 07 3b 00 00 09 c0");
  EvseFrameDecoder d(kEvseLinkTagNolt);
  Collector c;
  Feed(d, bad, c, bad.size());
  ASSERT_EQ(c.crcErrors.size(), 1u);
  // The CRC covers frame number through data. Of the 15 bytes, the 3 head bytes and the 2 CRC
  // bytes are left out, which leaves 10.
  const int computed = CRC16_Modbus(bad.data() + 3, static_cast<short>(bad.size() - 5));
  EXPECT_EQ(c.crcErrors[0].first, computed);
  // Makes sure the changed byte really alters the CRC; otherwise the test would prove nothing.
  EXPECT_NE(computed, 0x09C0);
  EXPECT_EQ(c.crcErrors[0].second, 0x09C0);
  EXPECT_TRUE(c.frames.empty());
}

// The limit belongs to the decoder: the encoder must accept both sizes, so the larger frame is
// well formed and is refused only for its length.
TEST(EvseFrameDecoder, LargestFrameFitsAndOneMoreByteIsRefused) {
  for (int dataLen : {EvseFrameDecoder::kMaxDataLen, EvseFrameDecoder::kMaxDataLen + 1}) {
    SCOPED_TRACE(dataLen);
    std::vector<uint8_t> data(static_cast<size_t>(dataLen));
    // Neighbouring bytes differ by 7, so a lost or shifted byte is noticed. FF is followed by 06
    // here, so the data left over after a refusal cannot be mistaken for a head.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> frame(data.size() + MSG_CONTAINER_SIZE);
    ASSERT_GT(EvseFrameEncode(kEvseLinkTagNolt, 0x11, 5, data.data(), dataLen, frame.data(),
                              static_cast<int>(frame.size())), 0);
    EvseFrameDecoder d(kEvseLinkTagNolt);
    Collector c;
    Feed(d, frame, c, 100);
    if (dataLen == EvseFrameDecoder::kMaxDataLen) {
      ASSERT_EQ(c.frames.size(), 1u);
      EXPECT_EQ(c.frames[0].data, data);
      EXPECT_TRUE(c.badLengths.empty());
    } else {
      EXPECT_TRUE(c.frames.empty());
      // The reported value is the wire length, which includes 4 bytes for tag, cmd and CRC.
      EXPECT_EQ(c.badLengths, std::vector<uint16_t>{static_cast<uint16_t>(dataLen + 4)});
    }
  }
}

TEST(EvseFrameEncode, RefusesWhatDoesNotFit) {
  const std::vector<uint8_t> data(20, 0x55);
  std::vector<uint8_t> out(data.size() + MSG_CONTAINER_SIZE - 1);  // one byte short
  EXPECT_EQ(EvseFrameEncode(kEvseLinkTagNolt, 1, 0, data.data(), 20, out.data(),
                            static_cast<int>(out.size())), -1);
  EXPECT_EQ(EvseFrameEncode(kEvseLinkTagNolt, 1, 0, data.data(), -1, out.data(),
                            static_cast<int>(out.size())), -1);
  EXPECT_EQ(EvseFrameEncode(kEvseLinkTagNolt, 1, 0, nullptr, 3, out.data(),
                            static_cast<int>(out.size())), -1);
  std::vector<uint8_t> big(0x10000 + MSG_CONTAINER_SIZE);
  // The buffer is large enough, so only the length field can cause the refusal: 0xFFFC + 4 is
  // 0x10000, one more than 16 bits hold. This overload takes tag and command as one 16-bit code.
  EXPECT_EQ(EvseFrameEncode(uint16_t{0x5009}, 0, big.data(), 0xFFFC, big.data(), 0x10000 + 11), -1);
}

struct ParseCase {
  const char* name;
  const char* input;
  int result;
};

// Each failing row breaks one rule. Ten bytes are one short of the smallest frame, and length 5
// would need 12 bytes where 11 are given. The row with length 3 has enough bytes, so the length
// itself must be rejected.
const ParseCase kParseCases[] = {
    {"ten bytes", "ff 6a a6 00 00 00 04 08 01 da", kEvseFrameShort},
    {"wrong head", "ff 6a a7 00 00 00 04 08 01 da 87", kEvseFrameBadHead},
    {"length below 4", "ff 6a a6 00 00 00 03 08 01 da 87", kEvseFrameBadLength},
    {"fewer bytes than the length field asks for", "ff 6a a6 00 00 00 05 08 01 da 87",
     kEvseFrameShort},
    {"bad CRC", "ff 6a a6 00 00 00 04 08 01 da 88", kEvseFrameBadCrc},
    {"trailing bytes after a good frame", "ff 6a a6 00 00 00 04 08 01 da 87 00 00", kEvseFrameOk},
};

TEST(EvseFrameParse, CaseTable) {
  for (const ParseCase& tc : kParseCases) {
    SCOPED_TRACE(tc.name);
    const std::vector<uint8_t> in = Hex(tc.input);
    EvseFrameView view{};
    EXPECT_EQ(EvseFrameParse(in.data(), static_cast<int>(in.size()), &view), tc.result);
    // The frame length excludes trailing bytes, so a caller can tell where the frame ends: 11 of
    // the 13 bytes given.
    if (tc.result == kEvseFrameOk) {
      EXPECT_EQ(view.frameLen, 11);
    }
  }
}

TEST(EvseFrameCounter, RunsFromZeroAndWraps) {
  EvseFrameCounter counter;
  EXPECT_EQ(counter.Next(), 0);
  EXPECT_EQ(counter.Next(), 1);
  EXPECT_EQ(counter.Next(), 2);
  // Takes the numbers 3 to 0xFFFE, so the next call returns the last value before the wrap.
  for (int i = 3; i < 0xFFFF; ++i) counter.Next();
  EXPECT_EQ(counter.Next(), 0xFFFF);
  EXPECT_EQ(counter.Next(), 0);
}

// The 4 * 10000 numbers stay below 65536, so the counter does not wrap, and a number given out
// twice would make the set smaller than 40000.
TEST(EvseFrameCounter, WritersOnSeveralThreadsNeverShareANumber) {
  EvseFrameCounter counter;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one does not move.
  std::vector<std::vector<uint16_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(counter.Next());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<uint16_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Peek shows the next number without taking it: after 0 to 39999 that is 40000.
  EXPECT_EQ(counter.Peek(), kThreads * kPerThread);
}

}  // namespace
