// The demo window, driven as a person would drive it: clicks on "read IPTC"
// with the open-file dialog filled in or cancelled through its runner, and
// exceptions caught by the application object.  Runs on Qt's offscreen
// platform (set by CTest), so no display is needed.
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QListView>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "StoredValues.hpp"
#include "TApplication.hpp"
#include "TForm1.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/io_error.hpp"
#include "picmeta/listing.hpp"
#include "read_seams.hpp"

namespace {

namespace tj = testing_jpeg;

const QString notice = QStringLiteral("no IPTC information found in this file");

// Runners for OpenDialog1 that stand in for the person at the dialog.
// selectFile() puts the name into the file name box and clears the list's
// selection, as typing into the box does.
TOpenDialog::Runner type_name(const QString &name) {
  // The name is captured by value because the runner is called later, when a click opens the
  // dialog. QFileDialog makes accept() protected, so the call goes through QDialog, where it is
  // public; being virtual, it still runs the file dialog's own version, which looks at the typed
  // name first.
  return [name](QFileDialog &dialog) {
    dialog.selectFile(name);
    static_cast<QDialog &>(dialog).accept();
    return dialog.result();
  };
}

// Counts its runs in the caller's variable, held by reference, so that variable must outlive the
// last click. A count of 1 proves that the dialog did open, which unchanged lines alone would not.
TOpenDialog::Runner cancel(int &calls) {
  return [&calls](QFileDialog &dialog) {
    ++calls;
    static_cast<QDialog &>(dialog).reject();
    return dialog.result();
  };
}

// What the message box showed, recorded instead of waiting for a click.
struct ShownBox {
  // The defaults stand for a box that never came: {} gives NoIcon and NonModal, so the checks for
  // Critical and ApplicationModal cannot pass unless the reporter has filled the fields in.
  int count = 0;
  QMessageBox::Icon icon{};
  QMessageBox::StandardButtons buttons;
  QString text;
  QString caption;
  Qt::WindowModality modality{};
};

// A failed check leaves only this helper: the test is marked failed but goes on after the call.
// The file is closed when `file` goes out of scope, so a read that follows sees all the bytes.
void write_file(const QString &path, const tj::Bytes &bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())),
           qint64(bytes.size()));
}

// Formats with the locale the test runs under, so the expected lines do not depend on the
// machine's settings. That the listing follows the locale is shown by
// shortDateFollowsTheUsersLocale, which compares with a fixed text.
QString short_date(int year, int month, int day) {
  return QLocale::system().toString(QDate(year, month, day), QLocale::ShortFormat);
}

QStringList items(const QListWidget &list) {
  QStringList lines;
  for (int i = 0; i < list.count(); ++i) lines << list.item(i)->text();
  return lines;
}

}  // namespace

// Qt Test calls the private slots in the order declared here: initTestCase once, then init and
// cleanup around each test, and around each row where a _data slot gives rows. Each run therefore
// starts with a new folder, a new form and an empty box_. A typical test sets a runner with
// choose(), clicks, and then looks at the list, the dialog's FileName and box_.
class FormTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void storedValues_data();
  void storedValues();
  void startUp();
  void componentsAreOwnedByTheForm();
  void controlsKeepPlaceOnResize();
  void readShowsFields_data();
  void readShowsFields();
  void shortDateFollowsTheUsersLocale();
  void noIptcShowsNotice_data();
  void noIptcShowsNotice();
  void cancelKeepsEarlierLines();
  void secondReadReplacesFirst();
  void dialogSettings();
  void dialogReopensOnLastChosenPath();
  void button1ClickCatchesNothing();
  void sidecarErrorShowsMessageBox();
  void exceptionInEventHandlerShowsMessageBox();

 private:
  // Copies a file into the temporary folder (a read writes its sidecar
  // file beside it) and returns the copy's path.
  QString copy_in(const QString &source);
  void choose(const QString &path);
  void click();

  TApplication &app() { return *qobject_cast<TApplication *>(QCoreApplication::instance()); }

  // The directory the run began in. A read moves the current directory to the chosen file's
  // folder, and cleanup() comes back here.
  QString start_dir_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<TForm1> form_;
  ShownBox box_;
};

void FormTest::initTestCase() { start_dir_ = QDir::currentPath(); }

