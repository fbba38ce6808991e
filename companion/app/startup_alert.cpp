#include "app/startup_alert.h"

namespace kb::app {

std::unique_ptr<QMessageBox> privateSettingsAlert() {
  auto alert = std::make_unique<QMessageBox>(QMessageBox::Critical, "KestrelBox Companion",
                                             "KestrelBox could not open its private settings.", QMessageBox::Ok);
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(
      "Check access to Application Support. The companion will not use an insecure state directory.");
  alert->setAccessibleName("KestrelBox could not open its private settings.");
  return alert;
}

}  // namespace kb::app
