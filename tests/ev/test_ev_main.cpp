// test-ev: the test EV on the command line. Runs one session (or SDP only) and prints a summary.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ev_session.h"
#include "test_ev.h"

namespace {

// Turns the command line into one EvConfig and hands it to a TestEv. Options are parsed first and
// checked for missing partners after the loop; then comes the optional wake-up toggle, and last
// either a lone SDP request or a session. The pilot switch is a hook stored in the config, built
// from the helpers that write the pilot file and follow the station's log. Results go to stdout,
// diagnostics to stderr. The exit code is 0 for success, 1 for a failed request or session, 2 for
// a bad command line.
void Usage() {
    fprintf(stderr,
            "usage: test-ev [options]\n"
            "  -i IFACE        ask SDP on IFACE (multicast ff02::1 port 15118)\n"
            "  --sdp-only      only ask SDP and print the answer\n"
            "  --sdp-address ADDR --sdp-port N  where SDP requests go (default ff02::1, 15118)\n"
            "  -H ADDR -P PORT connect without SDP (default [::1]:50001)\n"
            "  --tls           TLS (SDP security 0x00)\n"
            "  --root FILE     trust this PEM root for the station's chain\n"
            "  --insecure      accept any station certificate (tests only)\n"
            "  --din | --iso   offer only DIN SPEC 70121 / ISO 15118-2 (default: both, ISO first)\n"
            "  --ac            AC (ChargingStatus) instead of DC (CurrentDemand)\n"
            "  --contract CERT --key KEY [--sub CERT]...  Plug-and-Charge\n"
            "  --emaid TEXT    eMAID of the contract\n"
            "  --loops N       charging loops (default 3)\n"
            "  --loop-delay MS pause before each repeated request (charging loops, CableCheck and\n"
            "                  PreCharge repeats), as a vehicle paces them (default 0)\n"
            "  --pause         end with SessionStop Pause\n"
            "  --resume HEX    SessionSetup with this old SessionID\n"
            "  --wake-up       first wake the station as a paused vehicle does: S2 closed and opened\n"
            "                  again (B-C-B toggle) on the --cp-file, then SDP until it answers\n"
            "  --wrong-session REQ      send REQ with a wrong SessionID\n"
            "  --instead REQ=OTHER      send OTHER in place of REQ (out of order)\n"
            "  --timeout MS    response time-out (default 5000)\n"
            "  --cp-file FILE  play the S2 switch on this control-pilot ADC file (raw counts of the\n"
            "                  station's ADC: 6 V while S2 is closed, 9 V once it is open again)\n"
            "  --cp-log FILE   with --cp-file: after each S2 change wait (up to 10 s) until the\n"
            "                  station's log FILE shows the new pilot state (else 100 ms)\n");
}

// Reads two hex digits per byte, so "0A1F" gives the bytes 0x0A and 0x1F. The limit of 16 digits
// keeps the result within the 8 bytes of a SessionID. An odd length is refused before `out` is
// touched; a bad digit is found later, when `out` may already hold the bytes before it.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0 || text.size() > 16) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string byte = text.substr(i, 2);
        long v = strtol(byte.c_str(), &end, 16);
        // strtol stops at the first character that is no hex digit, so anything but the terminator
        // here means a bad pair such as "1G".
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The station's pilot ADC reads volts = raw * 12.8304 / 4095 + 0.425.
int PilotRaw(double volts) {
    // The inverse of the formula above. At or below the 0.425 V offset the result is held at 0,
    // and adding 0.5 before the cast rounds to the nearest count: 6 V gives 1779 and 9 V gives
    // 2737.
    return volts <= 0.425 ? 0 : static_cast<int>((volts - 0.425) * 4095.0 / 12.8304 + 0.5);
}

// Writes the pilot level as the ADC would show it, whole or not at all (a new file renamed over
// the old one), so that the station never reads half a number.
void WritePilot(const std::string& path, double volts) {
    // The temporary file sits beside the target, which keeps both on one file system, as rename
    // needs to replace the old file in one step.
    const std::string tmp = path + ".ev";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "test-ev: cannot write %s\n", tmp.c_str());
        return;
    }
    fprintf(f, "%d\n", PilotRaw(volts));
    // The number is buffered until fclose, so a full disk may show up only in its result. In that
    // case the rename is skipped and the old level stays in place.
    const bool ok = fclose(f) == 0;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) fprintf(stderr, "test-ev: cannot update %s\n", path.c_str());
}

