// The container walkers over any bytes of any length: pixmark_find_memory,
// and the same bytes as a file read in blocks whose sizes come from the
// input.
//
// Besides "no crash", it checks what a caller relies on: a known
// container name; every part within its bound (IIM 64 KiB a place, the
// IIM block 1 MiB, the stored digest 256 bytes, XMP and the extended sets
// together PIXMARK_XMP_LIMIT, an XMP packet file PIXMARK_XMP_FILE_LIMIT, no
// more places than there are names); a
// present IIM place never empty; GUIDs of 32 characters; that looking for
// IIM alone or XMP alone finds the same as looking for both (unless one of
// them reached the file's decompression budget); that looking for EXIF as
// well changes nothing else, even where the budget was reached, and gives
// the tags it gives alone, each within PIXMARK_EXIF_VALUE_LIMIT; and that
// the file read in blocks of any size gives exactly what memory gives.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "collect.hpp"
#include "file_input.hpp"
#include "found.hpp"
#include "pixmark/pixmark.h"
#include "reader.hpp"

namespace {

using pixmark::detail::max_view;

void append(std::string &out, const char *name, const unsigned char *data, std::size_t size) {
  out += name;
  out += std::to_string(size);
  out += ':';
  out.append(reinterpret_cast<const char *>(data), size);
  out += '\n';
}

// Everything a context holds, as one comparable text; checks the bounds.
std::string iim_parts(const pixmark_found *f) {
  std::string out = pixmark_found_container(f);
  out += '\n';
  const unsigned char *data = nullptr;
  std::size_t size = 0;
  if (pixmark_found_iim(f, &data, &size)) {
    FUZZ_CHECK(size > 0 && size <= PIXMARK_IPTC_LIMIT);
    append(out, "iim", data, size);
  } else {
    FUZZ_CHECK(data == nullptr && size == 0);
  }
  const std::size_t places = pixmark_found_elsewhere_count(f);
  FUZZ_CHECK(places <= 5);
  for (std::size_t i = 0; i < places; ++i) {
    const char *location = nullptr;
    FUZZ_CHECK(pixmark_found_elsewhere(f, i, &location, &data, &size) == 1);
    FUZZ_CHECK(location && size > 0 && size <= PIXMARK_IPTC_LIMIT);
    append(out, location, data, size);
  }
  if (pixmark_found_iim_block(f, &data, &size)) {
    FUZZ_CHECK(size <= pixmark::detail::iim_block_limit);
    append(out, "block", data, size);
  }
  if (pixmark_found_stored_digest(f, &data, &size)) {
    FUZZ_CHECK(size <= pixmark::detail::digest_limit);
    append(out, "digest", data, size);
  }
  return out;
}

constexpr unsigned exif_tags[] = {
    PIXMARK_EXIF_IMAGE_DESCRIPTION,     PIXMARK_EXIF_COPYRIGHT,
    PIXMARK_EXIF_DATE_TIME_ORIGINAL,    PIXMARK_EXIF_OFFSET_TIME_ORIGINAL,
    PIXMARK_EXIF_SUB_SEC_TIME_ORIGINAL, PIXMARK_EXIF_IMAGE_UNIQUE_ID};

std::string exif_parts(const pixmark_found *f) {
  std::string out;
  for (const unsigned tag : exif_tags) {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    if (pixmark_found_exif_tag(f, tag, &data, &size)) {
      FUZZ_CHECK(size <= PIXMARK_EXIF_VALUE_LIMIT && (data || size == 0));
      append(out, std::to_string(tag).c_str(), data, size);
    } else {
      FUZZ_CHECK(data == nullptr && size == 0);
    }
  }
  return out;
}

std::string xmp_parts(const pixmark_found *f) {
  std::string out;
  const unsigned char *data = nullptr;
  std::size_t size = 0, total = 0;
  if (pixmark_found_xmp(f, &data, &size)) {
    total += size;
    append(out, "xmp", data, size);
  }
  for (std::size_t i = 0; i < pixmark_found_extended_xmp_count(f); ++i) {
    const char *guid = nullptr;
    FUZZ_CHECK(pixmark_found_extended_xmp(f, i, &guid, &data, &size) == 1);
    FUZZ_CHECK(guid && std::strlen(guid) == 32 && size > 0);
    total += size;
    append(out, guid, data, size);
  }
  // A file that is an XMP packet is its packet, up to a limit of its own.
  const bool packet_file = std::string_view(pixmark_found_container(f)) == "xmp";
  FUZZ_CHECK(total <= (packet_file ? PIXMARK_XMP_FILE_LIMIT : PIXMARK_XMP_LIMIT));
  return out;
}

// The same bytes as a file, read through the walkers in blocks of sizes
// taken from the input; `full` is what memory gave.
void check_file(const std::uint8_t *data, std::size_t size, const std::string &full,
                const std::string &exif) {
  static const auto buffer = std::make_unique<unsigned char[]>(max_view);
  static pixmark::detail::Found found;
  found.want_exif = true;
  const int fd = fuzz_input::file_of(data, size, "fuzz-container");

  const std::uint32_t h = fuzz_input::choices(data, size);
  const pixmark::detail::ReadPlan plan = fuzz_input::plan(h, size);
  pixmark::detail::Reader in(fd, size, buffer.get(), plan);
  FUZZ_CHECK(pixmark::detail::find_all(in, found) == PIXMARK_OK);

  // Handed out as the C interface hands them out.
  std::string got = pixmark::detail::container_name(found.container);
  got += '\n';
  if (found.iim.sink.size() > 0) append(got, "iim", found.iim.sink.data(), found.iim.sink.size());
  for (std::size_t i = 0; i < found.elsewhere_count(); ++i) {
    const auto &place = found.elsewhere_at(i);
    append(got, place.location, place.iim.sink.data(), place.iim.sink.size());
  }
  for (const auto &[name, slot] :
       {std::pair<const char *, const pixmark::detail::Slot *>{"block", &found.iim_block},
        {"digest", &found.digest},
        {"xmp", &found.xmp}})
    if (slot->present) append(got, name, slot->sink.data(), slot->sink.size());
  for (std::size_t i = 0; i < found.extended.count(); ++i) {
    const auto set = found.extended.data(i);
    append(got, found.extended.guid(i), set.data(), set.size());
  }
  FUZZ_CHECK(got == full);
  std::string exif_got;
  for (const unsigned tag : exif_tags)
    if (const pixmark::detail::Slot *value = found.exif_value(tag); value->present)
      append(exif_got, std::to_string(tag).c_str(), value->sink.data(), value->sink.size());
  FUZZ_CHECK(exif_got == exif);

  // Through the C entry, whose context sizes each first read by the input
  // before: the same.
  static pixmark_found *const context = pixmark_found_new();
  FUZZ_CHECK(context && pixmark_find_fd(context, fd, nullptr) == PIXMARK_OK);
  FUZZ_CHECK(iim_parts(context) + xmp_parts(context) == full);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Contexts kept for the run, as a batch keeps one per thread: what a file
  // leaves behind must not change the next one's result.
  static pixmark_found *const both = pixmark_found_new();
  static pixmark_found *const iim = pixmark_found_new();
  static pixmark_found *const xmp = pixmark_found_new();
  static pixmark_found *const all = pixmark_found_new();
  static pixmark_found *const exif = pixmark_found_new();
  static const bool wants_set = pixmark_found_want(iim, PIXMARK_WANT_IIM) == PIXMARK_OK &&
                                pixmark_found_want(xmp, PIXMARK_WANT_XMP) == PIXMARK_OK &&
                                pixmark_found_want(all, PIXMARK_WANT_IIM | PIXMARK_WANT_XMP |
                                                            PIXMARK_WANT_EXIF) == PIXMARK_OK &&
                                pixmark_found_want(exif, PIXMARK_WANT_EXIF) == PIXMARK_OK;
  FUZZ_CHECK(both && iim && xmp && all && exif && wants_set);

  FUZZ_CHECK(pixmark_find_memory(both, data, size) == PIXMARK_OK);
  const std::string_view container = pixmark_found_container(both);
  static constexpr std::string_view names[] = {"jpeg", "tiff", "bigtiff", "jxr",  "psd",
                                               "png",  "webp", "avif",    "heif", "jxl",
                                               "jp2",  "gif",  "cr3",     "xmp",  "other"};
  FUZZ_CHECK(std::find(std::begin(names), std::end(names), container) != std::end(names));
  const std::string iim_found = iim_parts(both);
  const std::string xmp_found = xmp_parts(both);

  FUZZ_CHECK(pixmark_found_limits(both) == 0 ||
             pixmark_found_limits(both) == PIXMARK_LIMIT_INFLATE);

  // The decompression budget is the file's, whatever is looked for: a find
  // that reached it may have passed over what a narrower one found.
  FUZZ_CHECK(pixmark_find_memory(iim, data, size) == PIXMARK_OK);
  const bool limited = pixmark_found_limits(both) != 0 || pixmark_found_limits(iim) != 0;
  FUZZ_CHECK(limited || iim_parts(iim) == iim_found);
  FUZZ_CHECK(xmp_parts(iim).empty());
  FUZZ_CHECK(pixmark_find_memory(xmp, data, size) == PIXMARK_OK);
  FUZZ_CHECK(limited || pixmark_found_limits(xmp) != 0 || xmp_parts(xmp) == xmp_found);
  FUZZ_CHECK(pixmark_found_elsewhere_count(xmp) == 0);

  FUZZ_CHECK(exif_parts(both).empty());

  // EXIF as well: the same decompressions (an EXIF place holds IIM too), so
  // everything else is the same even where the budget was reached.
  FUZZ_CHECK(pixmark_find_memory(all, data, size) == PIXMARK_OK);
  FUZZ_CHECK(iim_parts(all) + xmp_parts(all) == iim_found + xmp_found);
  FUZZ_CHECK((pixmark_found_limits(all) & PIXMARK_LIMIT_INFLATE) == pixmark_found_limits(both));
  FUZZ_CHECK((pixmark_found_limits(all) & ~(PIXMARK_LIMIT_INFLATE | PIXMARK_LIMIT_EXIF)) == 0);
  const std::string exif_found = exif_parts(all);
  FUZZ_CHECK(pixmark_find_memory(exif, data, size) == PIXMARK_OK);
  FUZZ_CHECK(pixmark_found_limits(exif) != 0 || pixmark_found_limits(all) != 0 ||
             exif_parts(exif) == exif_found);
  FUZZ_CHECK(pixmark_found_elsewhere_count(exif) == 0 && xmp_parts(exif).empty());

  check_file(data, size, iim_found + xmp_found, exif_found);
  return 0;
}