// A failed QVERIFY here keeps the test function from running. The reporter is in place before the
// form exists, so an exception during a click ends up in box_ and not in a message box that waits
// for someone to press OK.
void FormTest::init() {
  // No '.' in the folder's name: the sidecar file's name ends at the
  // path's first '.'.
  dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/picmeta-XXXXXX"));
  QVERIFY(dir_->isValid());
  box_ = ShownBox{};
  app().setReporter([this](QMessageBox &box) {
    ++box_.count;
    box_.icon = box.icon();
    box_.buttons = box.standardButtons();
    box_.text = box.text();
    box_.caption = box.windowTitle();
    box_.modality = box.windowModality();
  });
  form_ = std::make_unique<TForm1>();
  form_->show();
  QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void FormTest::cleanup() {
  // Does nothing if the test has already emptied form_. The folder deleted next is often the
  // current directory, so the last step returns to start_dir_ and the next test begins in a
  // directory that exists.
  form_.reset();
  dir_.reset();
  QDir::setCurrent(start_dir_);
}

QString FormTest::copy_in(const QString &source) {
  const QString target = dir_->filePath(QFileInfo(source).fileName());
  if (!QFile::copy(source, target)) return {};
  // A copy takes over the source's permissions, so without this a read-only sample would give a
  // read-only copy.
  QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
  return target;
}

void FormTest::choose(const QString &path) { form_->OpenDialog1->setRunner(type_name(path)); }

// The press and release are delivered before mouseClick returns, and the runner answers the dialog
// meanwhile, so the read is over and a test can check the list on its next line.
void FormTest::click() { QTest::mouseClick(form_->Button1, Qt::LeftButton); }

void FormTest::storedValues_data() {
  QTest::addColumn<QByteArray>("component");
  QTest::addColumn<QByteArray>("property");
  QTest::addColumn<QVariant>("value");
  QTest::addColumn<QVariant>("readBack");  // invalid: applying must throw
  QTest::newRow("dotted name reaches the record that the constructor made")
      << QByteArray("PicMeta1") << QByteArray("IPTCData.Priority") << QVariant(7) << QVariant(7);
  QTest::newRow("plain property") << QByteArray("OpenDialog1") << QByteArray("Filter")
                                  << QVariant(QStringLiteral("PNG|*.png"))
                                  << QVariant(QStringLiteral("PNG|*.png"));
  // 0 comes back as 100, so the value went through the property's write accessor; a number put
  // straight into the field would read back as 0.
  QTest::newRow("value goes through the write accessor")
      << QByteArray("PicMeta1") << QByteArray("JPEGQuality") << QVariant(0) << QVariant(100);
  QTest::newRow("unknown component")
      << QByteArray("PicMeta2") << QByteArray("JPEGQuality") << QVariant(1) << QVariant();
  QTest::newRow("unknown property")
      << QByteArray("PicMeta1") << QByteArray("Quality") << QVariant(1) << QVariant();
  QTest::newRow("unknown property of the record")
      << QByteArray("PicMeta1") << QByteArray("IPTCData.Urgency") << QVariant(1) << QVariant();
  QTest::newRow("dotted name through a property that holds no object")
      << QByteArray("OpenDialog1") << QByteArray("Filter.Size") << QVariant(1) << QVariant();
  QTest::newRow("value of the wrong type")
      << QByteArray("PicMeta1") << QByteArray("IPTCData") << QVariant(1) << QVariant();
}

void FormTest::storedValues() {
  QFETCH(QByteArray, component);
  QFETCH(QByteArray, property);
  QFETCH(QVariant, value);
  QFETCH(QVariant, readBack);
  QObject form;
  auto *meta = new picmeta::TPicMeta(&form);
  meta->setObjectName(QStringLiteral("PicMeta1"));
  (new TOpenDialog(&form))->setObjectName(QStringLiteral("OpenDialog1"));
  const StoredValue stored[] = {{component.constData(), property.constData(), value}};
  if (!readBack.isValid()) {
    QVERIFY_THROWS_EXCEPTION(std::logic_error, ApplyStoredValues(form, stored));
    return;
  }
  // Remembered before the values go in: writing IPTCData.Priority has to change the record that is
  // there, not put a new one in its place.
  const picmeta::TPicMetaData *record = meta->IPTCData();
  ApplyStoredValues(form, stored);
  QCOMPARE(meta->IPTCData(), record);
  QObject *target = form.findChild<QObject *>(QString::fromLatin1(component));
  // IPTCData.Priority splits in two: the first part leads from the component to its record, the
  // last is the property read there, giving 7. An undotted name such as Filter is a single part
  // and is read from the component itself.
  const QList<QByteArray> path = property.split('.');
  if (path.size() == 2) target = target->property(path[0].constData()).value<QObject *>();
  QCOMPARE(target->property(path.last().constData()), readBack);
}

void FormTest::startUp() {
  QCOMPARE(form_->windowTitle(), QStringLiteral("TPicMeta Demo"));
  // The offscreen platform draws no frame, so the outer size is the size.
  QCOMPARE(form_->frameGeometry(), QRect(200, 108, 388, 430));
  QCOMPARE(form_->ListBox1->geometry(), QRect(6, 4, 367, 363));
  QCOMPARE(form_->ListBox1->count(), 0);
  QVERIFY(!form_->ListBox1->isSortingEnabled());
  QCOMPARE(form_->Button1->geometry(), QRect(298, 372, 75, 25));
  QCOMPARE(form_->Button1->text(), QStringLiteral("read IPTC"));
  QCOMPARE(form_->font().pixelSize(), 11);
  QCOMPARE(form_->ListBox1->font().pixelSize(), 11);

  // Tab goes from the list to the button and back.
  auto next_tab_stop = [](QWidget *w) {
    // The focus chain is a ring that can also hold widgets Tab passes over, so the loop walks on
    // until one accepts Tab focus. It ends as long as one widget in the ring does.
    do w = w->nextInFocusChain();
    while (!(w->focusPolicy() & Qt::TabFocus));
    return w;
  };
  QCOMPARE(next_tab_stop(form_->ListBox1), form_->Button1);
  QCOMPARE(next_tab_stop(form_->Button1), form_->ListBox1);

  QCOMPARE(form_->PicMeta1->objectName(), QStringLiteral("PicMeta1"));
  QVERIFY(form_->PicMeta1->Filename().empty());
  QCOMPARE(form_->PicMeta1->JPEGQuality(), 60);
  QCOMPARE(form_->PicMeta1->IPTCData()->Priority(), 0);
  QCOMPARE(form_->OpenDialog1->objectName(), QStringLiteral("OpenDialog1"));
  QCOMPARE(form_->OpenDialog1->Filter(), QStringLiteral("JPEG|*.jpg"));
  QVERIFY(form_->OpenDialog1->FileName().isEmpty());
}

void FormTest::componentsAreOwnedByTheForm() {
  QCOMPARE(form_->PicMeta1->parent(), form_.get());
  QCOMPARE(form_->OpenDialog1->parent(), form_.get());
  QCOMPARE(form_->findChild<picmeta::TPicMeta *>(QStringLiteral("PicMeta1")), form_->PicMeta1);
  // A QPointer turns null when its object is deleted, so after the reset each entry tells whether
  // the form took that object with it. The array is filled first because form_ is null afterwards.
  QPointer<QObject> owned[] = {form_->ListBox1, form_->Button1, form_->PicMeta1,
                               form_->PicMeta1->IPTCData(), form_->OpenDialog1};
  form_.reset();
  for (const QPointer<QObject> &object : owned) QVERIFY(object.isNull());
}

void FormTest::controlsKeepPlaceOnResize() {
  form_->resize(700, 600);
  // The new size may arrive through the event loop, so the check is repeated until it does. The
  // form has grown by 312 by 170 pixels from 388 by 430, while both controls must stay where
  // startUp() found them.
  QTRY_COMPARE(form_->size(), QSize(700, 600));
  QCOMPARE(form_->ListBox1->geometry(), QRect(6, 4, 367, 363));
  QCOMPARE(form_->Button1->geometry(), QRect(298, 372, 75, 25));
}

void FormTest::readShowsFields_data() {
  QTest::addColumn<QString>("file");
  // The full listing in order. A field the file lacks gets no line, a list is set off by an empty
  // line and a heading, and its items are indented by two spaces. The caption's CR LF stays inside
  // one list line.
  QTest::addColumn<QStringList>("expected");
  // The project's own sample: UTF-8 text, a CR LF inside the caption, both lists.
  QTest::newRow("data/sample.jpg")
      << QStringLiteral(PICMETA_SOURCE_DIR "/data/sample.jpg")
      << QStringList{
             "Caption: Mist over the lake just before sunrise.\r\nSecond line of the "
             "caption.",
             "Headline: Calm morning on the lake",
             "Captionwriter: picmeta",
             "Byline: Anna Muster",
             "Bylinetitle: Photographer",
             "Credit: picmeta project",
             "Objectname: Lake at dawn",
             "Date created: " + short_date(2024, 5, 21),
             QString::fromUtf16(u"City: Zürich"),
             "State: ZH",
             "Country: Switzerland",
             "Priority: 3",
             "Copyright notice: (c) 2024 picmeta project, free to use",
             "Category: NAT",
             "",
             "Supplemental categorys:",
             "  Landscape",
             "",
             "Keywords:",
             "  lake",
             "  dawn",
             QString::fromUtf16(u"  Zürich")};
  // A camera file: 8-bit Windows text, a date, both lists.
  QTest::newRow("samples: Nikon D1X")
      << QStringLiteral(PICMETA_SAMPLES_DIR "/metadata-extractor/Nikon D1X.jpg")
      << QStringList{"Caption: Workshop showing workbench and storage",
                     "Date created: " + short_date(2003, 8, 6),
                     QString::fromUtf16(u"Copyright notice: © 2003 Joseph S. Colson"),
                     "",
                     "Supplemental categorys:",
                     "  Woodworking",
                     "",
                     "Keywords:",
                     "  Woodworking"};
}

void FormTest::readShowsFields() {
  QFETCH(QString, file);
  QFETCH(QStringList, expected);
  if (!QFileInfo::exists(file)) QSKIP(qPrintable("sample file not found: " + file));
  const QString path = copy_in(file);
  QVERIFY(!path.isEmpty());

  choose(path);
  click();

  QCOMPARE(items(*form_->ListBox1), expected);
  QCOMPARE(QString::fromStdString(form_->PicMeta1->Filename()), path);
  QCOMPARE(form_->OpenDialog1->FileName(), path);
  // The chosen file's folder is now the current directory, and the sidecar
  // file is gone again.
  QCOMPARE(QDir::currentPath(), dir_->path());
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), QStringList{QFileInfo(path).fileName()});
  QCOMPARE(box_.count, 0);
}

