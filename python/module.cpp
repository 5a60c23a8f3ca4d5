// The native part of the Python module: the position index lookups and the inspectors' answers,
// called without the GIL. Failures are raised through bgzftools._errors, which picks the
// exception type; warnings become Python warnings; nothing is printed.
#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Inspect.h"
#include "PosIndex.h"
#include "Status.h"

namespace py = pybind11;
using bgzftools::ErrorKind;
using bgzftools::IndexLayout;
using bgzftools::Query;
using bgzftools::Status;

namespace {

const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCannotOpen:
      return "cannot_open";
    case ErrorKind::kMismatch:
      return "mismatch";
    case ErrorKind::kDamaged:
      return "damaged";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kNotFound:
      return "not_found";
    default:
      return "failed";
  }
}

// Raises the exception of a failed call (the GIL held).
[[noreturn]] void raise(const Status& status) {
  py::module_::import("bgzftools._errors").attr("_raise")(kindName(status.kind), status.error,
                                                          status.message);
  throw std::logic_error("bgzftools._errors._raise returned");  // it always raises
}

// Warnings that came during a call, given to Python's warnings once the GIL is back.
class Notes {
 public:
  bgzftools::NoteHandler handler() {
    return [this](std::string_view text) {
      if (text.find(": warning: ") == std::string_view::npos) return;  // "nothing found" lines
      std::lock_guard<std::mutex> lock(mutex_);
      warnings_.emplace_back(text.substr(0, text.find_last_not_of('\n') + 1));
    };
  }
  void flush() {
    std::vector<std::string> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending.swap(warnings_);
    }
    for (const std::string& text : pending) {
      if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

// Lines handed over by a lookup, kept in buffers until they become Python strings. The buffers
// stay with the lookup's handle for its next call: fresh memory costs a page fault per page,
// which for many records is more than the lookup itself.
class Lines {
 public:
  bgzftools::RecordHandler handler() {
    return [this](const bgzftools::Found& found) {
      add(found.line);
      return true;
    };
  }

  // Bytes that are not UTF-8 survive as surrogates, as Python's own file names do. Frees what
  // is held beyond kKept.
  py::list toList() {
    py::list list(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Span& line = lines_[i];
      PyObject* text = PyUnicode_DecodeUTF8(chunks_[line.chunk].data.get() + line.begin,
                                            static_cast<Py_ssize_t>(line.size), "surrogateescape");
      if (text == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), text);
    }
    clear();
    return list;
  }

  void clear() {
    lines_.clear();
    size_t kept = 0;
    size_t i = 0;
    while (i < chunks_.size() && kept + chunks_[i].size <= kKept) kept += chunks_[i++].size;
    chunks_.resize(i);
    used_ = 0;
    current_ = 0;
    if (lines_.capacity() > kKept / 64) lines_.shrink_to_fit();
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  static constexpr size_t kKept = size_t{64} << 20;
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  struct Span {
    uint32_t chunk;
    uint32_t size;
    size_t begin;
  };

  void add(std::string_view line) {
    while (current_ < chunks_.size() && used_ + line.size() > chunks_[current_].size) {
      ++current_;
      used_ = 0;
    }
    if (current_ == chunks_.size()) {
      const size_t size = std::max(kChunk, line.size());
      chunks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
      used_ = 0;
    }
    std::memcpy(chunks_[current_].data.get() + used_, line.data(), line.size());
    lines_.push_back({static_cast<uint32_t>(current_), static_cast<uint32_t>(line.size()), used_});
    used_ += line.size();
  }

  std::vector<Chunk> chunks_;
  std::vector<Span> lines_;
  size_t current_ = 0;  // the chunk being filled
  size_t used_ = 0;     // bytes of it used
};

[[noreturn]] void invalidQuery(const std::string& text) {
  Status status;
  status.code = 1;
  status.kind = ErrorKind::kInvalid;
  status.message = "posidx-seek: invalid query: '" + text + "'\n";
  raise(status);
}

// A position from Python: an int (or anything with __index__).
int64_t positionOf(PyObject* item) {
  const long long value = PyLong_AsLongLong(item);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// A query from Python: a region string, (chrom, pos), (chrom, beg, end), or the form fetch()
// passes, (chrom, beg, end, range); chrom None is a plain position. Read with the C API: a
// lookup of many queries converts each of them.
Query toQuery(PyObject* item) {
  Query query;
  if (PyUnicode_Check(item)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) throw py::error_already_set();
    const std::string_view view(text, static_cast<size_t>(size));
    if (!bgzftools::parseQuery(view, &query)) invalidQuery(std::string(view));
    return query;
  }
  const Py_ssize_t size = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
  if (size < 2 || size > 4) {
    throw py::type_error("a query is (chrom, pos), (chrom, beg, end) or a region string, not " +
                         py::repr(item).cast<std::string>());
  }
  PyObject* chrom = PyTuple_GET_ITEM(item, 0);
  if (chrom != Py_None) {
    if (!PyUnicode_Check(chrom)) {
      throw py::type_error(std::string("a chromosome is a str or None, not ") +
                           Py_TYPE(chrom)->tp_name);
    }
    Py_ssize_t length = 0;
    const char* name = PyUnicode_AsUTF8AndSize(chrom, &length);
    if (name == nullptr) throw py::error_already_set();
    query.hasChrom = true;
    query.chrom.assign(name, static_cast<size_t>(length));
  }
  query.beg = positionOf(PyTuple_GET_ITEM(item, 1));
  query.end = size == 2 ? query.beg : positionOf(PyTuple_GET_ITEM(item, 2));
  query.range = size == 3 || (size == 4 && PyObject_IsTrue(PyTuple_GET_ITEM(item, 3)) == 1);
  if (query.end < query.beg || (query.hasChrom && query.chrom.empty())) {
    invalidQuery(bgzftools::describeQuery(query));
  }
  return query;
}

// One VCF with its index for Python: an open PosIndex per thread that looks up at the same
// time, kept with its buffers for the next call.
class Lookup {
 public:
  Lookup(std::string vcf, std::string index, int threads)
      : vcf_(std::move(vcf)), index_(std::move(index)), threads_(threads) {
    // Opened now, so that a missing or foreign file is said where the object is made.
    give(take());
  }

  py::list fetch(py::handle item) {
    std::vector<Query> queries{toQuery(item.ptr())};
    return run([&](bgzftools::PosIndex& index, Lines& lines) {
      return index.fetch(queries, lines.handler());
    });
  }

  py::list fetchMany(const py::list& items) {
    std::vector<Query> queries;
    queries.reserve(items.size());
    for (py::handle item : items) queries.push_back(toQuery(item.ptr()));
    if (queries.empty()) return py::list();
    return run([&](bgzftools::PosIndex& index, Lines& lines) {
      return index.fetchInFileOrder(queries, std::string(), true, lines.handler());
    });
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    idle_.clear();
  }

 private:
  // An open index with the buffers of its lines.
  struct Handle {
    bgzftools::PosIndex index;
    Lines lines;
  };

  template <typename Call>
  py::list run(Call&& call) {
    Status status;
    std::unique_ptr<Handle> handle;
    {
      py::gil_scoped_release released;
      handle = take(&status);
      if (handle) status = call(handle->index, handle->lines);
    }
    notes_.flush();
    if (!status.ok() && status.kind != ErrorKind::kNotFound) {
      if (handle) {
        handle->lines.clear();
        give(std::move(handle));
      }
      raise(status);
    }
    py::list list = handle->lines.toList();
    give(std::move(handle));
    return list;
  }

  // An open PosIndex, idle or new. With the GIL held when `status` is null (raises), else
  // without it (the failure in *status).
  std::unique_ptr<Handle> take(Status* status = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        if (status == nullptr) throw py::value_error("the PositionIndex is closed");
        status->code = 1;
        status->kind = ErrorKind::kInvalid;
        status->message = "the PositionIndex is closed";
        return nullptr;
      }
      if (!idle_.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    Status opened = handle->index.open(vcf_, index_, threads_, notes_.handler());
    if (opened.ok()) return handle;
    if (status == nullptr) raise(opened);
    *status = std::move(opened);
    return nullptr;
  }

  void give(std::unique_ptr<Handle> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) idle_.push_back(std::move(handle));
  }

  const std::string vcf_;
  const std::string index_;
  const int threads_;
  Notes notes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
  bool closed_ = false;
};

void build(const std::string& vcf, const std::string& index, int threads, py::object progress) {
  bgzftools::BuildOptions options;
  options.threads = threads;
  std::optional<py::error_already_set> failed;
  if (!progress.is_none()) {
    options.progress = [&](const bgzftools::ScanProgress& p) {
      py::gil_scoped_acquire held;
      if (failed) return;
      try {
        progress(p.bytesDone, p.bytesTotal < 0 ? py::object(py::none()) : py::int_(p.bytesTotal));
      } catch (py::error_already_set& e) {
        failed.emplace(std::move(e));
      }
    };
  }
  Notes notes;
  Status status;
  {
    py::gil_scoped_release released;
    status = bgzftools::buildIndex(vcf, index, options, notes.handler());
  }
  notes.flush();
  if (!status.ok()) raise(status);
  if (failed) throw std::move(*failed);
}

std::string check(const std::string& vcf, const std::string& index, int threads) {
  bgzftools::BuildOptions options;
  options.threads = threads;
  Notes notes;
  Status status;
  std::string result;
  {
    py::gil_scoped_release released;
    status = bgzftools::checkIndex(vcf, index, options, &result, notes.handler());
  }
  notes.flush();
  if (!status.ok()) raise(status);
  while (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

// ---- The inspectors' answers

// Messages after the inspector of the index's layout, as that tool's own; warnings to Python.
bgzftools::InspectOptions inspectOptions(Notes& notes) {
  bgzftools::InspectOptions options;
  options.toolOfLayout = true;
  options.notes = notes.handler();
  return options;
}

// Runs `call` without the GIL, then says its warnings and raises its failure.
template <typename Call>
void answer(Notes& notes, Call&& call) {
  Status status;
  {
    py::gil_scoped_release released;
    status = call();
  }
  notes.flush();
  if (!status.ok()) raise(status);
}

std::string walkJson(const std::string& path) {
  Notes notes;
  const bgzftools::InspectOptions options = inspectOptions(notes);
  std::string json;
  answer(notes, [&] { return bgzftools::dumpJson(path, std::nullopt, &json, options); });
  return json;
}

const char* sourceName(bgzftools::NameSource source) {
  return source == bgzftools::NameSource::kIndex  ? "index"
         : source == bgzftools::NameSource::kData ? "data"
                                                  : "numbers";
}

py::object orNone(const std::optional<uint64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// The document that --stats --json prints, as Python objects.
py::dict stats(const std::string& path, const std::optional<std::string>& data) {
  Notes notes;
  const bgzftools::InspectOptions options = inspectOptions(notes);
  bgzftools::IndexStats stats;
  answer(notes, [&] {
    return bgzftools::indexStats(path, std::nullopt, data.value_or(""), &stats, options);
  });
  py::dict doc;
  doc["format"] = stats.layout == IndexLayout::kTabix ? "tabix" : "csi";
  doc["version"] = stats.layout == IndexLayout::kCsi2 ? 2 : 1;
  doc["names"] = sourceName(stats.source);
  py::list references;
  for (const bgzftools::ReferenceStats& r : stats.references) {
    py::dict ref;
    ref["index"] = r.index;
    ref["name"] = r.name;
    ref["n_bin"] = r.bins;
    ref["n_chunk"] = r.chunks;
    ref["mapped"] = orNone(r.mapped);
    ref["unmapped"] = orNone(r.unmapped);
    ref["first_voffset"] = orNone(r.firstVoffset);
    ref["last_voffset"] = orNone(r.lastVoffset);
    references.append(ref);
  }
  doc["references"] = references;
  py::dict total;
  total["n_ref"] = stats.references.size();
  total["n_bin"] = stats.bins;
  total["n_chunk"] = stats.chunks;
  total["mapped"] = orNone(stats.mapped);
  total["unmapped"] = orNone(stats.unmapped);
  total["n_no_coor"] = orNone(stats.noCoordinates);
  doc["total"] = total;
  return doc;
}

std::vector<std::string> names(const std::string& path, const std::optional<std::string>& data) {
  Notes notes;
  const bgzftools::InspectOptions options = inspectOptions(notes);
  bgzftools::ReferenceNames names;
  answer(notes, [&] {
    return bgzftools::referenceNames(path, std::nullopt, data.value_or(""), &names, options);
  });
  return names.names;
}

uint64_t checkFit(const std::string& index, const std::string& data, int threads) {
  Notes notes;
  bgzftools::InspectOptions options = inspectOptions(notes);
  options.threads = threads;
  bgzftools::FitResult result;
  answer(notes,
         [&] { return bgzftools::checkFit(index, data, std::nullopt, &result, options); });
  return result.records;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The native part of bgzftools; use the bgzftools package.";
  m.attr("__version__") = BGZFTOOLS_VERSION_TEXT;
  m.def("default_index", &bgzftools::defaultIndexPath);
  py::class_<Lookup>(m, "Lookup")
      .def(py::init<std::string, std::string, int>())
      .def("fetch", &Lookup::fetch)
      .def("fetch_many", &Lookup::fetchMany)
      .def("close", &Lookup::close);
  m.def("build", &build);
  m.def("check", &check);
  m.def("walk_json", &walkJson);
  m.def("stats", &stats);
  m.def("names", &names);
  m.def("check_fit", &checkFit);
}
