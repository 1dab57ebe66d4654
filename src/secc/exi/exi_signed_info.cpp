// SignedInfo of a message header re-encoded as a fragment of the xmldsig schema: the record of
// the message schema is copied field by field into the xmldsig one (the two schemas describe the
// same element), then the generated xmldsig fragment encoder writes it.
#include "exi_signed_info.hpp"

#include <cstring>
#include <memory>

#include "exi_errors.hpp"
#include "xmldsig.hpp"

namespace {

// The message and xmldsig records are separate types with like-named members, hence a template.
// The limit is the destination's own array, so a string that fills it exactly still passes.
// Exactly charactersLen bytes are copied and no terminator is added. On false the destination is
// unchanged.
template <typename D, typename S>
bool CopyText(D& d, const S& s) {
    if (s.charactersLen > sizeof d.characters) return false;
    std::memcpy(d.characters, s.characters, s.charactersLen);
    d.charactersLen = s.charactersLen;
    return true;
}

template <typename D, typename S>
bool CopyBytes(D& d, const S& s) {
    if (s.bytesLen > sizeof d.bytes) return false;
    std::memcpy(d.bytes, s.bytes, s.bytesLen);
    d.bytesLen = s.bytesLen;
    return true;
}

// Must run before arrayLen is copied: the loops that follow index the destination with the
// source's count and have no other bound.
template <typename D, typename S>
bool FitsArray(const D& d, const S& s) {
    return s.arrayLen <= sizeof d.array / sizeof d.array[0];
}

// The count is stored before the elements, so an error midway leaves a partly filled list. That is
// harmless because the error travels up to the encoder entry point, which drops the whole record.
int CopyTransforms(xmldsigTransformsType& d, const iso1TransformsType& s) {
    if (!FitsArray(d.Transform, s.Transform)) return EXI_ERROR_ARRAY_BOUNDS;
    d.Transform.arrayLen = s.Transform.arrayLen;
    for (uint16_t i = 0; i < s.Transform.arrayLen; ++i) {
        const iso1TransformType& st = s.Transform.array[i];
        xmldsigTransformType& dt = d.Transform.array[i];
        if (!CopyText(dt.Algorithm, st.Algorithm)) return EXI_ERROR_STRING_TOO_LONG;
        if (!FitsArray(dt.XPath, st.XPath)) return EXI_ERROR_ARRAY_BOUNDS;
        dt.XPath.arrayLen = st.XPath.arrayLen;
        for (uint16_t k = 0; k < st.XPath.arrayLen; ++k) {
            if (!CopyText(dt.XPath.array[k], st.XPath.array[k])) return EXI_ERROR_STRING_TOO_LONG;
        }
    }
    return EXI_OK;
}

// Presence flags are copied first, and each optional value is read only if its flag is set, since
// decoding leaves the content of absent members undefined. DigestMethod and DigestValue are
// mandatory and copied unconditionally.
int CopyReference(xmldsigReferenceType& d, const iso1ReferenceType& s) {
    d.Id_isUsed = s.Id_isUsed;
    d.Type_isUsed = s.Type_isUsed;
    d.URI_isUsed = s.URI_isUsed;
    d.Transforms_isUsed = s.Transforms_isUsed;
    if ((s.Id_isUsed && !CopyText(d.Id, s.Id)) || (s.Type_isUsed && !CopyText(d.Type, s.Type)) ||
        (s.URI_isUsed && !CopyText(d.URI, s.URI)) || !CopyText(d.DigestMethod.Algorithm, s.DigestMethod.Algorithm)) {
        return EXI_ERROR_STRING_TOO_LONG;
    }
    if (!CopyBytes(d.DigestValue, s.DigestValue)) return EXI_ERROR_BINARY_TOO_LONG;
    return s.Transforms_isUsed ? CopyTransforms(d.Transforms, s.Transforms) : EXI_OK;
}

int CopySignedInfo(xmldsigSignedInfoType& d, const iso1SignedInfoType& s) {
    d.Id_isUsed = s.Id_isUsed;
    if ((s.Id_isUsed && !CopyText(d.Id, s.Id)) ||
        !CopyText(d.CanonicalizationMethod.Algorithm, s.CanonicalizationMethod.Algorithm) ||
        !CopyText(d.SignatureMethod.Algorithm, s.SignatureMethod.Algorithm)) {
        return EXI_ERROR_STRING_TOO_LONG;
    }
    // Flag and number travel together; with the flag clear the number carries no meaning.
    d.SignatureMethod.HMACOutputLength_isUsed = s.SignatureMethod.HMACOutputLength_isUsed;
    d.SignatureMethod.HMACOutputLength = s.SignatureMethod.HMACOutputLength;
    if (!FitsArray(d.Reference, s.Reference)) return EXI_ERROR_ARRAY_BOUNDS;
    d.Reference.arrayLen = s.Reference.arrayLen;
    // Order is kept, as it determines the encoded bytes. The first reference that does not fit
    // ends the copy with its own error code.
    for (uint16_t i = 0; i < s.Reference.arrayLen; ++i) {
        const int rc = CopyReference(d.Reference.array[i], s.Reference.array[i]);
        if (rc != EXI_OK) return rc;
    }
    return EXI_OK;
}

}  // namespace

int encode_iso1SignedInfoXmldsigFragment(exi_bitstream_t* stream, const struct iso1SignedInfoType* info) {
    if (stream == nullptr || info == nullptr) return EXI_ERROR_INVALID_ARGUMENT;
    // The fragment record holds every element of the schema: too large for a thread's stack.
    auto fragment = std::make_unique<xmldsigEXIFragment>();
    init_xmldsigEXIFragment(fragment.get());
    init_xmldsigSignedInfoType(&fragment->SignedInfo);
    const int rc = CopySignedInfo(fragment->SignedInfo, *info);
    // A failed copy returns before anything is written to the stream.
    if (rc != EXI_OK) return rc;
    // A fragment holds exactly one element; this flag selects SignedInfo as that element.
    fragment->SignedInfo_isUsed = 1;
    return encode_xmldsigExiFragment(stream, fragment.get());
}
