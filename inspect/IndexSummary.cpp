// IndexSummary: reference names and per-reference statistics of an index.
#include "IndexSummary.h"

#include <cstring>
#include <optional>
#include <utility>

#include "DataFiles.h"
#include "Messages.h"

namespace {

// `v`, or "." where it is not known.
void numberOrDot(OutBuffer* out, const std::optional<uint64_t>& v) {
  if (v) {
    out->number(*v);
  } else {
    out->ch('.');
  }
}

// Keeps a count of zero apart from an unknown one: known(true, 0) prints as 0, known(false, 0) as
// "." or a JSON null.
std::optional<uint64_t> known(bool isKnown, uint64_t v) {
  return isKnown ? std::optional<uint64_t>(v) : std::nullopt;
}

}  // namespace

void HeaderSink::magic(const unsigned char* bytes, bool matches) {
  std::memcpy(magicBytes, bytes, 4);
  magicMatches = matches;
}

// depth changes only when the header has a depth field; otherwise its default of 5 stays, and
// StatsSink later recognises the summary bin from it.
void HeaderSink::signedField(FieldId id, uint64_t /*at*/, int64_t value) {
  if (id == FieldId::kNRef) nRef = static_cast<int32_t>(value);
  if (id == FieldId::kDepth) depth = static_cast<int>(value);
}

// A byte string that is not the names field is tried as a tabix aux block. If it does not parse,
// hasNames stays false and resolveNames looks for the names elsewhere.
void HeaderSink::byteString(FieldId id, uint64_t /*at*/, const std::string& bytes) {
  if (id == FieldId::kNames) {
    hasNames = true;
    splitNames(bytes, &names);
    return;
  }
  TabixSettings settings;
  std::string packed;
  if (parseTabixAux(bytes, &settings, &packed)) {
    hasNames = true;
    splitNames(packed, &names);
  }
}

void HeaderSink::failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) {
  failure = walkFailureText(how, id, at, value);
}

// hasNames decides, not the number of names: an index with an empty name list still counts as the
// source, and the data file is not read.
bool resolveNames(const HeaderSink& header, const char* dataPath, NameSource* source,
                  std::vector<std::string>* names, std::string* error, int* openErrno) {
  if (header.hasNames) {
    *source = NameSource::kIndex;
    *names = header.names;
    return true;
  }
  // An empty list makes nameOf fall back to the number for each reference, which is what
  // NameSource::kNumbers stands for.
  names->clear();
  if (dataPath == nullptr) {
    *source = NameSource::kNumbers;
    return true;
  }
  *source = NameSource::kData;
  return readHeaderNames(dataPath, names, error, openErrno);
}

std::string nameOf(const std::vector<std::string>& names, int reference) {
  // The cast turns a negative number into a huge one, so a single comparison sends both ends of
  // the range to the fallback. With two names, reference 2 gives "2".
  const auto at = static_cast<size_t>(reference);
  return at < names.size() ? names[at] : std::to_string(reference);
}

void printNames(OutBuffer* out, NameSource source, const std::vector<std::string>& names,
                bool json) {
  if (!json) {
    for (const std::string& name : names) {
      out->put(name);
      out->ch('\n');
    }
    return;
  }
  JsonWriter w(out);
  w.openObject(nullptr);
  w.string("source", source == NameSource::kIndex  ? "index"
                     : source == NameSource::kData ? "data"
                                                   : "numbers");
  w.openArray("names");
  for (const std::string& name : names) w.string(nullptr, name);
  w.close();
  w.close();
  out->ch('\n');
}

// ---- statistics

void StatsSink::signedField(FieldId id, uint64_t at, int64_t value) {
  HeaderSink::signedField(id, at, value);
}

