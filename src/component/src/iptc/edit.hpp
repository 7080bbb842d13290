// Edits of the whole standard's properties: paths in the reading's ids
// ("locationsShown[2].city", "altTextAccessibility[de]"), values in the
// reading's JSON form, checked against the standard's table and applied to
// a reading's JSON object.
//
// Not installed.
#ifndef PICMETA_IPTC_EDIT_HPP
#define PICMETA_IPTC_EDIT_HPP

#include <QJsonObject>
#include <QJsonValue>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/iptc_standard.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta::detail {

enum class IptcOp : std::uint8_t { set, add, remove };

// One step below a property: a structure's field (or, in an image region,
// a property it holds), a list's item (counted from 1) or a new item at
// its end, a language of a text in several languages.
struct IptcStep {
  enum class Kind : std::uint8_t { field, index, append, language };
  Kind kind = Kind::field;
  std::string key;  // field id or language
  std::size_t index = 0;
};

struct IptcPath {
  const iptc::Property *property = nullptr;  // the property at the top
  std::vector<IptcStep> steps;
  std::string text;  // as given, for messages
};

// What a path leads to: the row of the property or field, and whether
// that is its list (of a property that occurs many times) or one of its
// languages.
struct IptcTarget {
  const iptc::Property *row = nullptr;
  bool list = false;
  bool language = false;
};

// The standard's property of an id, in any case; null for none.
PICMETA_EXPORT const iptc::Property *iptc_property(std::string_view id);

// Parses and checks a path against the table; throws std::invalid_argument.
PICMETA_EXPORT IptcPath parse_iptc_path(std::string_view path);
PICMETA_EXPORT IptcTarget resolve(const IptcPath &path);

// The value of `text` as a user types it for what `path` leads to: a text
// as it is, a number parsed, a structure (or a list of them) as JSON, a
// text in several languages as its x-default (or a JSON object of
// languages); for `add`, one item of the list.  Checked; throws
// std::invalid_argument.
PICMETA_EXPORT QJsonValue typed_value(const IptcPath &path, std::string_view text, IptcOp op);

// Checks a value in the reading's JSON form for `target`; throws
// std::invalid_argument naming `where`.  `as_read`: a language as files
// write it is taken too (a reading applied back), not only BCP 47's form.
PICMETA_EXPORT void check_value(const IptcTarget &target, const QJsonValue &v,
                                const std::string &where, bool as_read = false);

// Applies one change to `root` (a reading's "iptc" object).  Throws
// std::invalid_argument for an item past a list's end.
PICMETA_EXPORT void apply_change(QJsonObject &root, IptcOp op, const IptcPath &path,
                                 const QJsonValue &value);

// A language tag as XMP takes it: x-default, or letters, digits and
// hyphens in BCP 47's subtags.
PICMETA_EXPORT bool is_language_tag(std::string_view tag);

// The array kind XMP gives a property or field that occurs many times:
// true for an ordered one (rdf:Seq), false for rdf:Bag.
PICMETA_EXPORT bool is_ordered(const iptc::Property &row);

}  // namespace picmeta::detail

#endif
