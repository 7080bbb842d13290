// XMP's IPTC Core properties to the nineteen fields: the properties of the
// field table (and xmpNote:HasExtendedXMP) that the walk over a packet
// meets, each property's last occurrence kept in its slot, as a text or a
// list, and the slots given as fields.
#include <algorithm>
#include <cstddef>
#include <optional>

#include "iim_scan.hpp"
#include "picmeta/TPicMetaData.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/text.hpp"
#include "xmp/reader_impl.hpp"

namespace picmeta {

using namespace xmp;

namespace {

// YYYY-MM-DD, a real date in years 1 to 9999, then the end or a 'T'.
std::optional<TDate> xmp_date(std::string_view text) {
  // The two length tests guard the indexing: text[4] and text[7] need ten characters, text[10]
  // needs eleven. A partial date such as "2024-05" gives no value.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text.size() > 10 && text[10] != 'T') return std::nullopt;
  std::string digits;
  // "2024-05-06T10:00" becomes "20240506"; iim_date then refuses digits that name no real day.
  digits.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
  return detail::iim_date(digits);
}

}  // namespace

// A field's slot is its own number, and that number also indexes field_table elsewhere, so the
// table must stay in the order of the field numbers. Any other name gets -1, which callers test
// with a sign check.
int xmp::slot_of(const Name &n) {
  if (n.ns == xmp_dc || n.ns == xmp_photoshop) {
    for (const FieldInfo &f : field_table)
      if (f.xmp_name == n.local && f.xmp_namespace == n.ns) return static_cast<int>(f.field);
    return -1;
  }
  if (n.ns == ns_xmp_note && n.local == "HasExtendedXMP") return static_cast<int>(guid_slot);
  return -1;
}

void XmpReader::Impl::description_attributes(std::span<const Attribute> atts) {
  for (const Attribute &a : atts) {
    if (in_rdf(a.name.term) || in_xml(a.name.term)) continue;
    // A property in attribute form is complete at once, so it replaces what the slot held without
    // passing through end_property.
    if (a.name.slot >= 0) set_text(static_cast<std::size_t>(a.name.slot), a.value);
  }
}

// Clears the state of the property before, since end_property chooses the value's form from these
// flags. For a property without a slot, collecting stays false and the later steps return early.
void XmpReader::Impl::start_property(const Name &n, std::span<const Attribute> atts) {
  property = n.slot;
  collecting = false;
  resource = false;
  structure_attribute = false;
  child_elements = 0;
  array = ArrayKind::none;
  if (property < 0) return;
  for (const Attribute &a : atts) {
    if (in_rdf(a.name.term)) {
      if (a.name.term == Term::rdf_resource) {
        resource = true;
        resource_text = a.value;
      } else if (a.name.term == Term::rdf_parseType && a.value == "Resource") {
        // Marks a structure even when no child element follows, so that end_property gives it an
        // empty value.
        structure_attribute = true;
      }
    } else if (!in_xml(a.name.term)) {
      structure_attribute = true;
    }
  }
  text.clear();
  collecting = true;
}

XmpReader::Impl::Role XmpReader::Impl::property_child(const Name &n) {
  collecting = false;
  // A second child raises the count past 1, so end_property no longer takes the property for an
  // array, even if the first child was one.
  if (++child_elements > 1) return Role::inside;
  if (n.term == Term::rdf_Bag)
    array = ArrayKind::bag;
  else if (n.term == Term::rdf_Seq)
    array = ArrayKind::seq;
  else if (n.term == Term::rdf_Alt)
    array = ArrayKind::alt;
  else
    return Role::inside;
  // Only the count is reset: strings from an earlier array stay in items for reuse, and those from
  // item_count on are stale.
  item_count = 0;
  default_item = SIZE_MAX;
  return Role::array;
}

void XmpReader::Impl::start_li(std::span<const Attribute> atts) {
  li_skipped = false;
  li_default = false;
  if (property < 0) return;
  for (const Attribute &a : atts) {
    if (a.name.term == Term::rdf_parseType && a.value == "Resource")
      li_skipped = true;
    else if (a.name.term == Term::xml_lang && ascii_iequal(a.value, "x-default"))
      li_default = true;
  }
  text.clear();
  collecting = !li_skipped;
}

void XmpReader::Impl::end_li() {
  collecting = false;
  if (property < 0 || li_skipped) return;
  if (!count_item(text.size())) return;
  // Taken before item_count grows, so it is this item's own index; the first x-default wins.
  if (li_default && default_item == SIZE_MAX) default_item = item_count;
  if (item_count == items.size()) items.emplace_back();
  items[item_count++].assign(text);
}

void XmpReader::Impl::end_property() {
  collecting = false;
  if (property < 0) return;
  const auto slot = static_cast<std::size_t>(property);
  property = -1;
  if (resource) {
    set_text(slot, resource_text);
  } else if (child_elements == 1 && array != ArrayKind::none) {
    set_array(slot);
  } else if (child_elements > 0 || structure_attribute) {
    set_text(slot, {});  // a structure: the property has no value
  } else {
    // Moved, not copied: a text may be megabytes long.
    set_text(slot, {});
    // The set_text call above has marked the slot and emptied its text and list. It added no item,
    // the text being empty, so take_as_item must run again after the swap.
    target_slots[slot].text.swap(text);
    take_as_item(slot);
  }
}

void XmpReader::Impl::set_text(std::size_t slot, std::string_view value) {
  Slot &s = target_slots[slot];
  s.occurred = true;
  s.text.assign(value);
  s.list.clear();
  take_as_item(slot);
}

// A list field given a simple value has it as its one item, which counts
// against the list bound as any item does.
void XmpReader::Impl::take_as_item(std::size_t slot) {
  Slot &s = target_slots[slot];
  if (slot >= field_count || field_table[slot].kind != FieldKind::list || s.text.empty()) return;
  if (!count_item(s.text.size())) return;
  s.list.emplace_back(s.text);
}

bool XmpReader::Impl::count_item(std::size_t size) {
  // The first test keeps size + item_overhead from overflowing, the min keeps the subtraction from
  // wrapping. With a limit of 100, an overhead of 10 and 70 bytes used, a size of 20 fits and 21
  // stops the reading.
  if (size > scan_list_limit - item_overhead ||
      size + item_overhead > scan_list_limit - std::min(list_bytes, scan_list_limit)) {
    too_large = true;
    stop();
    return false;
  }
  list_bytes += size + item_overhead;
  return true;
}

void XmpReader::Impl::set_array(std::size_t slot) {
  Slot &s = target_slots[slot];
  s.occurred = true;
  s.text.clear();
  s.list.clear();
  if (slot < field_count && field_table[slot].kind == FieldKind::list) {
    s.list.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(item_count));
  } else if (array == ArrayKind::alt) {
    // Without an x-default, default_item is SIZE_MAX, so the test fails and the first item is
    // taken.
    if (item_count > 0) s.text = items[default_item < item_count ? default_item : 0];
  } else {
    // A Bag or Seq in a field that is no list is joined: "Ann" and "Bob" give "Ann; Bob".
    for (std::size_t i = 0; i < item_count; ++i) {
      if (i) s.text += "; ";
      s.text += items[i];
    }
  }
}

