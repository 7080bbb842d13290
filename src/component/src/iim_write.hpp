// Writing the nineteen fields into an IIM block: the datasets of the fields
// to change replaced, every other dataset kept in its order, the coded
// character set (1:90) declared as UTF-8.
//
// Not installed.
#ifndef PICMETA_IIM_WRITE_HPP
#define PICMETA_IIM_WRITE_HPP

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picmeta/fields.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

class TPicMetaData;

namespace detail {

// The longest start of `text` (UTF-8) of at most `max` bytes that ends at
// a character boundary.
PICMETA_EXPORT std::string_view cut_utf8(std::string_view text, std::size_t max);

// `values` with every text and list entry cut to what IIM allows for its
// field (field_table's iim_max_length): what IIM reads back after a write.
PICMETA_EXPORT void iim_cut(const TPicMetaData &values, TPicMetaData &out);

// A new IIM block: `old` with the datasets of `fields` replaced by the
// values of `values` (cut to IIM's lengths; none where `values` lacks the
// field).  A replaced field's datasets take the place of its first dataset,
// a new field goes where its dataset number belongs in record 2.  1:90 is
// set to ESC % G (UTF-8); where it said anything else, the texts of record
// 2 that are not UTF-8 are turned from Windows-1252 into UTF-8, so that
// they read as before.  Bytes after the last whole dataset are kept.
// Datasets of record 2 given outright (the standard's properties that are
// not fields: one dataset per value, in order; none removes them).
struct IimDatasets {
  std::uint8_t dataset;
  std::vector<std::string> values;
};
PICMETA_EXPORT std::string compose_iim(std::span<const unsigned char> old,
                                       const std::array<bool, field_count> &fields,
                                       const TPicMetaData &values,
                                       const std::vector<IimDatasets> &extra = {});

}  // namespace detail
}  // namespace picmeta

#endif
