// --apply FILE.csv (and --csv --apply -): each row of a CSV as --csv writes
// it made the edit of its file, in the form of an --apply line's "iptc"
// object, and handed to the writer.
#ifndef PICMETA_CLI_CSV_APPLY_HPP
#define PICMETA_CLI_CSV_APPLY_HPP

#include <functional>
#include <string>

#include "options.hpp"

namespace picmeta::cli {

// Applies the edit `iptc` (a JSON object of properties) to the file at
// `path` and says what became of it; false when that failed.
using ApplyIptc = std::function<bool(const std::string &path, const std::string &iptc)>;

// Reads the CSV of options.apply row by row: a row that cannot be used (a
// cell not of its column's type, too long, not UTF-8, more cells than
// columns, a file that cannot be read) is said on standard error with its
// row and column, and nothing is written for it; the others go on.
// Returns the exit status: 0, or 1 when a row failed.
int run_csv_apply(const Options &options, bool input_open, const ApplyIptc &apply);

}  // namespace picmeta::cli

#endif
