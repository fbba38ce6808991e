/*
 * Pins which texts count as an origin: a lower-case https scheme, a host, an optional port and at
 * most one trailing slash. One table lists texts that must yield a URL, the other texts that must
 * yield nothing, so a change to the rules means moving rows between them.
 */
#include <gtest/gtest.h>

#include "model/origin_validator.h"

namespace kb::model {
namespace {

TEST(OriginValidator, AcceptsHttpsOrigins) {
  for (const char* text : {"https://kestrelbox.app", "https://kestrelbox.app/", "https://bridge.example:8443",
                           "https://127.0.0.1:9000/", "https://[::1]:8443"}) {
    auto url = OriginValidator::validate(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->scheme(), "https");
  }
  EXPECT_EQ(OriginValidator::validate("https://bridge.example:8443")->port(), 8443);
}

TEST(OriginValidator, RejectsEverythingElse) {
  // 8 + 2040 + 4 gives 2052 characters, all ASCII, so characters and bytes agree. The size check
  // at the end of this test fails if the limit is ever raised past this row.
  const QString tooLong = "https://" + QString(2040, u'a') + ".app";
  for (const QString& text :
       {QStringLiteral("http://kestrelbox.app"), QStringLiteral("HTTPS://kestrelbox.app"),
        QStringLiteral("https://kestrelbox.app/api"), QStringLiteral("https://kestrelbox.app//"),
        QStringLiteral("https://user@kestrelbox.app"), QStringLiteral("https://user:pw@kestrelbox.app"),
        QStringLiteral("https://@kestrelbox.app"), QStringLiteral("https://kestrelbox.app?x=1"),
        QStringLiteral("https://kestrelbox.app/?"), QStringLiteral("https://kestrelbox.app#top"),
        QStringLiteral("https://"), QStringLiteral("https:///path"), QStringLiteral("https:kestrelbox.app"),
        QStringLiteral(" https://kestrelbox.app"), QStringLiteral("https://kestrel box.app"), QStringLiteral(""),
        QStringLiteral("kestrelbox.app"), tooLong}) {
    EXPECT_FALSE(OriginValidator::validate(text)) << text.toStdString();
  }
  EXPECT_GT(tooLong.size(), OriginValidator::kMaxBytes);
}

}  // namespace
}  // namespace kb::model
