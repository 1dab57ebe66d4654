// Result codes of the EXI codec: 0 is success, failures are negative and keep
// the range -200..-299 of their own, apart from the station's other codes.
#ifndef EXI_ERRORS_HPP
#define EXI_ERRORS_HPP

enum exi_error_t : int {
    EXI_OK = 0,
    EXI_ERROR_END_OF_STREAM = -201,      // decoding ran past the end of the input
    EXI_ERROR_BUFFER_FULL = -202,        // encoding ran past the end of the output buffer
    EXI_ERROR_BAD_HEADER = -203,         // header other than the single byte 0x80
    EXI_ERROR_UNKNOWN_EVENT = -204,      // event code that the grammar does not define
    EXI_ERROR_UNSUPPORTED_EVENT = -205,  // valid EXI this codec does not map: xsi:type, xsi:nil,
                                         // undeclared or wildcard content, untyped characters
    EXI_ERROR_ARRAY_BOUNDS = -206,       // more repetitions than the array holds
    EXI_ERROR_STRING_TOO_LONG = -207,    // string longer than its field
    EXI_ERROR_BINARY_TOO_LONG = -208,    // hexBinary/base64Binary longer than its field
    EXI_ERROR_INTEGER_RANGE = -209,      // integer outside its type's range, or too long
    EXI_ERROR_ENUM_RANGE = -210,         // enumeration index outside the type's values
    EXI_ERROR_STRING_TABLE = -211,       // string-table hit with an index not in the table
    EXI_ERROR_BAD_CHARACTER = -212,      // code point that is not a Unicode scalar value, bad UTF-8
    EXI_ERROR_CONTENT = -213,            // encoding: mandatory content missing, or content set
                                         // that the grammar cannot place
    EXI_ERROR_NO_ELEMENT = -214,         // document or fragment with no (or more than one) element
    EXI_ERROR_BAD_BOOLEAN = -215,        // boolean other than 0 or 1
    EXI_ERROR_INVALID_ARGUMENT = -216,   // null stream/buffer, or a corrupt table
    EXI_ERROR_DEPTH = -217,              // nesting deeper than any schema allows
    EXI_ERROR_XML = -218,                // text form (XML) that does not match the schema
};

#endif
