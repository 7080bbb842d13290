#include "TApplication.hpp"

#include <exception>

#include <QMessageBox>
#include <QString>

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv), reporter_([](QMessageBox &box) { box.exec(); }) {}

bool TApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    HandleException();
    return false;
  }
}

void TApplication::HandleException() noexcept {
  QString message;
  try {
    throw;
  } catch (const std::exception &e) {
    message = QString::fromLocal8Bit(e.what());
  } catch (...) {
    message = QStringLiteral("An exception of unknown type occurred.");
  }
  // The caption is the application's name, which Qt takes from the
  // executable's file name as long as the program sets none.
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message,
                  QMessageBox::Ok, QApplication::activeWindow());
  box.setWindowModality(Qt::ApplicationModal);
  auto *app = qobject_cast<TApplication *>(QCoreApplication::instance());
  if (app && app->reporter_)
    app->reporter_(box);
  else
    box.exec();
}
