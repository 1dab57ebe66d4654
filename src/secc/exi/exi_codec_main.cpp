// exi-codec: conformance helper. Reads lines "SCHEMA HEX" from standard input
// (SCHEMA: apphand, din, iso1, iso1-fragment, xmldsig-fragment) and writes for
// each the hex of the decoded stream encoded again, or "error CODE". Exits 1 when
// any line failed.
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exi_codec.hpp"

namespace {

// Each input line passes through parse_hex, run_line and roundtrip: the hex becomes bytes, the
// schema name picks a decoder and encoder pair, and the decoded record is encoded into a second
// buffer that main prints as lowercase hex. A nonzero code from one of these steps is printed in
// place of the hex, and the loop goes on with the next line. The two byte vectors live across
// lines, so parse_hex and roundtrip reset them before filling them.
constexpr size_t kMaxStream = 65536;

// Empty text is valid and gives zero bytes. On a bad digit the bytes before it stay in out, so
// callers must go by the result.
bool parse_hex(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxStream) return false;
    out->clear();
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

template <class Doc>
int roundtrip(std::vector<uint8_t>& in, std::vector<uint8_t>& out, int (*dec)(exi_bitstream_t*, Doc*),
              int (*enc)(exi_bitstream_t*, const Doc*)) {
    // make_unique value-initializes, so a plain struct starts zeroed.
    auto doc = std::make_unique<Doc>();
    exi_bitstream_t s;
    exi_bitstream_init(&s, in.data(), in.size(), 0);
    int rc = dec(&s, doc.get());
    if (rc != 0) return rc;
    // Back to full size: the line before shrank the buffer to its own result.
    out.assign(kMaxStream, 0);
    exi_bitstream_init(&s, out.data(), out.size(), 0);
    rc = enc(&s, doc.get());
    if (rc != 0) return rc;
    // pos counts whole bytes, so this relies on the encoder leaving the stream byte aligned.
    out.resize(s.pos);
    return 0;
}

int run_line(const std::string& schema, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    if (schema == "apphand") return roundtrip(in, out, decode_appHandExiDocument, encode_appHandExiDocument);
    if (schema == "din") return roundtrip(in, out, decode_dinExiDocument, encode_dinExiDocument);
    if (schema == "iso1") return roundtrip(in, out, decode_iso1ExiDocument, encode_iso1ExiDocument);
    if (schema == "iso1-fragment") return roundtrip(in, out, decode_iso1ExiFragment, encode_iso1ExiFragment);
    if (schema == "xmldsig-fragment") {
        return roundtrip(in, out, decode_xmldsigExiFragment, encode_xmldsigExiFragment);
    }
    return EXI_ERROR_INVALID_ARGUMENT;
}

constexpr const char* kUsage =
    "usage: exi-codec < lines\n"
    "       exi-codec -h | --help\n"
    "Each input line \"SCHEMA HEX\" (SCHEMA: apphand, din, iso1, iso1-fragment, xmldsig-fragment)\n"
    "is answered with the hex of the decoded stream encoded again, or \"error CODE\".\n"
    "Exit status 1 when any line failed.\n";

}  // namespace

int main(int argc, char* argv[]) {
    // Help wins over an unknown argument wherever it stands: "x -h" prints the usage and exits 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::cout << kUsage;
            return 0;
        }
    }
    if (argc > 1) {
        std::cerr << "exi-codec: unknown argument '" << argv[1] << "'\n" << kUsage;
        return 2;
    }
    std::string line;
    std::vector<uint8_t> in, out;
    bool failed = false;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string schema, hex;
        // A missing field stays empty and words after the second are ignored. A blank line
        // therefore parses as zero bytes and fails on its schema name.
        fields >> schema >> hex;
        int rc = parse_hex(hex, &in) ? run_line(schema, in, out) : EXI_ERROR_INVALID_ARGUMENT;
        if (rc != 0) {
            std::cout << "error " << rc << '\n';
            failed = true;
            continue;
        }
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (uint8_t b : out) {
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
        std::cout << text << '\n';
    }
    return failed ? 1 : 0;
}
