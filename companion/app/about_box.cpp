/*
 * Turns the build's constants into the About box's text and window, and derives the downloads
 * address from a web origin. Text is escaped before it enters the HTML, because the box renders
 * rich text.
 */
#include "app/about_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "app/build_info.h"
#include "app/tray/heart_icon.h"

namespace kb::app {

using tray::heartPixmap;

namespace {

QString orUnknown(const char* text) {
  // Trimming first makes a value of blanks alone count as missing.
  const QString value = QString::fromUtf8(text).trimmed();
  return value.isEmpty() ? QStringLiteral("Unknown") : value;
}

}  // namespace

AboutInfo aboutInfo() {
  return {orUnknown(build::kVersion), orUnknown(build::kBuild), QUrl(QString::fromUtf8(build::kWebOrigin))};
}

QString aboutText(const AboutInfo& info) {
  QString text = "<h3>KestrelBox Companion</h3><p>Version " + info.version.toHtmlEscaped() + " (Build " +
                 info.build.toHtmlEscaped() + ")</p>";
  // Without a host the link would have no visible text, so the paragraph is left out.
  if (info.webOrigin.isValid() && !info.webOrigin.host().isEmpty())
    text += "<p><a href=\"" + info.webOrigin.toString(QUrl::FullyEncoded).toHtmlEscaped() + "\">" +
            info.webOrigin.host().toHtmlEscaped() + "</a></p>";
  return text;
}

void showAboutBox(const AboutInfo& info) {
  // Closing deletes the box, which resets this QPointer to null, so the next call builds a new
  // one.
  static QPointer<QMessageBox> box;
  if (!box) {
    box = new QMessageBox(QMessageBox::NoIcon, "About KestrelBox Companion", aboutText(info), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::RichText);
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    box->setIconPixmap(heartPixmap(64, QColor(0xE0, 0x24, 0x3B)));
    box->setAccessibleName("About KestrelBox Companion");
    box->setModal(false);
  }
  box->show();
  box->raise();
  box->activateWindow();
}

QUrl downloadsPage(const QUrl& webOrigin) {
  QUrl url = webOrigin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
  url.setPath("/downloads");
  return url;
}

}  // namespace kb::app
