// Stored property values of a form's components, applied by name.  The
// form's .ui file gives its controls their values; the components that a
// .ui file cannot describe get theirs from a table of these.
#ifndef PICMETA_DEMO_STOREDVALUES_HPP
#define PICMETA_DEMO_STOREDVALUES_HPP

#include <span>

#include <QVariant>

class QObject;

struct StoredValue {
  // The component's object name, a direct child of the form.
  const char *component;
  // A property name; a dotted one goes through a property that holds an
  // object: "IPTCData.Priority" is Priority of the record in IPTCData.
  const char *property;
  QVariant value;
};

// Sets each value on its component, in order.  Throws std::logic_error
// naming the first value whose component or property does not exist or
// does not take the value.
void ApplyStoredValues(QObject &form, std::span<const StoredValue> values);

#endif
