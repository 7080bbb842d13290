// XMP sidecar files: which one belongs to which image (from a folder's
// listing, and by lookups for one image, on the same table of folders made
// on disk), and the reading of an image with its sidecar in each mode,
// including sidecars that must count as absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fields.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/metadata.hpp"
#include "picmeta/sidecars.hpp"
#include "test_support.hpp"

namespace {

using picmeta::ListedKind;
using picmeta::ListedName;
using picmeta::SidecarPairs;
using picmeta::SidecarUse;
using test_support::TempDir;
using testing_jpeg::Bytes;
namespace fs = std::filesystem;

// --- pairing --------------------------------------------------------------------

// What a name of a test folder is on disk.
enum class Make {
  file,          // a regular file
  folder,        // a folder
  fifo,          // a FIFO
  link_to_file,  // a symbolic link to a regular file beside it
  link_to_fifo,  // a symbolic link to a FIFO beside it
};

struct Name {
  std::string name;
  Make make = Make::file;
};

struct PairCase {
  const char *title;
  std::vector<Name> folder;
  // image -> its sidecar, for every image that has one.
  std::map<std::string, std::string> pairs;
};

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.title; }

const PairCase pair_cases[] = {
    {"NAME.EXT.xmp belongs to NAME.EXT", {{"a.jpg"}, {"a.jpg.xmp"}}, {{"a.jpg", "a.jpg.xmp"}}},
    {"NAME.xmp belongs to the only image named NAME", {{"a.jpg"}, {"a.xmp"}}, {{"a.jpg", "a.xmp"}}},
    {"NAME.EXT.xmp before NAME.xmp",
     {{"a.nef"}, {"a.nef.xmp"}, {"a.xmp"}},
     {{"a.nef", "a.nef.xmp"}}},
    {"RAW+JPEG: NAME.xmp belongs to the raw file only",
     {{"IMG_1.CR2"}, {"IMG_1.JPG"}, {"IMG_1.xmp"}},
     {{"IMG_1.CR2", "IMG_1.xmp"}}},
    {"RAW+JPEG with darktable's sidecars: each its own",
     {{"IMG_1.CR3"}, {"IMG_1.CR3.xmp"}, {"IMG_1.JPG"}, {"IMG_1.JPG.xmp"}},
     {{"IMG_1.CR3", "IMG_1.CR3.xmp"}, {"IMG_1.JPG", "IMG_1.JPG.xmp"}}},
    {"RAW+JPEG: the JPEG's own NAME.EXT.xmp, the raw file's NAME.xmp",
     {{"d.jpg"}, {"d.jpg.xmp"}, {"d.raf"}, {"d.xmp"}},
     {{"d.jpg", "d.jpg.xmp"}, {"d.raf", "d.xmp"}}},
    {"two images that are not raw share NAME: neither takes NAME.xmp",
     {{"b.jpg"}, {"b.png"}, {"b.xmp"}},
     {}},
    {"two raw files share NAME: both take NAME.xmp",
     {{"c.dng"}, {"c.nef"}, {"c.xmp"}},
     {{"c.dng", "c.xmp"}, {"c.nef", "c.xmp"}}},
    {"a file of another kind named NAME.* is no image",
     {{"e.jpg"}, {"e.txt"}, {"e.xmp"}},
     {{"e.jpg", "e.xmp"}}},
    {".xmp in any case; NAME and EXT exactly",
     {{"f.JPG"}, {"f.JPG.XMP"}, {"g.jpg"}, {"g.JPG.xmp"}, {"G.xmp"}, {"h.Tif"}, {"h.xMp"}},
     {{"f.JPG", "f.JPG.XMP"}, {"h.Tif", "h.xMp"}}},
    {"of two case forms, .xmp before .XMP",
     {{"i.jpg"}, {"i.jpg.XMP"}, {"i.jpg.xmp"}},
     {{"i.jpg", "i.jpg.xmp"}}},
    {"of two mixed case forms, the first in byte order",
     {{"i.jpg"}, {"i.jpg.xMp"}, {"i.jpg.Xmp"}},
     {{"i.jpg", "i.jpg.Xmp"}}},
    {"several dots: NAME is up to the last",
     {{"a.b.c.jpg"}, {"a.b.c.xmp"}, {"a.b.xmp"}, {"x.y.tif"}, {"x.y.tif.xmp"}},
     {{"a.b.c.jpg", "a.b.c.xmp"}, {"x.y.tif", "x.y.tif.xmp"}}},
    {"a sidecar that is a folder counts as absent: NAME.xmp then",
     {{"j.jpg"}, {"j.jpg.xmp", Make::folder}, {"j.xmp"}},
     {{"j.jpg", "j.xmp"}}},
    {"a FIFO, a link to a FIFO, a link to a file: no sidecars",
     {{"k.jpg"},
      {"k.jpg.xmp", Make::fifo},
      {"k.xmp", Make::link_to_fifo},
      {"l.arw"},
      {"l.arw.xmp", Make::link_to_file},
      {"l.xmp", Make::folder}},
     {}},
    {"an image that is a link still pairs, and counts as sharing NAME",
     {{"m.jpg", Make::link_to_file},
      {"m.jpg.xmp"},
      {"n.jpg"},
      {"n.png", Make::link_to_file},
      {"n.xmp"}},
     {{"m.jpg", "m.jpg.xmp"}}},
    {"an image folder is no image",
     {{"o.jpg", Make::folder}, {"o.xmp"}, {"o.png"}},
     {{"o.png", "o.xmp"}}},
    {"an .xmp without an image, and names without extension",
     {{"lonely.xmp"}, {"p"}, {"p.xmp"}, {".xmp"}},
     {}},
    {"an image named only by its extension", {{".jpg"}, {".xmp"}}, {{".jpg", ".xmp"}}},
};

