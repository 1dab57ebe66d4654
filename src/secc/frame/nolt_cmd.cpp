/*
 * Turns each command record into its fixed byte layout and back, one Encode and Decode pair per
 * record. Each half calls Fits before it touches the buffer, then writes or reads its fields at
 * literal offsets, so both halves and the length constant have to change together. Multi-byte
 * numbers go through the NoltPutLe and NoltGetLe helpers byte by byte, which keeps the layout
 * independent of the host's byte order and of alignment. The two status blocks place themselves at
 * the pointer they are given and check no length; the enclosing record's Fits call covers them.
 */
#include "nolt_cmd.h"

#include <cmath>
#include <cstring>

namespace {

// Shared by NoltToTenths and NoltCpVoltage, which differ only in the scale. The range tests come
// before the cast because converting an out-of-range double or a NaN to int16_t is undefined. With
// scale 10, 400.27 becomes 4002.7 and then 4002, while 5000 becomes 50000 and is held at 32767.
int16_t ScaleSaturate(double value, double scale) {
  if (std::isnan(value)) return 0;
  const double scaled = std::trunc(value * scale);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<int16_t>(scaled);
}

// Copies at most field bytes of text (less one when it must keep a terminator) and NUL-pads.
void PutText(uint8_t* p, int field, const std::string& text, bool terminated) {
  // Clearing the whole field first gives the padding and, when the text is shorter than the field,
  // its terminator. It also keeps old bytes of the caller's buffer out of the frame.
  std::memset(p, 0, static_cast<size_t>(field));
  // In a 15-byte terminated field 14 characters fit; in a 32-byte unterminated one all 32 do.
  // Longer text is cut silently, and Encode still reports success.
  const size_t room = static_cast<size_t>(terminated ? field - 1 : field);
  std::memcpy(p, text.data(), text.size() < room ? text.size() : room);
}

// Reads a NUL-padded text that need not be terminated inside its field.
std::string GetText(const uint8_t* p, int field) {
  // The search is bounded by the field because a text that fills it has no NUL, and a plain C
  // string read would run on into the next field. Without a NUL the whole field is the text.
  const void* nul = std::memchr(p, 0, static_cast<size_t>(field));
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : field;
  return std::string(reinterpret_cast<const char*>(p), n);
}

int16_t GetS16(const uint8_t* p) { return static_cast<int16_t>(NoltGetLe16(p)); }
// The cast keeps the bit pattern, so -1 travels as FF FF and GetS16 turns it back into -1.
void PutS16(uint8_t* p, int16_t v) { NoltPutLe16(p, static_cast<uint16_t>(v)); }

// The length is a minimum: a longer buffer passes and the bytes after the needed size are ignored.
// The cast to size_t requires need to be non-negative, which holds for the length constants passed
// here.
bool Fits(size_t have, int need) { return have >= static_cast<size_t>(need); }

}  // namespace

int16_t NoltToTenths(double value) { return ScaleSaturate(value, 10.0); }
// Dividing by the double 10.0 keeps the fraction: 4005 gives 400.5.
double NoltFromTenths(int16_t tenths) { return tenths / 10.0; }
int16_t NoltCpVoltage(double volts) { return ScaleSaturate(volts, 100.0); }

