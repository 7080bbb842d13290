// Changing the IPTC fields of an image: an edit (a set of changes to the
// nineteen fields) applied to what the file holds now, written so that the
// file cannot be lost.
//
// A JPEG gets its XMP packet updated (or one created), and its IIM, where it
// has IIM at the standard place, with the IPTC digest made current; every
// other byte stays as it was.  A raw file is never written: the edit goes to
// its XMP sidecar file.  The new file is written beside the original,
// flushed, read back and checked, and only then renamed over it.
#ifndef PICMETA_WRITER_HPP
#define PICMETA_WRITER_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class TPicMetaData;

// The field of a name as the JSON output writes it ("Caption", "Keywords"),
// or nothing.
PICMETA_EXPORT std::optional<Field> field_named(std::string_view name);

// Changes to the fields, applied in the order given.  Texts are UTF-8 and
// may hold no control character other than tab, line feed and carriage
// return; the setters that take text check it and throw
// std::invalid_argument, as they do for a field of the wrong kind.
class PICMETA_EXPORT Edit {
 public:
  // A text field; the empty text removes the field.
  void set_text(Field f, std::string value);
  // DateCreated; 0 removes it.
  void set_date(TDate value);
  // Priority, 1 to 9 (what IIM's one digit holds); 0 removes it.
  void set_priority(std::int32_t value);
  // A list field: its entries replaced (an empty list removes the field).
  void set_list(Field f, std::vector<std::string> entries);
  // A list field: an entry appended (also when it is there already).
  void add(Field f, std::string entry);
  // A list field: every entry equal to `entry` removed.
  void remove_entry(Field f, std::string_view entry);
  // Any field removed.
  void remove(Field f);

  // A field set from text as a user types it: a text as it is, DateCreated
  // as YYYY-MM-DD, Priority as a number, a list as one entry (replacing the
  // list); the empty value removes the field.  Throws
  // std::invalid_argument with a sentence for a value that does not fit.
  void set(Field f, std::string_view value);

  // A property of the whole IPTC standard, by a path in the reading's ids:
  // the property's id (in any case), then "[N]" for an item of a list
  // (counted from 1), "[+]" for a new item at its end, "[LANG]" for a
  // language of a text in several languages ("[x-default]" the default),
  // ".FIELD" for a structure's field: "locationsShown[2].city",
  // "altTextAccessibility[de]".  The value as a user types it: a text as
  // it is, a number, a structure as a JSON object (a list of them as a JSON
  // array), a text in languages as its x-default text (or a JSON object of
  // language: text); set on a list gives a one-item list.  Throws
  // std::invalid_argument naming the property for a path or value that
  // does not fit the standard.
  void set_iptc(std::string_view path, std::string_view value);
  // An item appended to the list a path names.
  void add_iptc(std::string_view path, std::string_view value);
  // What a path names removed (a property, an item, a language, a field).
  void remove_iptc(std::string_view path);
  // Properties in the reading's JSON form (the "iptc" object of a reading,
  // as JSON text): each member replaces its property whole, null removes
  // it.  Throws std::invalid_argument as above.
  void apply_iptc(std::string_view json_object);
  // The edits of the standard's properties, in order (for the writer).
  struct IptcChange {
    std::uint8_t op = 0;  // set, add, remove
    std::string path;
    std::string value;  // JSON
  };
  const std::vector<IptcChange> &iptc_changes() const { return iptc_; }

  // Brings the file's forms in line with its reading, edited or not: IIM,
  // XMP and the digest made to say what the reconciled reading says (the
  // nineteen fields, and the standard's properties that IIM holds).
  void sync(bool on = true) { sync_ = on; }
  bool syncs() const { return sync_; }

  bool empty() const { return changes_.empty() && iptc_.empty() && !sync_; }
  // Whether a change touches `f`.
  bool touches(Field f) const;
  // Applies the changes to `record`.
  void apply(TPicMetaData &record) const;

 private:
  enum class Op { text, date, number, list, add, remove_entry, remove };
  struct Change {
    Field field;
    Op op;
    std::string text;
    std::vector<std::string> list;
    double number = 0;
  };
  std::vector<Change> changes_;
  std::vector<IptcChange> iptc_;
  bool sync_ = false;
};

struct WriteOptions {
  // The file is rewritten in place (the same inode, so its hard links,
  // owner and group stay), from a checked copy of the new content kept
  // beside it until the file holds all of it; a write that a crash tears
  // is finished from that copy by the next write in the folder.
  bool in_place = false;
  // The file keeps its modification time.
  bool keep_time = false;
  // Everything but writing: what would change is found out, nothing is
  // written.
  bool dry_run = false;
};

// Why a write failed; a write that succeeded gives one that is false.
struct WriteError {
  int os_error = 0;     // errno of the failed system call, or 0
  std::string message;  // e.g. "cannot write: Permission denied"

  explicit operator bool() const { return !message.empty(); }
};

// Writes edits into files one after the other; use one per thread.
class PICMETA_EXPORT MetadataWriter {
 public:
  MetadataWriter();
  ~MetadataWriter();
  MetadataWriter(const MetadataWriter &) = delete;
  MetadataWriter &operator=(const MetadataWriter &) = delete;

  // Applies `edit` to the file at `path` (a symbolic link is followed and
  // stays a link).  On failure the file is as it was.
  WriteError write(const std::string &path, const Edit &edit, const WriteOptions &options = {});

  // After a write that succeeded: whether anything changed (an edit that
  // gives the values the file holds writes nothing), the file that was or
  // would be written (the image, or its sidecar for a raw file) and the
  // fields that the file reads with now.
  bool changed() const;
  bool to_sidecar() const;
  const std::string &written_path() const;
  const TPicMetaData &fields() const;
  // What the last write did besides its edit, whether it succeeded or not:
  // "PATH: sentence" for each write in place that an interrupted run had
  // left torn and that was finished from the copy it kept (or that could
  // not be, and why).
  const std::vector<std::string> &notes() const;
  // After a write that succeeded (or would, with dry_run): what changed,
  // one line each: "FORM PROPERTY: OLD -> NEW", values as JSON (null for
  // none).
  const std::vector<std::string> &changes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace picmeta

#endif