// The listing as a walk gives it: sorted, with the kinds the listing says.
std::vector<ListedName> listing(const std::vector<Name> &folder) {
  std::vector<ListedName> out;
  for (const Name &n : folder) {
    const ListedKind kind = n.make == Make::file     ? ListedKind::regular
                            : n.make == Make::folder ? ListedKind::folder
                                                     : ListedKind::other;
    out.push_back({n.name, kind});
  }
  std::sort(out.begin(), out.end(),
            [](const ListedName &a, const ListedName &b) { return a.name < b.name; });
  return out;
}

class Pairing : public testing::TestWithParam<PairCase> {};

TEST_P(Pairing, FromTheListing) {
  const PairCase &c = GetParam();
  const std::vector<ListedName> names = listing(c.folder);
  SidecarPairs pairs;
  picmeta::pair_sidecars(names, pairs);
  ASSERT_EQ(pairs.sidecar.size(), names.size());
  ASSERT_EQ(pairs.consumed.size(), names.size());
  std::map<std::string, std::string> got;
  std::vector<std::string> consumed, expected_consumed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (pairs.sidecar[i] != SidecarPairs::none)
      got[std::string(names[i].name)] = std::string(names.at(pairs.sidecar[i]).name);
    if (pairs.consumed[i]) consumed.emplace_back(names[i].name);
  }
  EXPECT_EQ(got, c.pairs);
  for (const auto &[image, sidecar] : c.pairs)
    if (std::find(expected_consumed.begin(), expected_consumed.end(), sidecar) ==
        expected_consumed.end())
      expected_consumed.push_back(sidecar);
  std::sort(expected_consumed.begin(), expected_consumed.end());
  EXPECT_EQ(consumed, expected_consumed) << "the sidecars a walk does not list";
}

// The same folders on disk: each image's sidecar found by lookups alone,
// through a folder descriptor and through a path.
TEST_P(Pairing, ByLookups) {
  const PairCase &c = GetParam();
  const TempDir dir;
  const fs::path sub = dir.path() / "sub.d";
  fs::create_directory(sub);
  test_support::write_file(sub / "target-file", "x");
  ASSERT_EQ(::mkfifo((sub / "target-fifo").c_str(), 0600), 0);
  for (const Name &n : c.folder) {
    const fs::path p = sub / n.name;
    switch (n.make) {
      case Make::file: test_support::write_file(p, "x"); break;
      case Make::folder: fs::create_directory(p); break;
      case Make::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
      case Make::link_to_file: fs::create_symlink("target-file", p); break;
      case Make::link_to_fifo: fs::create_symlink("target-fifo", p); break;
    }
  }
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const Name &n : c.folder) {
    if (n.make == Make::folder || !picmeta::is_image_name(n.name)) continue;
    SCOPED_TRACE(n.name);
    const auto at = c.pairs.find(n.name);
    const std::string expected = at == c.pairs.end() ? "" : "sub.d/" + at->second;
    EXPECT_EQ(picmeta::find_sidecar_at(fd, "sub.d/" + n.name), expected);
    EXPECT_EQ(picmeta::find_sidecar_at(AT_FDCWD, (sub / n.name).string()),
              expected.empty() ? "" : (dir.path() / expected).string());
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sidecars, Pairing, testing::ValuesIn(pair_cases),
                         [](const auto &row) { return std::to_string(row.index); });

