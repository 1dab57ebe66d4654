// Entry point header of the EXI codec: the generated codecs of every schema
// set, the bit stream and the result codes.
#ifndef EXI_CODEC_HPP
#define EXI_CODEC_HPP

#include "appHand.hpp"
#include "din.hpp"
#include "exi_bitstream.hpp"
#include "exi_errors.hpp"
#include "iso1.hpp"
#include "xmldsig.hpp"

#endif