// Works by shifts rather than by copying memory, so 0x1234 is stored as 34 12 on a host of either
// byte order.
void NoltPutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void NoltPutLe32(uint8_t* p, uint32_t v) {
  // The low half goes first and the cast drops the upper 16 bits: 0x12345678 is stored as 78 56 34
  // 12.
  NoltPutLe16(p, static_cast<uint16_t>(v));
  NoltPutLe16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t NoltGetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t NoltGetLe32(const uint8_t* p) {
  // The upper half is widened to uint32_t before the shift. A uint16_t would be promoted to int,
  // and a value of 0x8000 or more shifted by 16 would reach the sign bit.
  return NoltGetLe16(p) | static_cast<uint32_t>(NoltGetLe16(p + 2)) << 16;
}

// Writes exactly three bytes, at offset 0, 1 or 2 depending on the record, so a change of this
// size moves the fields behind it in every record that embeds the block.
void NoltEvStatus::Put(uint8_t* p) const {
  p[0] = ready;
  p[1] = errorCode;
  p[2] = soc;
}
void NoltEvStatus::Get(const uint8_t* p) {
  ready = p[0];
  errorCode = p[1];
  soc = p[2];
}

// Writes five bytes with the delay in the first two. The replies embed it at offset 1 or 2, so the
// delay may sit on an odd address, which the byte-wise helpers allow.
void NoltEvseStatus::Put(uint8_t* p) const {
  NoltPutLe16(p, notificationMaxDelay);
  p[2] = notification;
  p[3] = isolation;
  p[4] = statusCode;
}
void NoltEvseStatus::Get(const uint8_t* p) {
  notificationMaxDelay = NoltGetLe16(p);
  notification = p[2];
  isolation = p[3];
  statusCode = p[4];
}

int NoltInitReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltInitReplyLen)) return -1;
  // The fields lie back to back: time in 0-14, the version in 15 and 16, evseId in 17-53 and other
  // in 54-101, 102 bytes together. Widening one text field shifts the literal offsets after it,
  // here and in Decode.
  PutText(out, kNoltInitTimeField, time, true);
  out[15] = versionMajor;
  out[16] = versionMinor;
  PutText(out + 17, kNoltInitEvseIdField, evseId, true);
  PutText(out + 54, kNoltInitOtherField, other, true);
  return kNoltInitReplyLen;
}
int NoltInitReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltInitReplyLen)) return -1;
  // GetText stops at the first NUL, so the padding does not become part of the strings. A text
  // that Encode had to cut comes back in its cut form.
  time = GetText(data, kNoltInitTimeField);
  versionMajor = data[15];
  versionMinor = data[16];
  evseId = GetText(data + 17, kNoltInitEvseIdField);
  other = GetText(data + 54, kNoltInitOtherField);
  return 0;
}

int NoltHeartbeat::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltHeartLen)) return -1;
  NoltPutLe16(out, status);
  out[2] = state;
  return kNoltHeartLen;
}
int NoltHeartbeat::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltHeartLen)) return -1;
  status = NoltGetLe16(data);
  state = data[2];
  return 0;
}

int NoltCpEvent::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltCpEventLen)) return -1;
  PutS16(out, voltage);
  out[2] = plug;
  return kNoltCpEventLen;
}
int NoltCpEvent::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltCpEventLen)) return -1;
  voltage = GetS16(data);
  plug = data[2];
  return 0;
}

int NoltSlacResult::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltSlacResultLen)) return -1;
  out[0] = result;
  out[1] = attenuation;
  // The six address bytes are copied in array order with no byte swapping, and fill bytes 2-7.
  std::memcpy(out + 2, evMac, sizeof evMac);
  return kNoltSlacResultLen;
}
int NoltSlacResult::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltSlacResultLen)) return -1;
  result = data[0];
  attenuation = data[1];
  std::memcpy(evMac, data + 2, sizeof evMac);
  return 0;
}

int NoltSlacResultReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltSlacResultReplyLen)) return -1;
  out[0] = allowHlc;
  return kNoltSlacResultReplyLen;
}
int NoltSlacResultReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltSlacResultReplyLen)) return -1;
  allowHlc = data[0];
  return 0;
}

int NoltHandshake::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltHandshakeLen)) return -1;
  out[0] = protocol;
  out[1] = versionMajor;
  out[2] = versionMinor;
  out[3] = result;
  return kNoltHandshakeLen;
}
int NoltHandshake::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltHandshakeLen)) return -1;
  protocol = data[0];
  versionMajor = data[1];
  versionMinor = data[2];
  result = data[3];
  return 0;
}

int NoltSessionSetup::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltSessionSetupLen)) return -1;
  std::memcpy(out, evccId, sizeof evccId);
  // The two trailing bytes are set explicitly because the caller's buffer may hold anything.
  // Decode requires them to be present but does not look at them.
  out[6] = 0;
  out[7] = 0;
  return kNoltSessionSetupLen;
}
int NoltSessionSetup::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltSessionSetupLen)) return -1;
  std::memcpy(evccId, data, sizeof evccId);
  return 0;
}