// A folder of 100,000 sidecars and one image: each name is looked at a
// bounded number of times (sorting, then binary searches), so this takes
// well under a second; a pairing that searched the listing per image or per
// sidecar would take minutes.
TEST(Pairing, HundredThousandSidecarsAndOneImage) {
  std::vector<std::string> store;
  for (int i = 0; i < 100000; ++i) store.push_back("IMG_" + std::to_string(100000 + i) + ".xmp");
  store.push_back("IMG_150000.orf");
  std::sort(store.begin(), store.end());
  std::vector<ListedName> names;
  for (const std::string &s : store) names.push_back({s, ListedKind::regular});
  SidecarPairs pairs;
  picmeta::pair_sidecars(names, pairs);
  const auto index = [&](std::string_view n) {
    return static_cast<std::size_t>(
        std::find_if(names.begin(), names.end(), [n](const ListedName &e) { return e.name == n; }) -
        names.begin());
  };
  EXPECT_EQ(pairs.sidecar[index("IMG_150000.orf")], index("IMG_150000.xmp"));
  EXPECT_EQ(std::count(pairs.consumed.begin(), pairs.consumed.end(), true), 1);
}

TEST(Pairing, NamesOfTheWalk) {
  for (const char *n :
       {"a.jpg", "a.JPEG", "a.cr3", "A.RAF", "a.heic", "a.dng", "x.y.gif", "a.SRF", "a.sr2"})
    EXPECT_TRUE(picmeta::is_image_name(n)) << n;
  for (const char *n : {"a.xmp", "a.txt", "jpg", "a.jpg.bak", "a.cr3x"})
    EXPECT_FALSE(picmeta::is_image_name(n)) << n;
  for (const char *n : {"a.NEF", "a.srf", "a.sr2", "a.raf", "a.cr3"})
    EXPECT_TRUE(picmeta::is_raw_name(n)) << n;
  for (const char *n : {"a.jpg", "a.tif", "a.png"}) EXPECT_FALSE(picmeta::is_raw_name(n)) << n;
  for (const char *n : {"a.xmp", "a.XMP", ".xmp", "a.jpg.xMp"})
    EXPECT_TRUE(picmeta::is_sidecar_name(n)) << n;
  for (const char *n : {"a.xmpp", "xmp", "a.xml"}) EXPECT_FALSE(picmeta::is_sidecar_name(n)) << n;
}

// An image name as long as a name can be: its NAME.EXT.xmp would be too
// long, and is passed over without a lookup failing loudly.
TEST(Pairing, NameTooLongForASidecar) {
  const TempDir dir;
  const std::string image = std::string(NAME_MAX - 4, 'a') + ".jpg";
  test_support::write_file(dir.path() / image, "x");
  test_support::write_file(dir.path() / (std::string(NAME_MAX - 4, 'a') + ".xmp"), "x");
  EXPECT_EQ(picmeta::find_sidecar_at(AT_FDCWD, (dir.path() / image).string()),
            (dir.path() / (std::string(NAME_MAX - 4, 'a') + ".xmp")).string());
  const std::string longer = std::string(NAME_MAX - 3, 'b') + ".jpg";
  EXPECT_EQ(picmeta::find_sidecar_at(AT_FDCWD, (dir.path() / longer).string()), "");
}

// --- reading with a sidecar ------------------------------------------------------

using test_fields::json;

using test_fields::compact;

std::string rdf(std::string_view body) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">" +
         std::string(body) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// The image: IIM Caption, City, Keywords; embedded XMP Caption, Headline,
// State (no digest, so XMP wins in the merged reading where it has a field).
Bytes image() {
  using namespace testing_jpeg;
  const Bytes records = cat({iim(120, "IIM caption"), iim(90, "IIM city"), iim(25, "iim")});
  const std::string packet =
      rdf("<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">XMP caption</rdf:li>"
          "</rdf:Alt></dc:description><photoshop:Headline>XMP headline</photoshop:Headline>"
          "<photoshop:State>XMP state</photoshop:State>");
  return jpeg({segment(0xE1, cat({bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)),
                                  bytes(packet)})),
               app13(resource(0x0404, records))});
}

