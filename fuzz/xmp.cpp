// The XMP reader on any bytes as a packet: the packet text (encodings and
// cuts), the parse and its checks, and the mapping to the fields, as a main packet
// and as the extended packet of a main one.
//
// Checks: the decoded text is valid UTF-8 and, for UTF-16 and UTF-32,
// encodes back (by Qt) to the units of the input it came from; a refused
// packet gives nothing; every text a field receives is valid UTF-8; two
// readers that read different packets before give the same result; a
// refused extended packet leaves the main packet's fields as they were.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <QString>
#include <QStringDecoder>

#include "check.hpp"
#include "iptc/reading.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/text.hpp"
#include "xmp.hpp"
#include "xmp/model.hpp"

namespace {

using picmeta::FieldKind;

// Every text of a value of the standard is UTF-8; a list's items and a
// structure's fields are values of their own kinds.
void check_value(const picmeta::IptcValue &v, int depth) {
  FUZZ_CHECK(depth < 200);
  switch (v.kind()) {
    case picmeta::IptcKind::text: FUZZ_CHECK(picmeta::is_utf8(v.text())); return;
    case picmeta::IptcKind::number: FUZZ_CHECK(v.number() == v.number()); return;
    case picmeta::IptcKind::languages:
      FUZZ_CHECK(v.size() > 0);
      for (auto it = v.begin(); it != v.end(); ++it) {
        FUZZ_CHECK(picmeta::is_utf8(it.key()) && picmeta::is_utf8(it.value().text()));
        FUZZ_CHECK(it.value().kind() == picmeta::IptcKind::text && !it.value().text().empty());
      }
      return;
    case picmeta::IptcKind::list:
    case picmeta::IptcKind::structure:
      FUZZ_CHECK(v.size() > 0);
      for (const picmeta::IptcValue item : v) check_value(item, depth + 1);
      return;
  }
}
using picmeta::TPicMetaData;

bool field_equal(const TPicMetaData &a, const TPicMetaData &b, const picmeta::FieldInfo &f) {
  switch (f.kind) {
    case FieldKind::text: return a.text(f.field) == b.text(f.field);
    case FieldKind::list: return *a.list(f.field) == *b.list(f.field);
    case FieldKind::date: return a.DateCreated() == b.DateCreated();
    case FieldKind::number: return a.Priority() == b.Priority();
  }
  return false;
}

bool same_fields(const TPicMetaData &a, const TPicMetaData &b) {
  for (const picmeta::FieldInfo &f : picmeta::field_table)
    if (!field_equal(a, b, f)) return false;
  return true;
}

bool empty(const TPicMetaData &r) {
  static const TPicMetaData none;
  return same_fields(r, none);
}

void check_texts(const TPicMetaData &r) {
  for (const picmeta::FieldInfo &f : picmeta::field_table) {
    if (f.kind == FieldKind::text) FUZZ_CHECK(picmeta::is_utf8(r.text(f.field)));
    if (f.kind == FieldKind::list)
      for (const std::string &item : *r.list(f.field)) FUZZ_CHECK(picmeta::is_utf8(item));
    if (f.kind == FieldKind::date && r.DateCreated() != 0)
      FUZZ_CHECK(picmeta::calendar_date(r.DateCreated()).has_value());
  }
}

// The decoded text, encoded again by Qt, gives the input's code units from
// the start (a byte order mark aside).
void check_packet_text(std::span<const unsigned char> input) {
  using picmeta::detail::PacketEncoding;
  std::string out;
  std::string_view text;
  if (!picmeta::detail::packet_text(input, out, text)) return;
  FUZZ_CHECK(picmeta::is_utf8(text));
  const PacketEncoding e = picmeta::detail::packet_encoding(input);
  if (e == PacketEncoding::utf8) {
    const std::string_view in(reinterpret_cast<const char *>(input.data()), input.size());
    FUZZ_CHECK(in.substr(0, text.size()) == text || in.substr(3, text.size()) == text);
    return;
  }
  const bool big = e == PacketEncoding::utf16be || e == PacketEncoding::utf32be;
  const std::size_t width = e == PacketEncoding::utf16be || e == PacketEncoding::utf16le ? 2 : 4;
  auto unit = [&](std::size_t i) {
    std::uint32_t u = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t shift = big ? 8 * (width - 1 - k) : 8 * k;
      u |= std::uint32_t{input[i * width + k]} << shift;
    }
    return u;
  };
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  const QString s = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  FUZZ_CHECK(!utf8.hasError());
  std::size_t i = input.size() >= width && unit(0) == 0xFEFF ? 1 : 0;
  if (width == 2) {
    for (QChar c : s) FUZZ_CHECK(i < input.size() / 2 && unit(i++) == c.unicode());
  } else {
    for (char32_t c : s.toUcs4()) FUZZ_CHECK(i < input.size() / 4 && unit(i++) == c);
  }
}

