// An ordered list of 8-bit strings: Add appends (duplicates kept, never
// sorted), Clear empties, Count and Strings read.
#ifndef PICMETA_STRING_LIST_HPP
#define PICMETA_STRING_LIST_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace picmeta {

class TStringList {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  void Add(std::string s) { items_.push_back(std::move(s)); }
  void Clear() { items_.clear(); }
  std::size_t Count() const { return items_.size(); }
  // The entry at `index`; throws std::out_of_range past the end.
  const std::string &Strings(std::size_t index) const { return items_.at(index); }
  const std::string &operator[](std::size_t index) const { return items_.at(index); }
  // Replaces the entries with those of `other`; this list stays the same object.
  void Assign(const TStringList &other) { items_ = other.items_; }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const std::vector<std::string> &items() const { return items_; }

  friend bool operator==(const TStringList &, const TStringList &) = default;

 private:
  std::vector<std::string> items_;
};

}  // namespace picmeta

#endif
