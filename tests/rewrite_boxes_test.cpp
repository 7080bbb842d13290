// Writing WebP, JPEG XL, JPEG 2000 and GIF files: the samples and files
// made by each format's own encoder take an edit that picmeta, ExifTool and
// Exiv2 read back, with the image decoding to the same pixels and every
// other tag as it was; the planners' layouts (where the packet goes, the
// VP8X chunk, the container around a bare codestream, GIF's magic trailer)
// and crafted files that are refused with the file left as it was.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container_builder.hpp"
#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing_containers::Bytes;
using testing_containers::bytes;
using testing_containers::cat;

namespace {

using oracles::exiftool_json;
using oracles::other_tags;
using oracles::warnings;
using oracles::which;

// A program named by its path, or looked up in PATH.
std::string found(const std::string &program) {
  // A name with a leading slash is not searched for in PATH, only tested for execute permission.
  // Either way an empty result means the program is missing, which is what NEED and need_oracles
  // test for.
  if (program.starts_with("/")) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  return which(program);
}

testing_process::Finished run(const std::vector<std::string> &argv) {
  return testing_process::run({argv, {}, {}, {}, {}});
}

// Skips the test (or fails it where samples and tools are required) when a
// program is missing.
#define NEED(program)                                                         \
  do {                                                                        \
    if (found(program).empty()) {                                             \
      if (test_support::samples_required()) FAIL() << program << " missing";  \
      GTEST_SKIP() << program << " missing (scripts/setup-deps installs it)"; \
    }                                                                         \
  } while (0)

// The decoded image, as its format's own decoder gives it (every frame of
// a GIF); empty where it does not decode.
std::string pixels(const std::string &path, const TempDir &dir) {
  // The extension alone picks the decoder. A path with any other extension runs nothing and gives
  // an empty string, because no output file exists at the end.
  const std::string ext = fs::path(path).extension().string();
  const std::string out = dir / "decoded";
  // The calls before and after an edit share this output path. Without the removal, a decode that
  // fails to write could return the earlier image and pass for unchanged pixels.
  fs::remove(out);
  testing_process::Finished done;
  if (ext == ".webp") {
    done = run({which("dwebp"), "-quiet", "-pam", path, "-o", out});
    // dwebp decodes still images only, so a failure here leads to ImageMagick's identify. It
    // prints one line per frame with a hash of the pixels, the width, the height and the delay,
    // and that text is compared instead of raw samples.
    if (done.status != 0) {  // an animation: every frame
      done = run({"/usr/bin/identify", "-format", "%# %w %h %T\n", path});
      return done.status == 0 ? done.out : std::string();
    }
  } else if (ext == ".jxl") {
    // PAM for images with alpha, PPM or PGM for the others.
    for (const char *format : {".pam", ".ppm", ".pgm"}) {
      // djxl takes the output format from the file's extension, so the formats are tried in turn
      // and the first that exits with 0 and leaves a file wins.
      done = run({which("djxl"), path, out + format});
      if (done.status == 0 && fs::exists(out + format)) {
        // The result gets the common name, so that the check at the end and the removal at the
        // next call work the same for each format.
        fs::rename(out + format, out);
        break;
      }
    }
  } else if (ext == ".jp2") {
    // The .raw extension selects headerless output, which is moved to the common name like the
    // JPEG XL result.
    done = run({which("opj_decompress"), "-quiet", "-i", path, "-o", out + ".raw"});
    if (done.status == 0) fs::rename(out + ".raw", out);
  } else if (ext == ".gif") {
    done = run({"/usr/bin/identify", "-format", "%# %w %h %T\n", path});
    return done.status == 0 ? done.out : std::string();
  }
  // A failed decoder and a missing output both end as an empty string. Callers must tell that
  // apart from a real image: write_and_check skips the comparison, and RewriteEncoded fails on it
  // before the edit.
  if (done.status != 0 || !fs::exists(out)) return {};
  return read_file(out);
}

// Has to agree with the choices in pixels(), since need_oracles looks for the program named here
// before pixels() is relied on. Any extension not listed falls to identify, as GIF does.
const char *decoder(const std::string &path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext == ".webp") return "dwebp";
  if (ext == ".jxl") return "djxl";
  if (ext == ".jp2") return "opj_decompress";
  return "/usr/bin/identify";
}

// The values are chosen to break careless encoding: two-byte and three-byte UTF-8 characters, an
// ampersand and angle brackets that XML must escape, and a list with several entries.
// write_and_check repeats these values literally, so both have to change together.
Edit sample_edit() {
  Edit e;
  e.set_text(Field::Caption, "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>");
  e.set_text(Field::City, "Z\xC3\xBCrich");
  e.set_list(Field::Keywords, {"eins", "zwei", "drei \xE2\x82\xAC"});
  // Day 36526 is 2000-01-01 in this numbering, so 36529 is three days later. ExifTool shows the
  // same day as 2000:01:04.
  e.set_date(36529);  // 2000-01-04
  e.set_priority(3);
  return e;
}