const std::string main_with_guid =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:dc='http://purl.org/dc/elements/1.1/' "
    "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
    "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' "
    "xmpNote:HasExtendedXMP='0123456789ABCDEF0123456789ABCDEF' photoshop:Headline='main' "
    "photoshop:Urgency='3' photoshop:DateCreated='2020-02-02'><dc:subject><rdf:Bag>"
    "<rdf:li>k</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";

std::span<const unsigned char> bytes(const std::string &s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);
  check_packet_text(input);

  // Readers kept for the whole run, as a thread of the tool keeps one: the
  // first reads the inputs one after another (after the extended packet
  // of the one before), the second a fixed packet before each input.  What
  // a packet leaves behind must change nothing for the next.
  static picmeta::XmpReader reused, other;
  static TPicMetaData main_fields, first, again;
  static const bool main_ok = [] {
    const bool ok = other.read_main(bytes(main_with_guid));
    other.fields(main_fields);
    return ok;
  }();
  FUZZ_CHECK(main_ok);

  FUZZ_CHECK(other.read_main(bytes(main_with_guid)));
  const bool ok = other.read_main(input);
  other.fields(first);
  check_texts(first);
  FUZZ_CHECK(ok != other.refused());
  if (!ok) FUZZ_CHECK(empty(first) && other.extended_guid().empty());

  FUZZ_CHECK(reused.read_main(input) == ok);
  reused.fields(again);
  FUZZ_CHECK(same_fields(first, again));
  FUZZ_CHECK(reused.extended_guid() == other.extended_guid());

  // The input as the extended packet of a main packet.
  FUZZ_CHECK(reused.read_main(bytes(main_with_guid)));
  const bool extended_ok = reused.read_extended(input);
  reused.fields(again);
  check_texts(again);
  // Items count for the whole file: the main packet's item with the
  // input's can pass the list bound where the input's alone do not.
  FUZZ_CHECK(extended_ok == ok || reused.lists_too_large());
  FUZZ_CHECK(reused.extended_guid() == "0123456789ABCDEF0123456789ABCDEF");
  if (!extended_ok) FUZZ_CHECK(same_fields(again, main_fields));
  // A field that the input gives alone comes from it; any other field is
  // the main packet's, or empty where the input held it without a value.
  static const TPicMetaData none;
  for (const picmeta::FieldInfo &f : picmeta::field_table) {
    if (!field_equal(first, none, f))
      FUZZ_CHECK(field_equal(again, first, f));
    else
      FUZZ_CHECK(field_equal(again, main_fields, f) || field_equal(again, none, f));
  }

  // The same packet with the general model built from the same parse: the
  // fields are the same; the standard's values are UTF-8, each property
  // once, in the standard's order.
  static picmeta::XmpReader modelled;
  static picmeta::xmp::Model model;
  static picmeta::IptcValues values;
  static const bool kept = (modelled.keep_model(&model, picmeta::iptc::is_top_level_key), true);
  FUZZ_CHECK(kept);
  FUZZ_CHECK(modelled.read_main(input) == ok);
  modelled.fields(again);
  FUZZ_CHECK(same_fields(first, again));
  if (!ok) FUZZ_CHECK(model.root().count == 0);
  FUZZ_CHECK(model.size() <= picmeta::xmp::Model::node_limit);
  picmeta::iptc::from_xmp(model, values);
  std::size_t next = 0;
  for (auto it = values.begin(); it != values.end(); ++it) {
    while (next < picmeta::iptc::properties.size() &&
           picmeta::iptc::properties[next].id != it.key())
      ++next;
    FUZZ_CHECK(next < picmeta::iptc::properties.size());
    ++next;
    check_value(it.value(), 0);
  }
  return 0;
}
