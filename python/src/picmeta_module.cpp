// picmeta._picmeta: the Python binding.  Every file is read by the tool's
// own FileReader (picmeta/batch/reader.hpp) in the mode asked for, so a dict holds the
// fields that `picmeta --json` (with --iim or --xmp) prints for the file, a
// full result the rest of that line, and a JSON line is that line.
//
// The GIL is released while a file is read and its fields are decoded to
// UTF-8; Python objects are made only with it held, on the calling thread.
#include <Python.h>
#include <fcntl.h>
// Python.h first, as CPython asks; datetime.h needs it.
#include <datetime.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/batch.hpp"
#include "picmeta/check.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/text.hpp"
#include "picmeta/writer.hpp"

namespace py = pybind11;

namespace {

using picmeta::Field;
using picmeta::field_count;
using picmeta::field_table;
using picmeta::FieldInfo;
using picmeta::FieldKind;
using picmeta::ReadMode;
using picmeta::batch::Entry;
using picmeta::batch::FileReader;
using picmeta::batch::Format;
using picmeta::batch::ReadStatus;

// The modes by their Python names, as the tool's options choose them:
// merged (the default), --iim, --xmp.
constexpr std::array<std::pair<std::string_view, ReadMode>, 3> modes{
    {{"merged", ReadMode::merged}, {"iim", ReadMode::iim}, {"xmp", ReadMode::xmp}}};

ReadMode parse_mode(std::string_view name) {
  for (const auto &[n, mode] : modes)
    if (n == name) return mode;
  throw py::value_error("mode must be \"merged\", \"iim\" or \"xmp\", not \"" + std::string(name) +
                        "\"");
}

// A reader of the tool's --json lines in `mode`.
std::unique_ptr<FileReader> json_reader(ReadMode mode) {
  return std::make_unique<FileReader>(picmeta::batch::Printing{Format::json, mode});
}

// The most threads read_many() takes, as for the tool's -j.
constexpr unsigned max_threads = 1024;

// The field names as Python strings, made once: the keys of every dict.
std::array<PyObject *, field_count> field_keys{};
// picmeta.Error, made at import.
PyObject *error_type = nullptr;

// The fields of one record as Python will get them, decoded without the
// GIL: text as UTF-8 exactly as the tool writes it, the date as a calendar
// date, only the fields that hold a value (the tool's rules for JSON).
class Values {
 public:
  void fill(const picmeta::TPicMetaData &r) {
    present_ = 0;
    size_ = 0;
    for (const FieldInfo &f : field_table) {
      const auto i = static_cast<std::size_t>(f.field);
      switch (f.kind) {
        case FieldKind::text:
          if (r.text(f.field).empty()) break;
          texts_[i] = picmeta::to_utf8(r.text(f.field));
          size_ += texts_[i].size();
          present_ |= bit(i);
          break;
        case FieldKind::list: {
          const picmeta::TStringList &list = *r.list(f.field);
          if (list.Count() == 0) break;
          std::vector<std::string> &out = lists_[i];
          out.resize(list.Count());
          std::size_t k = 0;
          for (const std::string &entry : list) {
            out[k] = picmeta::to_utf8(entry);
            size_ += out[k++].size() + sizeof(std::string);
          }
          present_ |= bit(i);
          break;
        }
        case FieldKind::date:
          // 0 is the record's "no date"; a day count outside years 1 to
          // 9999 is written by nobody and left out, as the tool does.
          if (r.DateCreated() == 0) break;
          if (const auto d = picmeta::calendar_date(r.DateCreated())) {
            year_ = static_cast<int>(d->year());
            month_ = static_cast<int>(static_cast<unsigned>(d->month()));
            day_ = static_cast<int>(static_cast<unsigned>(d->day()));
            present_ |= bit(i);
          }
          break;
        case FieldKind::number:
          if (r.Priority() == 0) break;
          priority_ = r.Priority();
          present_ |= bit(i);
          break;
      }
    }
  }

