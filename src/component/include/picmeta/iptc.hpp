// A reading of the whole IPTC Photo Metadata Standard: the properties that
// hold a value, by their ids (picmeta/iptc_standard.hpp), each a text, a
// number, a text in several languages, a list or a structure of fields.
//
// An IptcValues is filled by MetadataReader (iptc()); it holds its values
// in two flat arrays that are kept from read to read, so a reader that
// reads many files allocates nothing once they have grown.  Values are
// views into it, valid until the next read.  Every text is UTF-8.
#ifndef PICMETA_IPTC_HPP
#define PICMETA_IPTC_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/iptc_standard.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class IptcValues;

// What a value is.
enum class IptcKind : std::uint8_t {
  text,       // text()
  number,     // number(); is_integer() for a whole number (integer format)
  languages,  // a text in several languages: size() entries, key(i) the
              // language as written ("x-default" for the default), text of
              // each by language() or item(i).text()
  list,       // size() items, each a value
  structure,  // size() fields, key(i) the field's id (or, in an image
              // region, the id of a property of the standard it holds)
};

// One value of an IptcValues (a view into it).
class PICMETA_EXPORT IptcValue {
 public:
  IptcKind kind() const;
  std::string_view text() const;  // of a text (or a language's entry)
  double number() const;
  bool is_integer() const;
  std::int64_t integer() const;  // of a number that is_integer()

  // Entries of a list, languages or structure, in order.
  std::size_t size() const;
  IptcValue item(std::size_t i) const;  // linear in i: walk with begin()/end()
  std::string_view key(std::size_t i) const;
  // A structure's field by id, a languages value's entry by language as
  // written.
  bool has(std::string_view key) const;
  IptcValue get(std::string_view key) const;  // has(key) must be true
  // A language's text: that language's entry when there is one, else the
  // x-default entry, else the first; of a text, the text.
  std::string_view language(std::string_view lang) const;

  // Entries one by one: key() and the value.
  class Iterator {
   public:
    std::string_view key() const;
    IptcValue value() const;
    Iterator &operator++();
    bool operator==(const Iterator &) const = default;
    IptcValue operator*() const { return value(); }

   private:
    friend class IptcValue;
    friend class IptcValues;
    const IptcValues *values_ = nullptr;
    std::uint32_t at_ = 0;  // 0: the end
  };
  Iterator begin() const;
  Iterator end() const { return {}; }

 private:
  friend class IptcValues;
  IptcValue(const IptcValues *values, std::uint32_t at) : values_(values), at_(at) {}
  const IptcValues *values_;
  std::uint32_t at_;
};

// The properties of one reading.
class PICMETA_EXPORT IptcValues {
 public:
  IptcValues();

  bool empty() const { return top_count_ == 0; }
  // The properties that hold a value, in the standard's order.
  std::size_t size() const { return top_count_; }
  IptcValue::Iterator begin() const;
  IptcValue::Iterator end() const { return {}; }
  // A property by its id ("locationsShown").
  bool has(std::string_view id) const;
  IptcValue get(std::string_view id) const;  // has(id) must be true
  void clear();

  // For the readers that fill it: entries, appended.  Not for callers.
  struct Entry {
    IptcKind kind = IptcKind::text;
    bool integer = false;
    bool key_static = false;  // key in `static_key`, else in the text store
    std::uint32_t key_at = 0, key_size = 0;
    std::string_view static_key;
    std::uint32_t text_at = 0, text_size = 0;
    double number = 0;
    std::int64_t whole = 0;
    std::uint32_t first = 0;  // first entry inside (0: none)
    std::uint32_t last = 0;   // last entry inside
    std::uint32_t next = 0;   // next sibling (0: none)
    std::uint32_t count = 0;
  };
  // Appends an entry inside `parent` (0: a property at the top, in the
  // order the caller keeps) and gives its index.
  std::uint32_t add(std::uint32_t parent, IptcKind kind);
  void set_key(std::uint32_t at, std::string_view static_key);
  void copy_key(std::uint32_t at, std::string_view key);
  void set_text(std::uint32_t at, std::string_view text);
  void set_number(std::uint32_t at, double v);
  void set_integer(std::uint32_t at, std::int64_t v);
  // Removes entry `at`, the last added inside `parent` (with what it
  // holds, added after it), whose last entry before it was `before`.
  void drop_last(std::uint32_t parent, std::uint32_t at, std::uint32_t before);
  // Copies entry `at` of `from` (with all it holds) inside `parent`.
  std::uint32_t copy(std::uint32_t parent, const IptcValues &from, std::uint32_t at);
  // The property at the top with `id`, or 0.
  std::uint32_t top(std::string_view id) const;
  const Entry &entry(std::uint32_t at) const { return entries_[at]; }
  Entry &entry(std::uint32_t at) { return entries_[at]; }
  std::string_view text_of(const Entry &e) const;
  std::string_view key_of(const Entry &e) const;
  std::size_t entry_count() const { return entries_.size(); }
  // Gives back the room of a large reading.
  void release();

 private:
  friend class IptcValue;
  std::vector<Entry> entries_;  // [0] is the root
  std::string store_;
  std::size_t top_count_ = 0;
};

// The properties as one JSON object (the tool's "iptc" member): keys the
// ids, languages as objects, lists as arrays, structures as objects.
PICMETA_EXPORT std::string to_json(const IptcValues &values);
// The same, appended to `out`.
PICMETA_EXPORT void append_json(const IptcValues &values, std::string &out);

}  // namespace picmeta

#endif
