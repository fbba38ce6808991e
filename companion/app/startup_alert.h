// The start-up alert for a private directory that cannot be used or locked.
#pragma once

#include <QMessageBox>
#include <memory>

namespace kb::app {

// The alert shown when the private directory at `directory` cannot be used or locked; the companion ends after it.
std::unique_ptr<QMessageBox> privateSettingsAlert(const QString& directory);

}  // namespace kb::app