  // A new dict of the fields, in the order of the field table; needs the GIL.
  py::dict to_dict() const {
    py::dict dict;
    for (const FieldInfo &f : field_table) {
      const auto i = static_cast<std::size_t>(f.field);
      if (!(present_ & bit(i))) continue;
      py::object value;
      switch (f.kind) {
        case FieldKind::text: value = text(texts_[i]); break;
        case FieldKind::list: {
          const std::vector<std::string> &entries = lists_[i];
          py::list list(entries.size());
          for (std::size_t k = 0; k < entries.size(); ++k)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k),
                            text(entries[k]).release().ptr());
          value = std::move(list);
          break;
        }
        case FieldKind::date:
          value = py::reinterpret_steal<py::object>(PyDate_FromDate(year_, month_, day_));
          if (!value) throw py::error_already_set();
          break;
        case FieldKind::number: value = py::int_(priority_); break;
      }
      if (PyDict_SetItem(dict.ptr(), field_keys[i], value.ptr()) != 0)
        throw py::error_already_set();
    }
    return dict;
  }

  // Gives back the memory of a record far larger than files hold, so that
  // one crafted file does not keep it for the rest of a batch.
  void trim() {
    if (size_ <= keep_bytes) return;
    for (std::string &t : texts_) std::string().swap(t);
    for (std::vector<std::string> &l : lists_) std::vector<std::string>().swap(l);
    size_ = 0;
  }

 private:
  static constexpr std::size_t keep_bytes = 256 * 1024;
  static constexpr std::uint32_t bit(std::size_t i) { return std::uint32_t{1} << i; }

  static py::object text(const std::string &utf8) {
    // Valid UTF-8 by to_utf8(), so decoding cannot fail but for memory.
    PyObject *s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }

  static_assert(field_count <= 32, "one bit per field");
  std::uint32_t present_ = 0;
  std::size_t size_ = 0;
  std::array<std::string, field_count> texts_;
  std::array<std::vector<std::string>, field_count> lists_;
  int year_ = 0, month_ = 0, day_ = 0;
  std::int32_t priority_ = 0;
};

// What one read gives Python, taken from the reader without the GIL: the
// fields, and for a full result the rest of the tool's JSON line (the
// container, the fields of IIM elsewhere, the sources in merged mode).
class Reading {
 public:
  void fill(const picmeta::MetadataReader &m, bool full, const Entry &entry) {
    fields_.fill(m.fields());
    full_ = full;
    if (!full) return;
    container_.assign(m.container());
    sidecar_.clear();
    if (m.sidecar_used()) sidecar_ = entry.sidecar_path();
    elsewhere_count_ = m.elsewhere_count();
    if (elsewhere_.size() < elsewhere_count_) elsewhere_.resize(elsewhere_count_);
    for (std::size_t i = 0; i < elsewhere_count_; ++i) {
      elsewhere_[i].location.assign(m.elsewhere_location(i));
      elsewhere_[i].values.fill(m.elsewhere_fields(i));
    }
    sources_ = m.mode() == ReadMode::merged ? std::optional(m.sources()) : std::nullopt;
    limits_ = m.limits();
    iptc_ = m.iptc();
    warnings_ = m.warnings();
  }

  // The fields' dict, or for a full result a dict of the line's members
  // after "file" in their order; needs the GIL.
  py::object to_python() const {
    if (!full_) return fields_.to_dict();
    py::dict line;
    line["container"] = text(container_);
    if (!sidecar_.empty()) {
      // A path as os.fsdecode gives it: bytes that are not UTF-8 kept as
      // surrogate escapes.
      PyObject *path = PyUnicode_DecodeFSDefaultAndSize(sidecar_.data(),
                                                        static_cast<Py_ssize_t>(sidecar_.size()));
      if (!path) throw py::error_already_set();
      line["sidecar"] = py::reinterpret_steal<py::object>(path);
    }
    line["fields"] = fields_.to_dict();
    if (elsewhere_count_ > 0) {
      py::dict places;
      for (std::size_t i = 0; i < elsewhere_count_; ++i)
        places[text(elsewhere_[i].location)] = elsewhere_[i].values.to_dict();
      line["fields_elsewhere"] = std::move(places);
    }
    if (sources_) {
      py::dict sources;
      sources["iim"] = py::bool_(sources_->iim);
      sources["xmp"] = py::bool_(sources_->xmp);
      sources["digest"] = py::str(picmeta::digest_name(sources_->digest));
      if (!sidecar_.empty()) sources["sidecar"] = py::bool_(true);
      line["sources"] = std::move(sources);
    }
    if (!iptc_.empty()) {
      py::dict iptc;
      for (auto it = iptc_.begin(); it != iptc_.end(); ++it)
        iptc[utf8(it.key())] = iptc_value(it.value());
      line["iptc"] = std::move(iptc);
    }
    if (!warnings_.empty()) {
      py::list warnings;
      for (const std::string &w : warnings_) warnings.append(utf8(w));
      line["warnings"] = std::move(warnings);
    }
    if (limits_ != 0) {
      py::list limits;
      for (const picmeta::Limit limit : picmeta::all_limits)
        if ((limits_ & static_cast<unsigned>(limit)) != 0)
          limits.append(py::str(picmeta::limit_name(limit)));
      line["limits"] = std::move(limits);
    }
    return line;
  }

