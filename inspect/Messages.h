// Messages: how the inspectors' options name what went wrong, and where the index and the
// data file are named in them.
#ifndef BGZFTOOLS_INSPECT_MESSAGES_H_
#define BGZFTOOLS_INSPECT_MESSAGES_H_

#include <cstdint>
#include <string>

#include "IndexWalk.h"

// The cause of a failed walk, without the tool and file: "the index ends inside chk_end at
// byte 62", "l_aux = -5 is negative: the index is damaged".
std::string walkFailureText(WalkFailure how, FieldId id, uint64_t at, int64_t value);

// The magic as the dump shows it: bytes 33..126 as they are, others as "\<decimal>".
std::string escapedMagic(const unsigned char* bytes);

// What the layout is called in messages: "CSI version 2", "CSI version 1", "tabix".
const char* layoutName(IndexLayout layout);

// "<virtual offset> (coffset <c>, uoffset <u>)".
std::string voffText(uint64_t v);

#endif  // BGZFTOOLS_INSPECT_MESSAGES_H_
