// Finding IIM and XMP in every container (pixmark_find_*): a table of files
// built in code, one or more per container, each with everything it must
// give (container, IIM at the standard place and elsewhere, IIM block,
// stored digest, XMP, extended XMP sets); a table of broken and hostile
// files, run in a child under alarm(); the samples' XMP places; the same
// results when a file is read in blocks of any size; and the number of
// reads, which does not grow with the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "collect.hpp"
#include "container_builder.hpp"
#include "found.hpp"
#include "hostile_files.hpp"
#include "pixmark/pixmark.hpp"
#include "reader.hpp"
#include "test_support.hpp"

namespace {

using namespace testing_containers;
using testing_jpeg::app13;
using testing_jpeg::iim;
using testing_jpeg::jpeg;
using testing_jpeg::resource;
using testing_jpeg::segment;
namespace fs = std::filesystem;

// --- what a find gives, as one comparable text ------------------------------

std::string show(std::span<const unsigned char> b) {
  // Printable ASCII stays as it is and other bytes become \xNN. The backslash is escaped too (as
  // \x5C), so a stored backslash cannot look like an escape, and two different byte strings never
  // give the same text. Comparing the texts is therefore as strict as comparing the bytes.
  std::string s;
  for (unsigned char c : b) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      s += static_cast<char>(c);
    } else {
      // Holds a backslash, an x, two hex digits and the closing zero. The loop variable is
      // unsigned, so its value is at most 255 and %02X never needs a third digit.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

// What one find should give. An empty optional means the part is not there, while an optional
// holding empty Bytes means it is there with no bytes. The tables fill this by position, so the
// order of the members matters, and trailing parts that a row leaves out keep their defaults.
struct Expected {
  std::string container{};
  std::optional<Bytes> iim{};
  std::vector<std::pair<std::string, Bytes>> elsewhere{};
  std::optional<Bytes> block{};
  std::optional<Bytes> digest{};
  std::optional<Bytes> xmp{};
  std::vector<std::pair<std::string, Bytes>> extended{};  // GUID, set
  unsigned limits = 0;                                    // PIXMARK_LIMIT_* bits
};

// Writes one line for each part that is there, in a fixed order, with its size in front of its
// bytes. Both overloads and find_with_plan end up here, so results from memory, from a descriptor
// and from the walkers can be compared as plain strings, and a failing test prints a readable
// difference.
std::string describe(const Expected &e) {
  std::ostringstream s;
  s << "container " << e.container << "\n";
  // A part that is absent writes no line at all, but one that is present and empty writes its name
  // and "[0]". An empty 0x0404 block can be told from a missing one only by this.
  const auto part = [&s](const char *name, const std::optional<Bytes> &b) {
    if (b) s << name << " [" << b->size() << "] " << show(*b) << "\n";
  };
  part("iim", e.iim);
  for (const auto &[location, b] : e.elsewhere)
    s << "elsewhere " << location << " [" << b.size() << "] " << show(b) << "\n";
  part("block", e.block);
  part("digest", e.digest);
  part("xmp", e.xmp);
  for (const auto &[guid, b] : e.extended)
    s << "extended " << guid << " [" << b.size() << "] " << show(b) << "\n";
  // Left out when no limit was hit, so that rows which do not concern limits need not mention
  // them. A limit hit unexpectedly still adds the line and makes the comparison fail.
  if (e.limits != 0) s << "limits " << e.limits << "\n";
  return s.str();
}

// Turns a view into bytes of its own, as Expected holds Bytes and not spans.
Bytes copy(std::span<const unsigned char> b) { return Bytes(b.begin(), b.end()); }

// Rebuilds an Expected from the finder's accessors and lets the other overload write it, so the
// real and the wanted result go through the same formatting. Items found elsewhere and extended
// sets keep the finder's order, which makes that order part of what the tests check.
std::string describe(const pixmark::Finder &f) {
  Expected e;
  e.container = f.container();
  // The IIM counts as absent when it is empty, whereas the block, the digest and the XMP below
  // each have a has_ call. For an empty 0x0404 block this gives no iim line, but a line for a
  // block of size 0.
  if (!f.iim().empty()) e.iim = copy(f.iim());
  for (std::size_t i = 0; i < f.elsewhere_count(); ++i)
    e.elsewhere.emplace_back(f.elsewhere_location(i), copy(f.elsewhere(i)));
  if (f.has_iim_block()) e.block = copy(f.iim_block());
  if (f.has_stored_digest()) e.digest = copy(f.stored_digest());
  if (f.has_xmp()) e.xmp = copy(f.xmp());
  for (std::size_t i = 0; i < f.extended_xmp_count(); ++i)
    e.extended.emplace_back(f.extended_xmp_guid(i), copy(f.extended_xmp(i)));
  e.limits = f.limits();
  return describe(e);
}

// Uses a new Finder for each call, so nothing of an earlier file can reach the result. A failure
// gives "status N", which never equals a description, because those start with "container".
std::string find_in_memory(const Bytes &data) {
  pixmark::Finder finder;
  const pixmark_status status = finder.memory(data);
  return status == PIXMARK_OK ? describe(finder) : "status " + std::to_string(status);
}

// The same through pixmark_find_fd, from a file in memory (memfd).
using test_support::MemFile;

// Goes through a real descriptor, so the library has to read the file in pieces instead of seeing
// it all in memory. The MemFile is declared before the finder and so outlives it, which keeps the
// descriptor open for the whole find.
std::string find_in_file(const Bytes &data) {
  const MemFile file(data);
  pixmark::Finder finder;
  const pixmark_status status = finder.descriptor(file.fd());
  return status == PIXMARK_OK ? describe(finder) : "status " + std::to_string(status);
}

// Through the walkers with a reader of the plan given, as the C entries
// use them; `reads` gets the read calls made.
std::string find_with_plan(int fd, std::uint64_t size, pixmark::detail::ReadPlan plan,
                           unsigned *reads = nullptr, bool *exhausted = nullptr) {
  // The reader gets only a bare pointer into this buffer. Declaring the buffer first means that it
  // is destroyed after both the reader and the found parts.
  std::vector<unsigned char> buffer(pixmark::detail::max_view);
  pixmark::detail::Reader in(fd, size, buffer.data(), plan);
  pixmark::detail::Found found;
  const std::int32_t status = pixmark::detail::find_all(in, found);
  // Both outputs are written before the status is looked at, so a caller also gets them for a find
  // that failed.
  if (reads) *reads = in.reads();
  if (exhausted) *exhausted = in.exhausted();
  if (status != PIXMARK_OK) return "status " + std::to_string(status);
  // Handed out as the C interface does.
  Expected e;
  e.container = pixmark::detail::container_name(found.container);
  // Follows the same rules as describe(const pixmark::Finder &): the IIM is judged by its size,
  // the other parts by their present flags. The two must change together, or the block size tests
  // would report differences that come only from the formatting.
  if (found.iim.sink.size() > 0) e.iim = copy(found.iim.sink.view());
  for (std::size_t i = 0; i < found.elsewhere_count(); ++i)
    e.elsewhere.emplace_back(found.elsewhere_at(i).location,
                             copy(found.elsewhere_at(i).iim.sink.view()));
  if (found.iim_block.present) e.block = copy(found.iim_block.sink.view());
  if (found.digest.present) e.digest = copy(found.digest.sink.view());
  if (found.xmp.present) e.xmp = copy(found.xmp.sink.view());
  for (std::size_t i = 0; i < found.extended.count(); ++i)
    e.extended.emplace_back(found.extended.guid(i), copy(found.extended.data(i)));
  e.limits = found.limits;
  return describe(e);
}

// The plan with its default read sizes and the library's own bound on the number of reads. The
// tests that count reads use it; those that cut the file at odd places give their own small sizes
// instead.
pixmark::detail::ReadPlan find_plan() {
  pixmark::detail::ReadPlan plan;
  plan.max_reads = pixmark::detail::max_reads;
  return plan;
}

// --- payloads -------------------------------------------------------------

const Bytes records = cat({iim(120, "the caption"), iim(25, "one"), iim(25, "two")});
// These two differ from `records` and from each other, so a result shows which of several places
// its bytes came from.
const Bytes other = iim(90, "Ulm");
const Bytes third = iim(101, "Germany");
// Sixteen bytes, the length of an MD5 digest. The fill value differs from the 1 and 2 that fill
// the other digests in the PSD row, so taking the wrong one shows up.
const Bytes digest16 = Bytes(16, 0xD5);
const Bytes packet = bytes(
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    "<?xpacket end='w'?>");

// Fills up with zeros to a whole number of 4-byte words: 5 bytes become 8, 8 stay 8 and 0 stays 0.
// A TIFF value of type LONG is counted in words, so data of any other length could not be given an
// exact count.
Bytes padded4(Bytes b) {
  b.resize((b.size() + 3) / 4 * 4, 0);
  return b;
}
// Reverses the bytes in each 4-byte word, so 1C 02 05 00 becomes 00 05 02 1C. The padding comes
// first, since otherwise the last reversal could run past the end of the vector.
Bytes swapped_words(const Bytes &b) {
  Bytes out = padded4(b);
  for (std::size_t i = 0; i < out.size(); i += 4)
    std::reverse(out.begin() + i, out.begin() + i + 4);
  return out;
}

// An EXIF payload: the six-byte identifier, then a TIFF whose only entry is 33723. The explicit
// length 6 is needed because a string view made from the bare literal would stop at its first zero
// byte. The offsets inside count from the TIFF header, not from the identifier.
Bytes exif_block(const Bytes &iim_data) {
  return cat({bytes(std::string_view("Exif\0\0", 6)),
              tiff({{33723, 7, iim_data.size(), iim_data}}, {Order::big})});
}

// An APP1 segment starts with an identifier that tells EXIF, XMP and extended XMP apart, so this
// one function builds all three kinds.
Bytes app1(std::string_view id, const Bytes &payload) {
  return segment(0xE1, cat({bytes(id), payload}));
}
// The identifier is 28 characters and a closing zero that belongs to it, hence the 29. Without the
// explicit length the zero would be lost, and the packet would follow the address directly.
Bytes xmp_segment(const Bytes &p) {
  return app1(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), p);
}
// Lays out one piece of an extended set: the identifier (34 characters and its zero), the GUID,
// the length of the whole set, this piece's offset in it, and the bytes. Nothing checks that total
// and offset fit the bytes, which lets tests build sets with gaps, overlaps or false totals.
Bytes extension_segment(std::string_view guid, std::uint32_t total, std::uint32_t offset,
                        const Bytes &chunk_data) {
  return app1(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35),
              cat({bytes(guid), be32(total), be32(offset), chunk_data}));
}
// Each GUID is 32 characters, the fixed width of the field in an extension segment. The set's
// total length follows directly, so a shorter one would shift all the fields after it.
constexpr std::string_view guid_a = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view guid_b = "FEDCBA9876543210FEDCBA9876543210";

