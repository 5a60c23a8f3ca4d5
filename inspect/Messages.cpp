// Messages: the texts that the inspectors' options share.
#include "Messages.h"

// Builds the short texts that the inspectors' messages share, each from its arguments alone. In
// walkFailureText() the value matters only for a negative field and the offset only otherwise,
// when the index is said to end early.
std::string walkFailureText(WalkFailure how, FieldId id, uint64_t at, int64_t value) {
  if (how == WalkFailure::kNegative) {
    return std::string(fieldName(id)) + " = " + std::to_string(value) +
           " is negative: the index is damaged";
  }
  return std::string("the index ends inside ") + fieldName(id) + " at byte " + std::to_string(at);
}

std::string escapedMagic(const unsigned char* bytes) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // Bytes count as signed, so 0xFF becomes "\-1" and 2 becomes "\2".
    const int v = static_cast<signed char>(bytes[i]);
    if (v >= 33 && v <= 126) {
      s += static_cast<char>(v);
    } else {
      s += "\\" + std::to_string(v);
    }
  }
  return s;
}

const char* layoutName(IndexLayout layout) {
  switch (layout) {
    case IndexLayout::kCsi1:
      return "CSI version 1";
    case IndexLayout::kCsi2:
      return "CSI version 2";
    case IndexLayout::kTabix:
      break;
  }
  return "tabix";
}

// For example, 65541 is 1 * 65536 + 5: coffset 1, uoffset 5.
std::string voffText(uint64_t v) {
  return std::to_string(v) + " (coffset " + std::to_string(v >> 16) + ", uoffset " +
         std::to_string(v & 0xFFFF) + ")";
}
