// The XMP reader (packet text, XML, RDF, the IPTC Core mapping) and the
// reconciliation of XMP with IIM, on packets built here (the sample files
// are read by xmp_samples_test.cpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "fields.hpp"
#include "fields/reconcile.hpp"
#include "picmeta/picmeta.hpp"
#include "test_support.hpp"
#include "xmp.hpp"

using picmeta::DigestState;
using picmeta::scan_list_limit;
using picmeta::TPicMetaData;
using picmeta::XmpReader;

namespace {

using Bytes = std::vector<unsigned char>;

std::span<const unsigned char> span_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

using test_fields::compact;

using test_fields::json;

// A packet as Adobe's tools write it, with the usual namespaces declared on
// the description: `attributes` go into its start tag, `body` inside it.
std::string packet(std::string_view body, std::string_view attributes = "") {
  std::string p =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
      "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\"";
  if (!attributes.empty()) p.append(" ").append(attributes);
  p.append(">\n").append(body).append(
      "\n</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>");
  return p;
}

// A packet whose body is `inner` nested in `levels` elements of their own
// (outside rdf:RDF), so that `inner` sits at depth levels + 1.
std::string nested(std::size_t levels, std::string_view inner) {
  std::string p;
  for (std::size_t i = 0; i < levels; ++i) p += "<a>";
  p += inner;
  for (std::size_t i = 0; i < levels; ++i) p += "</a>";
  return p;
}

struct Read {
  bool accepted;
  QJsonObject fields;
};

// The fields of what `reader` read last.
QJsonObject fields_of(const XmpReader &reader) {
  TPicMetaData record;
  reader.fields(record);
  return test_fields::fields_json(record);
}

Read read_packet(std::span<const unsigned char> bytes) {
  XmpReader reader;
  const bool ok = reader.read_main(bytes);
  return {ok, fields_of(reader)};
}

Read read_packet(std::string_view text) { return read_packet(span_of(text)); }

// --- mapping: RDF forms to the nineteen fields ------------------------------

struct MapCase {
  const char *name;
  std::string packet;
  const char *fields;  // JSON, as the samples write fields
};

void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

const std::string simple_all = packet(
    "<dc:description><rdf:Alt><rdf:li xml:lang=\"de\">Beschreibung</rdf:li>"
    "<rdf:li xml:lang=\"x-default\">caption</rdf:li></rdf:Alt></dc:description>"
    "<photoshop:Headline>headline</photoshop:Headline>"
    "<photoshop:CaptionWriter>writer</photoshop:CaptionWriter>"
    "<photoshop:Instructions>instructions</photoshop:Instructions>"
    "<dc:creator><rdf:Seq><rdf:li>First</rdf:li><rdf:li>Second</rdf:li></rdf:Seq></dc:creator>"
    "<photoshop:AuthorsPosition>position</photoshop:AuthorsPosition>"
    "<photoshop:Credit>credit</photoshop:Credit><photoshop:Source>source</photoshop:Source>"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">title</rdf:li></rdf:Alt></dc:title>"
    "<photoshop:DateCreated>2021-03-04T05:06:07+02:00</photoshop:DateCreated>"
    "<photoshop:City>city</photoshop:City><photoshop:State>state</photoshop:State>"
    "<photoshop:Country>country</photoshop:Country>"
    "<photoshop:TransmissionReference>job</photoshop:TransmissionReference>"
    "<photoshop:Urgency>2</photoshop:Urgency>"
    "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">rights</rdf:li></rdf:Alt></dc:rights>"
    "<photoshop:Category>CAT</photoshop:Category>"
    "<photoshop:SupplementalCategories><rdf:Bag><rdf:li>sup one</rdf:li><rdf:li>sup two</rdf:li>"
    "</rdf:Bag></photoshop:SupplementalCategories>"
    "<dc:subject><rdf:Bag><rdf:li>kw1</rdf:li><rdf:li></rdf:li><rdf:li>kw3</rdf:li></rdf:Bag>"
    "</dc:subject>");

const MapCase map_cases[] = {
    {"all_nineteen_in_element_form", simple_all,
     R"({"Caption":"caption","Headline":"headline","CaptionWriter":"writer",
        "SpecialInstructions":"instructions","ByLine":"First; Second","ByLineTitle":"position",
        "Credit":"credit","Source":"source","ObjectName":"title","DateCreated":"2021-03-04",
        "City":"city","State":"state","Country":"country","TransmissionReference":"job",
        "Priority":2,"CopyrightNotice":"rights","Category":"CAT",
        "SupplementalCategorys":["sup one","sup two"],"Keywords":["kw1","","kw3"]})"},
    {"attribute_form",
     packet("", R"(photoshop:Headline="attr" photoshop:Urgency="7" )"
                R"(photoshop:DateCreated="1999-12-31" dc:subject="one")"),
     R"({"Headline":"attr","Priority":7,"DateCreated":"1999-12-31","Keywords":["one"]})"},
    {"attribute_and_element_forms_mixed",
     packet("<photoshop:City>element</photoshop:City>", R"(photoshop:Headline="attr")"),
     R"({"Headline":"attr","City":"element"})"},
    {"rdf_and_xml_attributes_of_description_are_no_properties",
     packet("", R"(xml:lang="en" rdf:ID="x")"), "{}"},
    {"alt_x_default_any_case",
     packet("<dc:title><rdf:Alt><rdf:li xml:lang=\"en\">en</rdf:li>"
            "<rdf:li xml:lang=\"X-Default\">default</rdf:li></rdf:Alt></dc:title>"),
     R"({"ObjectName":"default"})"},
    {"alt_first_x_default_of_two",
     packet("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">one</rdf:li>"
            "<rdf:li xml:lang=\"x-default\">two</rdf:li></rdf:Alt></dc:title>"),
     R"({"ObjectName":"one"})"},
    {"alt_without_x_default_gives_first",
     packet("<dc:title><rdf:Alt><rdf:li xml:lang=\"fr\">fr</rdf:li>"
            "<rdf:li xml:lang=\"de\">de</rdf:li></rdf:Alt></dc:title>"),
     R"({"ObjectName":"fr"})"},
    {"alt_lang_only_on_li_counts",
     packet("<dc:title xml:lang=\"x-default\"><rdf:Alt><rdf:li>first</rdf:li>"
            "<rdf:li xml:lang=\"en-x-default\">second</rdf:li></rdf:Alt></dc:title>"),
     R"({"ObjectName":"first"})"},
    {"empty_alt_gives_nothing", packet("<dc:title><rdf:Alt></rdf:Alt></dc:title>"), "{}"},
    {"bag_joined_for_text",
     packet("<photoshop:Headline><rdf:Bag><rdf:li>a</rdf:li><rdf:li></rdf:li><rdf:li>c</rdf:li>"
            "</rdf:Bag></photoshop:Headline>"),
     R"({"Headline":"a; ; c"})"},
    {"alt_gives_all_items_to_a_list",
     packet("<dc:subject><rdf:Alt><rdf:li xml:lang=\"x-default\">a</rdf:li>"
            "<rdf:li xml:lang=\"de\">b</rdf:li></rdf:Alt></dc:subject>"),
     R"({"Keywords":["a","b"]})"},
    {"list_of_empty_items_kept",
     packet("<dc:subject><rdf:Seq><rdf:li/><rdf:li></rdf:li></rdf:Seq></dc:subject>"),
     R"({"Keywords":["",""]})"},
    {"simple_value_is_one_entry_list",
     packet("<photoshop:SupplementalCategories>only</photoshop:SupplementalCategories>"),
     R"({"SupplementalCategorys":["only"]})"},
    {"empty_simple_value_is_no_list", packet("<dc:subject></dc:subject>"), "{}"},
    {"values_not_trimmed", packet("<photoshop:City>  two  words \n</photoshop:City>"),
     R"({"City":"  two  words \n"})"},
    {"resource_uri_is_text",
     packet("<photoshop:Source rdf:resource=\"http://example.com/a?b&amp;c\"/>"),
     R"({"Source":"http://example.com/a?b&c"})"},
    {"resource_wins_over_content",
     packet("<photoshop:Source rdf:resource=\"uri\"><rdf:Bag><rdf:li>x</rdf:li></rdf:Bag>"
            "</photoshop:Source>"),
     R"({"Source":"uri"})"},
    {"parse_type_resource_is_structure",
     packet("<photoshop:Headline rdf:parseType=\"Resource\">text</photoshop:Headline>"), "{}"},
    {"foreign_attribute_makes_structure",
     packet("<photoshop:Headline xmlns:e=\"http://e/\" e:q=\"1\">text</photoshop:Headline>"), "{}"},
    {"unprefixed_attribute_makes_structure",
     packet("<photoshop:Headline q=\"1\">text</photoshop:Headline>"), "{}"},
    {"rdf_and_xml_attributes_keep_text",
     packet("<photoshop:Headline xml:lang=\"en\" rdf:datatype=\"d\" "
            "xmlns:e=\"http://e/\">text</photoshop:Headline>"),
     R"({"Headline":"text"})"},
    {"child_element_makes_structure",
     packet("<photoshop:City xmlns:e=\"http://e/\"><e:name>x</e:name></photoshop:City>"), "{}"},
    {"array_beside_other_element_is_structure",
     packet("<dc:subject><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag><rdf:Bag/></dc:subject>"), "{}"},
    {"text_around_array_ignored",
     packet("<dc:subject>before<rdf:Bag><rdf:li>a</rdf:li></rdf:Bag>after</dc:subject>"),
     R"({"Keywords":["a"]})"},
    {"li_holding_elements_skipped",
     packet("<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b<rdf:Bag/></rdf:li>"
            "<rdf:li>c</rdf:li></rdf:Bag></dc:subject>"),
     R"({"Keywords":["a","c"]})"},
    {"li_parse_type_resource_skipped",
     packet("<dc:title><rdf:Alt><rdf:li rdf:parseType=\"Resource\" xml:lang=\"x-default\">a"
            "</rdf:li><rdf:li>b</rdf:li></rdf:Alt></dc:title>"),
     R"({"ObjectName":"b"})"},
    {"non_li_children_of_array_ignored",
     packet("<dc:subject><rdf:Bag><rdf:Description>z</rdf:Description><rdf:li>a</rdf:li>"
            "</rdf:Bag></dc:subject>"),
     R"({"Keywords":["a"]})"},
    {"last_occurrence_wins_across_descriptions",
     packet("<photoshop:Headline>first</photoshop:Headline>"
            "</rdf:Description><rdf:Description photoshop:Headline=\"second\" "
            "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">"),
     R"({"Headline":"second"})"},
    {"element_after_attribute_wins",
     packet("<photoshop:Headline>element</photoshop:Headline>", R"(photoshop:Headline="attr")"),
     R"({"Headline":"element"})"},
    {"later_structure_empties_the_field",
     packet("<photoshop:Headline>text</photoshop:Headline>"
            "<photoshop:Headline rdf:parseType=\"Resource\"/>"),
     "{}"},
    {"later_empty_list_replaces_list",
     packet("<dc:subject><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag></dc:subject>"
            "<dc:subject><rdf:Bag/></dc:subject>"),
     "{}"},
    {"names_are_case_sensitive",
     packet("<dc:Title>wrong case</dc:Title><photoshop:headline>x</photoshop:headline>"), "{}"},
    {"prefix_bound_to_other_uri_ignored",
     packet("<p:Headline xmlns:p=\"http://ns.adobe.com/photoshop/1.0\">no slash</p:Headline>"),
     "{}"},
    {"any_prefix_bound_to_the_uri_counts",
     packet("<d:subject xmlns:d=\"http://purl.org/dc/elements/1.1/\"><rdf:Bag>"
            "<rdf:li>custom</rdf:li></rdf:Bag></d:subject>"),
     R"({"Keywords":["custom"]})"},
    {"default_namespace_counts",
     packet("<Headline xmlns=\"http://ns.adobe.com/photoshop/1.0/\">default ns</Headline>"),
     R"({"Headline":"default ns"})"},
    {"iptc_core_location_not_used",
     packet("<Iptc4xmpCore:Location xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/"
            "xmlns/\">Sublocation</Iptc4xmpCore:Location>"),
     "{}"},
    {"properties_outside_rdf_ignored",
     "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" "
     "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">"
     "<photoshop:Headline>outside</photoshop:Headline></x:xmpmeta>",
     "{}"},
    {"rdf_as_root_and_typed_description",
     "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
     "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"><photoshop:Thing>"
     "<photoshop:City>typed</photoshop:City></photoshop:Thing></rdf:RDF>",
     R"({"City":"typed"})"},
    {"every_rdf_element_read",
     "<root><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
     "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"><rdf:Description "
     "photoshop:City=\"one\"/></rdf:RDF><b><rdf:RDF "
     "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
     "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"><rdf:Description "
     "photoshop:State=\"two\"/></rdf:RDF></b></root>",
     R"({"City":"one","State":"two"})"},
    {"cdata_is_text", packet("<photoshop:Headline><![CDATA[a <b> & c]]></photoshop:Headline>"),
     R"({"Headline":"a <b> & c"})"},
    {"predefined_entities_and_references",
     packet("<photoshop:Headline>&lt;&gt;&amp;&apos;&quot;&#233;&#x65E5;</photoshop:Headline>"),
     R"({"Headline":"<>&'\"é日"})"},
    {"line_ends_normalised_but_cr_reference_kept",
     packet("<photoshop:Headline>a\r\nb\rc&#xD;d</photoshop:Headline>"),
     R"({"Headline":"a\nb\nc\rd"})"},
    {"comments_and_instructions_skipped_in_text",
     packet("<photoshop:Headline>a<!-- note -->b<?pi x?>c</photoshop:Headline>"),
     R"({"Headline":"abc"})"},
    {"utf8_text_kept_as_is", packet("<photoshop:City>M\xC3\xBCnchen \xE2\x82\xAC</photoshop:City>"),
     R"({"City":"München €"})"},
    {"date_alone", packet("<photoshop:DateCreated>2024-02-29</photoshop:DateCreated>"),
     R"({"DateCreated":"2024-02-29"})"},
    {"date_time_zone_ignored",
     packet("<photoshop:DateCreated>2000-01-01T00:30:00+05:00</photoshop:DateCreated>"),
     R"({"DateCreated":"2000-01-01"})"},
    {"date_year_one", packet("<photoshop:DateCreated>0001-01-01</photoshop:DateCreated>"),
     R"({"DateCreated":"0001-01-01"})"},
    {"date_year_zero", packet("<photoshop:DateCreated>0000-01-01</photoshop:DateCreated>"), "{}"},
    {"date_year_only", packet("<photoshop:DateCreated>2004</photoshop:DateCreated>"), "{}"},
    {"date_year_month", packet("<photoshop:DateCreated>2004-06</photoshop:DateCreated>"), "{}"},
    {"date_not_in_calendar",
     packet("<photoshop:DateCreated>2023-02-29T10:00:00</photoshop:DateCreated>"), "{}"},
    {"date_month_13", packet("<photoshop:DateCreated>2023-13-01</photoshop:DateCreated>"), "{}"},
    {"date_other_separators", packet("<photoshop:DateCreated>2004/06/01</photoshop:DateCreated>"),
     "{}"},
    {"date_iim_form", packet("<photoshop:DateCreated>20040601</photoshop:DateCreated>"), "{}"},
    {"date_space_before_time",
     packet("<photoshop:DateCreated>2004-06-01 10:00</photoshop:DateCreated>"), "{}"},
    {"date_leading_space", packet("<photoshop:DateCreated> 2004-06-01</photoshop:DateCreated>"),
     "{}"},
    {"urgency_leading_spaces_and_sign", packet("<photoshop:Urgency>  -3</photoshop:Urgency>"),
     R"({"Priority":-3})"},
    {"urgency_hex", packet("<photoshop:Urgency>$ff</photoshop:Urgency>"), R"({"Priority":255})"},
    {"urgency_trailing_space", packet("<photoshop:Urgency>3 </photoshop:Urgency>"), "{}"},
    {"urgency_zero_absent", packet("<photoshop:Urgency>0</photoshop:Urgency>"), "{}"},
    {"urgency_not_a_number", packet("<photoshop:Urgency>high</photoshop:Urgency>"), "{}"},
    {"urgency_out_of_range", packet("<photoshop:Urgency>2147483648</photoshop:Urgency>"), "{}"},
    {"urgency_from_seq_text",
     packet("<photoshop:Urgency><rdf:Seq><rdf:li>4</rdf:li></rdf:Seq></photoshop:Urgency>"),
     R"({"Priority":4})"},
};

class Mapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(Mapping, Fields) {
  const MapCase &c = GetParam();
  const Read r = read_packet(c.packet);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.fields, json(c.fields)) << "got: " << compact(r.fields);
}

INSTANTIATE_TEST_SUITE_P(Xmp, Mapping, ::testing::ValuesIn(map_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// --- packet text: encodings and cuts ----------------------------------------

// A packet in UTF-16 or UTF-32 (from UTF-8 text), with or without a BOM.
Bytes encode(std::string_view utf8, int width, bool big_endian, bool bom) {
  std::vector<std::uint32_t> units;
  const QString s = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
  if (bom) units.push_back(0xFEFF);
  if (width == 2)
    for (QChar c : s) units.push_back(c.unicode());
  else
    for (char32_t c : s.toUcs4()) units.push_back(c);
  Bytes out;
  for (std::uint32_t u : units)
    for (int i = 0; i < width; ++i) {
      const int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
      out.push_back(static_cast<unsigned char>(u >> shift));
    }
  return out;
}

Bytes plus(Bytes b, std::initializer_list<int> more) {
  for (int v : more) b.push_back(static_cast<unsigned char>(v));
  return b;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Code units as they are, so that invalid ones can be written.
Bytes units(std::initializer_list<std::uint32_t> values, int width, bool big_endian) {
  Bytes out;
  for (std::uint32_t u : values)
    for (int i = 0; i < width; ++i) {
      const int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
      out.push_back(static_cast<unsigned char>(u >> shift));
    }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A Headline holding the given code units, in a packet in UTF-16 or UTF-32
// with a BOM.
Bytes with_units(std::initializer_list<std::uint32_t> headline, int width, bool big_endian) {
  const std::string p = packet("<photoshop:Headline>@</photoshop:Headline>");
  const std::size_t at = p.find('@');
  return cat({encode(p.substr(0, at), width, big_endian, true), units(headline, width, big_endian),
              encode(p.substr(at + 1), width, big_endian, false)});
}

const std::string headline_packet =
    packet("<photoshop:Headline>\xC3\xA9\xE6\x97\xA5\xF0\x9D\x84\x9E</photoshop:Headline>");
constexpr const char *headline_fields = R"({"Headline":"é日𝄞"})";

struct TextCase {
  const char *name;
  Bytes packet;
  const char *fields;  // null: the packet is refused
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

const TextCase text_cases[] = {
    {"utf8", as_bytes(headline_packet), headline_fields},
    {"utf8_bom_dropped", as_bytes("\xEF\xBB\xBF" + headline_packet), headline_fields},
    {"utf16le_bom", encode(headline_packet, 2, false, true), headline_fields},
    {"utf16le_no_bom", encode(headline_packet, 2, false, false), headline_fields},
    {"utf16be_bom", encode(headline_packet, 2, true, true), headline_fields},
    {"utf16be_no_bom", encode(headline_packet, 2, true, false), headline_fields},
    {"utf32le_bom", encode(headline_packet, 4, false, true), headline_fields},
    {"utf32le_no_bom", encode(headline_packet, 4, false, false), headline_fields},
    {"utf32be_bom", encode(headline_packet, 4, true, true), headline_fields},
    {"utf32be_no_bom", encode(headline_packet, 4, true, false), headline_fields},
    {"utf16_declared_utf8",
     encode("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + headline_packet, 2, false, true),
     headline_fields},
    {"utf8_declared_utf16",
     as_bytes("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + headline_packet), headline_fields},
    {"utf8_declared_latin1",
     as_bytes("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + headline_packet),
     headline_fields},
    {"utf8_declared_unknown",
     as_bytes("<?xml version=\"1.0\" encoding=\"x-no-such\"?>" + headline_packet), headline_fields},
    {"cut_after_trailer_drops_image_bytes",
     plus(as_bytes(headline_packet), {0xFF, 0xDB, 0x00, 0x43, 0xFE}), headline_fields},
    {"cut_at_zero_byte",
     plus(as_bytes(headline_packet.substr(0, headline_packet.size() - 19)),
          {'\n', 0, 0xFF, '<', 'x'}),
     headline_fields},
    {"utf16_cut_after_trailer_drops_odd_byte",
     plus(encode(headline_packet, 2, false, true), {0x00, 0xD8, 0x01}), headline_fields},
    {"utf16_cut_at_zero_unit",
     plus(encode(headline_packet.substr(0, headline_packet.size() - 19), 2, true, false),
          {0, 0, 0xD8, 0x00, 0x7}),
     headline_fields},
    {"trailer_with_single_quotes",
     as_bytes(headline_packet.substr(0, headline_packet.size() - 19) + "<?xpacket end='r'?><junk"),
     headline_fields},
    {"invalid_utf8_refused", as_bytes(packet("<photoshop:Headline>caf\xE9</photoshop:Headline>")),
     nullptr},
    {"overlong_utf8_refused", as_bytes(packet("<photoshop:Headline>\xC0\xAF</photoshop:Headline>")),
     nullptr},
    {"utf8_surrogate_refused",
     as_bytes(packet("<photoshop:Headline>\xED\xA0\x80</photoshop:Headline>")), nullptr},
    {"invalid_utf8_in_comment_refused", as_bytes(packet("<!-- \xFF -->")), nullptr},
    {"utf16_surrogate_pair", with_units({0xD834, 0xDD1E}, 2, false), R"({"Headline":"𝄞"})"},
    {"utf16_lone_high_surrogate_refused", with_units({0xD800, 'x'}, 2, false), nullptr},
    {"utf16_high_surrogate_at_cut_refused",
     cat({encode("<a>x</a>", 2, true, false), units({0xD800, 0}, 2, true)}), nullptr},
    {"utf16_lone_low_surrogate_refused", with_units({0xDC00}, 2, true), nullptr},
    {"utf16_odd_length_without_trailer_refused",
     plus(encode("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>", 2, false, true), {'\n'}), nullptr},
    {"utf32_beyond_unicode_refused", with_units({0x110000}, 4, true), nullptr},
    {"utf32_surrogate_refused", with_units({0xDFFF}, 4, false), nullptr},
    {"empty_packet_refused", {}, nullptr},
    {"only_trailer_refused", as_bytes("<?xpacket end=\"w\"?>"), nullptr},
};

class PacketText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PacketText, Reads) {
  const TextCase &c = GetParam();
  const Read r = read_packet(std::span<const unsigned char>(c.packet));
  EXPECT_EQ(r.accepted, c.fields != nullptr);
  EXPECT_EQ(r.fields, json(c.fields ? c.fields : "{}")) << "got: " << compact(r.fields);
}

INSTANTIATE_TEST_SUITE_P(Xmp, PacketText, ::testing::ValuesIn(text_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// --- XML: what refuses a packet -------------------------------------------

const std::string headline_body = "<photoshop:Headline>kept</photoshop:Headline>";

std::string billion_laughs() {
  std::string p = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    p += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) p += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    p += "\">\n";
  }
  return p + "]>\n" + packet("<photoshop:Headline>&lol9;</photoshop:Headline>");
}

// Elements nested so that the innermost sits at `depth` (the outermost
// is level 1), with a Headline beside them.
std::string deep(std::size_t depth) {
  // x:xmpmeta, rdf:RDF, rdf:Description, dc:subject: the fourth level.
  const std::string inner = nested(depth - 4, "");
  return packet(headline_body + "<dc:subject>" + inner + "</dc:subject>");
}

// The packet with `text` put after its root element, before the trailer.
std::string after_root(std::string p, std::string_view text) {
  const std::string root_end = "</x:xmpmeta>";
  return p.insert(p.find(root_end) + root_end.size(), text);
}

// The packet with its root element left open: the padding that writers put
// before the trailer then lies inside it.
std::string root_left_open(std::string p, std::string_view padding) {
  const std::string root_end = "</x:xmpmeta>";
  return p.replace(p.find(root_end), root_end.size(), padding);
}

const std::string padding = std::string(3000, ' ') + "\n\t\r\n";

struct RefuseCase {
  const char *name;
  std::string packet;
  bool accepted;
};

void PrintTo(const RefuseCase &c, std::ostream *os) { *os << c.name; }

const RefuseCase refuse_cases[] = {
    {"well_formed_accepted", packet(headline_body), true},
    {"unclosed_element", packet(headline_body + "<photoshop:City>"), false},
    {"mismatched_end_tag", packet(headline_body + "<a></b>"), false},
    {"text_after_root", after_root(packet(headline_body), " trailing words"), false},
    {"second_root", after_root(packet(headline_body), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"),
     false},
    {"comment_and_space_after_root", after_root(packet(headline_body), "\n<!-- c -->\n"), true},
    // Kilobytes of padding before the trailer, as writers leave them.
    {"padding_after_root", after_root(packet(headline_body), padding), true},
    {"padding_inside_the_open_root", root_left_open(packet(headline_body), padding), false},
    {"text_amid_the_padding", after_root(packet(headline_body), padding + "x" + padding), false},
    {"padding_in_an_open_comment", after_root(packet(headline_body), "<!--" + padding), false},
    {"undefined_entity", packet(headline_body + "<a>&nbsp;</a>"), false},
    {"unbound_prefix", packet(headline_body + "<undeclared:a/>"), false},
    {"attribute_twice_through_two_prefixes",
     packet(headline_body,
            R"(photoshop:City="a" xmlns:p="http://ns.adobe.com/photoshop/1.0/" p:City="b")"),
     false},
    {"invalid_character_reference", packet(headline_body + "<a>&#1;</a>"), false},
    {"doctype_without_entities", "<!DOCTYPE x:xmpmeta>\n" + packet(headline_body), false},
    {"doctype_with_internal_entity",
     "<!DOCTYPE x:xmpmeta [ <!ENTITY who \"Injected\"> ]>\n" +
         packet(headline_body +
                "<dc:creator><rdf:Seq><rdf:li>&who;</rdf:li></rdf:Seq></dc:creator>"),
     false},
    {"doctype_with_external_subset",
     "<!DOCTYPE x:xmpmeta SYSTEM \"http://127.0.0.1:9/x.dtd\">\n" + packet(headline_body), false},
    {"billion_laughs", billion_laughs(), false},
    {"depth_100_accepted", deep(100), true},
    {"depth_101_refused", deep(101), false},
    {"depth_counts_elements_outside_rdf",
     nested(98,
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
            "<rdf:Description><a/></rdf:Description></rdf:RDF>"),
     false},
    {"nesting_10000_deep", packet(headline_body + nested(10000, "")), false},
};

class Refusal : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(Refusal, WholePacket) {
  const RefuseCase &c = GetParam();
  const Read r = read_packet(c.packet);
  EXPECT_EQ(r.accepted, c.accepted);
  EXPECT_EQ(r.fields, c.accepted ? json(R"({"Headline":"kept"})") : QJsonObject())
      << "got: " << compact(r.fields);
}

INSTANTIATE_TEST_SUITE_P(Xmp, Refusal, ::testing::ValuesIn(refuse_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// What XML requires beyond the parser's own checks: names, namespace
// bindings, references, attributes given twice, characters, what may stand
// outside the root element and where the XML declaration stands.  Each
// packet reads as it did when expat parsed it; `fields` is null for a
// refused packet.
struct WellFormedCase {
  const char *name;
  std::string packet;
  const char *fields;
};

void PrintTo(const WellFormedCase &c, std::ostream *os) { *os << c.name; }

std::string headline(std::string_view text) {
  return packet("<photoshop:Headline>" + std::string(text) + "</photoshop:Headline>");
}

// ASCII text as UTF-16LE; a byte 0xFF becomes an unpaired high surrogate.
std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (const char c : ascii)
    out.append(c == '\xFF' ? std::string("\x00\xD8", 2) : std::string{c, '\0'});
  return out;
}

std::string without_trailer(const std::string &p) { return p.substr(0, p.rfind("<?xpacket end")); }

const char *const kept = R"({"Headline":"kept"})";

// `n` attributes photoshop:a0, photoshop:a1, ..., then `more`.
std::string many_attributes(int n, std::string_view more) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " photoshop:a" + std::to_string(i) + "=\"\"";
  return out.append(" ").append(more);
}

const WellFormedCase well_formed_cases[] = {
    // Attributes given twice: by the name as written, by namespace and name.
    {"attribute_twice", packet(headline_body, R"(photoshop:City="a" photoshop:City="b")"), nullptr},
    {"namespace_declared_twice", packet(headline_body, R"(xmlns:q="u:a" xmlns:q="u:b")"), nullptr},
    {"unprefixed_and_prefixed_attribute_differ",
     packet(headline_body, R"(xmlns:p="u:p" City="a" p:City="b")"), kept},
    {"attributes_named_like_declarations", packet(headline_body, R"(xmlnsdc="1" xmlns.dc="2")"),
     kept},
    // Many attributes are compared by another way than a few.
    {"many_attributes", packet(headline_body, many_attributes(40, "")), kept},
    {"many_attributes_one_twice", packet(headline_body, many_attributes(40, "photoshop:a7=\"x\"")),
     nullptr},
    {"many_attributes_one_through_two_prefixes",
     packet(headline_body,
            many_attributes(40, "xmlns:p=\"http://ns.adobe.com/photoshop/1.0/\" p:a39=\"x\"")),
     nullptr},
    // Namespaces: every prefix bound, the reserved ones as the rules say.
    {"unbound_attribute_prefix", packet(headline_body, R"(q:a="1")"), nullptr},
    {"prefix_bound_in_an_inner_element_only", packet(headline_body + R"(<a xmlns:q="u:q"/><q:b/>)"),
     nullptr},
    {"prefix_unbound_by_empty_uri", packet(headline_body, R"(xmlns:q="")"), nullptr},
    {"default_namespace_unbound", packet(headline_body, R"(xmlns="")"), kept},
    {"default_namespace_gives_the_property",
     packet(R"(<Headline xmlns="http://ns.adobe.com/photoshop/1.0/">kept</Headline>)"), kept},
    {"xml_prefix_bound_to_its_namespace",
     packet(headline_body, R"(xmlns:xml="http://www.w3.org/XML/1998/namespace")"), kept},
    {"xml_prefix_bound_elsewhere", packet(headline_body, R"(xmlns:xml="u:x")"), nullptr},
    {"xml_namespace_bound_to_another_prefix",
     packet(headline_body, R"(xmlns:q="http://www.w3.org/XML/1998/namespace")"), nullptr},
    {"xmlns_prefix_bound", packet(headline_body, R"(xmlns:xmlns="u:x")"), nullptr},
    {"xmlns_namespace_bound", packet(headline_body, R"(xmlns:q="http://www.w3.org/2000/xmlns/")"),
     nullptr},
    {"element_in_the_xmlns_prefix", packet(headline_body + "<xmlns:a/>"), nullptr},
    // Names: one colon at most, between two names.
    {"name_of_two_colons", packet(headline_body + R"(<photoshop:a:b/>)"), nullptr},
    {"name_starting_with_a_colon", packet(headline_body + "<:a/>"), nullptr},
    {"local_name_starting_with_a_digit", packet(headline_body + "<photoshop:1a/>"), nullptr},
    {"attribute_name_of_two_colons", packet(headline_body, R"(photoshop:a:b="1")"), nullptr},
    {"name_with_letters_beyond_ascii", packet(headline_body + "<photoshop:\xC3\xA9t\xC3\xA9/>"),
     kept},
    {"name_with_a_sign_beyond_ascii", packet(headline_body + "<photoshop:a\xC3\x97/>"), nullptr},
    {"name_with_a_character_beyond_the_bmp", packet(headline_body + "<a\xF0\x90\x80\x80/>"),
     nullptr},
    {"name_of_invalid_utf8", packet(headline_body + "<a\xFF/>"), nullptr},
    // References: the five entities and characters of XML, nothing else.
    {"references_replaced", headline("&#65;&#x42;&amp;&lt;&gt;&quot;&apos;&#x10FFFF;"),
     R"({"Headline":"AB&<>\"'\uDBFF\uDFFF"})"},
    {"unknown_entity_in_text", headline("&nbsp;"), nullptr},
    {"unknown_entity_in_an_attribute", packet(headline_body, R"(photoshop:City="&nbsp;")"),
     nullptr},
    {"entity_name_in_capitals", headline("&AMP;"), nullptr},
    {"ampersand_alone", headline("a & b"), nullptr},
    {"reference_without_semicolon", headline("&amp"), nullptr},
    {"reference_to_character_0", headline("&#0;"), nullptr},
    {"reference_to_a_surrogate", headline("&#xD800;"), nullptr},
    {"reference_past_unicode", headline("&#x110000;"), nullptr},
    {"reference_of_many_digits", headline("&#99999999999999999999;"), nullptr},
    {"reference_to_fffe", headline("&#xFFFE;"), nullptr},
    {"reference_with_capital_x", headline("&#X41;"), nullptr},
    {"reference_without_digits", headline("&#;"), nullptr},
    // Characters: none of the C0 controls but white space, no U+FFFE/FFFF.
    {"control_character_in_text", headline("a\x01"), nullptr},
    {"control_character_in_an_attribute", packet(headline_body, "photoshop:City=\"\x1F\""),
     nullptr},
    {"character_ffff_in_text", headline("\xEF\xBF\xBF"), nullptr},
    {"c1_controls_and_delete_are_characters", headline("\xC2\x85\x7F"),
     "{\"Headline\":\"\\u0085\\u007f\"}"},
    {"invalid_utf8_in_text", headline("\xFF"), nullptr},
    {"less_than_in_an_attribute", packet(headline_body, R"(photoshop:City="a<b")"), nullptr},
    {"escaped_less_than_in_an_attribute", packet(headline_body, R"(photoshop:City="a&lt;b")"),
     R"({"Headline":"kept","City":"a<b"})"},
    {"cdata_end_in_text", headline("a]]>b"), nullptr},
    {"brackets_in_text", headline("a]] >b]"), R"({"Headline":"a]] >b]"})"},
    // Line ends and white space in values.
    {"line_ends_normalised",
     packet("<photoshop:Headline>a\r\nb\rc&#xD;<![CDATA[d\r\ne]]></photoshop:Headline>",
            "photoshop:City=\"a\r\nb\tc&#10;d&#9;\""),
     R"({"Headline":"a\nb\nc\rd\ne","City":"a b c\nd\t"})"},
    {"white_space_alone_is_a_value", headline(" "), R"({"Headline":" "})"},
    {"text_around_a_comment", headline(" <!-- c --> <![CDATA[x]]>"), R"({"Headline":"  x"})"},
    // Comments and processing instructions.
    {"comment_holding_two_hyphens", packet(headline_body + "<!-- a -- b -->"), nullptr},
    {"comment_ending_in_a_hyphen", packet(headline_body + "<!-- a --->"), nullptr},
    {"instruction_named_xml", packet(headline_body + "<?XmL x?>"), nullptr},
    {"instruction_named_with_a_colon", packet(headline_body + "<?a:b x?>"), nullptr},
    {"instruction_named_xml_stylesheet", "<?xml-stylesheet href=\"s\"?>" + packet(headline_body),
     kept},
    // The XML declaration: first, in its order.
    {"declaration",
     "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>" + packet(headline_body),
     kept},
    {"declaration_after_space", " <?xml version=\"1.0\"?>" + packet(headline_body), nullptr},
    {"declaration_inside_the_root", packet(headline_body + "<?xml version=\"1.0\"?>"), nullptr},
    {"declaration_without_version", "<?xml encoding=\"UTF-8\"?>" + packet(headline_body), nullptr},
    {"declaration_out_of_order",
     "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?>" + packet(headline_body),
     nullptr},
    {"declaration_standalone_maybe",
     "<?xml version=\"1.0\" standalone=\"maybe\"?>" + packet(headline_body), nullptr},
    // Outside the root element.
    {"cdata_after_root", after_root(packet(headline_body), "<![CDATA[x]]>"), nullptr},
    {"greater_than_after_root", after_root(packet(headline_body), ">"), nullptr},
    // At the very end of a packet without a trailer.
    {"greater_than_at_the_end", without_trailer(packet(headline_body)) + ">", nullptr},
    {"less_than_at_the_end", without_trailer(packet(headline_body)) + "\n<", nullptr},
    {"space_at_the_end", without_trailer(packet(headline_body)) + "\n ", kept},
    {"no_element", "<?xpacket begin=\"\"?>  <!-- c -->", nullptr},
    // The packet's trailer after an instruction left open before the
    // padding: the instruction takes it in and ends there, which is
    // well-formed (this was refused before: the padding was cut out of the
    // instruction, whose name then ran into the trailer).
    {"instruction_running_into_the_trailer",
     after_root(packet(headline_body), "<?xpacket" + padding), kept},
    // UTF-16 is decoded as before; an unpaired surrogate refuses.
    {"utf16_with_bom", utf16le(packet(headline_body), true), kept},
    {"utf16_without_bom", utf16le(packet(headline_body), false), kept},
    {"utf16_unpaired_surrogate", utf16le(headline("k\xFF"), false), nullptr},
    // White space beside a comment, a processing instruction or CDATA in a
    // value is part of it (the white space between elements is not read
    // at first, so these packets are read again).
    {"space_beside_comment", headline(" a <!-- c --> "), R"({"Headline":" a  "})"},
    {"space_beside_cdata", headline("<![CDATA[x]]> "), R"({"Headline":"x "})"},
    {"space_beside_processing_instruction", headline(" <?pi x?> "), R"({"Headline":"  "})"},
    {"space_beside_comment_in_item",
     packet("<dc:subject><rdf:Bag><rdf:li> <!-- c --> </rdf:li><rdf:li>b</rdf:li></rdf:Bag>"
            "</dc:subject>"),
     R"({"Keywords":["  ","b"]})"},
    {"comment_beside_array",
     packet("<dc:subject>\n <!-- c -->\n <rdf:Bag>\n  <rdf:li>a</rdf:li>\n </rdf:Bag>\n"
            "</dc:subject>"),
     R"({"Keywords":["a"]})"},
};

class WellFormed : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormed, ReadsAsBefore) {
  const WellFormedCase &c = GetParam();
  const Read r = read_packet(c.packet);
  EXPECT_EQ(r.accepted, c.fields != nullptr);
  EXPECT_EQ(r.fields, c.fields ? json(c.fields) : QJsonObject()) << "got: " << compact(r.fields);
}

INSTANTIATE_TEST_SUITE_P(Xmp, WellFormed, ::testing::ValuesIn(well_formed_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// The padding before the trailer is stepped over sixteen bytes at a time:
// a character in it is found at any distance from the trailer, and a
// trailer too long to be looked for still ends a packet that is read.
TEST(Xmp, PaddingOfAnyLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(read_packet(after_root(packet(headline_body), std::string(n, ' '))).accepted);
    EXPECT_FALSE(
        read_packet(after_root(packet(headline_body), "x" + std::string(n, '\n'))).accepted);
    EXPECT_FALSE(
        read_packet(after_root(packet(headline_body), padding + "x" + std::string(n, '\t')))
            .accepted);
  }
  std::string long_trailer = after_root(packet(headline_body), padding);
  long_trailer.insert(long_trailer.size() - 2, std::string(100, ' '));
  const Read r = read_packet(long_trailer);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.fields, json(R"({"Headline":"kept"})"));
}

// An external entity is never read: the file named by the DOCTYPE holds a
// value that must not appear, and the packet is refused before it.
TEST(Xmp, ExternalEntityNeverRead) {
  test_support::TempDir dir;
  const std::string secret = dir / "secret.txt";
  test_support::write_file(secret, "secret value");
  const std::string p = "<!DOCTYPE x:xmpmeta [ <!ENTITY ext SYSTEM \"file://" + secret +
                        "\"> ]>\n" + packet("<photoshop:Headline>&ext;</photoshop:Headline>");
  const Read r = read_packet(p);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.fields, QJsonObject());
  // Without a DOCTYPE the reference is undefined: refused as well.
  EXPECT_FALSE(read_packet(packet("<photoshop:Headline>&ext;</photoshop:Headline>")).accepted);
}

// An attribute value that fills what a file can carry (8 MiB of XMP in
// all, as a phone's depth map or original image in extended XMP nearly
// does), mapped and not mapped, is read whole within the parser's memory.
TEST(Xmp, AttributeAsLargeAsAFileCarries) {
  const std::string big((8 << 20) - 1024, 'v');
  XmpReader reader;
  TPicMetaData record;
  ASSERT_TRUE(reader.read_main(span_of(packet("", "photoshop:Headline=\"" + big + "\""))));
  reader.fields(record);
  EXPECT_EQ(record.Headline().size(), big.size());
  ASSERT_TRUE(reader.read_main(
      span_of(packet(headline_body, "xmlns:e=\"http://e/\" e:Other=\"" + big + "\""))));
  reader.fields(record);
  EXPECT_EQ(record.Headline(), "kept");
}

// --- bounds of the work for one packet ---------------------------------------

std::string repeated(int n, const std::function<std::string(int)> &one) {
  std::string out;
  for (int i = 0; i < n; ++i) out += one(i);
  return out;
}

// The items of list and text properties count against the IIM list bound:
// each its bytes and 32 more, so that 1 MiB holds 32,768 empty items.
TEST(XmpBounds, ListItemsPastTheIimListBoundRefuseThePacket) {
  const auto items = [](int n) {
    return packet("<dc:subject><rdf:Bag>" + repeated(n, [](int) { return "<rdf:li/>"; }) +
                  "</rdf:Bag></dc:subject>" + headline_body);
  };
  XmpReader reader;
  TPicMetaData record;
  EXPECT_TRUE(reader.read_main(span_of(items(32000))));
  EXPECT_FALSE(reader.lists_too_large());
  reader.fields(record);
  EXPECT_EQ(record.Keywords()->Count(), 32000);

  for (const std::string &p :
       {items(33000),
        // Text items too, and items of repeated properties.
        packet(repeated(40,
                        [](int) {
                          return "<dc:title><rdf:Alt>" +
                                 repeated(1000,
                                          [](int) { return std::string("<rdf:li>t</rdf:li>"); }) +
                                 "</rdf:Alt></dc:title>";
                        })),
        // One simple value of a list field.
        packet("<dc:subject>" + std::string(scan_list_limit, 'k') + "</dc:subject>")}) {
    EXPECT_FALSE(reader.read_main(span_of(p)));
    EXPECT_TRUE(reader.lists_too_large());
    reader.fields(record);
    EXPECT_FALSE(record.HasFields());
  }

  // The main packet's items and the extended packet's count together.
  ASSERT_TRUE(reader.read_main(
      span_of(packet("<dc:subject><rdf:Bag>" + repeated(20000, [](int) { return "<rdf:li/>"; }) +
                         "</rdf:Bag></dc:subject>",
                     R"(xmpNote:HasExtendedXMP="0123456789ABCDEF0123456789ABCDEF")"))));
  EXPECT_FALSE(reader.read_extended(span_of(items(20000))));
  EXPECT_TRUE(reader.lists_too_large());

  // The next file starts afresh.
  EXPECT_TRUE(reader.read_main(span_of(packet(headline_body))));
  EXPECT_FALSE(reader.lists_too_large());
}

// Packets that make the parser's tables grow (distinct element names,
// attributes of one element, namespace bindings) are refused once its
// memory passes 28 MB; the same reader then reads the next packet as usual.
TEST(XmpBounds, ParserTablesPastTheirMemoryRefuseThePacket) {
  const std::vector<std::string> floods = {
      packet("<dc:source>" +
             repeated(700000, [](int i) { return "<n" + std::to_string(i) + "/>"; }) +
             "</dc:source>"),
      packet("", repeated(400000, [](int i) { return " dc:a" + std::to_string(i) + "=\"\""; })),
      packet("", repeated(300000,
                          [](int i) {
                            return " xmlns:n" + std::to_string(i) + "=\"u:" + std::to_string(i) +
                                   "\"";
                          })),
  };
  XmpReader reader;
  TPicMetaData record;
  for (const std::string &p : floods) {
    EXPECT_FALSE(reader.read_main(span_of(p)));
    EXPECT_TRUE(reader.memory_refused());
    EXPECT_FALSE(reader.lists_too_large());
    ASSERT_TRUE(reader.read_main(span_of(packet(headline_body))));
    EXPECT_FALSE(reader.memory_refused());
    reader.fields(record);
    EXPECT_EQ(record.Headline(), "kept");
  }
  // Thousands of each are far inside.
  EXPECT_TRUE(reader.read_main(span_of(
      packet("<dc:source>" + repeated(5000, [](int i) { return "<n" + std::to_string(i) + "/>"; }) +
                 "</dc:source>",
             repeated(5000, [](int i) { return " dc:a" + std::to_string(i) + "=\"\""; })))));
  EXPECT_FALSE(reader.memory_refused());
}

// --- the main packet, its extended packet, and one reader for many files ----

std::string guid_packet(std::string_view body) {
  return packet(body, R"(xmpNote:HasExtendedXMP="0123456789ABCDEF0123456789ABCDEF")");
}

TEST(XmpExtended, LaterPropertiesReplaceTheMainPackets) {
  XmpReader reader;
  ASSERT_TRUE(reader.read_main(span_of(guid_packet(
      "<photoshop:Headline>main</photoshop:Headline><photoshop:City>main city</photoshop:City>"
      "<photoshop:State>main state</photoshop:State>"
      "<dc:subject><rdf:Bag><rdf:li>main</rdf:li></rdf:Bag></dc:subject>"))));
  EXPECT_EQ(reader.extended_guid(), "0123456789ABCDEF0123456789ABCDEF");
  // The extended packet names no GUID itself; a structure is its last
  // occurrence of State, so State is gone.
  ASSERT_TRUE(reader.read_extended(span_of(packet(
      "<photoshop:Headline>extended</photoshop:Headline>"
      "<photoshop:State rdf:parseType=\"Resource\"/>"
      "<dc:subject><rdf:Bag><rdf:li>e1</rdf:li><rdf:li>e2</rdf:li></rdf:Bag></dc:subject>"))));
  EXPECT_EQ(reader.extended_guid(), "0123456789ABCDEF0123456789ABCDEF");
  TPicMetaData record;
  reader.fields(record);
  EXPECT_EQ(test_fields::fields_json(record),
            json(R"({"Headline":"extended","City":"main city","Keywords":["e1","e2"]})"));
}

TEST(XmpExtended, RefusedExtendedPacketAddsNothing) {
  XmpReader reader;
  ASSERT_TRUE(
      reader.read_main(span_of(guid_packet("<photoshop:Headline>main</photoshop:Headline>"))));
  // Well-formed up to its Headline, then broken: none of it counts.
  EXPECT_FALSE(reader.read_extended(span_of(
      packet("<photoshop:Headline>extended</photoshop:Headline><photoshop:City>x") + "</broken>")));
  EXPECT_FALSE(reader.refused());
  TPicMetaData record;
  reader.fields(record);
  EXPECT_EQ(test_fields::fields_json(record), json(R"({"Headline":"main"})"));
}

TEST(XmpExtended, GuidInElementFormAndNoneWhenRefused) {
  XmpReader reader;
  ASSERT_TRUE(
      reader.read_main(span_of(packet("<xmpNote:HasExtendedXMP>ABC</xmpNote:HasExtendedXMP>"))));
  EXPECT_EQ(reader.extended_guid(), "ABC");
  EXPECT_FALSE(
      reader.read_main(span_of(packet("<xmpNote:HasExtendedXMP>ABC</xmpNote:HasExtendedXMP><a>"))));
  EXPECT_TRUE(reader.refused());
  EXPECT_EQ(reader.extended_guid(), "");
  ASSERT_TRUE(reader.read_main(span_of(packet(headline_body))));
  EXPECT_EQ(reader.extended_guid(), "");
}

// One reader, packet after packet: nothing of a file stays for the next,
// whether the packet before was read, refused or had an extended packet.
TEST(XmpReaderReuse, NothingCarriesOver) {
  XmpReader reader;
  const auto fields = [&reader] { return fields_of(reader); };
  ASSERT_TRUE(reader.read_main(span_of(simple_all)));
  EXPECT_EQ(fields().size(), 19);
  ASSERT_TRUE(reader.read_extended(span_of(packet("<photoshop:Credit>ext</photoshop:Credit>"))));
  ASSERT_TRUE(reader.read_main(span_of(packet("<photoshop:City>second</photoshop:City>"))));
  EXPECT_EQ(fields(), json(R"({"City":"second"})"));
  EXPECT_FALSE(reader.read_main(span_of(packet(headline_body + nested(200, "")))));
  EXPECT_EQ(fields(), QJsonObject());
  EXPECT_FALSE(reader.read_main(span_of(billion_laughs())));
  ASSERT_TRUE(
      reader.read_main(std::span<const unsigned char>(encode(headline_packet, 2, true, true))));
  EXPECT_EQ(fields(), json(headline_fields));
  ASSERT_TRUE(reader.read_main(span_of(packet(headline_body))));
  EXPECT_EQ(fields(), json(R"({"Headline":"kept"})"));
}

// The names a reader met and the prefixes it resolved are kept from packet
// to packet: a prefix bound elsewhere in the next packet, or more names
// and prefixes than the reader keeps, read as in a reader of their own.
TEST(XmpReaderReuse, NamesMetBeforeResolvedAgain) {
  XmpReader reader;
  const auto fields = [&reader] { return fields_of(reader); };
  const std::string city = "<p:City>c</p:City>";
  ASSERT_TRUE(
      reader.read_main(span_of(packet(city, R"(xmlns:p="http://ns.adobe.com/photoshop/1.0/")"))));
  EXPECT_EQ(fields(), json(R"({"City":"c"})"));
  ASSERT_TRUE(reader.read_main(span_of(packet(city, R"(xmlns:p="u:other")"))));
  EXPECT_EQ(fields(), QJsonObject());
  EXPECT_FALSE(reader.read_main(span_of(packet(city))));
  // Within one packet: the binding of an inner element, then the outer one.
  ASSERT_TRUE(
      reader.read_main(span_of(packet(R"(<a xmlns:p="u:other"><p:City>no</p:City></a>)" + city,
                                      R"(xmlns:p="http://ns.adobe.com/photoshop/1.0/")"))));
  EXPECT_EQ(fields(), json(R"({"City":"c"})"));

  // Many names (each element and attribute its own) and many prefixes,
  // twice over, the property last.
  std::string body, attributes;
  for (int i = 0; i < 1200; ++i)
    body += "<q" + std::to_string(i % 150) + ":e" + std::to_string(i) + "/>";
  for (int i = 0; i < 150; ++i)
    attributes += " xmlns:q" + std::to_string(i) + "=\"u:" + std::to_string(i % 7) + "\"";
  attributes += many_attributes(700, "");
  const std::string many = packet(body + headline_body, attributes);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(reader.read_main(span_of(many)));
    EXPECT_EQ(fields(), json(R"({"Headline":"kept"})"));
  }
  // A name too long to be kept, and one of the names met now unbound.
  const std::string long_name = "q1:" + std::string(100, 'n');
  ASSERT_TRUE(reader.read_main(
      span_of(packet("<" + long_name + " xmlns:q1=\"u:1\"/>" + headline_body,
                     R"(xmlns:P="http://ns.adobe.com/photoshop/1.0/" P:City="c")"))));
  EXPECT_EQ(fields(), json(R"({"Headline":"kept","City":"c"})"));
  EXPECT_FALSE(reader.read_main(span_of(packet("<" + long_name + "/>"))));
  EXPECT_FALSE(reader.read_main(span_of(packet("<q1:e1/>"))));
}

// --- reconciliation ----------------------------------------------------------

Bytes md5(const Bytes &data) {
  const QByteArray h = QCryptographicHash::hash(QByteArrayView(data.data(), qsizetype(data.size())),
                                                QCryptographicHash::Md5);
  return Bytes(h.begin(), h.end());
}

Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

struct DigestCase {
  const char *name;
  Bytes block;
  std::optional<Bytes> stored;
  DigestState state;
};

void PrintTo(const DigestCase &c, std::ostream *os) { *os << c.name; }

const Bytes iim_block = as_bytes(
    "\x1C\x02\x78\x00\x03"
    "cap");

const DigestCase digest_cases[] = {
    {"no_stored_digest", iim_block, std::nullopt, DigestState::none},
    {"equal", iim_block, md5(iim_block), DigestState::match},
    {"other_block", iim_block, md5(as_bytes("other")), DigestState::mismatch},
    {"short_digest", iim_block, without_last(md5(iim_block)), DigestState::mismatch},
    {"long_digest", iim_block, plus(md5(iim_block), {0}), DigestState::mismatch},
    {"empty_stored_digest", iim_block, Bytes{}, DigestState::mismatch},
    {"empty_block_equal", {}, md5({}), DigestState::match},
};

class Digest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Digest, State) {
  const DigestCase &c = GetParam();
  std::optional<std::span<const unsigned char>> stored;
  if (c.stored) stored = std::span<const unsigned char>(*c.stored);
  EXPECT_EQ(picmeta::iim_digest_state(c.block, stored), c.state);
}

INSTANTIATE_TEST_SUITE_P(Reconcile, Digest, ::testing::ValuesIn(digest_cases),
                         [](const auto &row) { return std::string(row.param.name); });

void fill(TPicMetaData &record, std::string_view packet_text) {
  XmpReader reader;
  ASSERT_TRUE(reader.read_main(span_of(packet_text)));
  reader.fields(record);
}

// IIM: Caption, Headline, City, Priority, DateCreated, Keywords.
// XMP: Caption, Headline (empty), State, Priority 0, DateCreated, Keywords.
const std::string iim_side = packet(
    "<dc:description><rdf:Alt><rdf:li>IIM caption</rdf:li></rdf:Alt></dc:description>"
    "<photoshop:Headline>IIM headline</photoshop:Headline><photoshop:City>IIM city</photoshop:City>"
    "<photoshop:Urgency>5</photoshop:Urgency>"
    "<photoshop:DateCreated>2020-01-01</photoshop:DateCreated>"
    "<dc:subject><rdf:Bag><rdf:li>iim1</rdf:li><rdf:li>iim2</rdf:li></rdf:Bag></dc:subject>");
const std::string xmp_side = packet(
    "<dc:description><rdf:Alt><rdf:li>XMP caption</rdf:li></rdf:Alt></dc:description>"
    "<photoshop:Headline></photoshop:Headline><photoshop:State>XMP state</photoshop:State>"
    "<photoshop:Urgency>0</photoshop:Urgency>"
    "<photoshop:DateCreated>2021-02-03</photoshop:DateCreated>"
    "<dc:subject><rdf:Bag><rdf:li>xmp1</rdf:li></rdf:Bag></dc:subject>");

constexpr const char *iim_json =
    R"({"Caption":"IIM caption","Headline":"IIM headline","City":"IIM city","Priority":5,
        "DateCreated":"2020-01-01","Keywords":["iim1","iim2"]})";
constexpr const char *xmp_json =
    R"({"Caption":"XMP caption","State":"XMP state","DateCreated":"2021-02-03",
        "Keywords":["xmp1"]})";
constexpr const char *xmp_over_iim_json =
    R"({"Caption":"XMP caption","Headline":"IIM headline","City":"IIM city","State":"XMP state",
        "Priority":5,"DateCreated":"2021-02-03","Keywords":["xmp1"]})";

struct MergeCase {
  const char *name;
  bool has_iim;
  DigestState digest;
  const char *merged;
};

void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

const MergeCase merge_cases[] = {
    {"no_iim_takes_xmp", false, DigestState::none, xmp_json},
    {"no_iim_block_ignores_stored_digest", false, DigestState::mismatch, xmp_json},
    {"digest_match_xmp_wins_where_it_has_the_field", true, DigestState::match, xmp_over_iim_json},
    {"no_digest_xmp_wins_where_it_has_the_field", true, DigestState::none, xmp_over_iim_json},
    {"digest_mismatch_iim_only", true, DigestState::mismatch, iim_json},
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, FieldByField) {
  const MergeCase &c = GetParam();
  TPicMetaData iim, xmp, merged;
  fill(iim, iim_side);
  fill(xmp, xmp_side);
  // The fields that a record had before never leak into the result.
  fill(merged, simple_all);
  picmeta::Reconcile(iim, c.has_iim, c.digest, xmp, merged);
  EXPECT_EQ(test_fields::fields_json(merged), json(c.merged))
      << "got: " << compact(test_fields::fields_json(merged));
  // The result may replace either side.
  picmeta::Reconcile(iim, c.has_iim, c.digest, xmp, iim);
  EXPECT_EQ(test_fields::fields_json(iim), json(c.merged));
  fill(iim, iim_side);
  picmeta::Reconcile(iim, c.has_iim, c.digest, xmp, xmp);
  EXPECT_EQ(test_fields::fields_json(xmp), json(c.merged));
}

INSTANTIATE_TEST_SUITE_P(Reconcile, Merge, ::testing::ValuesIn(merge_cases),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