  void trim() {
    fields_.trim();
    for (std::size_t i = 0; i < elsewhere_count_; ++i) elsewhere_[i].values.trim();
  }

 private:
  struct Place {
    std::string location;
    Values values;
  };

  // Container names and locations are the extractor's own ASCII names.
  static py::str text(const std::string &ascii) { return py::str(ascii.data(), ascii.size()); }
  // The standard's texts are UTF-8.
  static py::str utf8(std::string_view s) { return py::str(s.data(), s.size()); }
  // A value of the standard: str, int, float, dict (languages, structure)
  // or list.
  static py::object iptc_value(const picmeta::IptcValue &v) {
    switch (v.kind()) {
      case picmeta::IptcKind::text: return utf8(v.text());
      case picmeta::IptcKind::number:
        if (v.is_integer()) return py::int_(v.integer());
        return py::float_(v.number());
      case picmeta::IptcKind::list: {
        py::list items;
        for (const picmeta::IptcValue item : v) items.append(iptc_value(item));
        return items;
      }
      case picmeta::IptcKind::languages:
      case picmeta::IptcKind::structure: break;
    }
    py::dict entries;
    for (auto it = v.begin(); it != v.end(); ++it) entries[utf8(it.key())] = iptc_value(it.value());
    return entries;
  }

  Values fields_;
  bool full_ = false;
  std::string container_;
  std::string sidecar_;  // the sidecar's path, when one was read
  // Records of the places, kept from file to file (files have a handful).
  std::vector<Place> elsewhere_;
  std::size_t elsewhere_count_ = 0;
  std::optional<picmeta::Sources> sources_;
  unsigned limits_ = 0;       // picmeta::Limit bits
  picmeta::IptcValues iptc_;  // the whole standard, copied without the GIL
  std::vector<std::string> warnings_;
};

// The exception for a file that could not be read, as Python's own file
// functions raise them: OSError(errno, strerror, filename), which Python
// turns into FileNotFoundError, PermissionError, IsADirectoryError ... by
// errno.
py::object make_exception(const ReadStatus &s, py::handle filename) {
  switch (s.failure) {
    case ReadStatus::Failure::none: break;
    case ReadStatus::Failure::extractor:
      if (s.error.os_error != 0) {
        // The extractor refuses FIFOs and devices with ENODEV without
        // opening them; "No such device" would mislead.
        const std::string text = s.error.status == PIXMARK_CANNOT_OPEN && s.error.os_error == ENODEV
                                     ? std::string("Not a regular file")
                                     : std::generic_category().message(s.error.os_error);
        return py::reinterpret_borrow<py::object>(PyExc_OSError)(s.error.os_error, text, filename);
      }
      return py::reinterpret_borrow<py::object>(PyExc_OSError)(s.error.message);
    case ReadStatus::Failure::too_large: {
      py::object e = py::reinterpret_borrow<py::object>(error_type)(s.error.message);
      e.attr("filename") = filename;
      return e;
    }
    case ReadStatus::Failure::no_memory:
      return py::reinterpret_borrow<py::object>(PyExc_MemoryError)(s.error.message);
    case ReadStatus::Failure::invalid:
      return py::reinterpret_borrow<py::object>(PyExc_ValueError)(s.error.message);
  }
  return py::none();
}