// Run a second time by CTest under LANG=de_DE.UTF-8 with the line it must
// give; the listing then shows the German short date, not the C locale's.
void FormTest::shortDateFollowsTheUsersLocale() {
  const QByteArray expected = qgetenv("PICMETA_EXPECTED_DATE_LINE");
  if (expected.isEmpty())
    QSKIP("PICMETA_EXPECTED_DATE_LINE is not set (only the locale run sets it)");
  const QString path = dir_->filePath(QStringLiteral("dated.jpg"));
  // Dataset 55 alone, holding 4 January 2000: day and month differ, so a format that swaps them
  // gives a different line.
  write_file(path, tj::jpeg({tj::app13(tj::resource(0x0404, tj::iim(55, "20000104")))}));
  choose(path);
  click();
  QCOMPARE(items(*form_->ListBox1), QStringList{QString::fromUtf8(expected)});
}

void FormTest::noIptcShowsNotice_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("exists");
  QTest::newRow("JPEG without IPTC") << QStringLiteral("plain.jpg") << true;
  QTest::newRow("camera name in capitals") << QStringLiteral("DSC0001.JPG") << true;
  QTest::newRow("typed name of a missing file") << QStringLiteral("missing.jpg") << false;
}

void FormTest::noIptcShowsNotice() {
  QFETCH(QString, name);
  QFETCH(bool, exists);
  const QString path = dir_->filePath(name);
  // A JPEG whose one segment is APP0 has no IIM to find. For the missing file nothing is written,
  // and the form must answer with the same notice and no message box.
  if (exists) write_file(path, tj::jpeg({tj::segment(0xE0, tj::bytes("JFIF"))}));
  // Typed as a person types a name: relative to the folder the dialog shows.
  QDir::setCurrent(dir_->path());
  // The bare name goes in while FileName() is compared with the full path, so plain.jpg has to be
  // resolved against the current directory.
  choose(name);
  click();
  QCOMPARE(items(*form_->ListBox1), QStringList{notice});
  QCOMPARE(form_->OpenDialog1->FileName(), path);
  QCOMPARE(box_.count, 0);
}