// `size` goes in as the room available and comes back as the bytes written, hence the resize at
// the end. Quality 1 keeps the work small, which matters for the row that compresses 64 MiB.
Bytes brotli(const Bytes &data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size);
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data()))
    throw std::runtime_error("BrotliEncoderCompress");
  out.resize(size);
  return out;
}

// A HEIF/AVIF file: ftyp, a meta box with `items` and `locations` (offsets
// of method 0 count from `mdat_data`'s start, which this puts right), an
// idat box, then mdat.
Bytes heif(std::string_view brand, const std::vector<Bytes> &items,
           std::vector<ItemLocation> locations, const Bytes &idat, const Bytes &mdat_data) {
  // Builds everything in front of mdat. It works on a copy of the locations, since it is called
  // twice and must start from the caller's offsets each time. Only method 0 extents are moved;
  // those of method 1 count from the idat box and hold wherever the file's parts lie.
  const auto build = [&](std::uint32_t mdat_at) {
    std::vector<ItemLocation> placed = locations;
    for (ItemLocation &l : placed)
      if (l.method == 0)
        for (Extent &e : l.extents) e.offset += mdat_at;
    Bytes entries;
    for (const Bytes &i : items) entries.insert(entries.end(), i.begin(), i.end());
    // Version 0 of iinf has a 16-bit item count. The iinf() helper takes only an initializer list,
    // and the items come as a vector here, so the box is put together by hand.
    Bytes count;
    put(count, items.size(), 2, true);
    const Bytes meta = full_box(
        "meta", 0,
        cat({full_box("hdlr", 0, cat({be32(0), bytes("pict"), Bytes(13, 0)})),
             full_box("iinf", 0, cat({count, entries})), iloc(placed), box("idat", idat)}));
    return cat({heif_ftyp(brand), meta});
  };
  // The first build only measures. iloc offsets are always 4 bytes wide, so the length does not
  // depend on their values and the second build has the same size. The 8 skips the header of mdat:
  // with a head of 300 bytes, an extent at offset 4 is written as 312.
  const std::size_t head = build(0).size();
  return cat({build(static_cast<std::uint32_t>(head + 8)), box("mdat", mdat_data)});
}

// --- the table of files ---------------------------------------------------------