// The sidecar, as darktable writes it: Caption, an empty Headline (no
// field), Keywords, Country.
const std::string sidecar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
    rdf("<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">side caption</rdf:li>"
        "</rdf:Alt></dc:description><photoshop:Headline></photoshop:Headline>"
        "<photoshop:Country>side country</photoshop:Country>"
        "<dc:subject><rdf:Bag><rdf:li>side1</rdf:li><rdf:li>side2</rdf:li></rdf:Bag>"
        "</dc:subject>") +
    "\n";

constexpr const char *iim_only =
    R"({"Caption":"IIM caption","City":"IIM city","Keywords":["iim"]})";
constexpr const char *xmp_only =
    R"({"Caption":"XMP caption","Headline":"XMP headline","State":"XMP state"})";
constexpr const char *merged_only =
    R"({"Caption":"XMP caption","Headline":"XMP headline","City":"IIM city","State":"XMP state",
        "Keywords":["iim"]})";
constexpr const char *xmp_with_sidecar =
    R"({"Caption":"side caption","Headline":"XMP headline","State":"XMP state",
        "Country":"side country","Keywords":["side1","side2"]})";
constexpr const char *merged_with_sidecar =
    R"({"Caption":"side caption","Headline":"XMP headline","City":"IIM city","State":"XMP state",
        "Country":"side country","Keywords":["side1","side2"]})";
constexpr const char *sidecar_alone =
    R"({"Caption":"side caption","Country":"side country","Keywords":["side1","side2"]})";

// The sidecar as `kind` makes it, in `dir`, named "s.xmp".
enum class Side {
  good,
  utf16,
  missing,
  folder,
  fifo,
  link_to_fifo,
  link_to_file,
  broken,
  not_xmp,
  too_large,
  empty
};

void make_sidecar(const fs::path &dir, Side kind) {
  const fs::path p = dir / "s.xmp";
  switch (kind) {
    case Side::good: test_support::write_file(p, sidecar); break;
    case Side::utf16: {
      Bytes b = {0xFF, 0xFE};
      for (const char c : sidecar) {
        b.push_back(static_cast<unsigned char>(c));
        b.push_back(0);
      }
      test_support::write_file(p, b);
      break;
    }
    case Side::missing: break;
    case Side::folder: fs::create_directory(p); break;
    case Side::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    case Side::link_to_fifo:
      ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
      fs::create_symlink("fifo", p);
      break;
    case Side::link_to_file:
      test_support::write_file(dir / "real.xmp", sidecar);
      fs::create_symlink("real.xmp", p);
      break;
    case Side::broken: test_support::write_file(p, sidecar.substr(0, sidecar.size() - 20)); break;
    case Side::not_xmp: test_support::write_file(p, image()); break;
    case Side::too_large: {
      // 2 GB, sparse: a packet in its first bytes, the rest a hole.
      test_support::write_file(p, sidecar);
      ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
      break;
    }
    case Side::empty: test_support::write_file(p, ""); break;
  }
}

struct OverlayCase {
  const char *title;
  Side side;
  SidecarUse use;
};

void PrintTo(const OverlayCase &c, std::ostream *os) { *os << c.title; }

const OverlayCase overlay_cases[] = {
    {"good", Side::good, SidecarUse::used},
    {"utf16", Side::utf16, SidecarUse::used},
    {"missing", Side::missing, SidecarUse::absent},
    {"folder", Side::folder, SidecarUse::absent},
    {"fifo", Side::fifo, SidecarUse::absent},
    {"link_to_fifo", Side::link_to_fifo, SidecarUse::absent},
    {"link_to_file", Side::link_to_file, SidecarUse::absent},
    {"not_well_formed", Side::broken, SidecarUse::refused},
    {"a_jpeg_named_xmp", Side::not_xmp, SidecarUse::refused},
    {"two_gigabytes", Side::too_large, SidecarUse::refused},
    {"empty", Side::empty, SidecarUse::refused},
};

class Overlay : public testing::TestWithParam<OverlayCase> {};