int NoltServiceDiscovery::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltServiceDiscoveryLen)) return -1;
  // A scope of 32 characters fills bytes 0-31 without a terminator, and the category follows
  // directly in byte 32.
  PutText(out, kNoltScopeField, scope, false);
  out[32] = category;
  return kNoltServiceDiscoveryLen;
}
int NoltServiceDiscovery::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltServiceDiscoveryLen)) return -1;
  scope = GetText(data, kNoltScopeField);
  category = data[32];
  return 0;
}

int NoltResponseCodeReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltResponseCodeReplyLen)) return -1;
  out[0] = responseCode;
  return kNoltResponseCodeReplyLen;
}
int NoltResponseCodeReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltResponseCodeReplyLen)) return -1;
  responseCode = data[0];
  return 0;
}

int NoltServicePayment::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltServicePaymentLen)) return -1;
  out[0] = paymentOption;
  out[1] = service;
  return kNoltServicePaymentLen;
}
int NoltServicePayment::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltServicePaymentLen)) return -1;
  paymentOption = data[0];
  service = data[1];
  return 0;
}

int NoltAuthorization::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltAuthorizationLen)) return -1;
  PutText(out, kNoltAuthIdField, id, false);
  // The challenge is binary and may contain zero bytes, so it is copied at its full 16 bytes
  // rather than as text. It starts at byte 64 whatever the length of the id, giving 64 + 16 = 80.
  std::memcpy(out + kNoltAuthIdField, genChallenge, sizeof genChallenge);
  return kNoltAuthorizationLen;
}
int NoltAuthorization::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltAuthorizationLen)) return -1;
  id = GetText(data, kNoltAuthIdField);
  std::memcpy(genChallenge, data + kNoltAuthIdField, sizeof genChallenge);
  return 0;
}

int NoltAuthorizationReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltAuthorizationReplyLen)) return -1;
  out[0] = responseCode;
  out[1] = processing;
  return kNoltAuthorizationReplyLen;
}
int NoltAuthorizationReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltAuthorizationReplyLen)) return -1;
  responseCode = data[0];
  processing = data[1];
  return 0;
}

int NoltChargeParameter::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltChargeParameterLen)) return -1;
  out[0] = energyTransferMode;
  // The EV block takes bytes 1-3, so departureTime starts at 4 and the five 16-bit values fill
  // 8-17.
  ev.Put(out + 1);
  NoltPutLe32(out + 4, departureTime);
  PutS16(out + 8, maxCurrent);
  PutS16(out + 10, maxVoltage);
  PutS16(out + 12, maxPower);
  PutS16(out + 14, energyCapacity);
  PutS16(out + 16, energyRequest);
  out[18] = fullSoc;
  out[19] = bulkSoc;
  return kNoltChargeParameterLen;
}
int NoltChargeParameter::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltChargeParameterLen)) return -1;
  energyTransferMode = data[0];
  ev.Get(data + 1);
  departureTime = NoltGetLe32(data + 4);
  maxCurrent = GetS16(data + 8);
  maxVoltage = GetS16(data + 10);
  maxPower = GetS16(data + 12);
  energyCapacity = GetS16(data + 14);
  energyRequest = GetS16(data + 16);
  fullSoc = data[18];
  bulkSoc = data[19];
  return 0;
}

int NoltChargeParameterReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltChargeParameterReplyLen)) return -1;
  out[0] = responseCode;
  out[1] = processing;
  evse.Put(out + 2);
  // The order of this list is the wire order and must match the pointer list in Decode; swapping
  // two names in only one of them would exchange values without any error.
  const int16_t values[8] = {maxCurrent, maxVoltage, maxPower, minCurrent, minVoltage,
                             currentRegulationTolerance, peakCurrentRipple, energyToBeDelivered};
  // The values start after the two code bytes and the five-byte EVSE block, at 7. The last one, i
  // = 7, lands in bytes 21 and 22, which completes the 23 bytes.
  for (int i = 0; i < 8; ++i) PutS16(out + 7 + 2 * i, values[i]);
  return kNoltChargeParameterReplyLen;
}
int NoltChargeParameterReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltChargeParameterReplyLen)) return -1;
  responseCode = data[0];
  processing = data[1];
  evse.Get(data + 2);
  // Pointers to the members let the loop store each value straight into its field, in the same
  // order in which Encode lists them.
  int16_t* values[8] = {&maxCurrent, &maxVoltage, &maxPower, &minCurrent, &minVoltage,
                        &currentRegulationTolerance, &peakCurrentRipple, &energyToBeDelivered};
  for (int i = 0; i < 8; ++i) *values[i] = GetS16(data + 7 + 2 * i);
  return 0;
}

