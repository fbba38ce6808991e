/*
 * Builds the critical message box without showing it: the caller owns it and must show it. The
 * detail text comes from platform::privateDirectoryAccess for the directory given.
 */
#include "app/startup_alert.h"

#include "platform/texts.h"

namespace kb::app {

std::unique_ptr<QMessageBox> privateSettingsAlert(const QString& directory) {
  auto alert = std::make_unique<QMessageBox>(QMessageBox::Critical, "KestrelBox Companion",
                                             "KestrelBox could not open its private settings.", QMessageBox::Ok);
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(platform::privateDirectoryAccess(directory));
  alert->setAccessibleName("KestrelBox could not open its private settings.");
  return alert;
}

}  // namespace kb::app
