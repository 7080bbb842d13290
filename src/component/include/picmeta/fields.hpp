// The nineteen IPTC fields that a record holds, described once.  Everything
// that handles the fields one by one (the scanner's dispatch, clearing a
// record, the listing, the JSON writer, the XMP mapping) walks this table,
// so a new field is one row here plus its property line in TPicMetaData.
// Plain C++: no Qt, usable from benchmarks and fuzzers.
#ifndef PICMETA_FIELDS_HPP
#define PICMETA_FIELDS_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "picmeta/picmeta_export.h"

namespace picmeta {

// A date as a day count from 30 December 1899 (day 0); 0 means no date.
using TDate = double;

// The fields in the record's order: the order of TPicMetaData's properties,
// of ClearFields, of the listing and of a JSON line's "fields".
enum class Field : std::uint8_t {
  Caption,
  Headline,
  CaptionWriter,
  SpecialInstructions,
  ByLine,
  ByLineTitle,
  Credit,
  Source,
  ObjectName,
  DateCreated,
  City,
  State,
  Country,
  TransmissionReference,
  Priority,
  CopyrightNotice,
  Category,
  SupplementalCategorys,
  Keywords,
};

// text: a string, the last record wins; list: every record appended;
// date: a TDate (0 for none); number: a 32-bit integer (0 for none).
enum class FieldKind : std::uint8_t { text, list, date, number };

inline constexpr std::string_view xmp_dc = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view xmp_photoshop = "http://ns.adobe.com/photoshop/1.0/";

struct FieldInfo {
  Field field;
  // Dataset number in IIM record 2.
  std::uint8_t dataset;
  // The property's name, which is also the key in JSON output.
  std::string_view name;
  // What the listing shows before the value; for a list, its heading.
  std::string_view label;
  FieldKind kind;
  // The most bytes that the IIM standard allows in the dataset.  Reading
  // does not enforce it (files exceed it), writers and checks may.
  std::uint16_t iim_max_length;
  // The XMP property (namespace URI and local name) of IPTC Core that
  // carries the same value.
  std::string_view xmp_namespace;
  std::string_view xmp_name;
  // The field's name as a person reads it, in the picmeta tool's text
  // output ("Caption writer"); the listing above keeps the demo's labels.
  std::string_view title;
};

inline constexpr std::size_t field_count = 19;

// clang-format off
inline constexpr std::array<FieldInfo, field_count> field_table{{
    {Field::Caption,               120, "Caption",               "Caption: ",                FieldKind::text,   2000, xmp_dc,        "description",            "Caption"},
    {Field::Headline,              105, "Headline",              "Headline: ",               FieldKind::text,    256, xmp_photoshop, "Headline",               "Headline"},
    {Field::CaptionWriter,         122, "CaptionWriter",         "Captionwriter: ",          FieldKind::text,     32, xmp_photoshop, "CaptionWriter",          "Caption writer"},
    {Field::SpecialInstructions,    40, "SpecialInstructions",   "Special instructions: ",   FieldKind::text,    256, xmp_photoshop, "Instructions",           "Special instructions"},
    {Field::ByLine,                 80, "ByLine",                "Byline: ",                 FieldKind::text,     32, xmp_dc,        "creator",                "By-line"},
    {Field::ByLineTitle,            85, "ByLineTitle",           "Bylinetitle: ",            FieldKind::text,     32, xmp_photoshop, "AuthorsPosition",        "By-line title"},
    {Field::Credit,                110, "Credit",                "Credit: ",                 FieldKind::text,     32, xmp_photoshop, "Credit",                 "Credit"},
    {Field::Source,                115, "Source",                "Source: ",                 FieldKind::text,     32, xmp_photoshop, "Source",                 "Source"},
    {Field::ObjectName,              5, "ObjectName",            "Objectname: ",             FieldKind::text,     64, xmp_dc,        "title",                  "Object name"},
    {Field::DateCreated,            55, "DateCreated",           "Date created: ",           FieldKind::date,      8, xmp_photoshop, "DateCreated",            "Date created"},
    {Field::City,                   90, "City",                  "City: ",                   FieldKind::text,     32, xmp_photoshop, "City",                   "City"},
    {Field::State,                  95, "State",                 "State: ",                  FieldKind::text,     32, xmp_photoshop, "State",                  "State"},
    {Field::Country,               101, "Country",               "Country: ",                FieldKind::text,     64, xmp_photoshop, "Country",                "Country"},
    {Field::TransmissionReference, 103, "TransmissionReference", "Transmission reference: ", FieldKind::text,     32, xmp_photoshop, "TransmissionReference",  "Transmission reference"},
    {Field::Priority,               10, "Priority",              "Priority: ",               FieldKind::number,    1, xmp_photoshop, "Urgency",                "Priority"},
    {Field::CopyrightNotice,       116, "CopyrightNotice",       "Copyright notice: ",       FieldKind::text,    128, xmp_dc,        "rights",                 "Copyright notice"},
    {Field::Category,               15, "Category",              "Category: ",               FieldKind::text,      3, xmp_photoshop, "Category",               "Category"},
    {Field::SupplementalCategorys,  20, "SupplementalCategorys", "Supplemental categorys:",  FieldKind::list,     32, xmp_photoshop, "SupplementalCategories", "Supplemental categories"},
    {Field::Keywords,               25, "Keywords",              "Keywords:",                FieldKind::list,     64, xmp_dc,        "subject",                "Keywords"},
}};
// clang-format on

static_assert(
    [] {
      for (std::size_t i = 0; i < field_count; ++i)
        if (static_cast<std::size_t>(field_table[i].field) != i) return false;
      return true;
    }(),
    "field_table rows are in the order of enum Field");

constexpr const FieldInfo &field_info(Field f) { return field_table[static_cast<std::size_t>(f)]; }

// The table's entry for each dataset number of record 2, or null for a
// dataset that is not read.
inline constexpr std::array<const FieldInfo *, 256> field_by_dataset = [] {
  std::array<const FieldInfo *, 256> by{};
  for (const FieldInfo &f : field_table) by[f.dataset] = &f;
  return by;
}();

// The calendar date of a TDate, or nothing for a day count outside years
// 1 to 9999.  The time of day is dropped.
PICMETA_EXPORT std::optional<std::chrono::year_month_day> calendar_date(TDate date);

// A TDate as "YYYY-MM-DD", or an empty string where calendar_date gives
// nothing.
PICMETA_EXPORT std::string iso_date(TDate date);

}  // namespace picmeta

#endif
