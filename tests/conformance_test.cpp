// Every real file in the samples folder reads to the fields that its
// expected.jsonl line gives.  Each file is copied into a folder of its own
// first, since a read writes its sidecar file beside the image.
#include <filesystem>
#include <fstream>
#include <string>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "picmeta/picmeta.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

QJsonValue text(const std::string &bytes) {
  return QString::fromStdString(picmeta::to_utf8(bytes));
}

// The fields that hold a value, written as expected.jsonl writes them.
QJsonObject fields_json(const picmeta::TPicMetaData &d) {
  QJsonObject o;
  auto add = [&o](const char *key, const std::string &value) {
    if (!value.empty()) o.insert(QLatin1String(key), text(value));
  };
  auto list = [&o](const char *key, const picmeta::TStringList &l) {
    if (l.Count() == 0) return;
    QJsonArray a;
    for (const std::string &entry : l) a.append(text(entry));
    o.insert(QLatin1String(key), a);
  };
  add("Caption", d.Caption());
  add("Headline", d.Headline());
  add("CaptionWriter", d.CaptionWriter());
  add("SpecialInstructions", d.SpecialInstructions());
  add("ByLine", d.ByLine());
  add("ByLineTitle", d.ByLineTitle());
  add("Credit", d.Credit());
  add("Source", d.Source());
  add("ObjectName", d.ObjectName());
  int y;
  unsigned m, day;
  if (d.DateCreated() != 0 && picmeta::detail::date_parts(d.DateCreated(), y, m, day))
    o.insert("DateCreated", QString::asprintf("%04d-%02u-%02u", y, m, day));
  add("City", d.City());
  add("State", d.State());
  add("Country", d.Country());
  add("TransmissionReference", d.TransmissionReference());
  if (d.Priority() != 0) o.insert("Priority", d.Priority());
  add("CopyrightNotice", d.CopyrightNotice());
  add("Category", d.Category());
  list("SupplementalCategorys", *d.SupplementalCategorys());
  list("Keywords", *d.Keywords());
  return o;
}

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
    const QJsonObject got = fields_json(*meta.IPTCData());
    EXPECT_EQ(got, entry["fields"].toObject())
        << "got:      " << QJsonDocument(got).toJson(QJsonDocument::Compact).toStdString()
        << "\nexpected: "
        << QJsonDocument(entry["fields"].toObject()).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_FALSE(fs::exists(dir / "image.tag")) << "sidecar file left behind";
  }
  EXPECT_GT(files, 100) << "expected.jsonl lists fewer files than it should";
}

}  // namespace