int NoltEvStatusRequest::Encode(uint8_t* out, size_t cap) const {
  // The cable check length also serves welding detection, which uses the same type;
  // kNoltWeldingDetectionLen has the same value, 3. If the two sizes ever differ, the shared type
  // no longer works for both.
  if (!Fits(cap, kNoltCableCheckLen)) return -1;
  ev.Put(out);
  return kNoltCableCheckLen;
}
int NoltEvStatusRequest::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltCableCheckLen)) return -1;
  ev.Get(data);
  return 0;
}

int NoltCableCheckReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltCableCheckReplyLen)) return -1;
  out[0] = responseCode;
  out[1] = processing;
  evse.Put(out + 2);
  return kNoltCableCheckReplyLen;
}
int NoltCableCheckReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltCableCheckReplyLen)) return -1;
  responseCode = data[0];
  processing = data[1];
  evse.Get(data + 2);
  return 0;
}

int NoltPreCharge::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltPreChargeLen)) return -1;
  ev.Put(out);
  // The EV block ends at byte 2, so the 16-bit values sit on odd offsets 3 and 5. Current comes
  // before voltage.
  PutS16(out + 3, targetCurrent);
  PutS16(out + 5, targetVoltage);
  return kNoltPreChargeLen;
}
int NoltPreCharge::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltPreChargeLen)) return -1;
  ev.Get(data);
  targetCurrent = GetS16(data + 3);
  targetVoltage = GetS16(data + 5);
  return 0;
}

int NoltPresentVoltageReply::Encode(uint8_t* out, size_t cap) const {
  // One length covers both commands that use this type, as pre-charge and welding detection
  // replies are both 8 bytes: 1 + 5 + 2.
  if (!Fits(cap, kNoltPreChargeReplyLen)) return -1;
  out[0] = responseCode;
  evse.Put(out + 1);
  PutS16(out + 6, presentVoltage);
  return kNoltPreChargeReplyLen;
}
int NoltPresentVoltageReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltPreChargeReplyLen)) return -1;
  responseCode = data[0];
  evse.Get(data + 1);
  presentVoltage = GetS16(data + 6);
  return 0;
}

int NoltPowerDelivery::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltPowerDeliveryLen)) return -1;
  out[0] = chargeProgress;
  out[1] = saScheduleTupleId;
  ev.Put(out + 2);
  // Here chargeComplete comes before bulkChargeComplete, the reverse of their order in
  // NoltCurrentDemand. Code copied between the two records would swap the flags.
  out[5] = chargeComplete;
  out[6] = bulkChargeComplete;
  // Byte 7 carries no field. It is zeroed so that the frame does not depend on the buffer's
  // earlier content, and Decode skips it.
  out[7] = 0;
  return kNoltPowerDeliveryLen;
}
int NoltPowerDelivery::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltPowerDeliveryLen)) return -1;
  chargeProgress = data[0];
  saScheduleTupleId = data[1];
  ev.Get(data + 2);
  chargeComplete = data[5];
  bulkChargeComplete = data[6];
  return 0;
}

int NoltPowerDeliveryReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltPowerDeliveryReplyLen)) return -1;
  out[0] = responseCode;
  evse.Put(out + 1);
  return kNoltPowerDeliveryReplyLen;
}
int NoltPowerDeliveryReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltPowerDeliveryReplyLen)) return -1;
  responseCode = data[0];
  evse.Get(data + 1);
  return 0;
}

