// Small helpers of the broker: the time text of log lines, Base64 for the Authorization header,
// character removal, and the masking of secrets in OCPP texts before they are logged.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// Current wall-clock time in whole seconds since 1970 (for time texts only, never for waits).
time_t GetDateTimeSec();

// Writes `seconds` as UTC "%d-%02d-%02dT%02d:%02d:%02d.000Z" into `text` (at least 25 bytes).
void long2str(time_t seconds, char* text);

// Standard Base64 of `in` as the OpenSSL Base64 filter writes it (a line feed after every 64
// characters and at the end). At most `out_len` - 1 characters are copied to `out`, then a NUL.
// Returns the number of characters copied, or -1 for a null buffer.
int base64_encode(const unsigned char* in, int in_len, char* out, int out_len);

// Removes every `ch` from the NUL-terminated text `s` in place; returns `s`.
char* del_chr(char* s, char ch);

// A copy of the first `len` bytes of an OCPP text for the log, with the values of secrets replaced
// by "****": members named like a password or an authorization key, and the "value" (or
// "attributeValue") of an object that names such a configuration key, e.g.
//   [2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":"****"}]
std::string MaskSecrets(const char* text, size_t len);

// How much of a message's text a log line shows.
constexpr size_t kLogTextBytes = 1024;

// A message's text as a log line shows it: MaskSecrets of the whole, cut to kLogTextBytes and then
// followed by "... (N bytes)" when it is longer. A flood of long messages cannot fill the log.
std::string LogText(const char* text, size_t len);
