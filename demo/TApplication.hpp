// The application object.  Every exception that leaves an event handler or
// a slot run through Guarded() ends in HandleException(), which shows its
// message in a message box; then the program goes on.
#ifndef PICMETA_DEMO_TAPPLICATION_HPP
#define PICMETA_DEMO_TAPPLICATION_HPP

#include <functional>
#include <utility>

#include <QApplication>

class QMessageBox;

class TApplication : public QApplication {
  Q_OBJECT

 public:
  // Shows the set-up message box modally.  The default is QDialog::exec();
  // tests look at the box instead of waiting for a person to close it.
  using Reporter = std::function<void(QMessageBox &)>;

  TApplication(int &argc, char **argv);

  bool notify(QObject *receiver, QEvent *event) override;

  // Call only from inside a catch block: shows the exception being handled
  // in a critical message box (the text its message, the caption the
  // application's name, one OK button), modal to the whole program.
  static void HandleException() noexcept;

  void setReporter(Reporter reporter) { reporter_ = std::move(reporter); }

 private:
  Reporter reporter_;
};

// Runs `slot` and hands an exception out of it to the application's
// handler.  Slots are run this way because Qt's signal code and the widgets
// that emit the signals are built without exception support: an exception
// unwinding through them skips their clean-up.
template <class Slot>
void Guarded(Slot &&slot) noexcept {
  try {
    std::forward<Slot>(slot)();
  } catch (...) {
    TApplication::HandleException();
  }
}

#endif
