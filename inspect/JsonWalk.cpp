// JsonWalk: the walk's events as members of one JSON document.
#include "JsonWalk.h"

#include "Messages.h"

// Turns the events of an index walk into JSON text as they arrive. The constructor opens the
// document and its "header" object, and headerDone() closes the header so that later members land
// in the document itself. A begin event opens a level that its end event closes, so the nesting of
// the output follows the order of the calls. Names met in byteString() are kept for
// beginReference(), and finished() or failed() ends the document.
JsonWalkSink::JsonWalkSink(OutBuffer* out, IndexLayout layout) : json_(out) {
  json_.openObject(nullptr);
  json_.string("format", layout == IndexLayout::kTabix ? "tabix" : "csi");
  json_.number("version", layout == IndexLayout::kCsi2 ? 2 : 1);
  json_.openObject("header");
}

void JsonWalkSink::magic(const unsigned char* bytes, bool matches) {
  magicMatches_ = matches;
  json_.openObject("magic");
  json_.number("offset", 0);
  // The length is given because the four bytes have no NUL after them and may contain one.
  const std::string_view text(reinterpret_cast<const char*>(bytes), 4);
  json_.string("value", text);
  json_.key("bytes");
  jsonByteArray(json_.out(), text);
  json_.key("matches");
  if (matches) {
    json_.out()->lit("true");
  } else {
    json_.out()->lit("false");
  }
  json_.close();
}

void JsonWalkSink::signedField(FieldId id, uint64_t at, int64_t value) {
  json_.field(fieldName(id), at, value);
}

void JsonWalkSink::unsignedField(FieldId id, uint64_t at, uint64_t value) {
  json_.unsignedField(fieldName(id), at, value);
}

void JsonWalkSink::virtualOffset(FieldId id, uint64_t at, uint64_t value) {
  // The linear index is a plain list of offsets; every other offset is a named member.
  json_.virtualOffsetField(id == FieldId::kIoff ? nullptr : fieldName(id), at, value);
}

void JsonWalkSink::bytesMember(const char* key, uint64_t at, const std::string& bytes,
                               bool withNames) {
  json_.openObject(key);
  json_.unsignedNumber("offset", at);
  json_.unsignedNumber("length", bytes.size());
  json_.string("value", bytes);
  if (withNames) {
    std::vector<std::string> names;
    splitNames(bytes, &names);
    json_.openArray("names");
    for (const std::string& name : names) json_.string(nullptr, name);
    json_.close();
  }
  if (!isText(bytes)) {
    json_.key("bytes");
    jsonByteArray(json_.out(), bytes);
  }
}

void JsonWalkSink::byteString(FieldId id, uint64_t at, const std::string& bytes) {
  if (id == FieldId::kNames) {
    bytesMember("names", at, bytes, true);
    json_.close();
    splitNames(bytes, &names_);
    return;
  }
  // aux: as bytes, and its tabix settings and names where it holds them.
  bytesMember("aux", at, bytes, false);
  TabixSettings s;
  std::string names;
  if (!parseTabixAux(bytes, &s, &names)) {
    json_.close();
    return;
  }
  json_.openObject("tabix");
  // l_nm is taken from the length of the names, as s does not supply it.
  const int32_t values[] = {s.format, s.colSeq, s.colBeg, s.colEnd, s.meta, s.skip,
                            static_cast<int32_t>(names.size())};
  const char* const keys[] = {"format", "col_seq", "col_beg", "col_end", "meta", "skip", "l_nm"};
  // The seven values are four bytes apart and the names follow them: with aux at byte 16, format
  // is at 16, l_nm at 40 and the names at 44.
  for (int i = 0; i < 7; ++i) json_.field(keys[i], at + 4 * static_cast<uint64_t>(i), values[i]);
  bytesMember("names", at + 28, names, true);
  json_.close();
  json_.close();  // tabix
  json_.close();  // aux
  splitNames(names, &names_);
}

bool JsonWalkSink::headerDone() {
  json_.close();  // the header
  return true;
}

void JsonWalkSink::beginReference(int index) {
  json_.openObject(nullptr);
  json_.number("index", index);
  // An index may have more references than names; with two names, reference 2 gets its index and
  // no "name".
  if (static_cast<size_t>(index) < names_.size()) {
    json_.string("name", names_[static_cast<size_t>(index)]);
  }
}

void JsonWalkSink::finished(bool usedUp, uint64_t at) {
  json_.openObject(usedUp ? "end" : "trailing_data");
  json_.unsignedNumber("offset", at);
  json_.close();
  // This ends the document itself, so the references must already be closed.
  json_.close();
  json_.out()->ch('\n');
}

void JsonWalkSink::failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) {
  // The text is kept for failure() as well as written. A walk can break at any depth, and
  // endWithError() closes whatever is open first.
  failure_ = walkFailureText(how, id, at, value);
  json_.endWithError(fieldName(id), at, failure_);
}
