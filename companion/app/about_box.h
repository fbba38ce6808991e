// The About box: what this build says about itself, and the downloads page on the web origin.
#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace kb::app {

struct AboutInfo {
  QString version;  // "Unknown" when the build has none
  QString build;    // likewise
  QUrl webOrigin;   // the credits link; its host is the credits text
};

// What this build says about itself.
AboutInfo aboutInfo();

// The About box's rich text: name, version, "Build …" and the credits link.
QString aboutText(const AboutInfo& info);

// Shows the About box (non-modal, one at a time) and brings it to the front.
void showAboutBox(const AboutInfo& info);

// The service's downloads page: "/downloads" on the web origin.
QUrl downloadsPage(const QUrl& webOrigin);

}  // namespace kb::app
