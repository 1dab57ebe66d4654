// The former codec (commit 989c0a5) behind a plain interface: its documents stay opaque, so this
// header does not clash with the current codec's headers.
#ifndef EXI_OLD_HPP
#define EXI_OLD_HPP

#include <cstddef>
#include <cstdint>

namespace exi_old {

enum Schema { kAppHand, kDin, kIso1 };

size_t doc_size(Schema schema);
// As decode_*ExiDocument / encode_*ExiDocument of that codec; *consumed / *len is the stream length.
int decode(Schema schema, const uint8_t* data, size_t size, void* doc, size_t* consumed);
int encode(Schema schema, const void* doc, uint8_t* out, size_t cap, size_t* len);

}  // namespace exi_old

#endif