// Writes the edit into `path` and checks it as the brief of a writer says:
// picmeta, ExifTool and Exiv2 read the new values, IIM where the file had
// it, no new warning of `exiftool -validate`, every other tag and the
// pixels as they were.
void write_and_check(const std::string &path, const TempDir &dir, bool exiv2_reads = true) {
  const std::string before = read_file(path);
  // The pixels, warnings and tags have to be collected before the write, because the writer
  // changes the file at this same path and no copy of the old one is kept on disk.
  const std::string pixels_before = pixels(path, dir);
  const auto warnings_before = warnings(path);
  const auto others_before = other_tags(path);
  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  // Noted now because the same reader is used again after the write, when its sources describe the
  // new file. The IIM checks further down depend on what the old file had.
  const bool had_iim = reader.sources().iim;

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, sample_edit());
  ASSERT_FALSE(error) << error.message;
  // Guards against a write that reports no error but also leaves the file alone.
  ASSERT_TRUE(writer.changed());
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_EQ(picmeta::to_utf8(reader.fields().Caption()),
            "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>");
  EXPECT_EQ(picmeta::to_utf8(reader.xmp_fields().City()), "Z\xC3\xBCrich");
  ASSERT_TRUE(reader.fields().Keywords());
  EXPECT_EQ(reader.fields().Keywords()->Count(), 3u);
  EXPECT_EQ(reader.fields().Priority(), 3);

  // ExifTool is asked for both groups at once, and the keys carry the group's name, so an XMP
  // value cannot stand in for a missing IIM one. Reading with value() and an empty default turns a
  // missing text tag into a failed comparison.
  const nlohmann::json tags = exiftool_json({"-XMP:all", "-IPTC:all"}, path);
  EXPECT_EQ(tags.value("XMP-dc:Description", ""),
            "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>");
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Z\xC3\xBCrich");
  // Compared as a whole array, so the order and number of keywords count as well as their text.
  EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json({"eins", "zwei", "drei \xE2\x82\xAC"}));
  EXPECT_EQ(tags.value("XMP-photoshop:DateCreated", ""), "2000:01:04");
  EXPECT_EQ(tags["XMP-photoshop:Urgency"], 3);
  // A file that had no IIM is not asked for any here; only its XMP is checked.
  if (had_iim) {
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""),
              "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>");
    EXPECT_EQ(tags.value("IPTC:City", ""), "Z\xC3\xBCrich");
    EXPECT_EQ(tags["IPTC:Keywords"], nlohmann::json({"eins", "zwei", "drei \xE2\x82\xAC"}));
  }
  if (exiv2_reads && !which("exiv2").empty()) {
    const std::string xmp = run({which("exiv2"), "-px", path}).out;
    // The search text is a piece of Exiv2's printed table, so the column spacing matters. The
    // count of 7 is in bytes: Zürich has six letters, and the ü takes two bytes in UTF-8.
    EXPECT_NE(xmp.find("Xmp.photoshop.City                           XmpText     7  Z\xC3\xBCrich"),
              std::string::npos)
        << xmp;
    if (had_iim) {
      const std::string iim = run({which("exiv2"), "-pi", path}).out;
      EXPECT_NE(iim.find("Iptc.Application2.City                       String      7  "
                         "Z\xC3\xBCrich"),
                std::string::npos)
          << iim;
    }
  }
  // Samples may have warnings of their own from the start, so only a text that was not there
  // before counts as a failure.
  for (const std::string &w : warnings(path))
    if (!warnings_before.contains(w)) ADD_FAILURE() << "new warning: " << w;
  const auto others_after = other_tags(path);
  // The comparison runs both ways. This loop finds tags that were lost or changed; the loop over
  // others_after below finds tags that appeared, which only the names in may_add are allowed to
  // do.
  for (const auto &[key, value] : others_before) {
    const auto it = others_after.find(key);
    EXPECT_TRUE(it != others_after.end() && it->second == value) << key << " changed";
  }
  // A new VP8X chunk, and the file type box around a bare JPEG XL
  // codestream, bring tags of their own.
  const std::set<std::string> may_add{"RIFF:ImageWidth", "RIFF:ImageHeight", "Jpeg2000:MajorBrand",
                                      "Jpeg2000:MinorVersion", "Jpeg2000:CompatibleBrands"};
  for (const auto &[key, value] : others_after)
    EXPECT_TRUE(others_before.contains(key) || may_add.contains(key)) << key << " added";
  // Some inputs do not decode even before the edit. There is nothing to compare for them, and the
  // tag checks above have to do.
  if (!pixels_before.empty()) {
    EXPECT_TRUE(pixels(path, dir) == pixels_before) << "pixels changed";
  }
}

// The path is needed for its extension only, which decides the decoder to look for. A missing tool
// is a skip on a plain machine and a failure where samples and tools are required.
void need_oracles(const std::string &path) {
  for (const char *p : {"exiftool", "exiv2"})
    if (which(p).empty()) {
      if (test_support::samples_required()) FAIL() << p << " missing";
      GTEST_SKIP() << p << " missing (scripts/setup-deps installs it)";
    }
  // found() is used instead of which() because decoder() may answer with an absolute path, as it
  // does for GIF.
  if (found(decoder(path)).empty()) {
    if (test_support::samples_required()) FAIL() << decoder(path) << " missing";
    GTEST_SKIP() << decoder(path) << " missing (scripts/setup-deps installs it)";
  }
}

