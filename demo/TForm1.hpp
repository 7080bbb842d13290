// The demo's main window: a list box, the button "read IPTC", the IPTC
// component PicMeta1 and the open-file dialog OpenDialog1.
#ifndef PICMETA_DEMO_TFORM1_HPP
#define PICMETA_DEMO_TFORM1_HPP

#include <memory>

#include <QSize>
#include <QWidget>

#include "TOpenDialog.hpp"
#include "picmeta/TPicMeta.hpp"

class QListWidget;
class QPushButton;
namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Builds the form from TForm1.ui and creates its two non-visual
  // components with their stored values.  Throws std::logic_error when a
  // stored value names a component or property that does not exist.
  explicit TForm1(QWidget *parent = nullptr);
  ~TForm1() override;

  // The form's components, in the order in which they are created.  The
  // form owns all four.
  QListWidget *ListBox1;
  QPushButton *Button1;
  picmeta::TPicMeta *PicMeta1;
  TOpenDialog *OpenDialog1;

 public slots:
  // Lets the user choose a file and lists its IPTC fields in ListBox1;
  // Cancel leaves the list as it was.  Catches nothing: an I/O error of the
  // read leaves the list empty and passes to the caller.
  void Button1Click(QObject *Sender);

 protected:
  bool event(QEvent *event) override;

 private:
  void fit_outer_size();

  std::unique_ptr<Ui::TForm1> ui_;
  QSize outer_size_;
  bool outer_size_fitted_ = false;
};

#endif