// A bin number opens a new bin, so this is where the chunk count restarts and where the bin is
// judged to be the summary bin or an ordinary one. The chunks that follow depend on that choice.
void StatsSink::unsignedField(FieldId id, uint64_t /*at*/, uint64_t value) {
  if (id == FieldId::kBin) {
    inSummary_ = value == pseudoBin(depth);
    binChunks_ = 0;
  } else if (id == FieldId::kNNoCoor) {
    hasNNoCoor_ = true;
    nNoCoor_ = value;
  }
}

// A chunk arrives as two calls, its start and then its end. The start waits in pendingBeg_ and the
// chunk is tallied only when its end comes.
void StatsSink::virtualOffset(FieldId id, uint64_t /*at*/, uint64_t value) {
  if (id == FieldId::kChkBeg) {
    pendingBeg_ = value;
    return;
  }
  if (id != FieldId::kChkEnd) return;
  if (inSummary_) {
    // summary_ has room for two pairs. Further pairs are not stored but still counted below, so
    // endBin can tell that the bin does not have the expected shape.
    if (binChunks_ < 2) {
      summary_[binChunks_][0] = pendingBeg_;
      summary_[binChunks_][1] = value;
    }
  } else {
    ++ref_.chunks;
    // first starts at UINT64_MAX and last at 0, so the first chunk sets both. Chunks 500-900 and
    // then 300-400 leave first at 300 and last at 900, whatever their order.
    if (pendingBeg_ < ref_.first) ref_.first = pendingBeg_;
    if (value > ref_.last) ref_.last = value;
  }
  ++binChunks_;
}

bool StatsSink::headerDone() {
  // Nothing is printed for an index of another kind.
  if (!magicMatches) return false;
  if (!resolveNames(*this, dataPath_, &source_, &printed_, &dataError, &dataErrno)) return false;
  // Set before the return for a null out_, so that a caller who only collects also learns the
  // source.
  if (collect_ != nullptr) collect_->source = source_;
  if (out_ == nullptr) return true;
  if (asJson_) {
    json_.openObject(nullptr);
    json_.string("format", layout_ == IndexLayout::kTabix ? "tabix" : "csi");
    json_.number("version", layout_ == IndexLayout::kCsi2 ? 2 : 1);
    json_.string("names", source_ == NameSource::kIndex  ? "index"
                          : source_ == NameSource::kData ? "data"
                                                         : "numbers");
    // This array and the object around it stay open across all references; finished closes them,
    // or failed ends them with an error.
    json_.openArray("references");
  } else {
    out_->lit("#ref\tn_bin\tn_chunk\tmapped\tunmapped\tfirst_voffset\tlast_voffset\n");
  }
  return true;
}

void StatsSink::beginReference(int index) {
  reference_ = index;
  ref_ = Tally();
}

// The summary bin's second pair holds record counts, not offsets: a second pair of (120, 3) means
// 120 mapped and 3 unmapped. With any other number of pairs the counts are not taken from it. The
// summary bin is left out of the bin tally.
void StatsSink::endBin() {
  if (inSummary_) {
    if (binChunks_ == 2) {
      ref_.counted = true;
      ref_.mapped = summary_[1][0];
      ref_.unmapped = summary_[1][1];
    }
  } else {
    ++ref_.bins;
  }
  inSummary_ = false;
}

