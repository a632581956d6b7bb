// What opens an address: its kind, "mailto:" never doubled, "http://" put in
// front of a web site only when it has no scheme, and the program started with
// the address as one argument of its own.
#include <gtest/gtest.h>

#include "wizard/open_url.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::LaunchRecorder;

TEST(OpenUrlTest, KindOfAddress) {
  struct Case {
    const char* address;
    UrlKind kind;
  };
  const Case cases[] = {
      {"http://www.kelvaring.example", UrlKind::kWeb},
      {"https://www.kelvaring.example/a?b=c", UrlKind::kWeb},
      {"ftp://ftp.kelvaring.example/pub", UrlKind::kWeb},
      {"http://user@host.example", UrlKind::kWeb},  // a web address, although it holds an '@'
      {"mailto:service@kelvaring.example", UrlKind::kMail},
      {"mailto:", UrlKind::kMail},
      {"service@kelvaring.example", UrlKind::kMail},
      {"www.kelvaring.example", UrlKind::kNone},
      {"file:///etc/passwd", UrlKind::kNone},
      {"javascript:alert(1)", UrlKind::kNone},
      {"", UrlKind::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyUrl(c.address), c.kind) << c.address;
}

TEST(OpenUrlTest, PrefixesAreAddedOnlyWhenMissing) {
  EXPECT_EQ(MailtoAddress("a@b.example"), "mailto:a@b.example");
  EXPECT_EQ(MailtoAddress("mailto:a@b.example"), "mailto:a@b.example");
  EXPECT_EQ(WebsiteTarget("www.kelvaring.example"), "http://www.kelvaring.example");
  EXPECT_EQ(WebsiteTarget("http://www.kelvaring.example"), "http://www.kelvaring.example");
  EXPECT_EQ(WebsiteTarget("https://www.kelvaring.example"), "https://www.kelvaring.example");
}

TEST(OpenUrlTest, StartsTheDesktopOpenerWithTheAddressAsOneArgument) {
  LaunchRecorder launches;
  const wxString tricky = "https://x.example/a b?q=\"1\"&r=$(touch pwned);`id`";
  EXPECT_TRUE(OpenUrl(tricky));
  EXPECT_TRUE(OpenUrl("service@kelvaring.example"));
  EXPECT_TRUE(OpenUrl("mailto:service@kelvaring.example"));
  EXPECT_FALSE(OpenUrl("www.kelvaring.example"));
  EXPECT_FALSE(OpenUrl(""));
  const std::vector<std::vector<wxString>> expected = {
      {"xdg-open", tricky},
      {"xdg-open", "mailto:service@kelvaring.example"},
      {"xdg-open", "mailto:service@kelvaring.example"},
  };
  EXPECT_EQ(launches.starts, expected);
}

TEST(OpenUrlTest, AFailedStartIsReported) {
  LaunchRecorder launches(false);
  EXPECT_FALSE(OpenUrl("http://www.kelvaring.example"));
  EXPECT_EQ(launches.starts.size(), 1u);
}

}  // namespace
