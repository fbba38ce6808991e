/*
 * Checks the HTML of the about box, the version data that aboutInfo reports and the address of the
 * downloads page. The first two tests pass hand-made values to aboutText, so they do not depend on
 * this build's own.
 */
#include <gtest/gtest.h>

#include "app/about_box.h"

namespace kb::app {
namespace {

TEST(AboutBox, TextNamesVersionBuildAndLinksTheService) {
  const QString text = aboutText({"1.2.3", "45", QUrl("https://kestrelbox.example")});
  EXPECT_TRUE(text.contains("KestrelBox Companion"));
  EXPECT_TRUE(text.contains("Version 1.2.3 (Build 45)")) << text.toStdString();
  EXPECT_TRUE(text.contains(R"(<a href="https://kestrelbox.example">kestrelbox.example</a>)")) << text.toStdString();
}

// Angle brackets in a value must come out as entities, and an empty QUrl must leave no anchor.
TEST(AboutBox, ValuesAreEscapedAndAMissingOriginLeavesNoLink) {
  const QString text = aboutText({"<b>1</b>", "Unknown", QUrl()});
  EXPECT_TRUE(text.contains("&lt;b&gt;1&lt;/b&gt;"));
  EXPECT_TRUE(text.contains("Build Unknown"));
  EXPECT_FALSE(text.contains("<a "));
}

TEST(AboutBox, ThisBuildHasAVersionAndAnOrigin) {
  const AboutInfo info = aboutInfo();
  EXPECT_FALSE(info.version.isEmpty());
  EXPECT_FALSE(info.build.isEmpty());
  EXPECT_EQ(info.webOrigin.scheme(), "https");
}

TEST(AboutBox, DownloadsPageIsOnTheWebOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://kestrelbox.app", "https://kestrelbox.app/downloads"},
      {"https://kestrelbox.app/", "https://kestrelbox.app/downloads"},
      {"https://kestrelbox.app:8443/x?y#z", "https://kestrelbox.app:8443/downloads"},
  };
  // Scheme, host and port survive while path, query and fragment go: port 8443 stays, but /x?y#z
  // gives way to /downloads.
  for (const auto& [origin, page] : cases) EXPECT_EQ(downloadsPage(QUrl(origin)).toString().toStdString(), page);
}

}  // namespace
}  // namespace kb::app