void StatsSink::endReference() {
  ++references_;
  // A reference without bins holds no records at all.
  if (ref_.bins == 0 && !ref_.counted) ref_.counted = true;
  // Without a chunk, first would still be UINT64_MAX, so both offsets are reported as unknown.
  const bool any = ref_.chunks > 0;
  bgzftools::ReferenceStats r{reference_,
                              nameOf(printed_, reference_),
                              ref_.bins,
                              ref_.chunks,
                              known(ref_.counted, ref_.mapped),
                              known(ref_.counted, ref_.unmapped),
                              known(any, ref_.first),
                              known(any, ref_.last)};
  if (out_ != nullptr && asJson_) {
    json_.openObject(nullptr);
    json_.number("index", r.index);
    json_.string("name", r.name);
    json_.unsignedNumber("n_bin", r.bins);
    json_.unsignedNumber("n_chunk", r.chunks);
    json_.unsignedNumberOrNull("mapped", r.mapped.has_value(), r.mapped.value_or(0));
    json_.unsignedNumberOrNull("unmapped", r.unmapped.has_value(), r.unmapped.value_or(0));
    json_.unsignedNumberOrNull("first_voffset", any, ref_.first);
    json_.unsignedNumberOrNull("last_voffset", any, ref_.last);
    json_.close();
  } else if (out_ != nullptr) {
    out_->put(r.name);
    out_->ch('\t');
    out_->number(r.bins);
    out_->ch('\t');
    out_->number(r.chunks);
    out_->ch('\t');
    numberOrDot(out_, r.mapped);
    out_->ch('\t');
    numberOrDot(out_, r.unmapped);
    out_->ch('\t');
    numberOrDot(out_, r.firstVoffset);
    out_->ch('\t');
    numberOrDot(out_, r.lastVoffset);
    out_->ch('\n');
  }
  // r is moved from here, so this has to follow the printing; the totals below read ref_ instead.
  if (collect_ != nullptr) collect_->references.push_back(std::move(r));
  total_.bins += ref_.bins;
  total_.chunks += ref_.chunks;
  // One reference without counts makes the total unknown for good: 10, unknown and 5 give ".", not
  // 15.
  totalCounted_ = totalCounted_ && ref_.counted;
  total_.mapped += ref_.mapped;
  total_.unmapped += ref_.unmapped;
}

// The collected totals are filled in before the check for a null out_, as collecting works without
// printing.
void StatsSink::finished(bool /*usedUp*/, uint64_t /*at*/) {
  if (collect_ != nullptr) {
    collect_->bins = total_.bins;
    collect_->chunks = total_.chunks;
    collect_->mapped = known(totalCounted_, total_.mapped);
    collect_->unmapped = known(totalCounted_, total_.unmapped);
    collect_->noCoordinates = known(hasNNoCoor_, nNoCoor_);
  }
  if (out_ == nullptr) return;
  if (asJson_) {
    json_.close();  // references
    json_.openObject("total");
    // Counts the references that were walked to their end, not the n_ref value from the header.
    json_.unsignedNumber("n_ref", references_);
    json_.unsignedNumber("n_bin", total_.bins);
    json_.unsignedNumber("n_chunk", total_.chunks);
    json_.unsignedNumberOrNull("mapped", totalCounted_, total_.mapped);
    json_.unsignedNumberOrNull("unmapped", totalCounted_, total_.unmapped);
    json_.unsignedNumberOrNull("n_no_coor", hasNNoCoor_, nNoCoor_);
    // Closes the total, and the next call closes the outermost object opened in headerDone.
    json_.close();
    json_.close();
    out_->ch('\n');
    return;
  }
  out_->lit("#total\tn_ref=");
  out_->number(references_);
  out_->lit("\tn_bin=");
  out_->number(total_.bins);
  out_->lit("\tn_chunk=");
  out_->number(total_.chunks);
  out_->lit("\tmapped=");
  numberOrDot(out_, known(totalCounted_, total_.mapped));
  out_->lit("\tunmapped=");
  numberOrDot(out_, known(totalCounted_, total_.unmapped));
  out_->lit("\tn_no_coor=");
  numberOrDot(out_, known(hasNNoCoor_, nNoCoor_));
  out_->ch('\n');
}

void StatsSink::failed(WalkFailure how, FieldId id, uint64_t at, int64_t value) {
  // Must come first, since it builds the failure text that the JSON error below uses.
  HeaderSink::failed(how, id, at, value);
  // At depth 0 no object has been opened, as when the walk fails before headerDone has started the
  // output, so there is nothing to end. In text form nothing is added here either; the cause stays
  // in failure.
  if (out_ == nullptr || !asJson_ || json_.depth() == 0) return;
  // The references so far, then where the index broke.
  json_.endWithError(fieldName(id), at, failure);
}
