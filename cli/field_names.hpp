// The names by which a user may name a field on the command line (--set,
// --add, --remove, --apply): every form the tool and its documents show,
// in any case.
#ifndef PICMETA_CLI_FIELD_NAMES_HPP
#define PICMETA_CLI_FIELD_NAMES_HPP

#include <optional>
#include <string>
#include <string_view>

#include "picmeta/fields.hpp"

namespace picmeta::cli {

// The field that `name` names: its name in the JSON output ("ByLine"), its
// heading in the text output ("By-line"), the demo's label ("Byline"), the
// XMP property ("dc:creator"), or a plainer spelling of one of them
// ("SupplementalCategories").  Case, spaces, hyphens, underscores, dots and
// the colon of an XMP name do not count.
std::optional<Field> field_by_name(std::string_view name);

// For a name that field_by_name does not know: the JSON name of the field
// it most likely misspells, or empty when none is near.
std::string field_name_like(std::string_view name);

// The standard's property that `name` names: its id ("altTextAccessibility"),
// its name or its label in the text output, compared as field_by_name
// compares; empty for none.
std::string_view property_by_name(std::string_view name);

// "unknown field 'NAME'" and `where` (" for --set"), with the field it most
// likely misspells, and a line that names every field.
std::string unknown_field_message(std::string_view name, std::string_view where = {});

}  // namespace picmeta::cli

#endif