void FormTest::cancelKeepsEarlierLines() {
  const QString path = dir_->filePath(QStringLiteral("ulm.jpg"));
  write_file(path, tj::jpeg({tj::app13(tj::resource(0x0404, tj::iim(90, "Ulm")))}));
  choose(path);
  click();
  QCOMPARE(items(*form_->ListBox1), QStringList{"City: Ulm"});

  // Moves away from the folder that the first read left as current; otherwise a cancelled dialog
  // that switched back to it would go unnoticed.
  const QString elsewhere = QDir::tempPath();
  QDir::setCurrent(elsewhere);
  int calls = 0;
  form_->OpenDialog1->setRunner(cancel(calls));
  click();
  QCOMPARE(calls, 1);
  QCOMPARE(items(*form_->ListBox1), QStringList{"City: Ulm"});
  QCOMPARE(form_->OpenDialog1->FileName(), path);
  QCOMPARE(QDir::currentPath(), QDir(elsewhere).canonicalPath());
}

void FormTest::secondReadReplacesFirst() {
  const QString first = dir_->filePath(QStringLiteral("first.jpg"));
  const QString second = dir_->filePath(QStringLiteral("second.jpg"));
  write_file(first, tj::jpeg({tj::app13(
                        tj::resource(0x0404, tj::cat({tj::iim(90, "Ulm"), tj::iim(25, "sky")})))}));
  write_file(second, tj::jpeg({tj::app13(tj::resource(0x0404, tj::iim(105, "News")))}));
  choose(first);
  click();
  QCOMPARE(items(*form_->ListBox1), (QStringList{"City: Ulm", "", "Keywords:", "  sky"}));
  choose(second);
  click();
  QCOMPARE(items(*form_->ListBox1), QStringList{"Headline: News"});
}