// The pilot level now in the ADC file (raw counts), or -1.
int ReadPilotRaw(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    int raw = -1;
    // An empty file or one without a leading number counts like a missing one. PilotRaw gives no
    // negative count, so -1 differs from whatever level is wanted next and the caller treats it as
    // a change.
    if (fscanf(f, "%d", &raw) != 1) raw = -1;
    fclose(f);
    return raw;
}

// A log that cannot be opened counts as empty, so a later search starts at byte 0 and also covers
// a log that the station creates in the meantime.
long FileSize(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    return size < 0 ? 0 : size;
}

// Waits until a line after byte `from` of the station's log tells that its pilot went to
// `state` ("E 0:CP  State B => State C"); false after `limitMs`.
bool AwaitPilotLine(const std::string& log, long from, const char* state, int limitMs) {
    // The arrow is part of the search text because a log line names the old state too: "State B =>
    // State C" must not satisfy a wait for State B.
    const std::string want = std::string("=> ") + state;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Holds the text read but not yet split into lines. A line that the station has written only
    // in part stays here until a later pass brings its newline.
    std::string pending;
    for (;;) {
        // The log is opened anew on each pass, so one that does not exist yet is simply tried
        // again 10 ms later.
        if (FILE* f = fopen(log.c_str(), "r")) {
            if (fseek(f, from, SEEK_SET) == 0) {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
                    pending.append(buffer, n);
                    // Moves the start of the next pass behind what was just read, so no byte is
                    // appended to `pending` twice.
                    from += static_cast<long>(n);
                }
            }
            fclose(f);
        }
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.find(":CP  ") != std::string::npos && line.find(want) != std::string::npos) return true;
        }
        // The deadline is checked after the scan, so the log is read at least once even with a
        // limit of 0, and a line that arrived during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Accepts a decimal number only if the whole text is used up and the value lies in lo..hi, both
