// Basic types shared by the EXI runtime and the generated codecs.
#ifndef EXI_TYPES_HPP
#define EXI_TYPES_HPP

// Characters of decoded strings: UTF-8 code units. A string's charactersLen
// counts bytes; the stream carries Unicode code points, converted on the way.
typedef char exi_string_character_t;

#endif