// The dialog as the person sees it: one filter shown as JPEG that lists
// .jpg files whatever their case, on top of the form, opening in the
// current directory.
void FormTest::dialogSettings() {
  // Two names must be listed and three must not: another type, .jpeg, which *.jpg does not match,
  // and a name with .jpg in its middle.
  for (const char *name : {"a.jpg", "B.JPG", "c.png", "d.jpeg", "e.jpg.txt"})
    write_file(dir_->filePath(QString::fromLatin1(name)), tj::bytes({0xFF, 0xD8}));
  QDir::setCurrent(dir_->path());

  // The checks sit inside the runner, so without this flag a dialog that never opened would let
  // the test pass.
  bool ran = false;
  form_->OpenDialog1->setRunner([&](QFileDialog &dialog) {
    ran = true;
    // A failed QCOMPARE does a plain return, which only a void function allows, while the runner
    // must return the dialog's result. The inner lambda takes that return, and the dialog is
    // rejected either way.
    [&] {
      QCOMPARE(dialog.parentWidget(), form_.get());
      QCOMPARE(dialog.acceptMode(), QFileDialog::AcceptOpen);
      // AnyFile accepts a name with no file behind it, which the missing-file row of
      // noIptcShowsNotice() relies on.
      QCOMPARE(dialog.fileMode(), QFileDialog::AnyFile);
      QCOMPARE(dialog.nameFilters(), QStringList{"JPEG (*.jpg)"});
      // Shown as the filter's description alone.
      QVERIFY(dialog.testOption(QFileDialog::HideNameFilterDetails));
      QCOMPARE(dialog.selectedNameFilter(), QStringLiteral("JPEG"));
      QVERIFY(dialog.defaultSuffix().isEmpty());
      QCOMPARE(QDir(dialog.directory()).canonicalPath(), QDir(dir_->path()).canonicalPath());
      auto *view = dialog.findChild<QListView *>(QStringLiteral("listView"));
      QVERIFY(view);
      auto listed = [view] {
        QStringList names;
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
          names << view->model()->index(row, 0, view->rootIndex()).data().toString();
        names.sort(Qt::CaseInsensitive);
        return names;
      };
      // The file model fills in the background, so the comparison is retried until both names are
      // there.
      QTRY_COMPARE(listed(), (QStringList{"a.jpg", "B.JPG"}));
    }();
    static_cast<QDialog &>(dialog).reject();
    return dialog.result();
  });
  click();
  QVERIFY(ran);
}

void FormTest::dialogReopensOnLastChosenPath() {
  const QString path = dir_->filePath(QStringLiteral("x.jpg"));
  choose(path);
  click();
  // With the current directory elsewhere, the full path shown next can come only from the earlier
  // choice.
  QDir::setCurrent(QDir::tempPath());

  QStringList shown;
  form_->OpenDialog1->setRunner([&](QFileDialog &dialog) {
    shown = dialog.selectedFiles();
    static_cast<QDialog &>(dialog).reject();
    return dialog.result();
  });
  click();
  QCOMPARE(shown, QStringList{path});
}

