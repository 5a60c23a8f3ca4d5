// Status: how a call into the bgzftools libraries ended. The tools print `message` on standard
// error and exit with `code`; a program reads `kind` (and `error`) to decide what to do, and
// nothing reaches its standard error or ends its process.
#ifndef BGZFTOOLS_STREAM_STATUS_H_
#define BGZFTOOLS_STREAM_STATUS_H_

#include <functional>
#include <string>
#include <string_view>

namespace bgzftools {

enum class ErrorKind {
  kNone,        // it worked
  kCannotOpen,  // a file or address cannot be opened or read as such; `error` holds errno
                // (ENOENT: it is not there, EACCES: no permission, ...)
  kMismatch,    // an index that does not belong to its data file (another file, or the file
                // changed since the index was made), or a record that does not fit its index
  kDamaged,     // an index or data file that is damaged, cut short or not of its format
  kInvalid,     // a call that cannot be answered as made: an invalid query or argument
  kNotFound,    // a lookup that found nothing for any of its queries
  kFailed,      // anything else: memory, threads, output that cannot be written
};

struct Status {
  int code = 0;  // the exit status the tools give: 0 when it worked, 1 otherwise
  ErrorKind kind = ErrorKind::kNone;
  int error = 0;        // errno, for kCannotOpen
  std::string message;  // the tools' text for the failure, every line ending with '\n'

  bool ok() const { return code == 0; }
};

// Text that does not end a call (a warning, a query that found nothing), in the tools' words
// and with its line end, as it comes. Without a handler such text is dropped.
using NoteHandler = std::function<void(std::string_view text)>;

}  // namespace bgzftools

#endif  // BGZFTOOLS_STREAM_STATUS_H_
