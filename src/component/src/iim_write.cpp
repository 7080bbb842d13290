#include "iim_write.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "picmeta/TPicMetaData.hpp"
#include "picmeta/text.hpp"

namespace picmeta::detail {
namespace {

constexpr std::string_view utf8_declaration = "\x1B%G";

struct Dataset {
  unsigned record;
  unsigned number;
  std::size_t offset;  // of the 0x1C tag marker
  std::size_t size;    // the whole dataset
  std::size_t value;   // offset of the value
};

// The datasets of `b` from its start, as long as they are whole; `end`
// gets where the last one ends.
std::vector<Dataset> datasets(std::span<const unsigned char> b, std::size_t &end) {
  std::vector<Dataset> out;
  std::size_t pos = 0;
  while (b.size() - pos >= 5 && b[pos] == 0x1C) {
    std::size_t header = 5;
    std::uint64_t length = std::uint64_t{b[pos + 3]} << 8 | b[pos + 4];
    if (length & 0x8000) {
      // Extended length: the next (length & 0x7FFF) bytes hold it.
      const std::size_t n = length & 0x7FFF;
      if (n > 8 || b.size() - pos - 5 < n) break;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = length << 8 | b[pos + 5 + i];
      header += n;
    }
    if (b.size() - pos - header < length) break;
    out.push_back(
        {b[pos + 1], b[pos + 2], pos, header + static_cast<std::size_t>(length), pos + header});
    pos += header + static_cast<std::size_t>(length);
  }
  end = pos;
  return out;
}

void put_dataset(std::string &out, unsigned record, unsigned number, std::string_view value) {
  out += '\x1C';
  out += static_cast<char>(record);
  out += static_cast<char>(number);
  // Every value written here is below IIM's 32767-byte standard length.
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
}

// The record-2 datasets that hold binary data, never text.
bool binary_dataset(unsigned number) {
  return number == 0 || number == 125 || (number >= 200 && number <= 202);
}

std::vector<std::string> iim_values(const FieldInfo &f, const TPicMetaData &values) {
  std::vector<std::string> out;
  if (!values.Has(f.field)) return out;
  switch (f.kind) {
    case FieldKind::text: out.emplace_back(cut_utf8(values.text(f.field), f.iim_max_length)); break;
    case FieldKind::list:
      for (const std::string &e : *values.list(f.field))
        out.emplace_back(cut_utf8(e, f.iim_max_length));
      break;
    case FieldKind::date: {
      std::string iso = iso_date(values.DateCreated());
      out.push_back(iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2));
      break;
    }
    case FieldKind::number: out.push_back(std::to_string(values.Priority())); break;
  }
  return out;
}

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back to the start of the character that the cut falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void iim_cut(const TPicMetaData &values, TPicMetaData &out) {
  out.Assign(values);
  for (const FieldInfo &f : field_table) {
    if (f.kind == FieldKind::text) {
      out.setText(f.field, cut_utf8(values.text(f.field), f.iim_max_length));
    } else if (f.kind == FieldKind::list) {
      TStringList cut;
      for (const std::string &e : *values.list(f.field))
        cut.Add(std::string(cut_utf8(e, f.iim_max_length)));
      out.list(f.field)->Assign(cut);
    }
  }
}

std::string compose_iim(std::span<const unsigned char> old,
                        const std::array<bool, field_count> &fields, const TPicMetaData &values,
                        const std::vector<IimDatasets> &extra) {
  std::size_t end = 0;
  const std::vector<Dataset> all = datasets(old, end);
  const auto bytes_of = [&](std::size_t from, std::size_t n) {
    return std::string_view(reinterpret_cast<const char *>(old.data()) + from, n);
  };

  // The datasets of record 2 to replace, and their new values.
  std::array<bool, 256> replace{};
  std::array<std::vector<std::string>, 256> new_values;
  for (const FieldInfo &f : field_table)
    if (fields[static_cast<std::size_t>(f.field)]) {
      replace[f.dataset] = true;
      new_values[f.dataset] = iim_values(f, values);
    }
  for (const IimDatasets &e : extra) {
    replace[e.dataset] = true;
    new_values[e.dataset] = e.values;
  }

  bool declared_utf8 = false, has_record2 = false;
  std::array<bool, 256> present{};
  for (const Dataset &d : all) {
    if (d.record == 1 && d.number == 90 &&
        bytes_of(d.value, d.offset + d.size - d.value) == utf8_declaration)
      declared_utf8 = true;
    if (d.record == 2) {
      has_record2 = true;
      present[d.number] = true;
    }
  }

  std::string out;
  out.reserve(old.size() + 1024);
  bool wrote_declaration = false;
  std::array<bool, 256> written{};
  const auto write_dataset = [&](unsigned n) {
    for (const std::string &v : new_values[n]) put_dataset(out, 2, static_cast<std::uint8_t>(n), v);
    written[n] = true;
  };
  const auto declare = [&] {
    if (!wrote_declaration) put_dataset(out, 1, 90, utf8_declaration);
    wrote_declaration = true;
  };
  // New datasets (those not in the block yet) whose number is below
  // `limit`.  Those below an earlier limit are written already: only the
  // numbers from there on are looked at.
  unsigned scanned = 0;
  const auto write_new_below = [&](unsigned limit) {
    if (!has_record2) {
      bool any = false;
      for (unsigned n = 0; n < 256; ++n) any = any || (replace[n] && !new_values[n].empty());
      if (!any) return;
      // A record 2 starts with its version, 4.
      put_dataset(out, 2, 0, std::string_view("\x00\x04", 2));
      has_record2 = true;
    }
    for (unsigned n = scanned; n < limit && n < 256; ++n)
      if (replace[n] && !present[n] && !written[n]) write_dataset(n);
    scanned = std::max(scanned, limit);
  };

  for (const Dataset &d : all) {
    if (!wrote_declaration && (d.record > 1 || (d.record == 1 && d.number >= 90))) declare();
    if (d.record == 1 && d.number == 90) continue;  // declared above, once
    if (d.record == 2) {
      write_new_below(d.number);
      if (replace[d.number]) {
        if (!written[d.number]) write_dataset(d.number);
        continue;
      }
      if (!declared_utf8 && !binary_dataset(d.number)) {
        const std::string_view value = bytes_of(d.value, d.offset + d.size - d.value);
        if (!is_utf8(value)) {
          const std::string text = to_utf8(value);
          if (text.size() < 0x8000) {
            put_dataset(out, 2, d.number, text);
            continue;
          }
        }
      }
    } else if (d.record > 2) {
      write_new_below(256);
    }
    out.append(bytes_of(d.offset, d.size));
  }
  declare();
  write_new_below(256);
  out.append(bytes_of(end, old.size() - end));
  return out;
}

}  // namespace picmeta::detail
