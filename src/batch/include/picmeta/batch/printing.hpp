// How each file of a batch is read and printed.
#ifndef PICMETA_BATCH_PRINTING_HPP
#define PICMETA_BATCH_PRINTING_HPP

#include <string>

#include "picmeta/metadata.hpp"

namespace picmeta::batch {

// csv: each file's row in the form CsvTable takes (picmeta/batch/csv.hpp),
// which writes the table once the batch is read.
enum class Format { text, json, csv };
// Which metadata each file shows: merged (the default) IIM and XMP
// reconciled field by field, iim the IIM at the container's standard place
// (and at the others), xmp the XMP alone.
using Mode = picmeta::ReadMode;

struct Printing {
  Format format = Format::text;
  Mode mode = Mode::merged;
  // Text output: a text in several languages shows only this language's
  // entry where it has one (empty: every language).
  std::string lang = {};
  // Instead of the reading, what the file breaks of the standard or where
  // its forms are out of step (picmeta/check.hpp), as text or JSON.
  bool check = false;
};

// The number of cores this process may run on: the default thread count.
unsigned available_cores();

}  // namespace picmeta::batch

#endif
