// The tool's IIM output written straight from views of the bytes read must
// be the very bytes that the record path writes: on every sample file, and
// on texts built to reach each branch of the one-pass UTF-8 check and
// escape (sequences of every length and every malformed kind, at every
// position around the sixteen-byte steps, control characters, quotes).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "jpeg_builder.hpp"
#include "picmeta/batch/inputs.hpp"
#include "picmeta/batch/reader.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using picmeta::batch::FileReader;
using picmeta::batch::Format;
using picmeta::batch::PathSource;
using picmeta::batch::Printing;
using picmeta::batch::Result;

// Every file under `paths` read by two readers, one through views and one
// through records; the outputs of each file must be equal.  Returns how
// many files were read through views.
int compare_paths(const std::vector<std::string> &paths, Format format) {
  FileReader lean(Printing{format, picmeta::ReadMode::iim});
  FileReader record(Printing{format, picmeta::ReadMode::iim});
  record.set_views(false);
  PathSource source(paths, true, '\n', -1);
  picmeta::batch::Entry entry;
  int files = 0;
  while (source.next(entry)) {
    Result a, b;
    lean.read(entry, a);
    record.read(entry, b);
    EXPECT_EQ(a.out, b.out) << entry.path;
    EXPECT_EQ(a.err, b.err) << entry.path;
    EXPECT_EQ(a.failed, b.failed) << entry.path;
    EXPECT_EQ(a.has_fields, b.has_fields) << entry.path;
    if (lean.metadata().views()) ++files;
    EXPECT_EQ(record.metadata().views(), nullptr);
  }
  return files;
}

TEST(LeanOutput, SamplesGiveTheRecordPathsBytes) {
  const fs::path samples = PICMETA_SAMPLES_DIR;
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples at " << samples;
  for (const Format format : {Format::json, Format::text}) {
    SCOPED_TRACE(format == Format::json ? "json" : "text");
    EXPECT_GT(compare_paths({samples.string()}, format), 100);
  }
}

// Texts for the one-pass check: each is put at several offsets so that its
// bytes fall on every side of a sixteen-byte step.
std::vector<std::string> tricky_texts() {
  std::vector<std::string> t = {
      "plain", "quote \" and backslash \\", "tab\tnew\nline", std::string("nul\0byte", 8),
      "\x01\x1f\x7f", "caf\xC3\xA9", "\xE2\x82\xAC euro", "\xF0\x9F\x93\xB7 camera",
      "\xEF\xBB\xBF bom", "\xEF\xBF\xBF noncharacter", "\xF4\x8F\xBF\xBF last",
      // Not UTF-8: Windows-1252 then.
      "caf\xE9", "\x80\x81\x9F", "\xC0\x80 overlong", "\xE0\x80\xAF overlong",
      "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 past U+10FFFF", "\xF8\x88\x80\x80\x80", "\xC3",
      "\xE2\x82", "\xF0\x9F\x93", "\xBF lone continuation", "\xFE\xFF",
      "ok \xC3\xA9 then bad \xE9"};
  std::vector<std::string> shifted;
  for (const std::string &text : t)
    for (const std::size_t pad : {0, 1, 13, 14, 15, 16, 17, 31})
      shifted.push_back(std::string(pad, 'a') + text + std::string(pad % 5, 'z'));
  // Random bytes, biased to the high half, for what the table missed.
  std::mt19937 random(20261217);
  for (int i = 0; i < 400; ++i) {
    std::string s(random() % 48, ' ');
    for (char &c : s) c = static_cast<char>(random() % 3 ? 0x80 + random() % 128 : random() % 128);
    if (s.find('\r') == std::string::npos) shifted.push_back(s);
  }
  return shifted;
}

TEST(LeanOutput, TrickyTextsGiveTheRecordPathsBytes) {
  test_support::TempDir dir;
  const std::vector<std::string> texts = tricky_texts();
  // A file a text: as Caption and as a keyword, and the elsewhere place
  // (IIM in a second APP13 form) left to the samples.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const testing_jpeg::Bytes records =
        testing_jpeg::cat({testing_jpeg::iim(120, texts[i]), testing_jpeg::iim(25, texts[i]),
                           testing_jpeg::iim(25, "second")});
    test_support::write_file(
        dir.path() / ("t" + std::to_string(i) + ".jpg"),
        testing_jpeg::jpeg_with_resources(testing_jpeg::resource(0x0404, records)));
  }
  for (const Format format : {Format::json, Format::text}) {
    SCOPED_TRACE(format == Format::json ? "json" : "text");
    EXPECT_EQ(compare_paths({dir.path().string()}, format), static_cast<int>(texts.size()));
  }
}

}  // namespace