[[noreturn]] void raise(const py::object &exception) {
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// str, bytes or os.PathLike to the bytes of the path (os.fsencode); raises
// TypeError, or ValueError for a NUL byte or a str that cannot be encoded.
std::string path_bytes(py::handle path) {
  PyObject *bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  const py::object owner = py::reinterpret_steal<py::object>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

// One reader per thread that calls read() or read_bytes(), and per mode,
// made when first used: its buffers are made once, and threads of the
// caller's may read at the same time.
struct ThreadReader {
  explicit ThreadReader(ReadMode mode) : reader(json_reader(mode)) {}
  std::unique_ptr<FileReader> reader;
  Reading reading;
};

ThreadReader &thread_reader(ReadMode mode) {
  thread_local std::array<std::unique_ptr<ThreadReader>, modes.size()> readers;
  std::unique_ptr<ThreadReader> &r = readers[static_cast<std::size_t>(mode)];
  if (!r) r = std::make_unique<ThreadReader>(mode);
  return *r;
}

py::object finish_read(ThreadReader &r, const ReadStatus &status, py::handle filename) {
  if (status.failure != ReadStatus::Failure::none) raise(make_exception(status, filename));
  py::object result = r.reading.to_python();
  r.reading.trim();
  return result;
}

py::object read_path(py::handle path, std::string_view mode, bool full) {
  ThreadReader &r = thread_reader(parse_mode(mode));
  Entry entry;
  entry.path = path_bytes(path);
  const ReadStatus *status;
  {
    py::gil_scoped_release nogil;
    // An image is read with its XMP sidecar, found by a bounded number of
    // lookups beside it.
    entry.sidecar = picmeta::find_sidecar_at(AT_FDCWD, entry.path);
    status = &r.reader->read_one(entry);
    if (status->failure == ReadStatus::Failure::none)
      r.reading.fill(r.reader->metadata(), full, entry);
  }
  return finish_read(r, *status, path);
}

py::object read_bytes(py::handle data, std::string_view mode, bool full) {
  ThreadReader &r = thread_reader(parse_mode(mode));
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const std::unique_ptr<Py_buffer, void (*)(Py_buffer *)> release(&view, PyBuffer_Release);
  const ReadStatus *status;
  {
    // The buffer stays exported, so a bytearray cannot be resized meanwhile.
    py::gil_scoped_release nogil;
    status = &r.reader->read_memory(std::span<const unsigned char>(
        static_cast<const unsigned char *>(view.buf), static_cast<std::size_t>(view.len)));
    if (status->failure == ReadStatus::Failure::none)
      r.reading.fill(r.reader->metadata(), full, Entry{});
  }
  return finish_read(r, *status, py::none());
}

// What a batch gives for each path.
enum class Output {
  fields,  // the fields' dict
  full,    // the full result
  json,    // the tool's JSON line
};

// Reads the entries of a batch on worker threads (or, with none, on the
// caller's thread when it asks for a result), into a window of slots that
// the caller takes in order.  Entry n lives in slot n % window from its
// submission until the caller is done with it; the caller submits only
// while the window has room, so memory does not grow with the batch.  The
// workers never touch a Python object.
class Pool {
 public:
  struct Slot {
    Entry entry;
    ReadStatus status;
    Reading reading;
    std::string line;
    bool done = false;
  };

  Pool(unsigned workers, ReadMode mode, Output output)
      : slots_(workers == 0 ? 1 : std::max<std::size_t>(64, std::size_t{16} * workers)),
        output_(output) {
    // The readers are made here, where running out of memory raises
    // MemoryError, rather than in the threads.
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) readers_.push_back(json_reader(mode));
    try {
      for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this, &reader = *readers_[i]] { work(reader); });
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Pool() { stop(); }

  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  std::size_t window() const { return slots_.size(); }
  std::uint64_t in_flight() const { return submitted_ - released_; }

  // Needs room in the window (in_flight() < window()); gives the entry's
  // number.
  std::uint64_t submit(std::string path) {
    std::unique_lock lock(mutex_);
    Slot &s = slot(submitted_);
    s.entry.path = std::move(path);
    s.done = false;
    const std::uint64_t n = submitted_++;
    const bool someone_idle = idle_ > 0;
    lock.unlock();
    if (someone_idle) work_.notify_one();
    return n;
  }

  // Waits until entry n has been read, without the GIL.
  Slot &wait(std::uint64_t n) {
    Slot &s = slot(n);
    if (workers_.empty()) {
      read_into(*readers_.front(), s);
      return s;
    }
    std::unique_lock lock(mutex_);
    waiting_for_ = n;
    ready_.wait(lock, [&s] { return s.done; });
    waiting_for_ = none;
    return s;
  }

  // The caller is done with the oldest entry; its slot is free again.
  void release(Slot &s) {
    s.reading.trim();
    if (s.line.capacity() > 256 * 1024) std::string().swap(s.line);
    std::string().swap(s.status.error.message);
    ++released_;
  }

 private:
  static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

  Slot &slot(std::uint64_t n) { return slots_[n % slots_.size()]; }

  void read_into(FileReader &reader, Slot &s) {
    try {
      const bool json = output_ == Output::json;
      s.entry.sidecar = picmeta::find_sidecar_at(AT_FDCWD, s.entry.path);
      const ReadStatus &status = reader.read_one(s.entry, json ? &s.line : nullptr);
      s.status = status;
      if (!json && status.failure == ReadStatus::Failure::none)
        s.reading.fill(reader.metadata(), output_ == Output::full, s.entry);
    } catch (const std::bad_alloc &) {
      s.status.failure = ReadStatus::Failure::no_memory;
      s.status.error.message.clear();
      s.line.clear();
    }
    s.entry.path.clear();
  }

  void work(FileReader &reader) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return taken_ < submitted_ || closed_; });
      --idle_;
      if (closed_) return;
      const std::uint64_t n = taken_++;
      lock.unlock();
      // Slot n is this worker's alone until it is marked done.
      Slot &s = slot(n);
      read_into(reader, s);
      lock.lock();
      s.done = true;
      if (waiting_for_ == n) ready_.notify_one();
    }
  }

  // Entries not yet taken are dropped: the caller no longer wants them.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
    for (std::thread &t : workers_) t.join();
    workers_.clear();
  }

  std::vector<Slot> slots_;
  Output output_;
  std::vector<std::unique_ptr<FileReader>> readers_;
  std::mutex mutex_;
  std::condition_variable work_, ready_;
  std::uint64_t submitted_ = 0, taken_ = 0, released_ = 0;
  std::uint64_t waiting_for_ = none;
  unsigned idle_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