// included. "12x" and an empty argument are refused. `out` is written on success alone, so a
// refused value leaves the default in the config.
bool ParseInt(const char* text, int lo, int hi, int* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testev::EvConfig cfg;
    bool sdpOnly = false;
    bool wakeUp = false;
    std::string cpFile;
    std::string cpLog;
    // The long-only options start at 256, above the values of the letters i, H, P and h, so both
    // kinds can share one switch.
    enum { kSdpOnly = 256, kTls, kRoot, kInsecure, kDin, kIso, kAc, kContract, kKey, kSub, kEmaid, kLoops,
           kPause, kResume, kWrong, kInstead, kTimeout, kSdpAddress, kSdpPort, kCpFile, kWakeUp,
           kLoopDelay, kCpLog };
    static const option longopts[] = {
        {"sdp-only", no_argument, nullptr, kSdpOnly}, {"tls", no_argument, nullptr, kTls},
        {"root", required_argument, nullptr, kRoot}, {"insecure", no_argument, nullptr, kInsecure},
        {"din", no_argument, nullptr, kDin}, {"iso", no_argument, nullptr, kIso},
        {"ac", no_argument, nullptr, kAc}, {"contract", required_argument, nullptr, kContract},
        {"key", required_argument, nullptr, kKey}, {"sub", required_argument, nullptr, kSub},
        {"emaid", required_argument, nullptr, kEmaid}, {"loops", required_argument, nullptr, kLoops},
        {"pause", no_argument, nullptr, kPause}, {"resume", required_argument, nullptr, kResume},
        {"wrong-session", required_argument, nullptr, kWrong}, {"instead", required_argument, nullptr, kInstead},
        {"timeout", required_argument, nullptr, kTimeout}, {"sdp-address", required_argument, nullptr, kSdpAddress},
        {"sdp-port", required_argument, nullptr, kSdpPort}, {"cp-file", required_argument, nullptr, kCpFile},
        {"cp-log", required_argument, nullptr, kCpLog},
        {"wake-up", no_argument, nullptr, kWakeUp}, {"loop-delay", required_argument, nullptr, kLoopDelay},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    int c;
    // A colon marks a letter that takes an argument. An unknown option or a missing argument comes
    // back as '?', which ends in the default branch with exit code 2.
    while ((c = getopt_long(argc, argv, "i:H:P:h", longopts, nullptr)) != -1) {
        switch (c) {
            case 'i': cfg.sdp = true; cfg.sdpInterface = optarg; break;
            case 'H': cfg.host = optarg; break;
            case 'P':
                if (!ParseInt(optarg, 1, 65535, &cfg.port)) { fprintf(stderr, "test-ev: bad port %s\n", optarg); return 2; }
                break;
            case kSdpOnly: sdpOnly = true; cfg.sdp = true; break;
            case kTls: cfg.tls = true; break;
            case kRoot: cfg.tlsRootFile = optarg; break;
            case kInsecure: cfg.tlsSkipVerify = true; break;
            // --din and --iso each replace the whole offer list, so the later one on the command
            // line wins when both are given.
            case kDin: cfg.offer = {testev::DinOffer(2, 1)}; break;
            case kIso: cfg.offer = {testev::IsoOffer(1, 1)}; break;
            case kAc: cfg.energy = testev::EvEnergy::kAc; break;
            // Choosing the contract payment and naming its certificate are one step. The key may
            // come before or after it, so its presence is checked only once the loop is done.
            case kContract: cfg.payment = testev::EvPayment::kContract; cfg.contractCertFile = optarg; break;
            case kKey: cfg.contractKeyFile = optarg; break;
            // Each --sub adds one more certificate, and the list keeps the order of the command
            // line.
            case kSub: cfg.contractSubCertFiles.push_back(optarg); break;
            case kEmaid: cfg.emaid = optarg; break;
            case kLoops:
                if (!ParseInt(optarg, 0, 1000000, &cfg.chargeLoops)) { fprintf(stderr, "test-ev: bad loop count %s\n", optarg); return 2; }
                break;
            case kLoopDelay:
                if (!ParseInt(optarg, 0, 60000, &cfg.loopDelayMs)) { fprintf(stderr, "test-ev: bad loop delay %s\n", optarg); return 2; }
                break;
            case kPause: cfg.pause = true; break;
            case kResume:
                if (!ParseHex(optarg, &cfg.resumeSessionId)) { fprintf(stderr, "test-ev: bad SessionID %s\n", optarg); return 2; }
                break;
            case kWrong:
                // There is one fault per session: --wrong-session and --instead write the same
                // kind and request, so the later option decides.
                cfg.fault.kind = testev::EvFault::Kind::kWrongSessionId;
                cfg.fault.atRequest = optarg;
                break;
            case kInstead: {
                const std::string arg = optarg;
                const size_t eq = arg.find('=');
                // The text is split at the first '='. "CableCheckReq=CurrentDemandReq" sends
                // CurrentDemandReq where CableCheckReq was due.
                if (eq == std::string::npos) { fprintf(stderr, "test-ev: --instead wants REQ=OTHER\n"); return 2; }
                cfg.fault.kind = testev::EvFault::Kind::kSendInstead;
                cfg.fault.atRequest = arg.substr(0, eq);
                cfg.fault.instead = arg.substr(eq + 1);
                break;
            }
            case kTimeout:
                if (!ParseInt(optarg, 1, 600000, &cfg.responseTimeoutMs)) { fprintf(stderr, "test-ev: bad time-out %s\n", optarg); return 2; }
                break;
            // Naming an SDP address or port also turns SDP on, so -i is not needed for it.
            case kSdpAddress: cfg.sdp = true; cfg.sdpAddress = optarg; break;
            case kSdpPort:
                if (!ParseInt(optarg, 1, 65535, &cfg.sdpPort)) { fprintf(stderr, "test-ev: bad SDP port %s\n", optarg); return 2; }
                cfg.sdp = true;
                break;
            case kCpFile: cpFile = optarg; break;
            case kCpLog: cpLog = optarg; break;
            case kWakeUp: wakeUp = true; break;
            case 'h': Usage(); return 0;
            default: Usage(); return 2;
        }
    }
    if (!cpFile.empty()) {
        // The station debounces the pilot (several equal samples) before its state changes;
        // like a vehicle whose S2 has settled before it sends the next request, the EV gives it
        // that time, so CableCheck does not meet a pilot still in B. With the station's log the
        // EV waits for the station to tell the change (a busy station may take far longer than
        // 100 ms); a level that is already there is no change.
        cfg.pilot = [cpFile, cpLog](bool closed) {
            const double volts = closed ? 6.0 : 9.0;
            // Must be read before WritePilot, which would make the two levels equal and hide the
            // change.
            const bool change = ReadPilotRaw(cpFile) != PilotRaw(volts);
            // The log's end is noted before the pilot is written. Taken afterwards, it could
            // already lie behind the station's line, and the wait would then run into its limit.
            const long from = cpLog.empty() ? 0 : FileSize(cpLog);
            WritePilot(cpFile, volts);
            if (cpLog.empty() || !change) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else if (!AwaitPilotLine(cpLog, from, closed ? "State C" : "State B", 10000)) {
                // A missing log line is only reported; the hook returns and the session goes on.
                fprintf(stderr, "test-ev: the station's log did not show the pilot at %s within 10 s\n",
                        closed ? "State C" : "State B");
            }
        };
    } else if (!cpLog.empty()) {
        fprintf(stderr, "test-ev: --cp-log needs --cp-file\n");
        return 2;
    }
    if (cfg.payment == testev::EvPayment::kContract && cfg.contractKeyFile.empty()) {
        fprintf(stderr, "test-ev: --contract needs --key\n");
        return 2;
    }
    if (wakeUp) {
        // The hook is set only when a pilot file was given, so testing it covers the need for
        // --cp-file.
        if (!cfg.pilot) {
            fprintf(stderr, "test-ev: --wake-up needs --cp-file\n");
            return 2;
        }
        // A sleeping vehicle wakes the station with one B-C-B toggle of S2 (ISO 15118-3); the
        // station then sets 5 % PWM and the modems find each other with the key they kept. S2
        // stays closed for 300 ms (the hook itself waits 100 ms after each change).
        cfg.pilot(true);
        // These 200 ms and the 100 ms that the hook waits without a log make up the 300 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cfg.pilot(false);
        fprintf(stderr, "test-ev: woke the station (S2 closed for 300 ms)\n");
    }
    // Created after the wake-up, so the toggle is over before the first SDP request goes out.
    testev::TestEv ev(cfg);
    if (sdpOnly) {
        testev::EvSdpAnswer answer;
        int rc = ev.Discover(&answer);
        if (rc != testev::kEvOk) {
            fprintf(stderr, "test-ev: no SDP answer\n");
            return 1;
        }
        // This line goes to stdout with a fixed form, and a test compares it word for word.
        printf("SDP: [%s]:%d security 0x%02X transport 0x%02X\n", answer.addressText.c_str(), answer.port,
               answer.security, answer.transport);
        return 0;
    }
    testev::EvSessionResult r = ev.RunSession();
    // The summary is printed for a failed session too, since it shows how far the session came;
    // failure is told by the exit code.
    printf("Session summary (%s, SessionID %s):\n%s",
           r.protocol == testev::EvProtocol::kDin70121 ? "DIN SPEC 70121"
           : r.protocol == testev::EvProtocol::kIso15118_2 ? "ISO 15118-2" : "no protocol",
           testev::Hex(r.sessionId).c_str(), r.Summary().c_str());
    return r.rc == testev::kEvOk ? 0 : 1;
}
