// Every real file in the samples folder reads to the fields that its
// expected.jsonl line gives, one test per file.  Each file is copied into a
// folder of its own first, since a read writes its sidecar file beside the
// image.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>

#include "fields.hpp"
#include "picmeta/picmeta.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::SampleRow;

class Conformance : public testing::TestWithParam<SampleRow> {};

TEST_P(Conformance, ReadIptcGivesTheExpectedFields) {
  const SampleRow &row = GetParam();
  PICMETA_REQUIRE_SAMPLE(test_support::samples_dir() / "expected.jsonl");
  const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(row.json)).object();

  test_support::TempDir dir;
  const std::string copy = dir / "image.jpg";
  fs::copy_file(test_support::samples_dir() / row.file, copy);
  picmeta::TPicMeta meta;
  meta.setFilename(copy);
  ASSERT_NO_THROW(meta.ReadIPTC());
  const QJsonObject got = test_fields::fields_json(*meta.IPTCData());
  EXPECT_EQ(got, entry["fields"].toObject())
      << "got:      " << QJsonDocument(got).toJson(QJsonDocument::Compact).toStdString()
      << "\nexpected: "
      << QJsonDocument(entry["fields"].toObject()).toJson(QJsonDocument::Compact).toStdString();
  EXPECT_FALSE(fs::exists(dir / "image.tag")) << "sidecar file left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Conformance,
    testing::ValuesIn(test_support::sample_rows(test_support::samples_dir() / "expected.jsonl")),
    [](const auto &row_info) { return test_support::row_name(row_info.param); });

// Guards against a samples folder that lost most of its files.
TEST(ConformanceSet, ListsAllSamples) {
  PICMETA_REQUIRE_SAMPLE(test_support::samples_dir() / "expected.jsonl");
  EXPECT_GT(test_support::sample_rows(test_support::samples_dir() / "expected.jsonl").size(), 100u);
}

}  // namespace