// The iterator of read_many() (and of the JSON lines of picmeta.dask): takes
// paths from any iterable as room opens in the window, and gives a result
// per path in their order.
class Batch {
 public:
  Batch(py::handle paths, unsigned threads, ReadMode mode, Output output)
      : paths_(py::reinterpret_steal<py::object>(PyObject_GetIter(paths.ptr()))),
        pool_(threads <= 1 ? 0 : threads, mode, output),
        json_(output == Output::json) {
    if (!paths_) throw py::error_already_set();
  }

  py::object next() {
    if (busy_) throw py::value_error("read_many() iterator already executing");
    busy_ = true;
    struct Unbusy {
      bool &busy;
      ~Unbusy() { busy = false; }
    } unbusy{busy_};

    fill();
    if (queue_.empty()) throw py::stop_iteration();
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    if (p.raise) raise(p.error);
    if (p.error) return py::make_tuple(p.path, p.error);
    Pool::Slot *slot;
    {
      py::gil_scoped_release nogil;
      slot = &pool_.wait(p.n);
    }
    struct Release {
      Pool &pool;
      Pool::Slot &slot;
      ~Release() { pool.release(slot); }
    } release{pool_, *slot};
    const bool failed = slot->status.failure != ReadStatus::Failure::none;
    if (json_) {
      if (slot->line.empty()) raise(make_exception(slot->status, p.path));  // out of memory
      return py::make_tuple(p.path, py::bytes(slot->line), py::bool_(failed));
    }
    if (failed) return py::make_tuple(p.path, make_exception(slot->status, p.path));
    return py::make_tuple(p.path, slot->reading.to_python());
  }

 private:
  struct Pending {
    py::object path;
    // An error found before reading: yielded as the result (a path with a
    // NUL byte), or raised when its turn comes (not a path; an exception
    // of the iterable).
    py::object error;
    bool raise = false;
    std::uint64_t n = 0;
  };

