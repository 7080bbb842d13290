#include "TOpenDialog.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QWidget>

TOpenDialog::TOpenDialog(QObject *owner)
    : QObject(owner), runner_([](QFileDialog &dialog) { return dialog.exec(); }) {}

QStringList TOpenDialog::NameFilters(const QString &filter) {
  QStringList filters;
  const QStringList parts = filter.split(u'|');
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts).join(u' ');
    if (!patterns.isEmpty()) filters << parts[i] + QStringLiteral(" (") + patterns + u')';
  }
  return filters;
}

bool TOpenDialog::Execute() {
  QFileDialog dialog(qobject_cast<QWidget *>(parent()));
  // Qt's own dialog on every desktop: a native one may refuse the typed
  // name of a file that does not exist, and it matches "*.jpg" without
  // regard to case, as camera files are named ".JPG".
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(NameFilters(filter_));
  if (filename_.isEmpty())
    dialog.setDirectory(QDir::currentPath());
  else
    dialog.selectFile(filename_);

  if (runner_(dialog) != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  filename_ = chosen.first();
  QDir::setCurrent(QFileInfo(filename_).absolutePath());
  return true;
}
