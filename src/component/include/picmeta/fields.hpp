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

#include "picmeta/iptc_standard.hpp"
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
  // The property of the IPTC Photo Metadata Standard that the field is
  // (iptc::properties), empty for the three that are none (Category,
  // SupplementalCategorys, Priority).
  std::string_view standard_id = {};
};

namespace detail {

// The standard's property `id` (which must be one).
constexpr const iptc::Property &standard_property(std::string_view id) {
  for (const iptc::Property &p : iptc::properties)
    if (p.id == id) return p;
  throw "not a property of the standard";
}

// A field that is a property of the standard: its dataset and XMP name
// are the standard's.
constexpr FieldInfo standard_field(Field field, std::string_view name, std::string_view label,
                                   FieldKind kind, std::uint16_t iim_max_length,
                                   std::string_view id, std::string_view title) {
  const iptc::Property &p = standard_property(id);
  return {field,          p.iim_dataset,   name,       label, kind,
          iim_max_length, p.xmp_namespace, p.xmp_name, title, id};
}

}  // namespace detail

inline constexpr std::size_t field_count = 19;

// clang-format off
// The rows of the fields that are properties of the IPTC Photo Metadata
// Standard are views on its table (iptc_standard.hpp): their dataset and
// XMP property come from there.
inline constexpr std::array<FieldInfo, field_count> field_table{{
    detail::standard_field(Field::Caption,               "Caption",               "Caption: ",                FieldKind::text,   2000, "description",     "Caption"),
    detail::standard_field(Field::Headline,              "Headline",              "Headline: ",               FieldKind::text,    256, "headline",        "Headline"),
    detail::standard_field(Field::CaptionWriter,         "CaptionWriter",         "Captionwriter: ",          FieldKind::text,     32, "captionWriter",   "Caption writer"),
    detail::standard_field(Field::SpecialInstructions,   "SpecialInstructions",   "Special instructions: ",   FieldKind::text,    256, "instructions",    "Special instructions"),
    detail::standard_field(Field::ByLine,                "ByLine",                "Byline: ",                 FieldKind::text,     32, "creatorNames",    "By-line"),
    detail::standard_field(Field::ByLineTitle,           "ByLineTitle",           "Bylinetitle: ",            FieldKind::text,     32, "jobtitle",        "By-line title"),
    detail::standard_field(Field::Credit,                "Credit",                "Credit: ",                 FieldKind::text,     32, "creditLine",      "Credit"),
    detail::standard_field(Field::Source,                "Source",                "Source: ",                 FieldKind::text,     32, "source",          "Source"),
    detail::standard_field(Field::ObjectName,            "ObjectName",            "Objectname: ",             FieldKind::text,     64, "title",           "Object name"),
    detail::standard_field(Field::DateCreated,           "DateCreated",           "Date created: ",           FieldKind::date,      8, "dateCreated",     "Date created"),
    detail::standard_field(Field::City,                  "City",                  "City: ",                   FieldKind::text,     32, "cityName",        "City"),
    detail::standard_field(Field::State,                 "State",                 "State: ",                  FieldKind::text,     32, "provinceState",   "State"),
    detail::standard_field(Field::Country,               "Country",               "Country: ",                FieldKind::text,     64, "countryName",     "Country"),
    detail::standard_field(Field::TransmissionReference, "TransmissionReference", "Transmission reference: ", FieldKind::text,     32, "jobid",           "Transmission reference"),
    {Field::Priority,               10, "Priority",              "Priority: ",               FieldKind::number,    1, xmp_photoshop, "Urgency",                "Priority"},
    detail::standard_field(Field::CopyrightNotice,       "CopyrightNotice",       "Copyright notice: ",       FieldKind::text,    128, "copyrightNotice", "Copyright notice"),
    {Field::Category,               15, "Category",              "Category: ",               FieldKind::text,      3, xmp_photoshop, "Category",               "Category"},
    {Field::SupplementalCategorys,  20, "SupplementalCategorys", "Supplemental categorys:",  FieldKind::list,     32, xmp_photoshop, "SupplementalCategories", "Supplemental categories"},
    detail::standard_field(Field::Keywords,              "Keywords",              "Keywords:",                FieldKind::list,     64, "keywords",        "Keywords"),
}};
// clang-format on

static_assert(
    [] {
      for (std::size_t i = 0; i < field_count; ++i)
        if (static_cast<std::size_t>(field_table[i].field) != i) return false;
      return true;
    }(),
    "field_table rows are in the order of enum Field");
// What the rows took from the standard is what they always held.
static_assert(field_table[0].dataset == 120 && field_table[0].xmp_namespace == xmp_dc &&
                  field_table[0].xmp_name == "description" && field_table[9].dataset == 55 &&
                  field_table[9].xmp_name == "DateCreated" && field_table[18].dataset == 25 &&
                  field_table[18].xmp_name == "subject" && field_table[13].dataset == 103 &&
                  field_table[13].xmp_name == "TransmissionReference",
              "the standard's datasets and XMP names of the fields");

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