  void fill() {
    while (!exhausted_ && queue_.size() < pool_.window() && pool_.in_flight() < pool_.window()) {
      PyObject *item = PyIter_Next(paths_.ptr());
      if (!item) {
        exhausted_ = true;
        if (PyErr_Occurred()) queue_.push_back(fetch_error(py::none(), true));
        return;
      }
      Pending p;
      p.path = py::reinterpret_steal<py::object>(item);
      PyObject *bytes = nullptr;
      if (!PyUnicode_FSConverter(item, &bytes)) {
        queue_.push_back(fetch_error(p.path, !PyErr_ExceptionMatches(PyExc_ValueError)));
        continue;
      }
      const py::object owner = py::reinterpret_steal<py::object>(bytes);
      p.n = pool_.submit(
          std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
      queue_.push_back(std::move(p));
    }
  }

  static Pending fetch_error(py::object path, bool raise) {
    py::error_already_set e;  // takes the error indicator
    Pending p;
    p.path = std::move(path);
    p.error = e.value();
    if (e.trace()) PyException_SetTraceback(p.error.ptr(), e.trace().ptr());
    p.raise = raise;
    return p;
  }

  py::object paths_;
  Pool pool_;
  bool json_;
  bool exhausted_ = false;
  bool busy_ = false;
  std::deque<Pending> queue_;
};

unsigned thread_count(long threads) {
  if (threads < 0 || threads > static_cast<long>(max_threads))
    throw py::value_error("threads must be from 0 to " + std::to_string(max_threads) +
                          " (0: one per core)");
  return threads == 0 ? picmeta::batch::available_cores() : static_cast<unsigned>(threads);
}

// A Python value of the fields dict to a change of `edit`: str (DateCreated
// as "YYYY-MM-DD"), int for Priority, datetime.date for DateCreated, a list
// or tuple of str for a list field, None to remove.  Raises TypeError or
// ValueError.
void add_change(picmeta::Edit &edit, picmeta::Field f, py::handle value) {
  const auto utf8 = [](py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<std::size_t>(n));
  };
  const std::string_view name = field_info(f).name;
  try {
    if (value.is_none()) {
      edit.remove(f);
    } else if (field_info(f).kind == FieldKind::list &&
               (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
      std::vector<std::string> entries;
      for (py::handle e : value) {
        if (!PyUnicode_Check(e.ptr()))
          throw py::type_error(std::string(name) + ": list entries must be str");
        entries.push_back(utf8(e));
      }
      edit.set_list(f, std::move(entries));
    } else if (PyUnicode_Check(value.ptr())) {
      edit.set(f, utf8(value));
    } else if (f == picmeta::Field::Priority && PyLong_Check(value.ptr()) &&
               !PyBool_Check(value.ptr())) {
      const long n = PyLong_AsLong(value.ptr());
      if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (n < 0 || n > 9)
        throw std::invalid_argument("Priority: must be a number from 1 to 9 (0 removes it)");
      edit.set_priority(static_cast<std::int32_t>(n));
    } else if (f == picmeta::Field::DateCreated && PyDate_Check(value.ptr())) {
      char text[16];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", value.attr("year").cast<int>(),
                    value.attr("month").cast<int>(), value.attr("day").cast<int>());
      edit.set(f, text);
    } else {
      throw py::type_error(std::string(name) + ": a value of type " +
                           std::string(py::str(py::type::handle_of(value).attr("__name__"))) +
                           " does not fit this field");
    }
  } catch (const std::invalid_argument &e) {
    throw py::value_error(e.what());
  }
}

// picmeta.write: one writer per calling thread.
bool write_path(py::handle path, py::handle fields, bool in_place, bool keep_time, bool dry_run,
                std::optional<std::string> iptc) {
  if (!PyDict_Check(fields.ptr())) throw py::type_error("fields must be a dict");
  picmeta::Edit edit;
  if (iptc) {
    try {
      edit.apply_iptc(*iptc);
    } catch (const std::invalid_argument &e) {
      throw py::value_error(e.what());
    }
  }
  for (const auto &[key, value] : py::reinterpret_borrow<py::dict>(fields)) {
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("field names must be str");
    const std::string name = py::str(key);
    const auto f = picmeta::field_named(name);
    if (!f) throw py::key_error("unknown field '" + name + "' (see picmeta.FIELDS)");
    add_change(edit, *f, value);
  }
  const std::string bytes = path_bytes(path);
  thread_local std::unique_ptr<picmeta::MetadataWriter> writer;
  if (!writer) writer = std::make_unique<picmeta::MetadataWriter>();
  picmeta::WriteOptions options;
  options.in_place = in_place;
  options.keep_time = keep_time;
  options.dry_run = dry_run;
  picmeta::WriteError error;
  {
    py::gil_scoped_release nogil;
    error = writer->write(bytes, edit, options);
  }
  if (error) {
    if (error.os_error != 0)
      raise(py::reinterpret_borrow<py::object>(PyExc_OSError)(
          error.os_error, std::generic_category().message(error.os_error), path));
    raise(py::reinterpret_borrow<py::object>(PyExc_OSError)(error.message));
  }
  return writer->changed();
}

}  // namespace

