// Messages: what a library call has to say, gathered instead of printed. The text that ends the
// call becomes its Status; warnings go to the caller's NoteHandler as they come.
#ifndef BGZFTOOLS_POSINDEX_MESSAGES_H_
#define BGZFTOOLS_POSINDEX_MESSAGES_H_

#include <string>
#include <string_view>

#include "Status.h"

class Messages {
 public:
  using Kind = bgzftools::ErrorKind;

  // Adds a line (or the start of one) to the failure; the first kind given holds (kNone leaves
  // it to the lines that follow, as a line before the one that says why).
  void fail(Kind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Cannot open or read a file: kCannotOpen with errno.
  void failOpen(int error, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void failText(Kind kind, std::string_view text);
  // A warning or a query that found nothing.
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void noteText(std::string_view text) const {
    if (notes_ != nullptr && *notes_) (*notes_)(text);
  }
  // Nothing found at all: each query has been named.
  void notFound() { setKind(Kind::kNotFound); }
  void stopped() { setKind(Kind::kFailed); }

  bool failed() const { return kind_ != Kind::kNone || !text_.empty(); }
  // The status of the call so far, and a fresh start.
  bgzftools::Status take();

  void setNotes(const bgzftools::NoteHandler* notes) { notes_ = notes; }

 private:
  void setKind(Kind kind, int error = 0) {
    if (kind_ == Kind::kNone && kind != Kind::kNone) {
      kind_ = kind;
      error_ = error;
    }
  }

  std::string text_;
  Kind kind_ = Kind::kNone;
  int error_ = 0;
  const bgzftools::NoteHandler* notes_ = nullptr;
};

// printf into a string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// htslib's own log would reach standard error: it is silenced once, before the first handle.
void silenceHtslib();

#endif  // BGZFTOOLS_POSINDEX_MESSAGES_H_
