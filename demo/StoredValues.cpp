/*
 * Sets properties on a form's direct children by name, one table entry after the other. The first
 * failure throws, and the values set before it stay.
 */
#include "StoredValues.hpp"

#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

namespace {

void apply(QObject &form, const StoredValue &stored) {
  QObject *target =
      form.findChild<QObject *>(QString::fromLatin1(stored.component), Qt::FindDirectChildrenOnly);
  const QList<QByteArray> path = QByteArray(stored.property).split('.');
  // Every name but the last must lead to an object. For "IPTCData.Priority", one step reaches the
  // record, and Priority is set on it.
  for (qsizetype i = 0; target && i + 1 < path.size(); ++i)
    target = target->property(path[i].constData()).value<QObject *>();
  if (!target || !target->setProperty(path.last().constData(), stored.value)) {
    throw std::logic_error(std::string("cannot set the stored value of ") + stored.component + '.' +
                           stored.property);
  }
}

}  // namespace

void ApplyStoredValues(QObject &form, std::span<const StoredValue> values) {
  for (const StoredValue &stored : values) apply(form, stored);
}