// One row of the sample table. The file is given relative to the containers directory of the
// samples, and exiv2_reads has no effect when written is false, as the refusal branch never runs
// Exiv2.
struct SampleCase {
  const char *file;
  bool written;      // else refused (bad structure, unreadable XMP), the file left as it was
  bool exiv2_reads;  // Exiv2 0.27 reads the container's XMP
};

// An empty fixture, needed only to tie the parameter type to the name of the suite.
class RewriteSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(RewriteSamples, EditReadsBackOrFileStaysAsItWas) {
  const SampleCase &c = GetParam();
  const fs::path sample = test_support::samples_dir() / "containers" / c.file;
  if (!fs::exists(sample)) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  // The edit works on a copy in a temporary directory, so the sample itself stays intact for other
  // tests.
  TempDir dir;
  const std::string path = dir / fs::path(c.file).filename().string();
  fs::copy_file(sample, path);
  // The copy takes over the sample's mode, and a read-only sample would give a copy that cannot be
  // written. Read and write for the owner are therefore set explicitly.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  // Handled before need_oracles, since a refusal is judged by the error and the file's bytes alone
  // and needs no outside tool.
  if (!c.written) {
    const std::string before = read_file(path);
    MetadataWriter writer;
    const picmeta::WriteError error = writer.write(path, sample_edit());
    EXPECT_TRUE(error);
    std::printf("refused %s: %s\n", c.file, error.message.c_str());
    // The bytes are compared inside EXPECT_TRUE, so a mismatch does not print two whole binary
    // files into the log.
    EXPECT_TRUE(read_file(path) == before);
    return;
  }
  need_oracles(path);
  write_and_check(path, dir, c.exiv2_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RewriteSamples,
    testing::Values(SampleCase{"exiv2/exiv2-bug1199.webp", true, true},
                    SampleCase{"synthetic/webp_xmp.webp", true, true},
                    SampleCase{"exiv2/issue_2270_poc.webp", false, true},
                    SampleCase{"exiftool/JXL.jxl", true, true},
                    SampleCase{"exiftool/JXL2.jxl", true, true},
                    SampleCase{"exiv2/Reagan.jxl", true, true},
                    SampleCase{"exiv2/issue_2233_poc1.jxl", true, true},
                    SampleCase{"exiv2/issue_2233_poc2.jxl", true, true},
                    SampleCase{"synthetic/jxl_xml_box.jxl", true, true},
                    SampleCase{"synthetic/jp2_iim_xmp.jp2", true, true},
                    SampleCase{"exiv2/issue_ghsa_8949_hhfh_j7rj_poc.jp2", false, true},
                    SampleCase{"exiv2/issue_ghsa_583f_w9pm_99r2_poc.jp2", false, true},
                    SampleCase{"exiftool/GIF.gif", true, false},
                    SampleCase{"synthetic/gif_xmp.gif", true, false}),
    [](const auto &test) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, and they must
      // be unique. exiftool/JXL.jxl becomes exiftool_JXL_jxl; keeping the directory and the
      // extension in the name keeps the rows apart.
      std::string name;
      for (const char ch : std::string(test.param.file))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// --- Files made by each format's encoder --------------------------------------

// A small RGBA image with detail in every channel, as PAM and PPM.
void source_images(const TempDir &dir) {
  // The PAM and PPM headers below repeat these sizes as text, so they must be changed along with
  // them. The pixel data comes to 37 * 23 * 4 = 3404 bytes for PAM and 2553 for PPM.
  constexpr int w = 37, h = 23;
  std::string rgba, rgb;
  unsigned seed = 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A fixed start value and unsigned arithmetic that wraps give the same noise on each run, so
      // the encoders get the same input every time.
      seed = seed * 1103515245u + 12345u;
      // The first two channels are ramps that stay within a byte, up to 36 * 7 = 252 and 22 * 11 =
      // 242. The third is noise, and the alpha value x * y reaches 792 and wraps round at 256.
      const char px[4] = {static_cast<char>(x * 7), static_cast<char>(y * 11),
                          static_cast<char>(seed >> 16), static_cast<char>(x * y)};
      // Both images take their colours from the same four bytes; the PPM just leaves out the last
      // one, the alpha.
      rgba.append(px, 4);
      rgb.append(px, 3);
    }
  write_file(dir / "in.pam",
             "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"
             "ENDHDR\n" +
                 rgba);
  write_file(dir / "in.ppm", "P6\n37 23\n255\n" + rgb);
}

// One row of the encoder table. The extension of the name matters twice: encoders that go by the
// output's name choose the format from it, and pixels() chooses the decoder. IN.gif is a further
// placeholder, for the animation made in the test.
struct Encoded {
  const char *name;               // the file made
  std::vector<std::string> argv;  // "IN.ppm", "IN.pam", "OUT" stand for the files
  bool exiv2_reads = true;
};

class RewriteEncoded : public testing::TestWithParam<Encoded> {};

TEST_P(RewriteEncoded, EditReadsBackWithTheSamePixels) {
  const Encoded &c = GetParam();
  NEED(c.argv[0]);
  TempDir dir;
  source_images(dir);
  const std::string path = dir / c.name;
  std::vector<std::string> argv;
  // Only an argument that is exactly a placeholder is replaced; one that merely contains such a
  // name is passed on unchanged.
  for (const std::string &a : c.argv) {
    if (a == "IN.ppm")
      argv.push_back(dir / "in.ppm");
    else if (a == "IN.pam")
      argv.push_back(dir / "in.pam");
    else if (a == "IN.gif")
      argv.push_back(dir / "in.gif");
    else if (a == "OUT")
      argv.push_back(path);
    else
      argv.push_back(a);
  }
  // Plain program names get their full path here, while a row that already names a path keeps it.
  // From here on argv[0] differs from c.argv[0], which is why the check for gif2webp uses the
  // latter.
  if (argv[0].find('/') == std::string::npos) argv[0] = which(argv[0]);
  if (c.argv[0] == "gif2webp") {
    NEED("/usr/bin/convert");
    // Builds a GIF of two frames, the second one flipped. The parentheses are convert's own
    // grouping and confine -flip to the second image; a delay of 10 is a tenth of a second, and
    // -loop 0 repeats without end.
    ASSERT_EQ(run({"/usr/bin/convert", "-delay", "10", dir / "in.ppm", "-colors", "32", "(",
                   dir / "in.ppm", "-flip", "-colors", "32", ")", "-loop", "0", dir / "in.gif"})
                  .status,
              0);
  }
  const auto made = run(argv);
  ASSERT_EQ(made.status, 0) << made.err;
  need_oracles(path);
  // write_and_check passes over the pixels when there were none before. This makes sure that the
  // comparison really takes place for each encoded file.
  ASSERT_FALSE(pixels(path, dir).empty());
  write_and_check(path, dir, c.exiv2_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, RewriteEncoded,
    testing::Values(
        Encoded{"lossy.webp", {"cwebp", "-quiet", "-q", "80", "IN.ppm", "-o", "OUT"}},
        Encoded{"lossless_alpha.webp", {"cwebp", "-quiet", "-lossless", "IN.pam", "-o", "OUT"}},
        Encoded{"lossy_alpha.webp", {"cwebp", "-quiet", "-q", "80", "IN.pam", "-o", "OUT"}},
        Encoded{"animated.webp", {"gif2webp", "-quiet", "IN.gif", "-o", "OUT"}},
        Encoded{"bare.jxl", {"cjxl", "--quiet", "IN.ppm", "OUT"}},
        Encoded{"alpha.jxl", {"cjxl", "--quiet", "IN.pam", "OUT"}},
        Encoded{"plain.jp2", {"opj_compress", "-n", "3", "-i", "IN.ppm", "-o", "OUT"}},
        Encoded{"plain.gif", {"/usr/bin/convert", "IN.ppm", "-colors", "64", "OUT"}, false},
        Encoded{"animated.gif",
                {"/usr/bin/convert", "-delay", "10", "IN.ppm", "-colors", "32", "(", "IN.ppm",
                 "-flip", "-colors", "32", ")", "-loop", "0", "OUT"},
                false}),
    [](const auto &test) {
      std::string name;
      for (const char ch : std::string(test.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// A JPEG XL transcoded from a JPEG rebuilds that JPEG, with the new XMP.
TEST(RewriteJxl, TranscodedJpegStillRebuildsWithTheNewXmp) {
  NEED("cjxl");
  NEED("djxl");
  NEED("exiftool");
  NEED("/usr/bin/convert");
  TempDir dir;
  source_images(dir);
  const std::string jpeg = dir / "in.jpg", path = dir / "from_jpeg.jxl";
  // The JPEG is made first and given XMP by ExifTool next, so that cjxl finds a packet to carry
  // over. ExifTool pads the packets it writes, which leaves room for the longer edit at an
  // unchanged packet size.
  ASSERT_EQ(run({"/usr/bin/convert", dir / "in.ppm", jpeg}).status, 0);
  ASSERT_EQ(
      run({which("exiftool"), "-q", "-overwrite_original", "-XMP-dc:Description=old", jpeg}).status,
      0);
  // Given a JPEG, cjxl by default keeps its coefficients and stores the data needed to rebuild the
  // file.
  ASSERT_EQ(run({which("cjxl"), "--quiet", jpeg, path}).status, 0);
  write_and_check(path, dir);
  const std::string rebuilt = dir / "rebuilt.jpg";
  const auto done = run({which("djxl"), path, rebuilt});
  ASSERT_EQ(done.status, 0) << done.err;
  // The exit status is not enough here: djxl also writes a .jpg by encoding the decoded pixels
  // anew when it cannot rebuild the original. Only this message tells the two apart.
  EXPECT_NE(done.err.find("Reconstructed to JPEG"), std::string::npos) << done.err;
  EXPECT_EQ(exiftool_json({"-XMP-photoshop:City"}, rebuilt).value("XMP-photoshop:City", ""),
            "Z\xC3\xBCrich");
}

// --- Layouts and crafted files, planned in memory ------------------------------

struct Planned {
  int32_t status = -1;
  std::string file;    // the new file, when planned
  std::string reason;  // why not
};

constexpr std::string_view packet =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta "
    "xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>";

// Runs the planner on a file held in memory and puts its pieces together as a writer would, so
// that tests can compare whole files byte for byte. The IIM and its digest are passed only when
// iim is not empty.
Planned plan(const Bytes &old, std::string_view xmp = packet, std::string_view iim = {}) {
  test_support::MemFile file(old);
  pixmark_new_metadata parts{};
  parts.xmp = reinterpret_cast<const unsigned char *>(xmp.data());
  parts.xmp_size = xmp.size();
  // parts holds bare pointers, so the digest is declared outside the condition and lives until the
  // function returns.
  const std::string digest(16, 'D');
  if (!iim.empty()) {
    parts.iim = reinterpret_cast<const unsigned char *>(iim.data());
    parts.iim_size = iim.size();
    parts.digest = reinterpret_cast<const unsigned char *>(digest.data());
  }
  pixmark_plan *p = pixmark_plan_new();
  Planned out;
  out.status = pixmark_plan_rewrite(p, file.fd(), &parts, nullptr);
  out.reason = pixmark_plan_reason(p);
  const pixmark_piece *pieces = pixmark_plan_pieces(p);
  for (std::size_t i = 0; i < pixmark_plan_count(p); ++i) {
    // A piece with data brings new bytes; one without is a range of the old file, given by offset
    // and size. Joining them in order gives the new file.
    if (pieces[i].data) {
      out.file.append(reinterpret_cast<const char *>(pieces[i].data), pieces[i].size);
    } else {
      EXPECT_LE(pieces[i].offset + pieces[i].size, old.size());
      out.file.append(reinterpret_cast<const char *>(old.data()) + pieces[i].offset,
                      pieces[i].size);
    }
  }
  // Freed only after the reason and the pieces have been copied into out, since both were obtained
  // from the plan.
  pixmark_plan_free(p);
  return out;
}

std::string str(const Bytes &b) { return {reinterpret_cast<const char *>(b.data()), b.size()}; }
Bytes le32(std::uint32_t v) {
  Bytes b;
  testing_containers::put(b, v, 4, false);
  return b;
}
// The size field counts the WEBP mark and the chunks but not the eight bytes before them, so a
// RIFF without chunks has size 4.
Bytes riff(std::initializer_list<Bytes> chunks) {
  Bytes body = bytes("WEBP");
  for (const Bytes &c : chunks) body = cat({body, c});
  return cat({bytes("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body});
}
// A VP8 key frame's header of a 37x23 image, and a VP8L header with alpha.
const Bytes vp8 = testing_containers::riff_chunk(
    "VP8 ", cat({bytes({0x50, 0x02, 0x00, 0x9D, 0x01, 0x2A, 37, 0, 23, 0}), Bytes(20, 0x55)}));
// After the signature byte come the width less one in 14 bits, the height less one in 14 bits and
// the alpha bit at position 28, so 37x23 is stored as 36 and 22.
const Bytes vp8l = testing_containers::riff_chunk(
    "VP8L", cat({bytes({0x2F}), le32(36 | (22u << 14) | (1u << 28)), Bytes(9, 0x55)}));
const Bytes xmp_chunk = testing_containers::riff_chunk("XMP ", bytes(packet));

TEST(RewriteWebp, SimpleFileGetsAVp8xChunkWithTheImageSize) {
  for (const bool lossless : {false, true}) {
    const Bytes old = riff({lossless ? vp8l : vp8});
    const Planned p = plan(old);
    ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
    // Flag 0x04 announces XMP and 0x10 alpha, which gives 0x14 for the lossless image with alpha
    // and 0x04 for the lossy one. Width and height follow in three bytes each, again less one.
    const Bytes vp8x = testing_containers::riff_chunk(
        "VP8X", bytes({lossless ? 0x14 : 0x04, 0, 0, 0, 36, 0, 0, 22, 0, 0}));
    EXPECT_TRUE(p.file == str(riff({vp8x, lossless ? vp8l : vp8, xmp_chunk}))) << lossless;
  }
}

TEST(RewriteWebp, FirstPacketReplacedInPlaceLaterOnesGoFlagSet) {
  // Only the EXIF flag is set although XMP chunks are present, so the test also shows that the XMP
  // flag is corrected: 0x08 becomes 0x0C.
  const Bytes vp8x =
      testing_containers::riff_chunk("VP8X", bytes({0x08, 0, 0, 0, 36, 0, 0, 22, 0, 0}));
  const Bytes exif = testing_containers::riff_chunk("EXIF", Bytes(11, 'E'));
  const Bytes old_xmp = testing_containers::riff_chunk("XMP ", bytes("<old/>"));
  const Planned p = plan(riff({vp8x, vp8, old_xmp, exif, old_xmp}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  const Bytes flagged =
      testing_containers::riff_chunk("VP8X", bytes({0x0C, 0, 0, 0, 36, 0, 0, 22, 0, 0}));
  // The new packet takes the place of the first old one, ahead of EXIF, and the second old one
  // behind EXIF is gone.
  EXPECT_TRUE(p.file == str(riff({flagged, vp8, xmp_chunk, exif})));

  // An odd last chunk without its padding byte gets it before the packet;
  // bytes after the RIFF stay after it.
  Bytes odd = riff({vp8x, vp8});
  const Bytes unknown = cat({bytes("ABCD"), le32(3), bytes("xyz")});
  odd = cat({odd, unknown});
  // Byte 4 is the lowest byte of the RIFF size. It grows by the 11 bytes of the unpadded chunk,
  // from 60 to 71, so there is no carry into the next byte.
  odd[4] = static_cast<unsigned char>(odd[4] + unknown.size());
  const Planned q = plan(cat({odd, bytes("tail")}));
  ASSERT_EQ(q.status, PIXMARK_OK) << q.reason;
  // riff_chunk adds the padding byte here, and the size of this RIFF leaves out the tail. The EXIF
  // flag stays set as it was, although this file has no EXIF chunk.
  Bytes want =
      riff({flagged, vp8, testing_containers::riff_chunk("ABCD", bytes("xyz")), xmp_chunk});
  EXPECT_TRUE(q.file == str(cat({want, bytes("tail")})));
}

TEST(RewriteWebp, CraftedFilesAreRefused) {
  Bytes past_riff = riff({vp8});
  past_riff[4] += 10;  // the RIFF claims more than the file has
  Bytes past_chunk = riff({vp8});
  // Twelve bytes of RIFF header and four of chunk name come first, so byte 16 is the lowest byte
  // of the chunk's size. It rises from 30 to 40 with no data added.
  past_chunk[16] += 10;  // the chunk claims more than the RIFF has
  const Bytes unknown_first = riff({testing_containers::riff_chunk("\7\0\0\0", Bytes(4, 0)), vp8});
  // The lowest bit of the first byte is 0 for a key frame. Here 0x51 takes the place of 0x50,
  // which marks a frame that depends on others.
  const Bytes no_key_frame = riff({testing_containers::riff_chunk(
      "VP8 ", cat({bytes({0x51, 0x02, 0x00, 0x9D, 0x01, 0x2A, 37, 0, 23, 0})}))});
  // The RIFF size of 4 covers the WEBP mark only, so the chunk name after it lies outside the RIFF
  // and there is no image inside.
  const Bytes short_header = cat({bytes("RIFF"), le32(4), bytes("WEBP"), bytes("VP8 ")});
  for (const Bytes &old : {past_riff, past_chunk, unknown_first, no_key_frame, short_header}) {
    const Planned p = plan(old);
    EXPECT_EQ(p.status, PIXMARK_BAD_LAYOUT);
    EXPECT_FALSE(p.reason.empty());
  }
}

using testing_containers::box;

TEST(RewriteJxl, BareCodestreamIsPutInTheContainerForm) {
  const Bytes codestream = cat({bytes({0xFF, 0x0A}), Bytes(40, 0x77)});
  const Planned p = plan(codestream);
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  // The length of 12 is spelled out for the file type box because the text contains zero bytes, at
  // which a plain literal would be cut off.
  EXPECT_TRUE(p.file == str(cat({testing_containers::jxl_signature,
                                 box("ftyp", bytes(std::string_view("jxl \0\0\0\0jxl ", 12))),
                                 box("xml ", bytes(packet)), box("jxlc", codestream)})));
}

TEST(RewriteJxl, PacketReplacesTheFirstXmlBoxOrGoesBeforeTheCodestream) {
  const Bytes exif = box("Exif", Bytes(12, 'E'));
  // A brob box holds a Brotli stream behind the type of the original box. Those first four bytes
  // are what marks this one as XMP.
  const Bytes brob = box("brob", cat({bytes("xml "), Bytes(9, 'z')}));
  const Bytes xml = box("xml ", bytes(packet));
  const Bytes head = cat({testing_containers::jxl_signature,
                          box("ftyp", bytes(std::string_view("jxl \0\0\0\0jxl ", 12)))});
  const Bytes jxlp = box("jxlp", Bytes(20, 0xAB));
  // Compressed, then plain: the first becomes the new box, the second goes.
  Planned p = plan(cat({head, exif, brob, jxlp, box("xml ", bytes("<old/>"))}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  // The new box stands where the compressed one stood, between Exif and the codestream, and the
  // plain box at the end is dropped.
  EXPECT_TRUE(p.file == str(cat({head, exif, xml, jxlp})));
  // None: before the first codestream box, which may run to the end.
  Bytes to_end = cat({bytes({0, 0, 0, 0}), bytes("jxlc"), Bytes(30, 0xCD)});
  // A box size of 0 means that the box reaches to the end of the file. Nothing can be appended
  // after it without becoming part of the codestream, so the packet has to go in front.
  p = plan(cat({head, exif, jxlp, to_end}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  EXPECT_TRUE(p.file == str(cat({head, exif, xml, jxlp, to_end})));
  // A box of 64-bit size is copied as it is.
  Bytes large = cat(
      {bytes({0, 0, 0, 1}), bytes("jxlc"), Bytes(4, 0), bytes({0, 0, 0, 16 + 8}), Bytes(8, 0xEE)});
  // A size of 1 says that a 64-bit size follows the type. Here it is 24: 16 bytes of header and 8
  // of data.
  p = plan(cat({head, large}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  EXPECT_TRUE(p.file == str(cat({head, xml, large})));
}

TEST(RewriteJxl, WithJpegReconstructionThePacketKeepsItsSize) {
  const Bytes head = cat({testing_containers::jxl_signature,
                          box("ftyp", bytes(std::string_view("jxl \0\0\0\0jxl ", 12)))});
  const Bytes jbrd = box("jbrd", Bytes(10, 0x11));
  const Bytes jxlc = box("jxlc", Bytes(20, 0xAB));
  // The last 19 bytes of the packet are its closing xpacket instruction. The 300 spaces go in
  // front of it, where padding belongs in an XMP packet.
  const std::string wide = std::string(packet.substr(0, packet.size() - 19)) +
                           std::string(300, ' ') + std::string(packet.substr(packet.size() - 19));
  const Bytes old = cat({head, box("xml ", bytes(wide)), jbrd, jxlc});
  const Planned p = plan(old);
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  // The reconstruction data records the lengths of the JPEG's segments, so XMP of another length
  // would not fit back into the rebuilt file.
  ASSERT_EQ(p.file.size(), old.size());
  const std::string payload = p.file.substr(head.size() + 8, wide.size());
  EXPECT_TRUE(payload.starts_with(packet.substr(0, packet.size() - 19)));
  EXPECT_TRUE(payload.ends_with(packet.substr(packet.size() - 19)));
  // Starting where the packet's own text ends, the first character that is not padding must be the
  // closing instruction, exactly 300 bytes on.
  EXPECT_EQ(payload.find_first_not_of(" \n", packet.size() - 19), packet.size() - 19 + 300);
  EXPECT_TRUE(p.file.substr(head.size() + 8 + wide.size()) == str(cat({jbrd, jxlc})));

  // A packet that does not fit is refused, and so is a compressed one that
  // does not decompress (its size is unknown).
  for (const Bytes &refused :
       {cat({head, box("xml ", bytes("<x/>")), jbrd, jxlc}),
        cat({head, box("brob", cat({bytes("xml "), Bytes(900, 1)})), jbrd, jxlc})}) {
    const Planned q = plan(refused);
    EXPECT_EQ(q.status, PIXMARK_BAD_LAYOUT);
    EXPECT_FALSE(q.reason.empty());
  }
}

TEST(RewriteBoxes, CraftedFilesAreRefused) {
  const Bytes jxl_head = cat({testing_containers::jxl_signature,
                              box("ftyp", bytes(std::string_view("jxl \0\0\0\0jxl ", 12)))});
  Bytes past_end = cat({jxl_head, box("jxlc", Bytes(20, 1))});
  // Box sizes are big-endian, so the byte at offset 3 is the lowest. The box claims 29 bytes where
  // 28 exist.
  past_end[jxl_head.size() + 3] += 1;
  Bytes too_small = cat({jxl_head, box("jxlc", Bytes(20, 1))});
  // A size of 4 is less than the box's own header of 8 bytes. A reader that trusted it would step
  // into the middle of the header.
  too_small[jxl_head.size() + 3] = 4;
  const Bytes cut_header = cat({jxl_head, bytes({0, 0, 0})});
  // The largest 64-bit size: added to the box's offset it would overflow, so it has to be checked
  // without such a sum.
  Bytes huge64 = cat({jxl_head, bytes({0, 0, 0, 1}), bytes("jxlc"), Bytes(8, 0xFF)});
  const Bytes fragments = testing_containers::jp2({box("ftbl", Bytes(8, 0))});
  Bytes compound = testing_containers::jp2({});
  // The signature box takes 12 bytes and the header of the file type box 8, so the brand begins at
  // byte 20. The same offset serves for the mjp2 brand below.
  compound[20] = 'j', compound[21] = 'p', compound[22] = 'm';
  Bytes jp2_past_end = testing_containers::jp2({});
  jp2_past_end.pop_back();
  Bytes many = jxl_head;
  const Bytes free_box = box("free", {});
  // Each of these boxes is well formed, with a header and no content. It is the sheer number, one
  // more than 65536, that sets this file apart.
  for (int i = 0; i < 65537; ++i) many.insert(many.end(), free_box.begin(), free_box.end());
  Bytes motion = testing_containers::jp2({box("moov", Bytes(8, 0))});
  motion[20] = 'm', motion[21] = 'j', motion[22] = 'p', motion[23] = '2';
  // The codestream follows the signature directly, with no file type box between them.
  const Bytes no_type = cat({testing_containers::jp2_signature, box("jp2c", Bytes(8, 0))});
  for (const Bytes &old : {past_end, too_small, cut_header, huge64, fragments, compound,
                           jp2_past_end, many, motion, no_type}) {
    const Planned p = plan(old);
    EXPECT_EQ(p.status, PIXMARK_BAD_LAYOUT) << p.reason;
    EXPECT_FALSE(p.reason.empty());
  }
}

TEST(RewriteJp2, BoxesOfIimAndXmpReplacedOrAddedBeforeTheCodestream) {
  const Bytes jp2h = box("jp2h", box("ihdr", Bytes(14, 0)));
  const Bytes iptc = box("uuid", cat({testing_containers::iptc_uuid, bytes("\x1C\x02\x00")}));
  const Bytes old_xmp = box("uuid", cat({testing_containers::xmp_uuid, bytes("<old/>")}));
  const Bytes xmp = box("uuid", cat({testing_containers::xmp_uuid, bytes(packet)}));
  const std::string iim = "\x1C\x02\x00\x00\x02\x00\x04";
  const Bytes new_iptc = box("uuid", cat({testing_containers::iptc_uuid, bytes(iim)}));
  const Bytes codestream = box("jp2c", Bytes(64, 0xAB));
  const Bytes head = cat({testing_containers::jp2_signature,
                          box("ftyp", bytes(std::string_view("jp2 \0\0\0\0jp2 ", 12)))});
  Planned p = plan(cat({head, jp2h, iptc, old_xmp, codestream, old_xmp, iptc}), packet, iim);
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  // The first box of each kind is replaced where it stood, and the second ones behind the
  // codestream are dropped.
  EXPECT_TRUE(p.file == str(cat({head, jp2h, new_iptc, xmp, codestream})));
  // Without IIM written, its box stays as it is; a missing XMP box comes
  // before the codestream.
  p = plan(cat({head, jp2h, iptc, codestream, iptc}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  // Both IPTC boxes survive here, even the duplicate behind the codestream, because no IIM was
  // handed to the planner.
  EXPECT_TRUE(p.file == str(cat({head, jp2h, iptc, xmp, codestream, iptc})));
}

using testing_containers::gif;
using testing_containers::gif_image;
using testing_containers::gif_xmp;

TEST(RewriteGif, PacketGoesBeforeTheFirstImageWithTheMagicTrailer) {
  const Bytes loop = cat({bytes({0x21, 0xFF, 0x0B}), bytes("NETSCAPE2.0"), bytes({3, 1, 0, 0, 0})});
  // A graphic control extension applies to the image that follows it. The packet therefore goes in
  // front of this block, not between it and the image.
  const Bytes control = bytes({0x21, 0xF9, 4, 0, 10, 0, 0, 0});
  const Bytes comment = cat({bytes({0x21, 0xFE}), testing_containers::sub_blocks(bytes("hi"))});
  const Bytes xmp = gif_xmp(bytes(packet));
  const Bytes old_xmp = gif_xmp(bytes("<old/>"));
  // Before the control extension of the first image; one behind it goes.
  Planned p = plan(gif({loop, control, gif_image(), comment, old_xmp}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  EXPECT_TRUE(p.file == str(gif({loop, xmp, control, gif_image(), comment})));
  // One before the first image is replaced where it is.
  p = plan(gif({comment, old_xmp, loop, gif_image(), gif_image()}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  // The position of the old packet decides, not that of the image: the loop extension still comes
  // after the new one.
  EXPECT_TRUE(p.file == str(gif({comment, xmp, loop, gif_image(), gif_image()})));
  // A GIF87a file becomes GIF89a; bytes after the trailer stay.
  Bytes old87 = cat({gif({gif_image()}), bytes("after")});
  // Byte 4 is the digit that tells GIF87a from GIF89a. Application extensions such as the XMP one
  // belong to GIF89a, so the expected file has the newer version.
  old87[4] = '7';
  p = plan(old87);
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  EXPECT_TRUE(p.file == str(cat({gif({xmp, gif_image()}), bytes("after")})));
  // Image data of many sub-blocks across the reader's blocks is copied.
  const Bytes big = gif_image(Bytes(300000, 0x41));
  // A sub-block holds at most 255 bytes, so the 300000 bytes of data need at least 1177 of them.
  p = plan(gif({big, gif_image()}));
  ASSERT_EQ(p.status, PIXMARK_OK) << p.reason;
  EXPECT_TRUE(p.file == str(gif({xmp, big, gif_image()})));
}

TEST(RewriteGif, CraftedFilesAreRefused) {
  Bytes no_trailer = gif({gif_image()});
  no_trailer.pop_back();
  Bytes cut_data = gif({gif_image(Bytes(600, 1))});
  // The 100 bytes removed include the end of the file and part of the image data, so the
  // sub-blocks stop short.
  cut_data.resize(cut_data.size() - 100);
  // After the header a GIF block starts with 0x21, 0x2C or 0x3B; 0x99 is none of them, and its
  // length cannot be known.
  const Bytes unknown = gif({bytes({0x99, 1, 2})});
  // An XMP extension without its magic trailer, whose sub-blocks run on
  // into the image: refused rather than dropped with the image.
  const Bytes no_magic =
      gif({cat({bytes({0x21, 0xFF, 0x0B}), bytes("XMP DataXMP"), bytes({3}), bytes("abc")}),
           gif_image()});
  Bytes cut_table = gif({});
  // The header and screen descriptor take 13 bytes, which leaves just two for the colour table.
  cut_table.resize(15);
  for (const Bytes &old : {no_trailer, cut_data, unknown, cut_table, no_magic}) {
    const Planned p = plan(old);
    EXPECT_EQ(p.status, PIXMARK_BAD_LAYOUT) << p.reason;
    EXPECT_FALSE(p.reason.empty());
  }
  // A packet with a zero byte would end the extension early.
  const Planned p = plan(gif({gif_image()}), std::string_view("<x\0/>", 5));
  // The explicit length of 5 carries the zero byte and what follows it to the planner; as a plain
  // literal the packet would end after two characters.
  EXPECT_EQ(p.status, PIXMARK_BAD_LAYOUT);
}

}  // namespace
