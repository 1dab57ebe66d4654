// The AT transport, maker detection and the shared reply parser of CellBase.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cell_base.h"
#include "debug_log.h"
#include "muart.h"

namespace cellular {

// Sends AT commands over a serial port, finds the modem maker and turns reply text into values.
// AtRequest leaves each reply in one process-wide buffer, and the parsers read it there through
// the at_field helpers, so a reply must be used before the next request. ParseAtResult takes the
// position of the matching entry in this table as the reply kind, so the order here must agree
// with the kAt constants. CheckDevType works on a port of its own choosing and leaves the shared
// buffer alone. Text bound for the log has secrets masked separately from what is sent.
const char arr_match_response[kAtTableSize][64] = {
    "Unknow..",         "+CSQ:",       "+PSRAT:",        "+SIMTEST:",  "^ICCID: ",
    "+CGREG:",          "+CEREG:",     "+COPS:",         "+CLCC:",     "+PKTSTATUS:",
    "^DSCI:",           "+NWTYPEIND:", "ReSeRvEd:",      "ReSeRvEd:",  "+DATASTATUS:",
    "^DATACONNECT",     "^DATADISCONN", "ReSeRvEd",      "ReSeRvEd:",  "+RRCSTATE:",
    "+SYSINFO:",        "ReSeRvEd",    "ReSeRvEd:",      "^NDISSTATQRY:", "^HCSQ: ",
    "ReSeRvEd",         "ReSeRvEd:",   "+ZGETICCID: ",   "+ZPAS: ",    "+ZECMCALL: ",
    "ReSeRvEd",         "ReSeRvEd:",   "+QNWINFO: ",     "$QCRMCALL: ", "+QNETDEVSTATUS:",
    "+QCCID: ",         "ReSeRvEd",    "ReSeRvEd:",      "$QCRMCALL: ", "+CPSI: ",
    "+ICCID: ",         "ReSeRvEd",
};

namespace {

CellTimes g_times;
// Borrowed, not owned: a clock set here must outlive its use. Null selects the monotonic clock.
const station::Clock* g_clock = nullptr;

// The last reply, process-wide: at most 256 characters and the NUL.
constexpr int kReplyMax = 256;
char g_reply[kReplyMax + 1];

// Replaces every occurrence of `from` in `text` with `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty `from` would match at every position and the loop would not end.
    if (from.empty() || from == to) return text;
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

void SetCellTimes(const CellTimes& times) { g_times = times; }
const CellTimes& Times() { return g_times; }
void SetCellClock(const station::Clock* clock) { g_clock = clock; }
const station::Clock& CellClock() {
    return g_clock != nullptr ? *g_clock : station::MonoClock::Instance();
}

void CellSleepMs(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep needs the nanosecond part below one second.
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal can end the sleep early; nanosleep then stores the remaining time in `left`, and
    // the loop sleeps just that.
    while (nanosleep(&left, &left) != 0) {
    }
}

namespace at_field {

// Fields count from 0 and come back untrimmed, with spaces and quotes: after "+COPS:", the text `
// 0,0,"Net",7` gives ` 0` for index 0 and `"Net"` for index 2. With commaOnly a line end does not
// close a field, so it can run into the next line. A missing field and an empty one both give "".
std::string Field(const char* after, int index, bool commaOnly) {
    if (after == nullptr) return std::string();
    const char* p = after;
    for (int i = 0; i < index; ++i) {
        while (*p != '\0' && *p != ',' && (commaOnly || (*p != '\r' && *p != '\n'))) ++p;
        if (*p != ',') return std::string();  // the reply ended before this field
        ++p;
    }
    const char* end = p;
    while (*end != '\0' && *end != ',' && (commaOnly || (*end != '\r' && *end != '\n'))) ++end;
    return std::string(p, static_cast<size_t>(end - p));
}

// strtol skips the leading blank and stops at the first non-digit, so " 23" gives 23. A missing or
// non-numeric field gives 0, which the caller cannot tell from a real 0.
int Number(const char* after, int index, bool commaOnly) {
    const std::string field = Field(after, index, commaOnly);
    return static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
}

// Goes through the reply line by line and returns the first line made up of 6 to 15 digits. An
// echoed command or "OK" fails that test and is passed over.
std::string Imsi(const char* reply) {
    if (reply == nullptr) return std::string();
    static const char kPrefix[] = "+CIMI:";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    for (const char* p = reply; *p != '\0';) {
        const size_t length = std::strcspn(p, "\r\n");
        // Some modems answer "+CIMI: <digits>" instead of the bare digits.
        size_t from = 0;
        if (length >= kPrefixLength && std::strncmp(p, kPrefix, kPrefixLength) == 0) {
            from = kPrefixLength;
            while (from < length && p[from] == ' ') ++from;
        }
        const size_t digits = length - from;
        // The digits must reach the end of the line; a line with anything after them is rejected.
        if (digits >= 6 && digits <= 15 && std::strspn(p + from, "0123456789") == digits) {
            return std::string(p + from, digits);
        }
        p += length;
        // Steps over one line-end character but not the NUL. The "\n" of a "\r\n" pair then counts
        // as an empty line, which is harmless.
        if (*p != '\0') ++p;
    }
    return std::string();
}

}  // namespace at_field

// Cuts the text to size - 1 characters and ends it with a NUL; a null source gives an empty
// string.
void CellBase::CopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Only values in double quotes are replaced, so digits elsewhere that happen to equal a short PIN
// stay readable. An unset secret is skipped, as it would otherwise match every empty pair of
// quotes.
std::string CellBase::MaskSecrets(const std::string& text) const {
    const std::string masked = std::string("\"") + kMaskedSecret + "\"";
    std::string shown = text;
    for (const char* secret : {m_password, m_cardPin}) {
        if (*secret != '\0') shown = ReplaceAll(shown, std::string("\"") + secret + "\"", masked);
    }
    return shown;
}

// The command is logged in the form given here; one that carries a secret needs the two-argument
// form with a masked text.
char* CellBase::AtRequest(const char* command) { return AtRequest(command, command); }

// `command` comes without a line end, which is added here. The result points to the shared buffer
// and is never null: silence or a read error gives "". For the log, the echo is swapped before
// MaskSecrets runs, because masking first could change the echo so that it no longer equals
// `command`.
char* CellBase::AtRequest(const char* command, const char* logged) {
    std::memset(g_reply, 0, sizeof(g_reply));
    // Unsolicited codes that came since the last request are read away first, so that they are
    // not taken for the reply.
    char rest[kReplyMax + 1];
    // Ends once the port stays quiet for drainMs or a read fails.
    for (;;) {
        const int n = muart_read_with_timeout(m_port, rest, kReplyMax, g_times.drainMs);
        if (n <= 0) break;
        rest[n] = '\0';
        DBG_OUT(DBG_DEBUG, "Redundance:%s \n", MaskSecrets(rest).c_str());
    }
    muart_write(m_port, command, static_cast<int>(std::strlen(command)));
    muart_write(m_port, "\r\n", 2);
    const int n = muart_read_with_timeout(m_port, g_reply, kReplyMax, g_times.replyMs);
    g_reply[n > 0 ? n : 0] = '\0';
    // A modem that echoes (ATE0 not yet taken) repeats the command in its reply: that echo is
    // masked as the command is.
    const std::string shown = MaskSecrets(ReplaceAll(g_reply, command, logged));
    DBG_OUT(DBG_DEBUG, "\nAT WRITE:\n%s\nAT RETURN:%s\n", logged, shown.c_str());
    return g_reply;
}

// Tries "AT" up to nine times, but asks for the maker even if no "OK" came; a silent modem thus
// ends as kMakerUnknown.
unsigned CellBase::CheckDevType(int fd) {
    char buf[kReplyMax + 1];
    static const char kAt[] = "AT\r\n";
    static const char kCgmi[] = "AT+CGMI\r\n";
    for (int attempt = 0; attempt < 9; ++attempt) {
        muart_write(fd, kAt, static_cast<int>(sizeof(kAt) - 1));
        DBG_OUT(DBG_DEBUG, "\nAT WRITE:\n%s\n", kAt);
        const int n = muart_read_with_timeout(fd, buf, kReplyMax, g_times.replyMs);
        buf[n > 0 ? n : 0] = '\0';
        DBG_OUT(DBG_DEBUG, "\nAT RETURN:%s\n", buf);
        if (std::strstr(buf, "OK") != nullptr) break;
        CellSleepMs(g_times.detectRetryMs);
    }
    // The first AT+CGMI answer is thrown away: it may still be mixed with the replies to "AT".
    muart_write(fd, kCgmi, static_cast<int>(sizeof(kCgmi) - 1));
    DBG_OUT(DBG_DEBUG, "\nAT WRITE:\n%s\n", kCgmi);
    // Reads until the line is quiet, so that the second AT+CGMI gets a reply of its own.
    for (;;) {
        const int n = muart_read_with_timeout(fd, buf, kReplyMax, g_times.detectRestMs);
        if (n <= 0) break;
        buf[n] = '\0';
        DBG_OUT(DBG_DEBUG, "rest :%s \n", buf);
    }
    muart_write(fd, kCgmi, static_cast<int>(sizeof(kCgmi) - 1));
    DBG_OUT(DBG_DEBUG, "\nAT WRITE:\n%s\n", kCgmi);
    const int n = muart_read_with_timeout(fd, buf, kReplyMax, g_times.replyMs);
    buf[n > 0 ? n : 0] = '\0';
    DBG_OUT(DBG_DEBUG, "\nAT RETURN:%s\n", buf);

    // The texts are matched with their case, anywhere in the answer, and need not resemble the
    // constant: "GOSUNCN" gives kMakerZTE.
    static const struct {
        const char* text;
        unsigned code;
    } kMakers[] = {
        {"LONGSUNG", kMakerLongSung}, {"Innofidei", kMakerChuangYi}, {"Nodecom", kMakerNodeCom},
        {"Huawei", kMakerHuaWei},     {"GOSUNCN", kMakerZTE},        {"Quectel", kMakerQuectel},
        {"SIMCOM", kMakerSimCom},
    };
    for (const auto& maker : kMakers) {
        if (std::strstr(buf, maker.text) != nullptr) return maker.code;
    }
    return kMakerUnknown;
}

// For "+CSQ: 23,99" entry 1 matches, `after` points to " 23,99" and num1 becomes 23. Fields that a
// kind does not fill stay zero.
AtResponse_t CellBase::ParseAtResult(char* reply) {
    AtResponse_t res;
    std::memset(&res, 0, sizeof(res));
    if (reply == nullptr) return res;
    int kind = kAtUnknown;
    const char* after = nullptr;
    // Table order decides, not the order in the reply: with both "+CSQ:" and "+CGREG:" present,
    // "+CSQ:" wins.
    for (int i = 0; i <= 40; ++i) {  // the last entry is never compared
        const char* found = std::strstr(reply, arr_match_response[i]);
        if (found != nullptr) {
            kind = i;
            after = found + std::strlen(arr_match_response[i]);
            break;
        }
    }
    using at_field::Field;
    using at_field::Number;
    switch (kind) {
    case kAtCsq:
        res.num1 = Number(after, 0);
        break;
    case kAtPsrat:
        res.num1 = std::strstr(after, "TDD LTE") != nullptr ? 10 : 0;
        break;
    case kAtSimTest:
        res.num1 = Number(after, 0);
        DBG_OUT(DBG_NOTICE, "SIMTYPE :%s : %d\n", Field(after, 0).c_str(), res.num1);
        break;
    case kAtIccid:
        CopyText(res.text, sizeof(res.text), Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "**ICCID :%s\n", res.text);
        break;
    case kAtCgreg:
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        DBG_OUT(DBG_NOTICE, "CGREG :%d %d\n", res.num1, res.num2);
        break;
    case kAtCereg:
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        DBG_OUT(DBG_NOTICE, "CEGREG :%d %d\n", res.num1, res.num2);
        break;
    case kAtCops:
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        // The operator name keeps the quotes the modem put around it.
        CopyText(res.oper, sizeof(res.oper), Field(after, 2).c_str());
        res.num3 = Number(after, 3);
        res.num4 = Number(after, 4);
        DBG_OUT(DBG_NOTICE, "CARRIER :%s\n", res.oper);
        break;
    case kAtClcc:
    case kAtDsci:
        res.num1 = Number(after, 0, true);
        res.num2 = Number(after, 1, true);
        res.num3 = Number(after, 2, true);
        res.num4 = Number(after, 3, true);
        break;
    case kAtPktStatus:
        res.num1 = Number(after, 0);
        res.num2 = Number(after, 1);
        break;
    // Reports the kind alone; the numbers stay 0.
    case kAtNwTypeInd:
        break;
    case kAtZGetIccid:
        CopyText(res.text, sizeof(res.text), Field(after, 0).c_str());
        DBG_OUT(DBG_NOTICE, "**ZTE ICCID :%s\n", res.text);
        break;
    default:
        // Entry 0, the placeholders and the makers' own entries: the maker parser decides.
        kind = kAtUnknown;
        break;
    }
    res.type = kind;
    return res;
}

// Cuts the reply in place and returns a pointer into it, so "\r\nABC123\r\n\r\nOK\r\n" becomes
// "ABC123" and the rest can no longer be searched. "OK" must therefore be checked before the cut.
// A bare "OK" reply returns "OK" itself.
const char* CellBase::ParseNoHintAtResult(char* reply) {
    if (reply == nullptr || std::strstr(reply, "OK") == nullptr) return nullptr;
    char* line = reply + std::strspn(reply, "\r\n");
    line[std::strcspn(line, "\r\n")] = '\0';
    return line;
}

// Builds the sent and the logged text in step, differing only in a secret value. The comma comes
// first, so this extends a command already begun; `value` must not be null and is not escaped.
void DialCommand::Quoted(const char* value, bool secret) {
    m_sent += ",\"";
    m_sent += value;
    m_sent += "\"";
    m_logged += ",\"";
    m_logged += secret ? kMaskedSecret : value;
    m_logged += "\"";
}

// Goes to the log unchanged, so a secret belongs in Quoted instead.
void DialCommand::Raw(const std::string& text) {
    m_sent += text;
    m_logged += text;
}

}  // namespace cellular
