// The byte ring: single-thread cases as a table, then one writer and one reader thread running
// the indexes around the ring many times.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libzq.h"

namespace {

// One step on a ring: write text, read up to n (expecting text), or free n (expecting count).
struct RingStep {
    char op;  // 'w' write, 'r' read, 'f' free
    const char* text;
    uint32_t n;
    uint32_t result;       // count returned
    uint32_t available;    // bytes held afterwards
    uint8_t full;
};

struct RingCase {
    const char* what;
    uint32_t size;
    std::vector<RingStep> steps;
};

TEST(ZqRing, StepsAsTable) {
    const RingCase cases[] = {
        {"write, read without consuming, free", 8,
         {{'w', "abc", 0, 3, 3, 0}, {'r', "ab", 2, 2, 3, 0}, {'r', "abc", 9, 3, 3, 0}, {'f', "", 2, 2, 1, 0},
          {'r', "c", 9, 1, 1, 0}}},
        {"a write beyond the room stores what fits", 4,
         {{'w', "abcdef", 0, 4, 4, 1}, {'w', "x", 0, 0, 4, 1}, {'r', "abcd", 9, 4, 4, 1}, {'f', "", 1, 1, 3, 0},
          {'w', "xy", 0, 1, 4, 1}, {'r', "bcdx", 9, 4, 4, 1}}},
        {"wrap-around keeps the order", 5,
         {{'w', "abcd", 0, 4, 4, 0}, {'f', "", 3, 3, 1, 0}, {'w', "efgh", 0, 4, 5, 1}, {'r', "defgh", 9, 5, 5, 1},
          {'f', "", 5, 5, 0, 0}, {'w', "ijk", 0, 3, 3, 0}, {'r', "ijk", 9, 3, 3, 0}}},
        {"free more than held and read of an empty ring", 3,
         {{'r', "", 2, 0, 0, 0}, {'f', "", 2, 0, 0, 0}, {'w', "ab", 0, 2, 2, 0}, {'f', "", 9, 2, 0, 0},
          {'r', "", 9, 0, 0, 0}}},
    };
    for (const RingCase& c : cases) {
        std::vector<uint8_t> storage(c.size + 4, 0x55);
        ring_buffer_t rb;
        ring_buffer_init(&rb, storage.data(), c.size);
        int i = 0;
        for (const RingStep& s : c.steps) {
            uint32_t got = 0;
            if (s.op == 'w') {
                got = ring_buffer_write(&rb, s.text, static_cast<uint32_t>(std::strlen(s.text)));
            } else if (s.op == 'r') {
                char buf[64] = {};
                got = ring_buffer_read(&rb, buf, s.n);
                EXPECT_EQ(std::string(buf, got), s.text) << c.what << " step " << i;
            } else {
                got = ring_buffer_free(&rb, s.n);
            }
            EXPECT_EQ(got, s.result) << c.what << " step " << i;
            EXPECT_EQ(ring_buffer_bytes_available(&rb), s.available) << c.what << " step " << i;
            EXPECT_EQ(rb.full, s.full) << c.what << " step " << i;
            ++i;
        }
        for (uint32_t k = c.size; k < storage.size(); ++k) EXPECT_EQ(storage[k], 0x55) << c.what << ": written past the ring";
    }
}

TEST(ZqRing, UnusableRingsDoNothing) {
    ring_buffer_t rb;
    ring_buffer_init(&rb, nullptr, 16);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ring_buffer_write(&rb, b, 4), 0u);
    EXPECT_EQ(ring_buffer_read(&rb, b, 4), 0u);
    EXPECT_EQ(ring_buffer_bytes_available(&rb), 0u);
    EXPECT_EQ(ring_buffer_bytes_available(nullptr), 0u);
    uint8_t storage[4];
    ring_buffer_init(&rb, storage, 0);
    EXPECT_EQ(ring_buffer_write(&rb, b, 4), 0u);
    ring_buffer_init(&rb, storage, 4);
    EXPECT_EQ(ring_buffer_write(&rb, nullptr, 4), 0u);
    EXPECT_EQ(ring_buffer_read(&rb, nullptr, 4), 0u);
}

// One thread writes a numbered byte stream in uneven pieces while another reads and frees in
// other uneven pieces; the reader must see every byte once, in order, across many wrap-arounds.
TEST(ZqRing, OneWriterOneReaderWithWrapAround) {
    constexpr uint32_t kSize = 97;  // not a power of two: the index arithmetic must not rely on it
    constexpr uint32_t kTotal = 3000000;
    std::vector<uint8_t> storage(kSize);
    ring_buffer_t rb;
    ring_buffer_init(&rb, storage.data(), kSize);
    auto value = [](uint32_t i) { return static_cast<uint8_t>((i * 7u + (i >> 8)) & 0xFF); };

    std::atomic<bool> failed{false};
    std::thread writer([&] {
        uint32_t sent = 0, piece = 1;
        uint8_t buf[64];
        while (sent < kTotal && !failed) {
            const uint32_t want = std::min<uint32_t>(piece, kTotal - sent);
            for (uint32_t k = 0; k < want; ++k) buf[k] = value(sent + k);
            const uint32_t n = ring_buffer_write(&rb, buf, want);
            sent += n;
            piece = piece % 61 + 1;
            if (n == 0) std::this_thread::yield();
        }
    });
    uint32_t received = 0, piece = 1;
    uint8_t buf[128];
    while (received < kTotal && !failed) {
        const uint32_t n = ring_buffer_read(&rb, buf, piece);
        for (uint32_t k = 0; k < n; ++k) {
            if (buf[k] != value(received + k)) {
                failed = true;
                ADD_FAILURE() << "byte " << received + k << " is " << int(buf[k]);
                break;
            }
        }
        // free only part of what was read now and then: the rest is read again next turn
        const uint32_t keep = (piece % 5 == 0 && n > 1) ? 1 : 0;
        received += ring_buffer_free(&rb, n - keep);
        piece = piece % 113 + 1;
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(ring_buffer_bytes_available(&rb), 0u);
}

}  // namespace