// The findings of `picmeta --check` for the file at `path`: a list of dicts.
py::object check_path(py::handle path) {
  thread_local std::unique_ptr<picmeta::MetadataReader> reader;
  if (!reader) {
    reader = std::make_unique<picmeta::MetadataReader>(ReadMode::merged);
    reader->set_checks(true);
  }
  const std::string name = path_bytes(path);
  std::vector<picmeta::CheckFinding> found;
  ReadStatus status;
  {
    py::gil_scoped_release nogil;
    const std::string sidecar = picmeta::find_sidecar_at(AT_FDCWD, name);
    status.error = reader->read_file(name.c_str(), sidecar.empty() ? nullptr : sidecar.c_str());
    if (status.error) {
      status.failure = status.error.status == PIXMARK_NO_MEMORY ? ReadStatus::Failure::no_memory
                       : status.error.status == PIXMARK_OK      ? ReadStatus::Failure::too_large
                                                                : ReadStatus::Failure::extractor;
    } else {
      picmeta::check_reading(*reader, found);
    }
  }
  if (status.failure != ReadStatus::Failure::none) raise(make_exception(status, path));
  py::list out;
  for (const picmeta::CheckFinding &f : found) {
    py::dict d;
    d["kind"] = py::str(picmeta::check_kind_name(f.kind));
    if (!f.property.empty()) d["property"] = py::str(f.property);
    d["message"] = py::str(f.message);
    if (!f.values.empty()) {
      py::dict values;
      for (const auto &[source, value] : f.values)
        values[py::str(source)] = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
      d["values"] = values;
    }
    out.append(d);
  }
  return out;
}

PYBIND11_MODULE(_picmeta, m) {
  m.doc() = "The compiled part of picmeta; use the package picmeta.";
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();

  py::tuple names(field_count);
  for (const FieldInfo &f : field_table) {
    PyObject *key =
        PyUnicode_FromStringAndSize(f.name.data(), static_cast<Py_ssize_t>(f.name.size()));
    if (!key) throw py::error_already_set();
    PyUnicode_InternInPlace(&key);
    field_keys[static_cast<std::size_t>(f.field)] = key;  // kept for the life of the process
    names[static_cast<std::size_t>(f.field)] = py::reinterpret_borrow<py::object>(key);
  }
  m.attr("FIELDS") = names;

  error_type = PyErr_NewExceptionWithDoc(
      "picmeta.Error",
      "A file was read but its IPTC data cannot be given: its keywords and\n"
      "categories exceed the limit of a read (records nested in each other's\n"
      "data, as only crafted files have).  `filename` names the file.",
      PyExc_ValueError, nullptr);
  if (!error_type) throw py::error_already_set();
  m.attr("Error") = py::reinterpret_borrow<py::object>(error_type);

  py::tuple mode_names(modes.size());
  for (std::size_t i = 0; i < modes.size(); ++i)
    mode_names[i] = py::str(modes[i].first.data(), modes[i].first.size());
  m.attr("MODES") = mode_names;

  m.def("read", &read_path, py::arg("path"), py::arg("mode") = "merged", py::arg("full") = false);
  m.def("check", &check_path, py::arg("path"));
  m.def("write", &write_path, py::arg("path"), py::arg("fields"), py::arg("in_place") = false,
        py::arg("keep_time") = false, py::arg("dry_run") = false,
        py::arg("iptc") = std::optional<std::string>());
  m.def("read_bytes", &read_bytes, py::arg("data"), py::arg("mode") = "merged",
        py::arg("full") = false);
  py::class_<Batch>(m, "Batch")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Batch::next);
  m.def(
      "batch",
      [](py::handle paths, long threads, std::string_view mode, bool full, bool json) {
        return std::make_unique<Batch>(paths, thread_count(threads), parse_mode(mode),
                                       json   ? Output::json
                                       : full ? Output::full
                                              : Output::fields);
      },
      py::arg("paths"), py::arg("threads") = 0, py::arg("mode") = "merged", py::arg("full") = false,
      py::arg("json") = false);
}
