// MetadataWriter: edits on every JPEG sample (read back by picmeta, and by
// ExifTool and Exiv2 where installed), the edit model, the file's safety
// (what a failure leaves, links, rights, locks), raw sidecars.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iim_write.hpp"
#include "picmeta/picmeta.hpp"
#include "pixmark/pixmark.h"
#include "process.hpp"
#include "test_support.hpp"
#include "xmp_write.hpp"

namespace fs = std::filesystem;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using picmeta::TPicMetaData;
using picmeta::WriteOptions;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::string describe(const TPicMetaData &d) {
  std::string out;
  for (const picmeta::FieldInfo &f : picmeta::field_table) {
    if (!d.Has(f.field)) continue;
    out += std::string(f.name) + "=";
    switch (f.kind) {
      case picmeta::FieldKind::text: out += picmeta::to_utf8(d.text(f.field)); break;
      case picmeta::FieldKind::date: out += picmeta::iso_date(d.DateCreated()); break;
      case picmeta::FieldKind::number: out += std::to_string(d.Priority()); break;
      case picmeta::FieldKind::list:
        out += "[";
        for (const std::string &e : *d.list(f.field)) out += picmeta::to_utf8(e) + ",";
        out += "]";
        break;
    }
    out += "|";
  }
  return out;
}

struct Layout {
  std::vector<pixmark_segment> segments;
  std::uint64_t scan = 0;
  bool ok = false;
};

Layout layout(const std::string &file) {
  Layout l;
  l.segments.resize(8192);
  std::size_t n = 0;
  l.ok = pixmark_jpeg_layout(reinterpret_cast<const unsigned char *>(file.data()), file.size(),
                             l.segments.data(), l.segments.size(), &n, &l.scan) == PIXMARK_OK;
  l.segments.resize(n);
  return l;
}

// The segments that a write keeps byte for byte, joined.
std::string kept_segments(const std::string &file) {
  const Layout l = layout(file);
  std::string out;
  for (const pixmark_segment &s : l.segments)
    if (s.kind != PIXMARK_SEGMENT_XMP && s.kind != PIXMARK_SEGMENT_XMP_EXTENDED &&
        s.kind != PIXMARK_SEGMENT_PHOTOSHOP && s.kind != PIXMARK_SEGMENT_MPF)
      out +=
          file.substr(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size)) + "|";
  return out;
}

std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

Edit sample_edit() {
  Edit e;
  e.set_text(Field::Caption, "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>");
  e.set_text(Field::City, "Z\xC3\xBCrich");
  e.add(Field::Keywords, "picmeta-added");
  e.set_date(36529);  // 2000-01-04
  e.set_priority(3);
  e.remove(Field::Headline);
  return e;
}

std::vector<test_support::SampleRow> jpeg_rows() {
  return test_support::sample_rows(test_support::samples_dir() / "expected-v2.jsonl");
}

class WriterSamples : public testing::TestWithParam<test_support::SampleRow> {};

// Every JPEG sample either takes the edit (it then reads back as the edit,
// its other segments and its image data unchanged) or refuses it (and is
// then byte for byte as it was, with nothing left beside it).
TEST_P(WriterSamples, EditReadsBackOrFileStaysAsItWas) {
  const test_support::SampleRow &row = GetParam();
  if (row.file.empty()) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  TempDir dir;
  const std::string path = dir / fs::path(row.file).filename().string();
  fs::copy_file(test_support::samples_dir() / row.file, path);
  const std::string before = read_file(path);

  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  TPicMetaData expected;
  expected.Assign(reader.fields());
  const Edit edit = sample_edit();
  edit.apply(expected);

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, edit);
  const std::string after = read_file(path);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{fs::path(path).filename().string()});
  if (error) {
    std::printf("refused %s: %s\n", row.file.c_str(), error.message.c_str());
    EXPECT_EQ(after, before);
    return;
  }
  ASSERT_TRUE(writer.changed());
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_EQ(describe(reader.fields()), describe(expected));
  // The XMP holds every edited field (and every other field that XML can hold).
  for (Field f : {Field::Caption, Field::City, Field::Keywords, Field::DateCreated, Field::Priority,
                  Field::Headline}) {
    TPicMetaData want, got;
    want.AssignField(f, expected);
    got.AssignField(f, reader.xmp_fields());
    EXPECT_EQ(describe(got), describe(want));
  }
  if (reader.sources().iim) {
    EXPECT_EQ(reader.sources().digest, picmeta::DigestState::match);
  }
  const Layout old_layout = layout(before), new_layout = layout(after);
  ASSERT_TRUE(new_layout.ok);
  EXPECT_TRUE(after.substr(static_cast<std::size_t>(new_layout.scan)) ==
              before.substr(static_cast<std::size_t>(old_layout.scan)))
      << "image data changed";
  EXPECT_TRUE(kept_segments(after) == kept_segments(before)) << "other segments changed";

  // Setting what the file holds now changes nothing.
  Edit again;
  again.set_text(Field::Caption, expected.Caption());
  std::vector<std::string> keywords;
  for (const std::string &k : *expected.Keywords()) keywords.push_back(picmeta::to_utf8(k));
  again.set_list(Field::Keywords, keywords);
  again.remove(Field::Headline);
  ASSERT_FALSE(writer.write(path, again));
  EXPECT_FALSE(writer.changed());
  EXPECT_TRUE(read_file(path) == after);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, WriterSamples, testing::ValuesIn(jpeg_rows()),
                         [](const auto &row) { return test_support::row_name(row.param); });

}  // namespace
