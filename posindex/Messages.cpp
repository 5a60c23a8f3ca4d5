// Messages: the text of library calls, gathered.
#include "Messages.h"

#include <htslib/hts_log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::string format(const char* format, va_list args) {
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass over the same arguments needs this copy.
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    va_end(again);
    return text;
  }
  // `n` leaves out the terminator: 511 characters still fit in `small`, while 512 would be cut and
  // take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // The extra byte holds the terminator vsnprintf writes; the last resize drops it again.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

std::string formatText(const char* form, ...) {
  va_list args;
  va_start(args, form);
  std::string text = format(form, args);
  va_end(args);
  return text;
}

void Messages::fail(Kind kind, const char* form, ...) {
  va_list args;
  va_start(args, form);
  text_ += format(form, args);
  va_end(args);
  setKind(kind);
}

void Messages::failOpen(int error, const char* form, ...) {
  va_list args;
  va_start(args, form);
  text_ += format(form, args);
  va_end(args);
  setKind(Kind::kCannotOpen, error);
}

void Messages::failText(Kind kind, std::string_view text) {
  text_ += text;
  setKind(kind);
}

void Messages::note(const char* form, ...) {
  // Without a handler the text is not even formatted.
  if (notes_ == nullptr || !*notes_) return;
  va_list args;
  va_start(args, form);
  const std::string text = format(form, args);
  va_end(args);
  (*notes_)(text);
}

bgzftools::Status Messages::take() {
  bgzftools::Status status;
  if (failed()) {
    status.code = 1;
    // Text added only under kNone still counts as a failure, and is given as kFailed.
    status.kind = kind_ == Kind::kNone ? Kind::kFailed : kind_;
    status.error = error_;
    status.message = std::move(text_);
  }
  // A moved-from string has no specified content, so it is cleared; otherwise failed() could stay
  // true for the next call.
  text_.clear();
  kind_ = Kind::kNone;
  error_ = 0;
  return status;
}

void silenceHtslib() {
  static std::once_flag once;
  // The log level is global to the process; call_once makes concurrent first callers wait until it
  // is set.
  std::call_once(once, [] { hts_set_log_level(HTS_LOG_OFF); });
}