bool XmpReader::read_extended(std::span<const unsigned char> packet) {
  // A failed read returns before the merge, leaving the main slots as they were.
  if (!impl_->read(packet, impl_->extended)) return false;
  for (std::size_t i = 0; i < field_count; ++i) {
    Impl::Slot &from = impl_->extended[i];
    // A property that occurred in the extended packet wins over the main one, even with an empty
    // value.
    if (!from.occurred) continue;
    Impl::Slot &to = impl_->main[i];
    to.occurred = true;
    std::swap(to.text, from.text);
    std::swap(to.list, from.list);
  }
  return true;
}

void XmpReader::release_large_values() {
  for (Impl::Slot &s : impl_->main) s.clear();
  for (Impl::Slot &s : impl_->extended) s.clear();
}

void XmpReader::fields(TPicMetaData &record) const {
  record.ClearFields();
  for (const FieldInfo &f : field_table) {
    const Impl::Slot &s = impl_->main[static_cast<std::size_t>(f.field)];
    if (!s.occurred) continue;
    switch (f.kind) {
      case FieldKind::text: record.setText(f.field, s.text); break;
      case FieldKind::list:
        for (const std::string &item : s.list) record.list(f.field)->Add(item);
        break;
      case FieldKind::number:
        // Text that is no number leaves the priority unset, as ClearFields left it; a bad date is
        // treated alike.
        if (const auto v = detail::text_to_int(s.text)) record.setPriority(*v);
        break;
      case FieldKind::date:
        if (const auto d = xmp_date(s.text)) record.setDateCreated(*d);
        break;
    }
  }
}

}  // namespace picmeta
