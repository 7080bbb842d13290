// Every real file in the samples folder reads to the fields that its
// expected.jsonl line gives.  Each file is copied into a folder of its own
// first, since a read writes its sidecar file beside the image.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "fields.hpp"
#include "picmeta/picmeta.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Conformance, SamplesReadToExpectedFields) {
  const fs::path samples = test_support::samples_dir();
  const fs::path expected = samples / "expected.jsonl";
  if (!fs::exists(expected))
    GTEST_SKIP() << "sample files not found: " << expected << " is missing";

  std::ifstream in(expected);
  std::string line;
  int files = 0;
  picmeta::TPicMeta meta;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string file = entry["file"].toString().toStdString();
    SCOPED_TRACE(file);
    ++files;

    test_support::TempDir dir;
    const std::string copy = dir / "image.jpg";
    fs::copy_file(samples / file, copy);
    meta.setFilename(copy);
    ASSERT_NO_THROW(meta.ReadIPTC());
    const QJsonObject got = test_fields::fields_json(*meta.IPTCData());
    EXPECT_EQ(got, entry["fields"].toObject())
        << "got:      " << QJsonDocument(got).toJson(QJsonDocument::Compact).toStdString()
        << "\nexpected: "
        << QJsonDocument(entry["fields"].toObject()).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_FALSE(fs::exists(dir / "image.tag")) << "sidecar file left behind";
  }
  EXPECT_GT(files, 100) << "expected.jsonl lists fewer files than it should";
}

}  // namespace
