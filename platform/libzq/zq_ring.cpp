// The byte ring for one writer and one reader thread.
//
// Each index runs over 0 .. 2*size-1 and is stored only by its own side, with release order after
// the bytes it covers; the other side loads it with acquire order. The count of bytes held is
// (written - read) mod 2*size, so a full ring (size bytes) and an empty one (0) never look alike
// and no flag shared by both sides is needed for correctness.
#include <cstring>

#include "libzq.h"

namespace {

uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

uint32_t Held(const ring_buffer_t* rb, uint32_t written, uint32_t read) {
    const uint64_t span = 2ULL * rb->size;
    return static_cast<uint32_t>((written + span - read) % span);
}

uint32_t Advance(const ring_buffer_t* rb, uint32_t index, uint32_t n) {
    const uint64_t span = 2ULL * rb->size;
    return static_cast<uint32_t>((static_cast<uint64_t>(index) + n) % span);
}

uint32_t Slot(const ring_buffer_t* rb, uint32_t index) { return index >= rb->size ? index - rb->size : index; }

void SetFull(ring_buffer_t* rb, bool full) { __atomic_store_n(&rb->full, static_cast<uint8_t>(full ? 1 : 0), __ATOMIC_RELAXED); }

bool Usable(const ring_buffer_t* rb) { return rb != nullptr && rb->storage != nullptr && rb->size > 0; }

}  // namespace

void ring_buffer_init(ring_buffer_t* rb, uint8_t* storage, uint32_t size) {
    if (rb == nullptr) return;
    rb->storage = storage;
    rb->size = (storage != nullptr && size <= 0x7FFFFFFFu) ? size : 0;
    rb->last_read_index = 0;
    rb->last_written_index = 0;
    rb->full = 0;
}

uint32_t ring_buffer_write(ring_buffer_t* rb, const void* data, uint32_t len) {
    if (!Usable(rb) || data == nullptr || len == 0) return 0;
    const uint32_t written = rb->last_written_index;  // only this side stores it
    const uint32_t held = Held(rb, written, Load(&rb->last_read_index));
    const uint32_t n = len < rb->size - held ? len : rb->size - held;
    if (n == 0) return 0;
    const uint32_t slot = Slot(rb, written);
    const uint32_t first = n < rb->size - slot ? n : rb->size - slot;
    std::memcpy(rb->storage + slot, data, first);
    if (n > first) std::memcpy(rb->storage, static_cast<const uint8_t*>(data) + first, n - first);
    Store(&rb->last_written_index, Advance(rb, written, n));
    SetFull(rb, held + n == rb->size);
    return n;
}

uint32_t ring_buffer_read(ring_buffer_t* rb, void* buf, uint32_t len) {
    if (!Usable(rb) || buf == nullptr || len == 0) return 0;
    const uint32_t read = rb->last_read_index;  // only this side stores it
    const uint32_t held = Held(rb, Load(&rb->last_written_index), read);
    const uint32_t n = len < held ? len : held;
    if (n == 0) return 0;
    const uint32_t slot = Slot(rb, read);
    const uint32_t first = n < rb->size - slot ? n : rb->size - slot;
    std::memcpy(buf, rb->storage + slot, first);
    if (n > first) std::memcpy(static_cast<uint8_t*>(buf) + first, rb->storage, n - first);
    return n;
}

uint32_t ring_buffer_free(ring_buffer_t* rb, uint32_t n) {
    if (!Usable(rb) || n == 0) return 0;
    const uint32_t read = rb->last_read_index;
    const uint32_t held = Held(rb, Load(&rb->last_written_index), read);
    if (n > held) n = held;
    if (n == 0) return 0;
    Store(&rb->last_read_index, Advance(rb, read, n));
    SetFull(rb, false);
    return n;
}

uint32_t ring_buffer_bytes_available(ring_buffer_t* rb) {
    if (!Usable(rb)) return 0;
    return Held(rb, Load(&rb->last_written_index), Load(&rb->last_read_index));
}
