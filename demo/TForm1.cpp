#include "TForm1.hpp"

#include <array>
#include <memory>

#include <QEvent>
#include <QFile>
#include <QFont>
#include <QMargins>
#include <QStringList>
#include <QVariant>
#include <QWindow>

#include "StoredValues.hpp"
#include "TApplication.hpp"
#include "picmeta/listing.hpp"
#include "ui_TForm1.h"

namespace {

// What the form stores for the components that TForm1.ui does not describe.
const std::array<StoredValue, 2> &stored_values() {
  static const std::array<StoredValue, 2> values{{
      {"PicMeta1", "IPTCData.Priority", QVariant(0)},
      {"OpenDialog1", "Filter", QVariant(QStringLiteral("JPEG|*.jpg"))},
  }};
  return values;
}

}  // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()) {
  ui_->setupUi(this);
  ListBox1 = ui_->ListBox1;
  Button1 = ui_->Button1;
  outer_size_ = size();
  // 11 pixels high; where the system lacks the family that TForm1.ui
  // names, its closest sans serif.
  QFont form_font = font();
  form_font.setPixelSize(11);
  form_font.setStyleHint(QFont::SansSerif);
  setFont(form_font);

  // Created with the form as owner, then given their stored values, so a
  // value lands on what the constructor made (IPTCData's record).
  PicMeta1 = new picmeta::TPicMeta(this);
  PicMeta1->setObjectName(QStringLiteral("PicMeta1"));
  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  ApplyStoredValues(*this, stored_values());

  connect(Button1, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button1Click(Button1); }); });
}

TForm1::~TForm1() = default;

void TForm1::Button1Click(QObject * /*Sender*/) {
  if (!OpenDialog1->Execute()) return;
  ListBox1->clear();
  PicMeta1->setFilename(QFile::encodeName(OpenDialog1->FileName()).toStdString());
  PicMeta1->ReadIPTC();
  QStringList lines;
  picmeta::ListFields(*PicMeta1->IPTCData(), lines);
  ListBox1->addItems(lines);
}

bool TForm1::event(QEvent *event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize: fit_outer_size(); break;
    default: break;
  }
  return QWidget::event(event);
}

// The stored size is the outer one.  Where the window system draws a frame,
// its width is known only after the window has been shown, so the inner
// size is fitted then, once; without a frame the two sizes are the same.
void TForm1::fit_outer_size() {
  if (outer_size_fitted_ || !isVisible() || !windowHandle()) return;
  const QMargins frame = windowHandle()->frameMargins();
  if (frame.isNull()) return;
  outer_size_fitted_ = true;
  resize(outer_size_.shrunkBy(frame));
}
