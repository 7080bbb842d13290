#include "picmeta/sidecars.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <tuple>

namespace picmeta {
namespace {

// The one list of image extensions: a folder walk takes these files, and
// the raw ones among them take a NAME.xmp sidecar of their own even beside
// another image named NAME.
struct Extension {
  std::string_view name;
  bool raw;
};
constexpr Extension extensions[] = {
    {".jpg", false},  {".jpeg", false}, {".jpe", false}, {".tif", false},  {".tiff", false},
    {".dng", true},   {".nef", true},   {".nrw", true},  {".cr2", true},   {".arw", true},
    {".srf", true},   {".sr2", true},   {".orf", true},  {".rw2", true},   {".pef", true},
    {".srw", true},   {".btf", false},  {".jxr", false}, {".wdp", false},  {".psd", false},
    {".psb", false},  {".png", false},  {".jp2", false}, {".jpx", false},  {".webp", false},
    {".heic", false}, {".heif", false}, {".hif", false}, {".avif", false}, {".jxl", false},
    {".gif", false},  {".cr3", true},   {".raf", true}};

constexpr std::string_view sidecar_extension = ".xmp";

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `suffix` is in lower case.
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  return std::equal(name.begin(), name.end(), suffix.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

// A name's extension (from its last dot) in lower case, packed into an
// integer; 0 where it is longer than eight bytes, which no extension known
// here is.  The same key for a name and an extension of the tables means
// the name ends with that extension, in any case.
constexpr std::uint64_t extension_key(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot > 8) return 0;
  std::uint64_t key = 0;
  for (std::size_t i = dot; i < name.size(); ++i)
    key = key << 8 | static_cast<unsigned char>(lower(name[i]));
  return key;
}

// The keys of the extensions, of every one or of the raw ones only; the
// rest of the array is 0, which no name's key is.
constexpr std::array<std::uint64_t, std::size(extensions)> keys_of(bool raw_only) {
  std::array<std::uint64_t, std::size(extensions)> keys{};
  std::size_t n = 0;
  for (const Extension &e : extensions)
    if (e.raw || !raw_only) keys[n++] = extension_key(e.name);
  return keys;
}
constexpr auto image_keys = keys_of(false);
constexpr auto raw_keys = keys_of(true);

bool any_extension(std::string_view name, std::span<const std::uint64_t> keys) {
  const std::uint64_t key = extension_key(name);
  return key != 0 && std::find(keys.begin(), keys.end(), key) != keys.end();
}

// NAME of NAME.EXT: up to the last '.', none without one.
bool stem_of(std::string_view name, std::string_view &stem) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  stem = name.substr(0, dot);
  return true;
}

// The case forms of ".xmp" in the order they are preferred: ".xmp", ".XMP",
// then the mixed forms in byte order.
constexpr int case_forms = 8;
std::string case_form(int i) {
  if (i == 0) return ".xmp";
  if (i == 1) return ".XMP";
  // The six mixed forms: bit 2 for 'x', 1 for 'm', 0 for 'p' in lower case.
  const int m = i - 1;
  std::string s = ".";
  s += (m & 4) ? 'x' : 'X';
  s += (m & 2) ? 'm' : 'M';
  s += (m & 1) ? 'p' : 'P';
  return s;
}
// The rank of a sidecar name's ".xmp" among those forms.
int case_rank(std::string_view name) {
  const std::string_view tail = name.substr(name.size() - 4);
  for (int i = 0; i < case_forms; ++i)
    if (tail == case_form(i)) return i;
  return case_forms;
}

bool regular_at(int dirfd, const std::string &name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Something other than a folder at `name` (following links, as a walk takes
// a link to an image).
bool file_at(int dirfd, const std::string &name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
}

// The first case form of `base` + ".xmp" that is a regular file in the
// folder `dir` (a prefix of a path, ending in '/', or empty).
bool find_form(int dirfd, const std::string &dir, std::string_view base, std::string &found) {
  if (base.size() + sidecar_extension.size() > NAME_MAX) return false;
  for (int i = 0; i < case_forms; ++i) {
    std::string candidate = dir;
    candidate += base;
    candidate += case_form(i);
    if (regular_at(dirfd, candidate)) {
      found = std::move(candidate);
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_image_name(std::string_view name) { return any_extension(name, image_keys); }

bool is_raw_name(std::string_view name) { return any_extension(name, raw_keys); }

bool is_sidecar_name(std::string_view name) {
  return ends_with_ignoring_case(name, sidecar_extension);
}

void pair_sidecars(std::span<const ListedName> listing, SidecarPairs &out) {
  const std::size_t n = listing.size();
  out.sidecar.assign(n, SidecarPairs::none);
  out.consumed.assign(n, false);
  // The sidecars by the name they belong to (their name without ".xmp"),
  // the preferred case form first.
  struct Sidecar {
    std::string_view key;
    int rank;
    std::size_t index;
  };
  std::vector<Sidecar> sidecars;
  // The images' names without their extension, for "another image shares
  // NAME".
  std::vector<std::string_view> stems;
  for (std::size_t i = 0; i < n; ++i) {
    const ListedName &e = listing[i];
    if (e.kind == ListedKind::regular && is_sidecar_name(e.name)) {
      sidecars.push_back(
          {e.name.substr(0, e.name.size() - sidecar_extension.size()), case_rank(e.name), i});
    } else if (e.kind != ListedKind::folder && is_image_name(e.name)) {
      std::string_view stem;
      if (stem_of(e.name, stem)) stems.push_back(stem);
    }
  }
  if (sidecars.empty()) return;
  const auto key_order = [&listing](const Sidecar &a, const Sidecar &b) {
    return std::tie(a.key, a.rank, listing[a.index].name) <
           std::tie(b.key, b.rank, listing[b.index].name);
  };
  std::sort(sidecars.begin(), sidecars.end(), key_order);
  std::sort(stems.begin(), stems.end());
  const auto sidecar_of = [&sidecars](std::string_view key) {
    const auto at =
        std::lower_bound(sidecars.begin(), sidecars.end(), key,
                         [](const Sidecar &s, std::string_view k) { return s.key < k; });
    return at != sidecars.end() && at->key == key ? at->index : SidecarPairs::none;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const ListedName &e = listing[i];
    if (e.kind == ListedKind::folder || !is_image_name(e.name)) continue;
    std::size_t s = sidecar_of(e.name);
    std::string_view stem;
    if (s == SidecarPairs::none && stem_of(e.name, stem)) {
      s = sidecar_of(stem);
      if (s != SidecarPairs::none && !is_raw_name(e.name)) {
        const auto [first, last] = std::equal_range(stems.begin(), stems.end(), stem);
        if (last - first > 1) s = SidecarPairs::none;  // another image is NAME.*
      }
    }
    if (s == SidecarPairs::none) continue;
    out.sidecar[i] = s;
    out.consumed[s] = true;
  }
}

std::string find_sidecar_at(int dirfd, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  const std::string_view base = path.substr(dir.size());
  // Only an image has a sidecar (an .xmp file named on its own is read as
  // itself).
  if (base.empty() || !is_image_name(base)) return {};
  std::string found;
  if (find_form(dirfd, dir, base, found)) return found;
  std::string_view stem;
  if (!stem_of(base, stem) || !find_form(dirfd, dir, stem, found)) return {};
  if (is_raw_name(base)) return found;
  // NAME.xmp of an image that is not raw: only when no other image is NAME.*.
  for (const Extension &extension : extensions) {
    for (const bool up : {false, true}) {
      std::string other = dir;
      other += stem;
      for (const char c : extension.name) other += up ? upper(c) : c;
      if (std::string_view(other).substr(dir.size()) == base) continue;
      if (stem.size() + extension.name.size() <= NAME_MAX && file_at(dirfd, other)) return {};
    }
  }
  return found;
}

}  // namespace picmeta
