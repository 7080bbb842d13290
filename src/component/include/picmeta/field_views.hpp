// One IIM block's fields as views into the bytes they were scanned from,
// the way Scan() fills a record but without copying a text or building a
// list: for a caller that writes the fields out at once (the tool's JSON
// and text lines) and reads the next file after.  The views are valid as
// long as the scanned bytes are.
#ifndef PICMETA_FIELD_VIEWS_HPP
#define PICMETA_FIELD_VIEWS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class PICMETA_EXPORT FieldViews {
 public:
  // Empties every field; the lists keep their memory for the next block.
  void clear();

  // As TPicMetaData's functions of the same names.
  bool Has(Field f) const;
  bool HasFields() const;
  std::string_view text(Field f) const { return texts_[at(f)]; }
  const std::vector<std::string_view> &entries(Field f) const { return lists_[at(f)]; }
  TDate DateCreated() const { return date_created_; }
  std::int32_t Priority() const { return priority_; }

  // A text or list entry holds a CR, which a record's text gains a LF
  // after: the views are not the record's texts, and Scan() must be used.
  bool needs_record() const { return needs_record_; }

 private:
  friend PICMETA_EXPORT bool ScanViews(const unsigned char *data, std::size_t n, FieldViews &views);
  static constexpr std::size_t at(Field f) { return static_cast<std::size_t>(f); }

  std::array<std::string_view, field_count> texts_{};
  std::array<std::vector<std::string_view>, field_count> lists_{};
  TDate date_created_ = 0;
  std::int32_t priority_ = 0;
  bool needs_record_ = false;
};

// Scan() into views of the first n bytes of `data`: the same fields, the
// same values (texts and list entries as bytes, to be decoded as a record's
// are), the same bound on the lists and the same result.  `views` is not
// cleared first.
PICMETA_EXPORT bool ScanViews(const unsigned char *data, std::size_t n, FieldViews &views);

}  // namespace picmeta

#endif
