// The companion: a tray app that supervises the connector and offers its settings window.
#include <QApplication>

#include "app/about_box.h"
#include "app/app_delegate.h"
#include "app/quit_on_signals.h"
#include "app/tray/heart_icon.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // QSettings and the private directory follow these names.
  QApplication::setOrganizationName("KestrelBox");
  QApplication::setApplicationName("KestrelBoxCompanion");
  QApplication::setApplicationDisplayName("KestrelBox Companion");
  QApplication::setApplicationVersion(kb::app::aboutInfo().version);
  QApplication::setDesktopFileName("KestrelBoxCompanion");
  QApplication::setWindowIcon(kb::app::tray::heartIcon());

  kb::app::AppDelegate delegate;
  if (const std::optional<int> status = delegate.applicationDidFinishLaunching()) return *status;
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                   &kb::app::AppDelegate::applicationWillTerminate);
  kb::app::quitOnTerminationSignals(&delegate);
  return QApplication::exec();
}