// In each mode, through a folder descriptor and through paths: a used
// sidecar's fields win in the xmp and merged readings, the iim reading is
// the image's own; anything else reads as the image alone.
TEST_P(Overlay, EachMode) {
  const OverlayCase &c = GetParam();
  const TempDir dir;
  test_support::write_file(dir.path() / "a.jpg", image());
  make_sidecar(dir.path(), c.side);
  const bool used = c.use == SidecarUse::used;
  const struct {
    picmeta::ReadMode mode;
    const char *alone, *with;
  } modes[] = {{picmeta::ReadMode::iim, iim_only, iim_only},
               {picmeta::ReadMode::xmp, xmp_only, xmp_with_sidecar},
               {picmeta::ReadMode::merged, merged_only, merged_with_sidecar}};
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto &m : modes) {
    SCOPED_TRACE(static_cast<int>(m.mode));
    picmeta::MetadataReader reader(m.mode);
    for (int way = 0; way < 2; ++way) {
      const picmeta::ReadError error =
          way == 0 ? reader.read_at(fd, "a.jpg", true, "s.xmp")
                   : reader.read_file((dir / "a.jpg").c_str(), (dir / "s.xmp").c_str());
      ASSERT_FALSE(error) << error.message;
      EXPECT_EQ(reader.sidecar(), c.use) << picmeta::sidecar_use_name(reader.sidecar());
      EXPECT_EQ(reader.sidecar_used(), used);
      const QJsonObject got = test_fields::fields_json(reader.fields());
      EXPECT_EQ(got, json(used ? m.with : m.alone)) << compact(got);
      EXPECT_EQ(reader.container(), "jpeg");
      // The next read without a sidecar forgets it.
      ASSERT_FALSE(reader.read_at(fd, "a.jpg", true));
      EXPECT_EQ(reader.sidecar(), SidecarUse::none);
      EXPECT_EQ(test_fields::fields_json(reader.fields()), json(m.alone));
    }
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sidecars, Overlay, testing::ValuesIn(overlay_cases),
                         [](const auto &row) { return std::string(row.param.title); });

// A raw file whose own metadata is not read (RAF: container other) gets its
// fields from the sidecar alone; an image that cannot be read is an error
// whatever its sidecar.
TEST(Overlay, ImageWithoutMetadataAndImageMissing) {
  const TempDir dir;
  test_support::write_file(dir.path() / "r.raf", "FUJIFILMCCD-RAW 0201FF383501");
  make_sidecar(dir.path(), Side::good);
  picmeta::MetadataReader merged, iim(picmeta::ReadMode::iim);
  ASSERT_FALSE(merged.read_file((dir / "r.raf").c_str(), (dir / "s.xmp").c_str()));
  EXPECT_EQ(merged.container(), "other");
  EXPECT_TRUE(merged.sidecar_used());
  EXPECT_EQ(test_fields::fields_json(merged.fields()), json(sidecar_alone));
  ASSERT_FALSE(iim.read_file((dir / "r.raf").c_str(), (dir / "s.xmp").c_str()));
  EXPECT_TRUE(iim.sidecar_used());
  EXPECT_TRUE(test_fields::fields_json(iim.fields()).isEmpty());

  const picmeta::ReadError error =
      merged.read_file((dir / "gone.jpg").c_str(), (dir / "s.xmp").c_str());
  EXPECT_TRUE(error);
  EXPECT_EQ(merged.sidecar(), SidecarUse::none);
}

// An XMP file read as a file of its own (no image claims it): container
// xmp in every mode, its fields in the xmp and merged readings, none in the
// iim one; a 2 GB one reads at once, as xmp without fields.
TEST(XmpFile, ReadAsItself) {
  const TempDir dir;
  make_sidecar(dir.path(), Side::good);
  for (const auto &[mode, expected] :
       {std::pair{picmeta::ReadMode::iim, "{}"}, std::pair{picmeta::ReadMode::xmp, sidecar_alone},
        std::pair{picmeta::ReadMode::merged, sidecar_alone}}) {
    picmeta::MetadataReader reader(mode);
    ASSERT_FALSE(reader.read_file((dir / "s.xmp").c_str()));
    EXPECT_EQ(reader.container(), "xmp");
    EXPECT_EQ(test_fields::fields_json(reader.fields()), json(expected));
  }
  const TempDir large;
  make_sidecar(large.path(), Side::too_large);
  picmeta::MetadataReader reader;
  ASSERT_FALSE(reader.read_file((large / "s.xmp").c_str()));
  EXPECT_EQ(reader.container(), "xmp");
  EXPECT_TRUE(test_fields::fields_json(reader.fields()).isEmpty());
}

// A sidecar name longer than a name can be is absent, not an error.
TEST(Overlay, SidecarNameTooLong) {
  const TempDir dir;
  test_support::write_file(dir.path() / "a.jpg", image());
  picmeta::MetadataReader reader;
  const std::string name = std::string(NAME_MAX + 1, 's') + ".xmp";
  ASSERT_FALSE(reader.read_file((dir / "a.jpg").c_str(), (dir / name).c_str()));
  EXPECT_EQ(reader.sidecar(), SidecarUse::absent);
  EXPECT_EQ(test_fields::fields_json(reader.fields()), json(merged_only));
}

}  // namespace
