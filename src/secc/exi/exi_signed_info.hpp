// The byte form of SignedInfo that the XML signature of an ISO 15118-2 message signs.
//
// A message carries its Signature in the header as the message schema decodes it
// (iso1SignatureType). Its SignatureValue, though, is taken over SignedInfo encoded alone as an
// EXI fragment of the W3C xmldsig schema: the fragment grammar of xmldsig-core-schema.xsd, whose
// sorted element list (45 names, SignedInfo the 33rd) gives other event codes than the message
// schema that imports it (80 81 ... against 80 D0 ... for the same SignedInfo). A Reference's
// DigestValue, by contrast, is taken over the signed element encoded alone as a fragment of the
// message schema (encode_iso1ExiFragment).
#ifndef EXI_SIGNED_INFO_HPP
#define EXI_SIGNED_INFO_HPP

#include "exi_bitstream.hpp"
#include "iso1.hpp"

// Encodes `info` as an EXI fragment of the xmldsig schema (header byte 0x80 included). EXI_OK, or
// the codec's error (a field longer than the xmldsig record holds, a full buffer, ...).
int encode_iso1SignedInfoXmldsigFragment(exi_bitstream_t* stream, const struct iso1SignedInfoType* info);

#endif
