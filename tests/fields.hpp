// Pictures of a record for assertions, built by walking its properties by
// name in declaration order (which also proves they are all reachable).
#ifndef PICMETA_TESTS_FIELDS_HPP
#define PICMETA_TESTS_FIELDS_HPP

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>

#include "picmeta/picmeta.hpp"

namespace test_fields {

// Calls f(name, value) for every property of the record that holds a value:
// strings not empty, numbers not 0, lists not empty.
template <class F>
void for_each_set_field(const picmeta::TPicMetaData &d, F &&f) {
  const QMetaObject *mo = d.metaObject();
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
    const QMetaProperty p = mo->property(i);
    const QVariant v = p.read(&d);
    const bool set = v.metaType() == QMetaType::fromType<picmeta::TStringList *>()
                         ? v.value<picmeta::TStringList *>()->Count() > 0
                     : v.metaType() == QMetaType::fromType<std::string>()
                         ? !v.value<std::string>().empty()
                         : v.toDouble() != 0;
    if (set) f(std::string(p.name()), v);
  }
}

// "Name=value" joined by '|', lists as "Name=[a,b]", dates as day counts.
inline std::string describe(const picmeta::TPicMetaData &d) {
  std::string out;
  for_each_set_field(d, [&out](const std::string &name, const QVariant &v) {
    std::string value;
    if (auto *list = v.value<picmeta::TStringList *>()) {
      for (std::size_t i = 0; i < list->Count(); ++i) value += (i ? "," : "") + (*list)[i];
      value = "[" + value + "]";
    } else if (v.metaType() == QMetaType::fromType<std::string>()) {
      value = v.value<std::string>();
    } else {
      value = std::to_string(static_cast<long>(v.toDouble()));
    }
    out += (out.empty() ? "" : "|") + name + "=" + value;
  });
  return out;
}

inline QJsonValue text(const std::string &bytes) {
  return QString::fromStdString(picmeta::to_utf8(bytes));
}

// The fields as the samples' expected.jsonl writes them.
inline QJsonObject fields_json(const picmeta::TPicMetaData &d) {
  QJsonObject o;
  for_each_set_field(d, [&](const std::string &name, const QVariant &v) {
    const QString key = QString::fromStdString(name);
    if (auto *list = v.value<picmeta::TStringList *>()) {
      QJsonArray a;
      for (const std::string &entry : *list) a.append(text(entry));
      o.insert(key, a);
    } else if (v.metaType() == QMetaType::fromType<std::string>()) {
      o.insert(key, text(v.value<std::string>()));
    } else if (name == "DateCreated") {
      const std::string date = picmeta::iso_date(d.DateCreated());
      if (!date.empty()) o.insert(key, QString::fromStdString(date));
    } else {
      o.insert(key, v.toInt());
    }
  });
  return o;
}

// A JSON object written in a test's expectation; a text that does not parse
// fails the test.
inline QJsonObject json(std::string_view text) {
  QJsonParseError error;
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(text.data(), qsizetype(text.size())), &error);
  if (error.error != QJsonParseError::NoError)
    ADD_FAILURE() << "bad expected JSON " << text << ": " << error.errorString().toStdString();
  return doc.object();
}

// An object as one line, for messages and comparisons.
inline std::string compact(const QJsonObject &o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The fields that hold a value, one "Name=value|" each, in the order of
// the field table (texts as UTF-8, the date as YYYY-MM-DD).
inline std::string field_summary(const picmeta::TPicMetaData &d) {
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

}  // namespace test_fields

#endif