// An I/O error leaves Button1Click after the list was emptied.
void FormTest::button1ClickCatchesNothing() {
  const QString path = dir_->filePath(QStringLiteral("locked.jpg"));
  write_file(path, tj::jpeg({}));
  form_->ListBox1->addItem(QStringLiteral("earlier line"));
  picmeta::detail::ReadSeams seams;
  // Reports 0 without writing anything, which is why the test makes locked.tag itself further
  // down. The open function sets errno first and then gives -1, as a failing POSIX open does.
  seams.extract = [](const char *, std::int32_t) { return std::int32_t{0}; };
  seams.open = [](const char *, int) { return errno = EBUSY, -1; };
  picmeta::detail::set_read_seams(*form_->PicMeta1, seams);
  write_file(dir_->filePath(QStringLiteral("locked.tag")), {});
  choose(path);
  // Calls the handler directly instead of clicking: a click would go through the application
  // object, which catches the exception before the test could see it.
  QVERIFY_THROWS_EXCEPTION(picmeta::IOError, form_->Button1Click(form_->Button1));
  QCOMPARE(form_->ListBox1->count(), 0);
}

void FormTest::sidecarErrorShowsMessageBox() {
  const QString path = dir_->filePath(QStringLiteral("locked.jpg"));
  const QString sidecar = dir_->filePath(QStringLiteral("locked.tag"));
  write_file(path, tj::jpeg({}));
  // The extractor "writes" a sidecar file that then cannot be opened, as
  // when another program holds it.
  picmeta::detail::ReadSeams seams;
  seams.extract = [sidecar](const char *, std::int32_t) {
    QFile(sidecar).open(QIODevice::WriteOnly);
    return std::int32_t{0};
  };
  seams.open = [](const char *, int) { return errno = EACCES, -1; };
  picmeta::detail::set_read_seams(*form_->PicMeta1, seams);
  form_->ListBox1->addItem(QStringLiteral("earlier line"));
  choose(path);
  click();

  QCOMPARE(box_.count, 1);
  QCOMPARE(box_.icon, QMessageBox::Critical);
  QCOMPARE(box_.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  // Builds the same error here and compares its text, so the wording is kept in IOError alone. The
  // check for the path is separate and holds even if that wording changes.
  QCOMPARE(box_.text,
           QString::fromStdString(
               picmeta::IOError(EACCES, "cannot open sidecar file", sidecar.toStdString()).what()));
  QVERIFY(box_.text.contains(sidecar));
  QCOMPARE(box_.caption, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
  QCOMPARE(box_.modality, Qt::ApplicationModal);
  QCOMPARE(form_->ListBox1->count(), 0);

  // The sidecar file whose reading failed stays.  The program goes on:
  // the next click reads normally.
  QVERIFY(QFileInfo::exists(sidecar));
  picmeta::detail::set_read_seams(*form_->PicMeta1, {});
  const QString next = dir_->filePath(QStringLiteral("next.jpg"));
  write_file(next, tj::jpeg({tj::app13(tj::resource(0x0404, tj::iim(90, "Ulm")))}));
  choose(next);
  click();
  QCOMPARE(items(*form_->ListBox1), QStringList{"City: Ulm"});
  QCOMPARE(box_.count, 1);
}

namespace {
struct Thrower : QObject {
  bool event(QEvent *event) override {
    if (event->type() == QEvent::User) throw std::runtime_error("thrown in an event handler");
    return QObject::event(event);
  }
};
}  // namespace

void FormTest::exceptionInEventHandlerShowsMessageBox() {
  Thrower thrower;
  QEvent event(QEvent::User);
  // sendEvent delivers at once through the application object, which catches the exception, so
  // box_ can be checked on return. It does not take ownership of the event, which may therefore
  // live on the stack.
  QCoreApplication::sendEvent(&thrower, &event);
  QCOMPARE(box_.count, 1);
  QCOMPARE(box_.text, QStringLiteral("thrown in an event handler"));
}

// QTEST_MAIN would not create a TApplication, which app() needs. It is made before any widget and
// destroyed after the test object. qExec returns the number of failed tests, so the exit code is 0
// only if none failed.
int main(int argc, char **argv) {
  TApplication app(argc, argv);
  FormTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "form_test.moc"