struct Row {
  // The title, from which the test's name is made as well, with characters that are not letters or
  // digits replaced.
  const char *name;
  // A function and not the bytes themselves, so that each file is built when its test runs and not
  // when the table is listed. Some of the hostile files are large.
  std::function<Bytes()> make;
  Expected expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the raw bytes of the Row object.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// One row per structure, with what must come out of it. The order matters at both ends:
// NothingOfAFileStaysForTheNext takes the first row as a file rich in metadata and the last as one
// with none. New rows therefore belong in between.
std::vector<Row> rows() {
  // A local variable, so the lambdas using it capture by value to keep it after this function
  // returns. `records`, `packet` and the like are at namespace scope and need no capture.
  const Bytes resources_other = cat({resource(0x0404, other), resource(0x0425, digest16)});
  return {
      // TIFF and its kin
      {"TIFF little-endian: 33723, the resources of 34377, XMP in 700",
       [=] {
         // The two IIM places give different bytes: 33723 is the standard one, so the 0x0404 block
         // inside 34377 is listed as elsewhere. The digest still comes from 34377, as 33723 holds
         // bare IIM with no resource around it.
         return tiff({{700, 1, packet.size(), packet},
                      {33723, 7, records.size(), records},
                      {34377, 1, resources_other.size(), resources_other}});
       },
       {"tiff", records, {{"IFD0/34377/8BIM-0404", other}}, records, digest16, packet}},
      {"TIFF big-endian: 33723 as LONG words stored byte-swapped",
       [] {
         // The IIM comes out in its right order, while the block is expected exactly as stored,
         // still swapped. Code that needs the file's own bytes must use the block, and code that
         // parses records must use the IIM.
         const Bytes s = swapped_words(records);
         return tiff({{33723, 4, s.size() / 4, s}}, {Order::big});
       },
       {"tiff", padded4(records), {}, swapped_words(records)}},
      {"TIFF: 33723 as LONG in file order (as Photoshop writes it) is taken as it is",
       [] {
         const Bytes p = padded4(records);
         return tiff({{33723, 4, p.size() / 4, p}});
       },
       {"tiff", padded4(records), {}, padded4(records)}},
      {"TIFF: of two 33723 entries the first counts",
       [] {
         return tiff({{33723, 7, records.size(), records}, {33723, 7, other.size(), other}});
       },
       {"tiff", records, {}, records}},
      {"TIFF: a 33723 whose value runs past the end is skipped, the next one counts",
       [] {
         // tiff() writes the count as given and does not compare it with the data, so the entry
         // can claim 100,000 bytes when only a few are there.
         return tiff({{33723, 7, 100000, records}, {33723, 7, other.size(), other}});
       },
       {"tiff", other, {}, other}},
      {"TIFF: an entry of a type TIFF does not define is skipped",
       [] {
         return tiff({{33723, 99, records.size(), records}, {33723, 1, other.size(), other}});
       },
       {"tiff", other, {}, other}},
      {"TIFF: IFD0 at the end of the file, after 100 KB of image data",
       [] {
         // The header takes 8 bytes and the gap 100,000, so IFD0 starts at offset 100,008 and can
         // be reached only by following the pointer in the header.
         return tiff({{33723, 7, records.size(), records}}, {Order::little, false, 100000});
       },
       {"tiff", records, {}, records}},
      {"TIFF: IIM only in 34377 is IIM elsewhere, and no IIM block",
       [=] {
         return tiff({{34377, 7, resources_other.size(), resources_other}});
       },
       {"tiff", std::nullopt, {{"IFD0/34377/8BIM-0404", other}}, std::nullopt, digest16}},
      {"BigTIFF: an 8-byte 33723 in its entry, XMP at an offset",
       [] {
         // In BigTIFF the value field of an entry is 8 bytes wide, so these 8 bytes are stored in
         // the entry itself. In a classic TIFF the field has 4 bytes and the same value would be
         // stored after the IFD. The packet is too long for either.
         const Bytes small = iim(5, "abc");
         return tiff({{33723, 7, small.size(), small}, {700, 7, packet.size(), packet}},
                     {Order::big, true});
       },
       {"bigtiff", iim(5, "abc"), {}, iim(5, "abc"), std::nullopt, packet}},
      {"JPEG XR: the TIFF-like directory after II BC 01",
       [] {
         // Only the version number in bytes 2 and 3 is replaced. The directory offset after it
         // stays, so the rest reads as an ordinary TIFF directory.
         Bytes b = tiff({{33723, 1, records.size(), records}});
         b[2] = 0xBC;
         b[3] = 0x01;
         return b;
       },
       {"jxr", records, {}, records}},
      {"ORF (IIRO): a TIFF",
       [] {
         Bytes b = tiff({{33723, 7, records.size(), records}});
         b[2] = 'R';
         b[3] = 'O';
         return b;
       },
       {"tiff", records, {}, records}},
      // PSD
      {"PSD: 0x0404 blocks joined, the first 0x0424, the last 8BIM 0x0425",
       [] {
         // The IIM joins the first and the third 0x0404 block, as the second has the signature
         // MeSa and not 8BIM. The IIM block is only the first of them, not the joined bytes. The
         // digest with signature PHUT comes last but does not count, so the 8BIM one before it is
         // the result.
         return psd(cat({resource(0x0404, records), resource(0x0425, Bytes(16, 1)),
                         resource(0x0424, packet), resource(0x0404, other, "MeSa"),
                         resource(0x0404, third, "8BIM", "odd"), resource(0x0424, bytes("second")),
                         resource(0x0425, digest16), resource(0x0425, Bytes(16, 2), "PHUT")}));
       },
       {"psd", cat({records, third}), {}, records, digest16, packet}},
      // PNG
      {"PNG: raw IIM in zTXt, resources in a tEXt 8bim profile, eXIf, compressed iTXt XMP",
       [=] {
         return png({ztxt_chunk("Raw profile type iptc", raw_profile("iptc", records)),
                     text_chunk("Raw profile type 8bim", raw_profile("8bim", resources_other)),
                     chunk("eXIf", tiff({{33723, 7, third.size(), third}})),
                     itxt_chunk("XML:com.adobe.xmp", packet, true), chunk("IDAT", Bytes(20, 7))});
       },
       {"png",
        records,
        {{"PNG-8bim/8BIM-0404", other}, {"PNG-eXIf/IFD0/33723", third}},
        records,
        digest16,
        packet}},
      {"PNG: the iptc profile in resource form, its first 0x0404 block the IIM block",
       [] {
         const Bytes r =
             cat({resource(0x0404, records), resource(0x0404, other), resource(0x0425, digest16)});
         return png({text_chunk("Raw profile type iptc", raw_profile("IPTC profile", r))});
       },
       {"png", cat({records, other}), {}, records, digest16}},
      {"PNG: an iptc text without the raw-profile form does not count, the next one does",
       [] {
         // The first text is bare hex, without the name and length lines of a raw profile. The
         // third is a valid profile, put there to show that the search stops at the first one that
         // can be used.
         return png({text_chunk("Raw profile type iptc", bytes("1c020500")),
                     itxt_chunk("Raw profile type iptc", raw_profile("iptc", records), false),
                     text_chunk("Raw profile type iptc", raw_profile("iptc", other))});
       },
       {"png", records, {}, records}},
      {"PNG: whitespace between digits skipped, an odd last digit dropped, a bad character ends",
       [] {
         // Decodes to 1C 02 05 00 03 61 62 63. The d after 63 has no partner and is dropped, X
         // ends the digits, and 4142 is never reached. The stated length of 99 does not match the
         // 8 bytes that come out and does not prevent the result.
         return png({text_chunk("Raw profile type iptc",
                                bytes("\niptc\n      99\n1c 02\r\n05\t0003 6162\n63dX4142"))});
       },
       {"png",
        bytes({0x1C, 0x02, 0x05, 0x00, 0x03, 'a', 'b', 'c'}),
        {},
        bytes({0x1C, 0x02, 0x05, 0x00, 0x03, 'a', 'b', 'c'})}},
      {"PNG: a zTXt XMP that does not inflate is passed over, the next one counts",
       [] {
         return png({chunk("zTXt",
                           cat({keyword("XML:com.adobe.xmp"), bytes({0}), bytes("not zlib data")})),
                     text_chunk("XML:com.adobe.xmp", packet)});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"PNG: EXIF in the exif and APP1 raw profiles",
       [] {
         return png({ztxt_chunk("Raw profile type exif", raw_profile("exif", exif_block(other))),
                     text_chunk("Raw profile type APP1", raw_profile("APP1", exif_block(third)))});
       },
       {"png", std::nullopt, {{"PNG-exif/IFD0/33723", other}, {"PNG-APP1/IFD0/33723", third}}}},
      {"PNG: XMP behind the image data",
       [] {
         return png(
             {chunk("IDAT", Bytes(5000, 9)), itxt_chunk("XML:com.adobe.xmp", packet, false)});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      // JPEG 2000, JPEG XL, HEIF, AVIF
      {"JPEG 2000: the IPTC, XMP and Exif uuid boxes",
       [] {
         // Nothing is expected of the last box, a second one with the IPTC identifier: the first
         // one found counts.
         return jp2({box("uuid", cat({exif_uuid, exif_block(other)})),
                     box("uuid", cat({iptc_uuid, records})), box("uuid", cat({xmp_uuid, packet})),
                     box("uuid", cat({iptc_uuid, third}))});
       },
       {"jp2", records, {{"JP2-Exif/IFD0/33723", other}}, records, std::nullopt, packet}},
      {"JPEG XL: an Exif box after its offset, an xml box",
       [] {
         // The number before the EXIF data says how many bytes to skip to reach the TIFF header.
         // It is 6 here because exif_block() starts with its six-byte identifier; the next row
         // stores the TIFF directly and gives 0.
         return jxl({box("Exif", cat({be32(6), exif_block(other)})), box("xml ", packet),
                     box("xml ", bytes("second"))});
       },
       {"jxl", std::nullopt, {{"JXL-Exif/IFD0/33723", other}}, std::nullopt, std::nullopt, packet}},
      {"JPEG XL: Exif and xml stored Brotli-compressed in brob boxes",
       [] {
         return jxl(
             {box("brob", cat({bytes("Exif"),
                               brotli(cat({be32(0), tiff({{33723, 7, other.size(), other}})}))})),
              box("brob", cat({bytes("xml "), brotli(packet)}))});
       },
       {"jxl", std::nullopt, {{"JXL-Exif/IFD0/33723", other}}, std::nullopt, std::nullopt, packet}},
      {"JPEG XL: a bare codestream has nothing to read",
       [] {
         // The packet behind the two marker bytes is there as bait: a search of the whole file
         // would find it, but only the container is expected.
         return cat({bytes({0xFF, 0x0A}), packet});
       },
       {"jxl"}},
      {"HEIF: the XMP item in mdat, the Exif item in idat",
       [] {
         // The locations are listed as item 3, then item 2, with none for item 1, so a reader must
         // match them to the items by id and not by position. The two items also use different
         // methods: 1 counts from idat, 0 from the start of the file.
         const Bytes exif = cat({be32(6), exif_block(other)});
         return heif("heic",
                     {infe(1, "hvc1"), infe(2, "mime", "application/rdf+xml"), infe(3, "Exif")},
                     {{3, 1, {{0, static_cast<std::uint32_t>(exif.size())}}},
                      {2, 0, {{0, static_cast<std::uint32_t>(packet.size())}}}},
                     exif, packet);
       },
       {"heif",
        std::nullopt,
        {{"HEIF-Exif/IFD0/33723", other}},
        std::nullopt,
        std::nullopt,
        packet}},
      {"AVIF: XMP in idat in two extents, the last of length 0 (to the end)",
       [] {
         // The idat box holds 10 filler bytes and then the packet. The first extent takes the
         // packet's bytes 0 to 19, and the second starts at 30 and, with length 0, takes the rest
         // of the box. Joined in order they give the packet without the filler.
         return heif("avif", {infe(1, "mime", "application/rdf+xml")},
                     {{1, 1, {{10, 20}, {30, 0}}}}, cat({Bytes(10, 'x'), packet}), Bytes(32, 0));
       },
       {"avif", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"HEIF: a mime item with a content encoding is not the XMP",
       [] {
         // Item 1 has the right content type but an encoding, and its extent is the four z bytes.
         // Item 2 has another content type and no location. Only item 3, which starts 4 bytes into
         // the mdat data, is left.
         return heif("mif1",
                     {infe(1, "mime", "application/rdf+xml", "deflate"),
                      infe(2, "mime", "text/plain"), infe(3, "mime", "application/rdf+xml")},
                     {{1, 0, {{0, 4}}}, {3, 0, {{4, static_cast<std::uint32_t>(packet.size())}}}},
                     {}, cat({bytes("zzzz"), packet}));
       },
       {"heif", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      // WebP, GIF
      {"WebP: EXIF and an odd-sized XMP chunk",
       [] {
         // With the added x the data is 107 bytes long, so riff_chunk() appends a padding byte
         // that the size field does not count. The expected packet ends at the x, without the
         // padding.
         return webp({riff_chunk("EXIF", tiff({{33723, 7, other.size(), other}})),
                      riff_chunk("XMP ", cat({packet, bytes("x")}))});
       },
       {"webp",
        std::nullopt,
        {{"WebP-EXIF/IFD0/33723", other}},
        std::nullopt,
        std::nullopt,
        cat({packet, bytes("x")})}},
      {"GIF: the XMP extension after an image and a comment, with its magic trailer",
       [] {
         return gif({gif_image(), cat({bytes({0x21, 0xFE}), sub_blocks(bytes("a comment"))}),
                     gif_xmp(packet), gif_xmp(bytes("second"))});
       },
       {"gif",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        [] {
          // Skips the 3 introducer bytes and the 11 of the application identifier, and drops the
          // final zero that ends the sub-blocks. What is left is the packet and 257 bytes of magic
          // trailer, as the find hands the trailer out together with the packet.
          Bytes x = gif_xmp(packet);
          return Bytes(x.begin() + 14, x.end() - 1);
        }()}},
      // JPEG
      {"JPEG: IIM in APP13 and in the first EXIF segment, XMP, one complete extended set",
       [=] {
         // The set is 42 bytes long, cut into 10 and 32. Its second piece comes first in the file,
         // so the pieces are placed by offset and not by order. Two pieces have offset 0, and the
         // later one replaces the earlier. The other GUID gets only its first 10 bytes and is not
         // handed out.
         const Bytes whole = bytes("<x:xmpmeta>the extended packet</x:xmpmeta>");
         const Bytes first(whole.begin(), whole.begin() + 10),
             rest(whole.begin() + 10, whole.end());
         return jpeg(
             {app1(std::string_view("Exif\0\0", 6), tiff({{33723, 7, other.size(), other}})),
              app1(std::string_view("Exif\0\0", 6), tiff({{33723, 7, third.size(), third}})),
              xmp_segment(packet), xmp_segment(bytes("second packet")),
              extension_segment(guid_a, 42, 10, rest), extension_segment(guid_b, 42, 0, first),
              extension_segment(guid_a, 42, 0, bytes("replaced..")),
              extension_segment(guid_a, 42, 0, first),
              app13(cat({resource(0x0404, records), resource(0x0425, digest16)}))});
       },
       {"jpeg",
        records,
        {{"APP1-Exif/IFD0/33723", other}},
        records,
        digest16,
        packet,
        {{std::string(guid_a), bytes("<x:xmpmeta>the extended packet</x:xmpmeta>")}}}},
      {"JPEG: without a 0x0404 block, the raw IIM segments are the IIM block",
       [] {
         return jpeg({segment(0xED, records), segment(0xED, other)});
       },
       {"jpeg", cat({records, other}), {}, cat({records, other})}},
      {"JPEG: an empty 0x0404 block is an IIM block all the same",
       [] { return jpeg({app13(resource(0x0404, {}))}); },
       {"jpeg", std::nullopt, {}, Bytes{}}},
      // CR3
      {"CR3: the first XMP uuid box after moov; other uuid boxes and the IPTC one passed over",
       [] {
         return cr3({box("moov", box("uuid", cat({xmp_uuid, bytes("inside moov")}))),
                     box("uuid", cat({Bytes(16, 0x11), bytes("not it")})),
                     box("uuid", cat({iptc_uuid, records})), box("uuid", cat({xmp_uuid, packet})),
                     box("uuid", cat({xmp_uuid, bytes("second")}))});
       },
       {"cr3", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"CR3: without an XMP box", [] { return cr3({box("moov", Bytes(40, 0))}); }, {"cr3"}},
      {"ftyp with crx only as a compatible brand is other",
       [] {
         return cat({box("ftyp", bytes(std::string_view("isom\0\0\0\1crx ", 12))),
                     box("uuid", cat({xmp_uuid, packet}))});
       },
       {"other"}},
      // XMP packet files (sidecars), read whole
      {"XMP file: declaration and x:xmpmeta, as darktable writes",
       [] {
         return cat({bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), packet});
       },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        cat({bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), packet})}},
      {"XMP file: UTF-8 byte order mark, white space, x:xmpmeta without xpacket",
       [] { return bytes("\xEF\xBB\xBF \r\n\t<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n"); },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        bytes("\xEF\xBB\xBF \r\n\t<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n")}},
      {"XMP file: bare rdf:RDF",
       [] { return bytes("<rdf:RDF/>"); },
       {"xmp", std::nullopt, {}, std::nullopt, std::nullopt, bytes("<rdf:RDF/>")}},
      {"XMP file: x:xapmeta after a declaration and white space",
       [] { return bytes("\n<?xml version='1.0'?>  <x:xapmeta/>"); },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        bytes("\n<?xml version='1.0'?>  <x:xapmeta/>")}},
      {"XMP file: UTF-16LE with a byte order mark and a declaration",
       [] { return encoded("<?xml version='1.0'?>\n<x:xmpmeta/>", 2, false, true); },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        encoded("<?xml version='1.0'?>\n<x:xmpmeta/>", 2, false, true)}},
      {"XMP file: UTF-16BE without a byte order mark",
       [] { return encoded("<?xpacket begin=''?><x:xmpmeta/>", 2, true, false); },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        encoded("<?xpacket begin=''?><x:xmpmeta/>", 2, true, false)}},
      {"XMP file: UTF-32LE without a byte order mark",
       [] { return encoded("<rdf:RDF/>", 4, false, false); },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        encoded("<rdf:RDF/>", 4, false, false)}},
      {"XMP file: UTF-32BE with a byte order mark",
       [] { return encoded(" <x:xmpmeta/>", 4, true, true); },
       {"xmp",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        encoded(" <x:xmpmeta/>", 4, true, true)}},
      {"not XMP: an XML file of another root",
       [] { return bytes("<?xml version='1.0'?><svg/>"); },
       {"other"}},
      {"not XMP: two declarations",
       [] { return bytes("<?xml version='1.0'?><?xml version='1.0'?><x:xmpmeta/>"); },
       {"other"}},
      {"not XMP: a processing instruction that is no declaration",
       [] { return bytes("<?xml-stylesheet href='a'?><x:xmpmeta/>"); },
       {"other"}},
      {"not XMP: a comment first", [] { return bytes("<!-- c --><x:xmpmeta/>"); }, {"other"}},
      {"not XMP: a declaration never closed",
       [] { return bytes("<?xml version='1.0'"); },
       {"other"}},
      {"not XMP: UTF-16 units that are not the opening's",
       [] {
         Bytes b = encoded("<x:xmpmeta/>", 2, false, true);
         b[5] = 0x01;  // ':' as U+013A
         return b;
       },
       {"other"}},
      // PNG raw-profile XMP
      {"PNG: a Raw profile type xmp chunk is the packet without an XMP chunk",
       [] {
         // The first text lacks the leading newline that raw_profile() writes and gives nothing.
         // The second is the packet, and the third is not used once there is one.
         return png({text_chunk("Raw profile type xmp", bytes("xmp\n 3\n4142")),
                     ztxt_chunk("Raw profile type xmp", raw_profile("xmp", packet)),
                     text_chunk("Raw profile type xmp", raw_profile("xmp", bytes("second")))});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"PNG: an XMP chunk after a raw-profile one wins",
       [] {
         return png({itxt_chunk("Raw profile type xmp", raw_profile("xmp", bytes("raw")), true),
                     itxt_chunk("XML:com.adobe.xmp", packet, false)});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"PNG: an XMP chunk before a raw-profile one wins",
       [] {
         return png({text_chunk("XML:com.adobe.xmp", packet),
                     text_chunk("Raw profile type xmp", raw_profile("xmp", bytes("raw")))});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"PNG: an XMP chunk that does not inflate leaves the raw-profile packet",
       [] {
         // A chunk ends with its 4-byte CRC, and before that the zlib stream ends with its 4-byte
         // Adler-32, so 8 from the end is the first byte of that sum. The data itself inflates in
         // full and only the final check fails, which must be enough to reject the chunk.
         Bytes broken = itxt_chunk("XML:com.adobe.xmp", packet, true);
         broken[broken.size() - 8] ^= 0xFF;  // the stream's check sum
         return png({text_chunk("Raw profile type xmp", raw_profile("xmp", packet)), broken});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"other: unknown first bytes give nothing",
       [] { return bytes("BM just a bitmap"); },
       {"other"}},
  };
}

// Raw-profile hex text as writers lay it out and worse: digits of either
// case in lines of any length, white space of every kind anywhere (inside a
// pair too), long runs across the 4 KiB the decoded bytes are gathered in,
// and what ends the digits (an odd last digit, a byte that is no digit,
// including bytes >= 0x80 and the characters either side of the digit and
// letter ranges).  Each text gives what a plain digit-by-digit decoding
// gives, from memory and from a file read in blocks that cut it anywhere.
TEST(PngRawProfile, HexDigitsDecodeAsOneAtATimeWould) {
  // A fixed seed, so a failing round can be run again and fails in the same way.
  std::mt19937 rng(11);
  // Gives a number from 0 to n - 1. `n` must not be 0, because n - 1 would wrap around to the
  // largest value; the use of space_odds below is guarded for this reason.
  const auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  static constexpr char spaces[] = " \n\r\t\v\f";
  // Holds the direct neighbours of the ranges 0-9, A-F and a-f, and bytes such as 0xB0 and 0xC6,
  // which are the digits 0 and F with the top bit set and would pass if that bit were ignored. The
  // draw below assumes 16 entries, so a change of the list must change that number too.
  static constexpr unsigned char enders[] = {'/',  ':',  '@',  'G',  '`',  'g',  'x', 0x00,
                                             0x7F, 0x80, 0xB0, 0xC6, 0xE1, 0xFF, '-', '.'};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // The number of decoded bytes, which takes twice as many digits. Every tenth round may go up
    // to 12,000, far enough to fill a 4 KiB gathering buffer more than once; the other rounds stay
    // short to keep the test fast.
    const std::size_t size = 1 + pick(round % 10 == 0 ? 12000 : 300);
    const std::size_t line = std::array<std::size_t, 6>{16, 32, 64, 72, 100, 7}[pick(6)];
    // 0 means no added white space, 20 a run after about one digit in twenty, and 3 a run after
    // about one in three. This mixes long clean stretches of digits with badly broken ones.
    const int space_odds = std::array<int, 3>{0, 20, 3}[pick(3)];
    std::string digits;
    for (std::size_t i = 0; i < 2 * size; ++i) {
      // The first two digits are always 1 and C, so the decoded data starts with 0x1C, as IIM data
      // does. All the other digits are random.
      const unsigned v = i == 0 ? 1 : i == 1 ? 0xC : static_cast<unsigned>(pick(16));
      digits += (pick(2) ? "0123456789abcdef" : "0123456789ABCDEF")[v];
      if ((i + 1) % line == 0) digits += '\n';
      if (space_odds && pick(space_odds) == 0) digits += std::string(1 + pick(3), spaces[pick(6)]);
    }
    // About half of the rounds end cleanly. In case 1 the digits 4142 follow the bad byte, so a
    // decoder that skips the byte instead of stopping would add two bytes and be caught.
    switch (pick(4)) {
      case 0: digits += 'e'; break;  // an odd last digit
      case 1: digits += std::string(1, static_cast<char>(enders[pick(16)])) + "4142"; break;
      default: break;
    }
    // Decoded the plain way.
    Bytes expected;
    // The first digit of a pair while its partner is awaited, or -1 when there is none. White
    // space does not touch it, so a pair may be split; a digit still waiting when the loop ends is
    // dropped.
    int high = -1;
    for (const char ch : digits) {
      const auto c = static_cast<unsigned char>(ch);
      // strchr() also matches the closing zero of the string, so without the second test a zero
      // byte would pass for white space. Here it has to end the digits.
      if (std::strchr(spaces, c) && c != 0) continue;
      // isxdigit() is asked first because std::stoi throws when the text does not start with a
      // digit.
      const int v = std::isxdigit(c) ? std::stoi(std::string(1, ch), nullptr, 16) : -1;
      if (v < 0) break;
      if (high < 0) {
        high = v;
      } else {
        expected.push_back(static_cast<unsigned char>(high << 4 | v));
        high = -1;
      }
    }
    const Bytes file = png({text_chunk("Raw profile type iptc",
                                       bytes("\niptc\n" + std::to_string(size) + "\n" + digits))});
    const std::string want = describe(Expected{"png", expected, {}, expected});
    ASSERT_EQ(find_in_memory(file), want);
    const MemFile on_disk(file);
    // One tiny block size from 1 to 40, which cuts the text in many places, and one of 16 KiB,
    // which holds most of these texts whole.
    for (std::size_t block : {std::size_t{1} + pick(40), std::size_t{16384}}) {
      SCOPED_TRACE(block);
      EXPECT_EQ(find_with_plan(on_disk.fd(), file.size(), {block, block, block, block}), want);
    }
  }
}

// An XMP packet file is read whole up to its limit; a larger one is still
// an XMP file but gives no packet, and an opening past the limit (after
// megabytes of white space) makes no XMP file.  From memory and from a file.
TEST(XmpFile, ReadWholeUpToItsLimit) {
  const std::size_t limit = PIXMARK_XMP_FILE_LIMIT;
  const Bytes head = bytes("<?xml version='1.0'?>\n<x:xmpmeta/>");
  // A valid opening followed by spaces up to exactly the size asked for, so a case differs from
  // its neighbour by the length alone.
  const auto padded = [&](std::size_t size) {
    Bytes b = head;
    b.resize(size, ' ');
    return b;
  };
  // The declaration and its newline take 22 characters, and what is left of `head` is the 12 of
  // the root element. With limit - 12 spaces the file is therefore exactly at the limit, and with
  // `limit` spaces the root element starts right behind it.
  const auto spaces_then = [&](std::size_t spaces) {
    Bytes b(spaces, ' ');
    b.insert(b.end(), head.begin() + 22, head.end());
    return b;
  };
  // Container and packet are kept apart because a file just over the limit is still recognised as
  // XMP although it gives no packet.
  struct Case {
    const char *name;
    Bytes data;
    const char *container;
    bool packet;
  };
  const Case cases[] = {
      {"at the limit", padded(limit), "xmp", true},
      {"a byte over", padded(limit + 1), "xmp", false},
      {"opening at the end of a file at the limit", spaces_then(limit - 12), "xmp", true},
      {"opening past the limit", spaces_then(limit), "other", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const MemFile file(c.data);
    pixmark::Finder from_memory, from_file;
    ASSERT_EQ(from_memory.memory(c.data), PIXMARK_OK);
    ASSERT_EQ(from_file.descriptor(file.fd()), PIXMARK_OK);
    for (const pixmark::Finder *f : {&from_memory, &from_file}) {
      EXPECT_EQ(f->container(), c.container);
      EXPECT_EQ(f->has_xmp(), c.packet);
      if (c.packet) {
        // The packet must be the whole file, including the white space before or after the root
        // element, and not just the element.
        EXPECT_TRUE(std::ranges::equal(f->xmp(), c.data));
      }
    }
  }
}

class Containers : public testing::TestWithParam<Row> {};

// Builds the file once and reads it both ways against the same text, so a difference between the
// memory and the descriptor path fails even when one of them is right.
TEST_P(Containers, FindGivesEveryPlace) {
  const Row &row = GetParam();
  const Bytes data = row.make();
  const std::string expected = describe(row.expected);
  EXPECT_EQ(find_in_memory(data), expected);
  EXPECT_EQ(find_in_file(data), expected);
}

// Read in blocks of odd sizes, down to one byte: the same result, whatever
// the reads' boundaries cut.
TEST_P(Containers, BlocksOfAnySizeGiveTheSame) {
  const Bytes data = GetParam().make();
  // The reference is the find in memory, not the row's expected result. A mistake in the table or
  // in a walker fails the test above, and this one fails only when the block size changes the
  // outcome.
  const std::string expected = find_in_memory(data);
  const MemFile file(data);
  for (std::size_t size : {1, 2, 3, 7, 64, 511, 4096}) {
    SCOPED_TRACE(size);
    pixmark::detail::ReadPlan plan{size, size, size, size};
    EXPECT_EQ(find_with_plan(file.fd(), data.size(), plan), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Containers, testing::ValuesIn(rows()), [](const auto &row_info) {
  // GoogleTest accepts only letters, digits and underscores in these names and requires each to be
  // unique. Long titles are cut at 60 characters and may then be equal, so the row's index goes in
  // front.
  std::string name = std::to_string(row_info.index) + "_";
  for (const char *p = row_info.param.name; *p && name.size() < 60; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// --- hostile files ------------------------------------------------------------

Bytes patched(Bytes b, std::size_t at, std::initializer_list<int> values) {
  // Overwrites bytes without changing the length, so offsets elsewhere in the file still hold.
  // at() throws when a patch reaches past the end, which catches a wrong offset in a row.
  for (int v : values) b.at(at++) = static_cast<unsigned char>(v);
  return b;
}

// A box whose 32-bit size is 1, which means that the real size follows the type as 64 bits. The
// size is written as given, so rows can make it false; a true one is 16 for the header plus the
// payload.
Bytes big_box(std::string_view type, std::uint64_t size, const Bytes &payload) {
  Bytes b = cat({be32(1), bytes(type)});
  put(b, size, 8, true);
  return cat({b, payload});
}

// A chunk without data takes 12 bytes (length, type and CRC), so 70,000 of them make only 840,000
// bytes. The cost being tested is the number of steps, not the size.
Bytes many_png_chunks(std::size_t n) {
  Bytes b;
  const Bytes empty = chunk("teST", {});
  for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), empty.begin(), empty.end());
  return b;
}

// `n` zTXt raw-profile texts that each inflate to one byte past the limit
// of a stream: each is passed over, and each costs that much.
Bytes past_limit_texts(int n) {
  // One byte over the limit is enough to have the text rejected, but only after nearly all the
  // work of inflating it. A run of one repeated character keeps the compressed chunk itself small.
  const Bytes one = chunk("zTXt", cat({keyword("Raw profile type iptc"), bytes({0}),
                                       zlib(Bytes(pixmark::detail::inflate_limit + 1, '0'))}));
  Bytes b;
  for (int i = 0; i < n; ++i) b.insert(b.end(), one.begin(), one.end());
  return b;
}

std::vector<Row> hostile_rows() {
  // A 0x0404 resource with an empty name and the largest 32-bit length, followed by only the bytes
  // of `records`.
  const Bytes four_gb_resource =
      cat({bytes("8BIM"), bytes({0x04, 0x04, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), records});
  const Bytes main_packet = packet;
  // Puts a valid main packet in front of the extension segments. A row that uses this thus also
  // checks that a bad extended set does not cost the file its main packet.
  const auto extended = [main_packet](std::initializer_list<Bytes> segments) {
    Bytes b = cat({testing_jpeg::soi, xmp_segment(main_packet)});
    for (const Bytes &s : segments) b.insert(b.end(), s.begin(), s.end());
    return cat({b, testing_jpeg::sos_and_scan});
  };
  const Bytes twenty = Bytes(20, 'a'), thirty_two = Bytes(32, 'b');
  return {
      {"empty file", [] { return Bytes{}; }, {"other"}},
      {"one byte FF", [] { return bytes({0xFF}); }, {"other"}},
      {"SOI alone",
       [] {
         return bytes({0xFF, 0xD8});
       },
       {"jpeg"}},
      {"TIFF header alone",
       [] {
         return bytes({'I', 'I', '*', 0});
       },
       {"tiff"}},
      {"TIFF: IFD0 offset past the end of the file",
       [] {
         // Offset 4 is where a little-endian TIFF header keeps the position of IFD0, which becomes
         // 0xFFFFFF00 here.
         return patched(tiff({{33723, 7, records.size(), records}}), 4, {0, 0xFF, 0xFF, 0xFF});
       },
       {"tiff"}},
      {"TIFF: a value offset past the end of the file",
       [] {
         // 8 bytes of header, 2 of entry count, then 8 of the entry's tag, type and count: offset
         // 18 is the value field, which holds the position of the data.
         return patched(tiff({{33723, 7, records.size(), records}}), 8 + 2 + 8,
                        {0xF0, 0xFF, 0xFF, 0xFF});
       },
       {"tiff"}},
      {"TIFF: 2^32-1 LONG values (16 GB)",
       [] {
         return tiff({{33723, 4, 0xFFFFFFFFu, records}});
       },
       {"tiff"}},
      {"BigTIFF: 2^64-1 entries, 2^62 DOUBLE values (a size past 64 bits)",
       [] {
         // A DOUBLE takes 8 bytes, so 2^62 of them need 2^65 bytes, which wraps to 0 in 64-bit
         // arithmetic and would look like an empty value that fits. The number of entries is
         // patched at 16, where the IFD starts right after a BigTIFF header.
         Bytes b = tiff({{33723, 12, std::uint64_t{1} << 62, records}}, {Order::little, true});
         return patched(b, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
       },
       {"bigtiff"}},
      {"TIFF: 65,535 entries claimed, one there",
       [] {
         return patched(tiff({{33723, 7, records.size(), records}}), 8, {0xFF, 0xFF});
       },
       {"tiff", records, {}, records}},
      {"TIFF: an IFD chain that loops back to IFD0",
       [] {
         // The last layout value is the offset of the next IFD, and 8 is where IFD0 itself starts.
         // A reader that followed the chain without a bound would never finish.
         return tiff({{33723, 7, records.size(), records}}, {Order::little, false, 0, 8});
       },
       {"tiff", records, {}, records}},
      {"TIFF: a 34377 resource claiming 4 GB gives what is there",
       [=] {
         return tiff({{34377, 7, four_gb_resource.size(), four_gb_resource}});
       },
       {"tiff", std::nullopt, {{"IFD0/34377/8BIM-0404", records}}}},
      {"PSD: a resource section claiming more than the file",
       [] {
         // psd() writes 26 bytes of file header, the length of the colour mode section at 26 and
         // the length of the resource section at 30. A false length at 30 still leaves the
         // resources in place, while one at 26, in the next row, leaves no way to find where they
         // start.
         return patched(psd(resource(0x0404, records)), 30, {0xFF, 0xFF, 0xFF, 0xF0});
       },
       {"psd", records, {}, records}},
      {"PSD: a colour mode section past the end",
       [] {
         return patched(psd(resource(0x0404, records)), 26, {0xFF, 0xFF, 0xFF, 0xF0});
       },
       {"psd"}},
      {"PSD: a 0x0404 block claiming 4 GB gives what is there",
       [=] { return psd(four_gb_resource); },
       {"psd", records, {}, records}},
      {"PNG: an XMP and an IIM text that inflate to 1 GiB each are passed over",
       [] {
         // The same endless stream serves both chunks. The four bytes after the iTXt keyword are
         // the compression flag, the method, and an empty language and translated keyword; a zTXt
         // has only the method byte.
         const Bytes bomb = zlib_bomb(1);
         return png({chunk("iTXt", cat({keyword("XML:com.adobe.xmp"), bytes({1, 0, 0, 0}), bomb})),
                     chunk("zTXt", cat({keyword("Raw profile type iptc"), bytes({0}), bomb}))});
       },
       {"png"}},
      {"PNG: below the file's decompression budget every stream is inflated",
       [] {
         return png({past_limit_texts(4),
                     ztxt_chunk("Raw profile type iptc", raw_profile("iptc", records))});
       },
       {"png", records, {}, records}},
      {"PNG: past the file's decompression budget the streams left are passed over",
       [] {
         // The resources in front of the 24 costly texts have been read by then and stay in the
         // result. The IIM and XMP behind them are valid but no longer inflated, and the limit bit
         // tells the caller that the result may lack something.
         return png(
             {ztxt_chunk("Raw profile type 8bim", raw_profile("8bim", resource(0x0404, records))),
              past_limit_texts(24),
              ztxt_chunk("Raw profile type iptc", raw_profile("iptc", records)),
              itxt_chunk("XML:com.adobe.xmp", packet, true)});
       },
       {"png",
        std::nullopt,
        {{"PNG-8bim/8BIM-0404", records}},
        std::nullopt,
        std::nullopt,
        std::nullopt,
        {},
        PIXMARK_LIMIT_INFLATE}},
      {"PNG: past 256 streams the streams left are passed over, however small",
       [] {
         // These streams fail at once and cost hardly any output, so it is their number that uses
         // up the allowance. The last XMP is a plain tEXt, which needs no inflating, and is
         // therefore still found, unlike the compressed IIM before it.
         const Bytes broken = chunk("iTXt", cat({keyword("XML:com.adobe.xmp"), bytes({1, 0, 0, 0}),
                                                 bytes("no zlib stream")}));
         Bytes many;
         for (int i = 0; i < 300; ++i) many.insert(many.end(), broken.begin(), broken.end());
         return png({many, ztxt_chunk("Raw profile type iptc", raw_profile("iptc", records)),
                     text_chunk("XML:com.adobe.xmp", packet)});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet, {}, PIXMARK_LIMIT_INFLATE}},
      {"PNG: a chunk whose length runs past the end ends the walk",
       [] {
         return png({text_chunk("XML:com.adobe.xmp", packet),
                     patched(chunk("zzzz", {}), 0, {0x7F, 0xFF, 0xFF, 0xFF}),
                     text_chunk("Raw profile type iptc", raw_profile("iptc", records))});
       },
       {"png", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"PNG: the walk ends after 65,536 chunks",
       [] {
         return png({many_png_chunks(70000),
                     text_chunk("Raw profile type iptc", raw_profile("iptc", records))});
       },
       {"png"}},
      {"JPEG 2000: a box of size 0 runs to the end of the file",
       [] {
         return cat(
             {jp2_signature, patched(box("uuid", cat({iptc_uuid, records})), 0, {0, 0, 0, 0})});
       },
       {"jp2", records, {}, records}},
      {"JPEG 2000: a box of size 1 has a 64-bit size",
       [] {
         return cat({jp2_signature,
                     big_box("uuid", 16 + 16 + records.size(), cat({iptc_uuid, records})),
                     box("uuid", cat({xmp_uuid, packet}))});
       },
       {"jp2", records, {}, records, std::nullopt, packet}},
      {"JPEG 2000: a 64-bit size past the end gives what is there",
       [] {
         return cat(
             {jp2_signature, big_box("uuid", std::uint64_t{1} << 63, cat({iptc_uuid, records}))});
       },
       {"jp2", records, {}, records}},
      {"JPEG 2000: a box smaller than its header ends the walk",
       [] {
         // A size of 4 is less than the 8 bytes of the box's own header. Stepping on by it would
         // land inside that header, so there is no sound place to go on from, and the box behind
         // it is not reached.
         return cat({jp2_signature, patched(box("free", Bytes(8, 0)), 0, {0, 0, 0, 4}),
                     box("uuid", cat({iptc_uuid, records}))});
       },
       {"jp2"}},
      {"JPEG XL: a brob box that inflates to 64 MiB is not read",
       [] {
         return jxl({box("brob", cat({bytes("xml "), brotli(Bytes(64 << 20, ' '))}))});
       },
       {"jxl"}},
      {"JPEG XL: a brob box of broken Brotli data is not read",
       [] {
         return jxl({box("brob", cat({bytes("xml "), bytes("no brotli here")}))});
       },
       {"jxl"}},
      {"JPEG XL: a box of size 1 whose 64-bit size is smaller than its header",
       [] {
         return cat({jxl_signature, big_box("xml ", 8, packet)});
       },
       {"jxl"}},
      {"HEIF: the XMP item's extent points past the end of the file",
       [] {
         return heif("heic", {infe(1, "mime", "application/rdf+xml")},
                     {{1, 0, {{1000000, static_cast<std::uint32_t>(packet.size())}}}}, {}, packet);
       },
       {"heif"}},
      {"HEIF: the XMP item's extent runs past its idat box",
       [] {
         // Just one byte too long. The item is then given up whole, and not shortened to the bytes
         // that idat does hold.
         return heif("heic", {infe(1, "mime", "application/rdf+xml")},
                     {{1, 1, {{0, static_cast<std::uint32_t>(packet.size() + 1)}}}}, packet, {});
       },
       {"heif"}},
      {"HEIF: an iloc of an unknown version is not read",
       [] {
         Bytes b = heif("heic", {infe(1, "mime", "application/rdf+xml")},
                        {{1, 0, {{0, static_cast<std::uint32_t>(packet.size())}}}}, {}, packet);
         const auto at = std::search(b.begin(), b.end(), std::begin("iloc"), std::end("iloc") - 1);
         *(at + 4) = 9;
         return b;
       },
       {"heif"}},
      {"HEIF: 65,535 iloc entries of 65,535 extents that take no bytes",
       [] {
         // Each entry is 8 bytes, about 512 KiB in all, yet together they claim 65,535 times
         // 65,535 extents, over four billion. As offsets and lengths are 0 bytes wide, the extents
         // never run into the end of the box, so going through them one by one would take far too
         // long.
         Bytes entries = bytes({0x00, 0x00, 0xFF, 0xFF});  // every size 0; 65,535 items
         const Bytes entry = bytes({0, 1, 0, 0, 0, 0, 0xFF, 0xFF});
         for (int i = 0; i < 0xFFFF; ++i) entries.insert(entries.end(), entry.begin(), entry.end());
         return cat({heif_ftyp(), full_box("meta", 0,
                                           cat({iinf({infe(1, "mime", "application/rdf+xml")}),
                                                full_box("iloc", 1, entries)}))});
       },
       {"heif"}},
      {"GIF: an XMP extension without its terminator",
       [] {
         Bytes b = cat({bytes("GIF89a"), bytes({1, 0, 1, 0, 0, 0, 0}), gif_xmp(packet)});
         b.resize(b.size() - 1);
         return b;
       },
       {"gif"}},
      {"GIF: XMP behind more than 256 KiB of image data is not looked for",
       [] {
         return gif({gif_image(Bytes(300 << 10, 0x55)), gif_xmp(packet)});
       },
       {"gif"}},
      {"GIF: XMP behind 200 KiB of image data",
       [] {
         return gif({gif_image(Bytes(200 << 10, 0x55)), gif_xmp(bytes("<x/>"))});
       },
       {"gif",
        std::nullopt,
        {},
        std::nullopt,
        std::nullopt,
        [] {
          Bytes x = gif_xmp(bytes("<x/>"));
          return Bytes(x.begin() + 14, x.end() - 1);
        }()}},
      {"WebP: a chunk size past the end ends the walk",
       [] {
         // 12 bytes of RIFF header, 18 for the VP8X chunk (8 and 10 of data) and 4 for the type of
         // the next chunk: offset 34 is the size field of the XMP chunk, which becomes 0xFFFFFFF0.
         return patched(webp({riff_chunk("XMP ", packet)}), 12 + 18 + 4, {0xF0, 0xFF, 0xFF, 0xFF});
       },
       {"webp"}},
      {"JPEG: extended XMP whose chunks overlap is not handed out",
       [=] {
         // The pieces cover bytes 0 to 19 and 10 to 41, so every byte of the 42 is there. Only the
         // overlap is wrong, as the lengths add up to 52.
         return extended({extension_segment(guid_a, 42, 0, twenty),
                          extension_segment(guid_a, 42, 10, thirty_two)});
       },
       {"jpeg", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"JPEG: extended XMP with a gap is not handed out",
       [=] {
         // Bytes 0 to 19 and 30 to 61 are there and 20 to 29 are missing, although the last piece
         // ends exactly at the total.
         return extended({extension_segment(guid_a, 62, 0, twenty),
                          extension_segment(guid_a, 62, 30, thirty_two)});
       },
       {"jpeg", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"JPEG: extended XMP claiming 4 GB is not handed out",
       [=] {
         return extended({extension_segment(guid_a, 0xFFFFFFFFu, 0, twenty),
                          extension_segment(guid_a, 0xFFFFFFFFu, 20, thirty_two)});
       },
       {"jpeg", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"JPEG: extended XMP past its total length is not handed out",
       [=] {
         return extended({extension_segment(guid_a, 40, 0, twenty),
                          extension_segment(guid_a, 40, 20, thirty_two)});
       },
       {"jpeg", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"JPEG: extended XMP whose GUID holds a 0 byte is not handed out",
       [=] {
         // Nine digits and 23 zeros fill the 32 characters of the field, so only the content of
         // the GUID is wrong. As a C string it would end after nine characters.
         const std::string guid = "012345678" + std::string(23, '\0');
         return extended({extension_segment(guid, 20, 0, twenty)});
       },
       {"jpeg", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
      {"JPEG: an extension segment without chunk bytes carries nothing",
       [=] { return extended({extension_segment(guid_a, 0, 0, {})}); },
       {"jpeg", std::nullopt, {}, std::nullopt, std::nullopt, packet}},
  };
}

long peak_memory_kb() {
  // On Linux ru_maxrss is in KiB and is the highest use so far, which never falls. The difference
  // of two calls therefore shows only growth beyond the earlier peak.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class Hostile : public testing::TestWithParam<Row> {};

// Each in a child process under alarm(): a hang fails instead of blocking,
// and the memory the find took is the child's alone.
TEST_P(Hostile, GivesItsDefinedResultInBoundedTimeAndMemory) {
  const Row &row = GetParam();
  // The file is built before the child starts, so the time and memory for making it are not
  // charged to the find.
  const Bytes data = row.make();
  const std::string expected = describe(row.expected);
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    const auto result = hostile::in_child([&data, file] {
      // The first measurement is taken in the child as well, so what the process already holds,
      // the file included, is left out of the growth.
      const long before = peak_memory_kb();
      const std::string found = file ? find_in_file(data) : find_in_memory(data);
      // Growth of more than 48 MiB is added to the returned text. It then differs from the
      // expected description, so one comparison checks both the result and the memory, and the
      // failure shows the figure.
      const long grown = peak_memory_kb() - before;
      // The largest bound of a single part (8 MiB of XMP or inflated text),
      // twice over for a copy, and Brotli's window.
      return found + (grown > 48 * 1024 ? "grew by " + std::to_string(grown) + " KiB\n" : "");
    });
    // An assertion that stops the test, because the output of a child that was killed says nothing
    // about the find.
    ASSERT_TRUE(result.finished) << "killed by signal " << result.signal
                                 << (result.signal == SIGALRM ? " (hang)" : "");
    EXPECT_EQ(result.output, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, testing::ValuesIn(hostile_rows()),
                         [](const auto &row_info) {
                           std::string name = std::to_string(row_info.index) + "_";
                           for (const char *p = row_info.param.name; *p && name.size() < 60; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// --- the C interface around the walkers ----------------------------------

TEST(FindInterface, ArgumentsAreChecked) {
  int os_error = -1;
  EXPECT_EQ(pixmark_find_file(nullptr, "x", &os_error), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_find_memory(nullptr, nullptr, 0), PIXMARK_BAD_ARGUMENT);
  pixmark_found *found = pixmark_found_new();
  ASSERT_NE(found, nullptr);
  // A null pointer is refused only together with a size other than 0. With size 0, a few lines
  // below, it stands for an empty file and gives the container "other".
  EXPECT_EQ(pixmark_find_memory(found, nullptr, 1), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_find_file(found, nullptr, &os_error), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_find_at(found, AT_FDCWD, "x", 2, &os_error), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_found_want(found, 0), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_found_want(found, 8), PIXMARK_BAD_ARGUMENT);
  EXPECT_EQ(pixmark_find_memory(found, nullptr, 0), PIXMARK_OK);
  EXPECT_STREQ(pixmark_found_container(found), "other");
  EXPECT_STREQ(pixmark_found_container(nullptr), "other");
  // The outputs start with values that are neither null nor zero, so the checks show that a getter
  // with nothing to give clears them. A caller that ignores the return value then never sees an
  // old pointer.
  const unsigned char *data = records.data();
  std::size_t size = 1;
  const char *location = "x";
  EXPECT_EQ(pixmark_found_iim(nullptr, &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(pixmark_found_elsewhere(found, 0, &location, &data, &size), 0);
  EXPECT_EQ(location, nullptr);
  EXPECT_EQ(pixmark_found_extended_xmp(found, 0, &location, &data, &size), 0);
  pixmark_found_free(found);
  pixmark_found_free(nullptr);
}

// A context read after a file with everything holds nothing of it after a
// file with nothing, or after a failure.
TEST(FindInterface, NothingOfAFileStaysForTheNext) {
  pixmark::Finder finder;
  const Bytes full = rows().back().make();  // "other"
  const Bytes rich = rows()[0].make();
  ASSERT_EQ(finder.memory(rich), PIXMARK_OK);
  ASSERT_TRUE(finder.has_xmp());
  ASSERT_EQ(finder.memory(full), PIXMARK_OK);
  EXPECT_EQ(describe(finder), describe(Expected{"other"}));
  ASSERT_EQ(finder.memory(rich), PIXMARK_OK);
  // The failure comes right after a file full of metadata. The finder must then describe itself
  // like one that found nothing, and not still hand out the parts of that file.
  EXPECT_EQ(finder.file("/nonexistent/x.tif"), PIXMARK_CANNOT_OPEN);
  EXPECT_EQ(finder.os_error(), ENOENT);
  EXPECT_EQ(describe(finder), describe(Expected{"other"}));
}

// One context reading file after file (its first read sized by the file
// before) gives for each what a new context gives, in either order; the
// PNG with 48 KB of image data makes the next first read larger than most
// of the files.
TEST(FindInterface, ResultsDoNotDependOnTheFileBefore) {
  std::vector<Bytes> files;
  for (const Row &row : rows()) files.push_back(row.make());
  files.push_back(cat({png_signature, chunk("IHDR", Bytes(13, 1)),
                       ztxt_chunk("Raw profile type iptc", raw_profile("iptc", records)),
                       chunk("IDAT", Bytes(48 << 10, 0x77)), chunk("IEND", {})}));
  // The reference results, each from a new Finder that has seen no other file.
  std::vector<std::string> alone;
  for (const Bytes &b : files) alone.push_back(find_in_file(b));
  // Going through the list both ways gives each file a different predecessor, so a first read that
  // is too small or too large for the next file is tried in both directions.
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "last to first" : "first to last");
    pixmark::Finder finder;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::size_t i = reversed ? files.size() - 1 - k : k;
      SCOPED_TRACE(i);
      const MemFile file(files[i]);
      const pixmark_status status = finder.descriptor(file.fd());
      EXPECT_EQ(status == PIXMARK_OK ? describe(finder) : "status " + std::to_string(status),
                alone[i]);
    }
  }
}

// IIM only: no XMP is copied; XMP only: no IIM place, block or digest.
TEST(FindInterface, WhatIsWantedIsAllThatIsFound) {
  const Bytes rich = rows()[0].make();
  // The container is named whichever half is asked for. The stored digest counts as part of the
  // IIM half and is missing from the XMP one.
  pixmark::Finder iim(PIXMARK_WANT_IIM), xmp(PIXMARK_WANT_XMP);
  ASSERT_EQ(iim.memory(rich), PIXMARK_OK);
  ASSERT_EQ(xmp.memory(rich), PIXMARK_OK);
  EXPECT_EQ(
      describe(iim),
      describe(Expected{"tiff", records, {{"IFD0/34377/8BIM-0404", other}}, records, digest16}));
  EXPECT_EQ(describe(xmp),
            describe(Expected{"tiff", std::nullopt, {}, std::nullopt, std::nullopt, packet}));
}

// --- the samples -----------------------------------------------------------

const fs::path containers_dir = fs::path(PICMETA_SAMPLES_DIR) / "containers";

// Maps the first column, the file's path, to the seventh, which says what the sample exercises.
// Lines with fewer than seven cells are left out, and a manifest that cannot be opened gives an
// empty map; the lookup with [] then yields an empty text.
std::map<std::string, std::string> manifest_exercises() {
  std::map<std::string, std::string> out;
  std::ifstream in(containers_dir / "MANIFEST.tsv");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    if (cells.size() >= 7) out[cells[0]] = cells[6];
  }
  return out;
}

class ContainerSample : public testing::TestWithParam<test_support::SampleRow> {};

// A rough check of the XMP places until the packets are read: a packet is
// found exactly where the expected fields have XMP values, or where the
// manifest says there is a packet (one without IPTC Core, or refused).
TEST_P(ContainerSample, XmpPacketWhereThereIsOne) {
  const test_support::SampleRow &row = GetParam();
  PICMETA_REQUIRE_SAMPLE(containers_dir / row.file);
  const std::string exercises = manifest_exercises()[row.file];
  // A search in the raw text of the row, so it depends on the exact spacing of the expected.jsonl
  // lines. A row written without the space after the colon would count as having fields.
  const bool has_fields = row.json.find("\"xmp_fields\": {}") == std::string::npos;
  const bool named = exercises.find("XMP in ") != std::string::npos ||
                     exercises.find("refused") != std::string::npos ||
                     exercises.find("photoshop:") != std::string::npos;
  pixmark::Finder finder;
  ASSERT_EQ(finder.file((containers_dir / row.file).c_str()), PIXMARK_OK);
  // Compares two truth values, so a packet found where none is named fails just like one that is
  // missing. An XMP part that is present but empty counts as no packet.
  EXPECT_EQ(finder.has_xmp() && !finder.xmp().empty(), has_fields || named) << exercises;
}

// The same places whatever the size of the blocks the file is read in.
TEST_P(ContainerSample, BlocksOfAnySizeGiveTheSame) {
  const test_support::SampleRow &row = GetParam();
  PICMETA_REQUIRE_SAMPLE(containers_dir / row.file);
  const Bytes data = test_support::read_bytes(containers_dir / row.file);
  const std::string expected = find_in_memory(data);
  const MemFile file(data);
  for (std::size_t size : {1, 5, 300, 4096}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(find_with_plan(file.fd(), data.size(), {size, size, size, size}), expected);
  }
  // Few reads: the metadata of these files lies in their first blocks or
  // is pointed at.  (A JPEG pays a read for each large segment before its
  // metadata, as extraction does: ReaganLargeJpg.jpg has 18 segments of
  // ICC profile.)
  unsigned reads = 0;
  EXPECT_EQ(find_with_plan(file.fd(), data.size(), find_plan(), &reads), expected);
  // rfind with position 0 looks only at the start of the text, so this skips descriptions that
  // begin with the JPEG container.
  if (expected.rfind("container jpeg", 0) != 0) {
    EXPECT_LE(reads, 3u) << "reads of a sample of " << data.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, ContainerSample,
    testing::ValuesIn(test_support::sample_rows(containers_dir / "expected.jsonl")),
    [](const auto &row_info) { return test_support::row_name(row_info.param); });

TEST(ContainerSamples, ExtendedXmpIsJoinedOnlyWhenComplete) {
  PICMETA_REQUIRE_SAMPLE(containers_dir / "synthetic" / "extended_xmp.jpg");
  pixmark::Finder finder;
  ASSERT_EQ(finder.file((containers_dir / "synthetic" / "extended_xmp.jpg").c_str()), PIXMARK_OK);
  ASSERT_EQ(finder.extended_xmp_count(), 1u);
  // The main packet names the set it extends.
  const std::string main(finder.xmp().begin(), finder.xmp().end());
  EXPECT_NE(main.find(finder.extended_xmp_guid(0)), std::string::npos);
  const std::string set(finder.extended_xmp(0).begin(), finder.extended_xmp(0).end());
  EXPECT_NE(set.find("photoshop:Headline"), std::string::npos) << set;
  // The same finder reads the second file, so the count of 0 also shows that the set of the first
  // file is gone. An incomplete set is left out, while the main packet is still given.
  ASSERT_EQ(finder.file((containers_dir / "synthetic" / "extended_xmp_incomplete.jpg").c_str()),
            PIXMARK_OK);
  EXPECT_TRUE(finder.has_xmp());
  EXPECT_EQ(finder.extended_xmp_count(), 0u);
}

// --- reads -------------------------------------------------------------------

// A file of `size` bytes (sparse: holes cost no disk) with `head` at its
// start and `tail` at `tail_at`.
void write_sparse(const fs::path &path, const Bytes &head, std::uint64_t tail_at,
                  const Bytes &tail) {
  // The head is written first and the file is then opened again without O_TRUNC, which keeps it.
  // Writing at `tail_at`, past the end, leaves a hole that reads as zeros and makes the file as
  // long as the test needs.
  test_support::write_file(path, head);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(tail_at)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// Runs the walkers with the real plan and sets `reads` to the read calls made. When the file
// cannot be opened `reads` is left as it was, and the text returned equals no description.
std::string find_counting_reads(const fs::path &path, unsigned &reads) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  struct stat st {};
  ::fstat(fd, &st);
  const std::string found =
      find_with_plan(fd, static_cast<std::uint64_t>(st.st_size), find_plan(), &reads);
  ::close(fd);
  return found;
}

// IFD0 at the end of the file, as many writers put it, behind 200 KB or
// 2 GB of image data: the same reads, one to the header and one to IFD0
// and the values after it.
TEST(Reads, TwoGigabyteTiffCostsWhatA200KilobyteOneDoes) {
  test_support::TempDir dir;
  const std::vector<Entry> entries = {{33723, 7, records.size(), records},
                                      {700, 7, packet.size(), packet}};
  std::vector<unsigned> reads;
  // IFD0 lies at 204,808 in the first file and at 2,147,483,656 in the second, which still fits
  // the 32-bit offset of a classic TIFF.
  for (const std::uint64_t gap : {std::uint64_t{200} << 10, std::uint64_t{2} << 30}) {
    TiffLayout layout;
    layout.gap = static_cast<std::size_t>(gap);
    // Taken in two parts because tiff() would fill the gap with real zeros in memory, 2 GB of them
    // for the larger file.
    const TiffParts parts = tiff_parts(entries, layout);
    const fs::path path = dir / ("image" + std::to_string(gap) + ".tif");
    write_sparse(path, parts.header, parts.ifd, parts.tail);
    unsigned n = 0;
    EXPECT_EQ(find_counting_reads(path, n),
              describe(Expected{"tiff", records, {}, records, std::nullopt, packet}));
    reads.push_back(n);
  }
  EXPECT_EQ(reads[0], reads[1]);
  EXPECT_LE(reads[1], 2u);
}

// A PNG's image data in the 8 KiB chunks that libpng writes: the walk
// goes through it in large reads and only so far, so 20 MB of it cost what
// 2 MB do.
TEST(Reads, PngImageDataCostsAFewReadsWhateverItsSize) {
  test_support::TempDir dir;
  std::vector<unsigned> reads;
  // At 8 KiB of data a chunk, these are 2 MiB and 20 MiB. The IIM comes before the image data, so
  // what is measured is only how far the walk goes on looking for more.
  for (const std::size_t chunks : {256, 2560}) {
    Bytes b = cat({png_signature, chunk("IHDR", Bytes(13, 1)),
                   ztxt_chunk("Raw profile type iptc", raw_profile("iptc", records))});
    const Bytes idat = chunk("IDAT", Bytes(8192, 0x77));
    for (std::size_t i = 0; i < chunks; ++i) b.insert(b.end(), idat.begin(), idat.end());
    b = cat({b, chunk("IEND", {})});
    const fs::path path = dir / ("image" + std::to_string(chunks) + ".png");
    test_support::write_file(path, b);
    unsigned n = 0;
    EXPECT_EQ(find_counting_reads(path, n), describe(Expected{"png", records, {}, records}));
    reads.push_back(n);
  }
  EXPECT_EQ(reads[0], reads[1]);
  EXPECT_LE(reads[1], 6u);
}

// Boxes before the metadata cost a read each, never their size: a HEIF
// whose mdat of 2 GB comes before its meta box.
TEST(Reads, HeifMetaBehindTwoGigabytesOfImageData) {
  test_support::TempDir dir;
  // The packet lies in idat and its extent counts from there, so the meta box can be moved behind
  // 2 GB without changing any offset in it.
  const Bytes tail = heif("heic", {infe(1, "mime", "application/rdf+xml")},
                          {{1, 1, {{0, static_cast<std::uint32_t>(packet.size())}}}}, packet, {});
  const std::uint64_t mdat = std::uint64_t{2} << 30;
  Bytes head = heif_ftyp();
  // The size given to big_box() includes its own 16-byte header, so the next box starts at the
  // length of ftyp plus `mdat`. The head that is written holds only that header; the image data is
  // the hole.
  const std::uint64_t tail_at = head.size() + mdat;
  head = cat({head, big_box("mdat", mdat, {})});
  // The ftyp of `tail` is replaced by a free box of the same size.
  Bytes meta = tail;
  meta.resize(tail.size() - 8);  // without its empty mdat
  // The type starts at byte 4, after the size. Leaving the size alone keeps the meta box behind it
  // where the walk expects it.
  std::copy_n("free", 4, meta.begin() + 4);
  const fs::path path = dir / "image.heic";
  write_sparse(path, head, tail_at, meta);
  unsigned n = 0;
  EXPECT_EQ(find_counting_reads(path, n),
            describe(Expected{"heif", std::nullopt, {}, std::nullopt, std::nullopt, packet}));
  EXPECT_LE(n, 3u);
}

}  // namespace
