// The fields of a record as lines of text, as a list box shows them.
#ifndef PICMETA_LISTING_HPP
#define PICMETA_LISTING_HPP

#include <QLocale>
#include <QString>
#include <QStringList>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/picmeta_export.h"

namespace picmeta {

// An 8-bit IPTC text as characters (UTF-8 when valid, else Windows-1252).
PICMETA_EXPORT QString DisplayText(const std::string &bytes);

// Appends one line per field that holds a value, in a fixed order behind a
// fixed label, then the supplemental categories and the keywords under
// their headings, and the notice "no IPTC information found in this file"
// when `lines` is still empty at the end.  Dates use the short date format
// of `locale`.
PICMETA_EXPORT void ListFields(const TPicMetaData &data, QStringList &lines,
                               const QLocale &locale = QLocale::system());

}  // namespace picmeta

#endif
