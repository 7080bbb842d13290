// TPicMetademo: one window with a list box and the button "read IPTC",
// which lists the IPTC fields of a JPEG file chosen in an open-file dialog.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <QtGlobal>

#include "TApplication.hpp"
#include "TForm1.hpp"

namespace {

// Without a display Qt's platform plugin aborts the process; say why
// instead.  QT_QPA_PLATFORM set by the user (offscreen, vnc, ...) is
// trusted as it is.
bool display_available() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  const auto set = [](const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
#else
  return true;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  if (!display_available()) {
    std::fputs(
        "TPicMetademo: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are "
        "unset); run it in a desktop session\n",
        stderr);
    return 1;
  }
  try {
    TApplication app(argc, argv);
    TForm1 Form1;
    Form1.show();
    return app.exec();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "TPicMetademo: %s\n", e.what());
    return 1;
  }
}
