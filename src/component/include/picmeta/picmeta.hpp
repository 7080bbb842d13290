// Reads the IPTC fields of JPEG files: TPicMeta with its TPicMetaData.
#ifndef PICMETA_PICMETA_HPP
#define PICMETA_PICMETA_HPP

#include "picmeta/TPicMeta.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/io_error.hpp"
#include "picmeta/listing.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/scanner.hpp"
#include "picmeta/string_list.hpp"
#include "picmeta/text.hpp"
#include "picmeta/writer.hpp"

#endif
