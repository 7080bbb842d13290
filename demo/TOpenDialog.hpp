// The form's open-file dialog as a non-visual component: it keeps the
// stored settings and the last chosen name, and puts up a QFileDialog each
// time it runs.
#ifndef PICMETA_DEMO_TOPENDIALOG_HPP
#define PICMETA_DEMO_TOPENDIALOG_HPP

#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

class QFileDialog;

class TOpenDialog : public QObject {
  Q_OBJECT
  // Entries "description|patterns", joined by '|': "JPEG|*.jpg", or
  // "Images|*.jpg;*.png|All files|*".
  Q_PROPERTY(QString Filter READ Filter WRITE setFilter)
  // The chosen file's full path; shown again when the dialog reopens.
  Q_PROPERTY(QString FileName READ FileName WRITE setFileName)

 public:
  // Runs the set-up dialog modally and returns its result code.  The
  // default is QDialog::exec(); tests fill in or cancel the dialog instead.
  using Runner = std::function<int(QFileDialog &)>;

  // `owner` becomes the QObject parent and, when it is a widget, the
  // dialog's parent window.
  explicit TOpenDialog(QObject *owner = nullptr);

  const QString &Filter() const { return filter_; }
  void setFilter(QString filter) { filter_ = std::move(filter); }
  const QString &FileName() const { return filename_; }
  void setFileName(QString name) { filename_ = std::move(name); }

  // Shows the dialog.  On OK the chosen path becomes FileName and its
  // folder the current directory, and the result is true; on Cancel
  // nothing changes and the result is false.
  bool Execute();

  void setRunner(Runner runner) { runner_ = std::move(runner); }

  // Filter as QFileDialog name filters: "JPEG|*.jpg" gives "JPEG (*.jpg)".
  static QStringList NameFilters(const QString &filter);

 private:
  QString filter_;
  QString filename_;
  Runner runner_;
};

#endif
