// Prints how many widgets the companion's settings window holds (the window included), then one line per class,
// so the bare tray app can build a window of the same size. Runs offscreen; the connector is never started.
#include <QApplication>
#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <cstdio>

#include "app/app_runtime.h"
#include "app/settings/settings_window.h"
#include "platform/login_item.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  QApplication application(argc, argv);
  QApplication::setOrganizationName("KestrelBox");
  QApplication::setApplicationName("KestrelBoxCompanion");
  kb::app::Runtime runtime(home.filePath("kestrelbox-roon"), home.path());
  kb::platform::AutostartEntry login(home.filePath("autostart.desktop"), home.filePath("KestrelBoxCompanion"));
  kb::app::settings::SettingsWindow window(*runtime.model, *runtime.connectorView, login);
  window.show();
  QApplication::processEvents();
  const QList<QWidget*> widgets = window.findChildren<QWidget*>();
  QMap<QString, int> classes;
  for (const QWidget* widget : widgets) ++classes[widget->metaObject()->className()];
  std::printf("%lld\n", static_cast<long long>(widgets.size()) + 1);
  for (auto it = classes.cbegin(); it != classes.cend(); ++it)
    std::fprintf(stderr, "%4d %s\n", it.value(), qUtf8Printable(it.key()));
  return 0;
}