int NoltCurrentDemand::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltCurrentDemandLen)) return -1;
  ev.Put(out);
  PutS16(out + 3, targetCurrent);
  PutS16(out + 5, targetVoltage);
  PutS16(out + 7, maxCurrent);
  PutS16(out + 9, maxVoltage);
  PutS16(out + 11, maxPower);
  out[13] = bulkChargeComplete;
  out[14] = chargeComplete;
  // The cast to unsigned keeps the bits of a negative time: -1 is sent as FF FF FF FF, and the
  // cast in Decode restores -1.
  NoltPutLe32(out + 15, static_cast<uint32_t>(remainingTimeToFullSoc));
  NoltPutLe32(out + 19, static_cast<uint32_t>(remainingTimeToBulkSoc));
  return kNoltCurrentDemandLen;
}
int NoltCurrentDemand::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltCurrentDemandLen)) return -1;
  ev.Get(data);
  targetCurrent = GetS16(data + 3);
  targetVoltage = GetS16(data + 5);
  maxCurrent = GetS16(data + 7);
  maxVoltage = GetS16(data + 9);
  maxPower = GetS16(data + 11);
  bulkChargeComplete = data[13];
  chargeComplete = data[14];
  remainingTimeToFullSoc = static_cast<int32_t>(NoltGetLe32(data + 15));
  remainingTimeToBulkSoc = static_cast<int32_t>(NoltGetLe32(data + 19));
  return 0;
}

int NoltCurrentDemandReply::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltCurrentDemandReplyLen)) return -1;
  out[0] = responseCode;
  evse.Put(out + 1);
  PutS16(out + 6, presentCurrent);
  PutS16(out + 8, presentVoltage);
  PutS16(out + 10, maxCurrent);
  PutS16(out + 12, maxVoltage);
  PutS16(out + 14, maxPower);
  // The flags are normalised to 0 or 1 when sent, while Decode takes any non-zero byte as true. A
  // received 0x80 would therefore be encoded again as 1, unlike the uint8_t fields, which keep
  // their exact value.
  out[16] = currentLimitAchieved ? 1 : 0;
  out[17] = voltageLimitAchieved ? 1 : 0;
  out[18] = powerLimitAchieved ? 1 : 0;
  out[19] = saScheduleTupleId;
  return kNoltCurrentDemandReplyLen;
}
int NoltCurrentDemandReply::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltCurrentDemandReplyLen)) return -1;
  responseCode = data[0];
  evse.Get(data + 1);
  presentCurrent = GetS16(data + 6);
  presentVoltage = GetS16(data + 8);
  maxCurrent = GetS16(data + 10);
  maxVoltage = GetS16(data + 12);
  maxPower = GetS16(data + 14);
  currentLimitAchieved = data[16] != 0;
  voltageLimitAchieved = data[17] != 0;
  powerLimitAchieved = data[18] != 0;
  saScheduleTupleId = data[19];
  return 0;
}

int NoltSessionStop::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltSessionStopLen)) return -1;
  out[0] = stopType;
  return kNoltSessionStopLen;
}
int NoltSessionStop::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltSessionStopLen)) return -1;
  stopType = data[0];
  return 0;
}

// Only the sign is turned: -5 gives 5, and a code that is already positive, such as 5, gives -5.
// Zero stays zero.
NoltStopReason NoltStopReason::FromCode(int code) {
  NoltStopReason r;
  // widened first so that the most negative int does not overflow when it is negated
  const int64_t positive = -static_cast<int64_t>(code);
  // Only the most negative int reaches the clamp: negated it is 2147483648, one more than int32_t
  // can hold, so 2147483647 is used.
  r.reason = static_cast<int32_t>(positive > INT32_MAX ? INT32_MAX : positive);
  return r;
}
int NoltStopReason::Encode(uint8_t* out, size_t cap) const {
  if (!Fits(cap, kNoltStopReasonLen)) return -1;
  NoltPutLe32(out, static_cast<uint32_t>(reason));
  return kNoltStopReasonLen;
}
int NoltStopReason::Decode(const uint8_t* data, size_t len) {
  if (!Fits(len, kNoltStopReasonLen)) return -1;
  reason = static_cast<int32_t>(NoltGetLe32(data));
  return 0;
}
