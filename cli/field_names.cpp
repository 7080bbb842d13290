#include "field_names.hpp"

#include <algorithm>
#include <vector>

namespace picmeta::cli {
namespace {

// A name as it is compared: ASCII letters in lower case, digits, and any
// byte above ASCII; nothing else.  "By-line title", "ByLineTitle" and
// "by_line_title" are one name.
std::string folded(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z')
      key += static_cast<char>(u - 'A' + 'a');
    else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80)
      key += c;
  }
  return key;
}

std::string_view xmp_prefix(std::string_view ns) {
  if (ns == xmp_dc) return "dc";
  if (ns == xmp_photoshop) return "photoshop";
  return {};
}

struct Alias {
  std::string key;  // folded
  Field field;
};

// Every name of every field, folded: the one table that field_by_name and
// field_name_like search.  A field of a new kind of name is a row more.
const std::vector<Alias> &aliases() {
  static const std::vector<Alias> table = [] {
    std::vector<Alias> t;
    const auto add = [&t](std::string_view name, Field f) {
      std::string key = folded(name);
      const bool known =
          std::any_of(t.begin(), t.end(), [&key](const Alias &a) { return a.key == key; });
      if (!key.empty() && !known) t.push_back({std::move(key), f});
    };
    for (const FieldInfo &f : field_table) {
      add(f.name, f.field);
      add(f.title, f.field);
      add(f.label, f.field);
      add(std::string(xmp_prefix(f.xmp_namespace)) + ":" + std::string(f.xmp_name), f.field);
    }
    return t;
  }();
  return table;
}

// The optimal string alignment distance: insertions, deletions,
// substitutions and swaps of neighbours, one each.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Every name of every property of the standard, folded.
const std::vector<std::pair<std::string, std::string_view>> &property_aliases() {
  static const std::vector<std::pair<std::string, std::string_view>> table = [] {
    std::vector<std::pair<std::string, std::string_view>> t;
    for (const iptc::Property &p : iptc::properties)
      for (const std::string_view n : {p.id, p.name, p.label}) {
        std::string key = folded(n);
        if (!key.empty() &&
            std::none_of(t.begin(), t.end(), [&](const auto &a) { return a.first == key; }))
          t.emplace_back(std::move(key), p.id);
      }
    return t;
  }();
  return table;
}

std::string_view property_like(std::string_view name) {
  const std::string key = folded(name);
  if (key.empty()) return {};
  const std::size_t most = key.size() <= 4 ? 1 : key.size() <= 8 ? 2 : 3;
  std::string_view best;
  std::size_t best_distance = most + 1;
  for (const auto &[alias, id] : property_aliases()) {
    const std::size_t d = distance(key, alias);
    if (d < best_distance) {
      best_distance = d;
      best = id;
    }
  }
  return best;
}

}  // namespace

std::string_view property_by_name(std::string_view name) {
  const std::string key = folded(name);
  for (const auto &[alias, id] : property_aliases())
    if (alias == key) return id;
  return {};
}

std::optional<Field> field_by_name(std::string_view name) {
  const std::string key = folded(name);
  for (const Alias &a : aliases())
    if (a.key == key) return a.field;
  return std::nullopt;
}

std::string field_name_like(std::string_view name) {
  const std::string key = folded(name);
  if (key.empty()) return {};
  // The start of one field's names only ("Date" for DateCreated).
  std::optional<Field> started;
  bool one = key.size() >= 3;
  for (const Alias &a : aliases()) {
    if (!one || !a.key.starts_with(key)) continue;
    if (started && *started != a.field) one = false;
    started = a.field;
  }
  if (one && started) return std::string(field_info(*started).name);
  // Else the nearest name, when it is a slip of a key or two.
  const std::size_t most = key.size() <= 4 ? 1 : key.size() <= 8 ? 2 : 3;
  std::optional<Field> best;
  std::size_t best_distance = most + 1;
  for (const Alias &a : aliases()) {
    const std::size_t d = distance(key, a.key);
    if (d < best_distance) {
      best_distance = d;
      best = a.field;
    }
  }
  return best ? std::string(field_info(*best).name) : std::string();
}

std::string unknown_field_message(std::string_view name, std::string_view where) {
  std::string message = "unknown field '" + std::string(name) + "'" + std::string(where);
  if (const std::string like = field_name_like(name); !like.empty())
    message += " (did you mean '" + like + "'?)";
  else if (const std::string_view id = property_like(name); !id.empty())
    message += " (did you mean '" + std::string(id) + "'?)";
  message +=
      "\n  The properties of the IPTC standard go by their ids in --json's \"iptc\" (or their\n  "
      "labels), in any case; the fields, as --json or the text output names them:";
  // Their JSON names, in lines of at most 78 columns.
  std::size_t column = 78;
  for (const FieldInfo &f : field_table) {
    const bool last = f.field == field_table.back().field;
    const std::size_t width = f.name.size() + (last ? 0 : 1);
    if (column + 1 + width > 78) {
      message += "\n ";
      column = 1;
    }
    message += ' ';
    message += f.name;
    if (!last) message += ',';
    column += 1 + width;
  }
  return message;
}

}  // namespace picmeta::cli
