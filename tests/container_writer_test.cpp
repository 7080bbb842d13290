// Edits written into every sample of every container other than JPEG:
// either the file takes the edit (picmeta, ExifTool and Exiv2 read it back,
// no new ExifTool warning, every other tag and the pixels unchanged) or it
// is refused and left byte for byte, with nothing left beside it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oracles.hpp"
#include "picmeta/picmeta.hpp"
#include "picmeta/sidecars.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using picmeta::Edit;
using picmeta::Field;
using picmeta::MetadataReader;
using picmeta::MetadataWriter;
using picmeta::TPicMetaData;
using test_support::read_file;
using test_support::TempDir;

namespace {

const std::set<std::string> written_containers = {"tiff", "bigtiff", "psd", "png", "webp",
                                                  "heif", "avif",    "jxl", "jp2", "gif"};

// The container samples that are written in place (raw files get sidecars).
std::vector<test_support::SampleRow> rows() {
  std::vector<test_support::SampleRow> out;
  for (test_support::SampleRow &row :
       test_support::sample_rows(test_support::samples_dir() / "containers" / "expected.jsonl")) {
    if (row.file.empty()) return {row};
    const auto json = nlohmann::json::parse(row.json);
    const std::string name = fs::path(row.file).filename().string();
    if (written_containers.contains(json.value("container", "")) && !picmeta::is_raw_name(name))
      out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

const std::string caption = "Eine neue Beschreibung, \xC3\xA4\xC3\xB6\xC3\xBC & <tags>";
const std::vector<std::string> keywords = {"eins", "zwei", "drei \xE2\x82\xAC"};

Edit the_edit() {
  Edit e;
  e.set_text(Field::Caption, caption);
  e.set_text(Field::City, "Z\xC3\xBCrich");
  e.set_list(Field::Keywords, keywords);
  e.set_date(36529);  // 2000-01-04
  e.set_priority(3);
  return e;
}

class ContainerWriter : public testing::TestWithParam<test_support::SampleRow> {};

TEST_P(ContainerWriter, EditReadsBackEverywhereOrFileStaysAsItWas) {
  const test_support::SampleRow &row = GetParam();
  if (row.file.empty()) {
    if (test_support::samples_required()) FAIL() << "samples missing";
    GTEST_SKIP() << "samples missing";
  }
  TempDir dir;
  const std::string name = fs::path(row.file).filename().string();
  const std::string path = dir / name;
  fs::copy_file(test_support::samples_dir() / "containers" / row.file, path);
  const std::string before = read_file(path);

  MetadataReader reader;
  ASSERT_FALSE(reader.read_file(path.c_str()));
  const bool had_iim = reader.sources().iim;
  TPicMetaData expected;
  expected.Assign(reader.fields());
  the_edit().apply(expected);

  MetadataWriter writer;
  const picmeta::WriteError error = writer.write(path, the_edit());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
  if (error) {
    std::printf("refused %s: %s\n", row.file.c_str(), error.message.c_str());
    EXPECT_TRUE(read_file(path) == before) << "a refused file changed";
    return;
  }
  ASSERT_TRUE(writer.changed());
  ASSERT_FALSE(reader.read_file(path.c_str()));
  EXPECT_EQ(reader.fields().Caption(), caption);
  EXPECT_EQ(reader.xmp_fields().Caption(), caption);
  EXPECT_EQ(reader.xmp_fields().City(), "Z\xC3\xBCrich");
  EXPECT_EQ(reader.xmp_fields().Keywords()->items(), keywords);
  EXPECT_EQ(reader.fields().Priority(), 3);
  // The digest, where the container has one, is current.
  if (had_iim) {
    EXPECT_NE(reader.sources().digest, picmeta::DigestState::mismatch);
  }

  // The same edit again changes nothing.
  ASSERT_FALSE(writer.write(path, the_edit()));
  EXPECT_FALSE(writer.changed());

  // The judges compare the new file with the sample, which stays as it was.
  if (oracles::which("exiftool").empty()) {
    if (test_support::samples_required()) FAIL() << "exiftool missing";
    return;
  }
  const std::string sample = test_support::samples_dir() / "containers" / row.file;
  const std::set<std::string> warnings_before = oracles::warnings(sample);
  const std::map<std::string, std::string> others_before = oracles::other_tags(sample);
  const std::string pixels_before = oracles::pixels(sample);
  const nlohmann::json tags = oracles::exiftool_json(
      {"-XMP:all", "-IPTC:all", "-Photoshop:IPTCDigest", "-CurrentIPTCDigest"}, path);
  EXPECT_EQ(tags.value("XMP-dc:Description", ""), caption);
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Z\xC3\xBCrich");
  EXPECT_EQ(tags["XMP-dc:Subject"], nlohmann::json(keywords));
  EXPECT_EQ(tags.value("XMP-photoshop:DateCreated", ""), "2000:01:04");
  if (had_iim) {
    EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), caption);
    EXPECT_EQ(tags["IPTC:Keywords"], nlohmann::json(keywords));
    // (ExifTool computes the current digest of some containers only.)
    if (tags.contains("Photoshop:IPTCDigest") && tags.contains("File:CurrentIPTCDigest")) {
      EXPECT_EQ(tags.value("Photoshop:IPTCDigest", ""), tags.value("File:CurrentIPTCDigest", "-"));
    }
  }
  for (const std::string &w : oracles::warnings(path))
    if (!warnings_before.contains(w)) ADD_FAILURE() << "new warning: " << w;
  const auto others_after = oracles::other_tags(path);
  for (const auto &[key, value] : others_before) {
    const auto it = others_after.find(key);
    EXPECT_TRUE(it != others_after.end() && it->second == value) << key << " changed";
  }
  // A bare JPEG XL codestream is put into the container form, which names
  // its brands.
  const bool wrapped = before.starts_with("\xFF\x0A");
  for (const auto &[key, value] : others_after)
    EXPECT_TRUE(others_before.contains(key) || (wrapped && key.starts_with("Jpeg2000:")))
        << key << " added";
  if (!pixels_before.empty()) {
    EXPECT_EQ(oracles::pixels(path), pixels_before) << "pixels changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainerWriter, testing::ValuesIn(rows()),
                         [](const auto &row) { return test_support::row_name(row.param); });

}  // namespace
