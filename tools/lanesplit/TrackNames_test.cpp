// SPDX-License-Identifier: Apache-2.0
// Track names as they reach file names: made safe, cut, and kept apart.
#include "TrackNames.h"

#include <gtest/gtest.h>

namespace {

TEST(TrackNamesTest, NamesAreMadeSafeForAFileName) {
  const std::string Long300(300, 'x');
  // "é" is two bytes: a cut never splits it.
  const std::string Accents = std::string(199, 'a') + "\xC3\xA9";
  const struct {
    const char* Name;
    std::string In;
    size_t Max;
    std::string Want;
  } Rows[] = {
      {"Plain", "BOOM", 200, "BOOM"},
      {"Blanks", "MKH 50 ", 200, "MKH 50"},
      {"PathEscape", "../../etc/passwd", 200, "_.._etc_passwd"},
      {"Absolute", "/etc/passwd", 200, "_etc_passwd"},
      {"LeadingDash", "-rf", 200, "rf"},
      {"LeadingDotsDashesBlanks", " .-. hidden", 200, "hidden"},
      {"OnlyDots", "..", 200, ""},
      {"Empty", "", 200, ""},
      {"Controls",
       "a\tb\nc\x7F"
       "d\xC2\x85"
       "e",
       200, "a_b_c_d_e"},
      {"Utf8Kept", "Lav \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA4", 200, "Lav \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA4"},
      {"InvalidBytes", "a\xFF\xC3(b\xE2\x82", 200, "a__(b__"},
      {"Overlong",
       "\xC0\xAF"
       "x",
       200, "__x"},
      {"Surrogate",
       "\xED\xA0\x80"
       "x",
       200, "___x"},
      {"CutAt200", Long300, 200, std::string(200, 'x')},
      {"CutBetweenCharacters", Accents, 200, std::string(199, 'a')},
      {"CutToRoom", "Boom operator", 4, "Boom"},
      {"NoRoom", "BOOM", 0, ""},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(SafeTrackName(Row.In, Row.Max), Row.Want);
  }
}

TEST(TrackNamesTest, EveryChannelGetsADifferentName) {
  using TNames = std::vector<std::string>;
  const struct {
    const char* Name;
    TNames In;
    TNames Want;
  } Rows[] = {
      {"Named", {"Mix L", "Mix R", "BOOM"}, {"Mix L", "Mix R", "BOOM"}},
      {"Unnamed", {"", "BOOM", "-"}, {"ch0", "BOOM", "ch2"}},
      {"Shared", {"Lav", "BOOM", "Lav"}, {"Lav-ch0", "BOOM", "Lav-ch2"}},
      {"SharedOnceSafe", {"a/b", "a_b"}, {"a_b-ch0", "a_b-ch1"}},
      {"NamedLikeAChannel", {"ch1", ""}, {"ch1-ch0", "ch1-ch1"}},
      // The numbers would make two names equal again: plain channel names.
      {"NumbersClash", {"A", "A", "A-ch1"}, {"ch0", "ch1", "ch2"}},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(TrackNameParts(Row.In, 200), Row.Want);
  }
}

}  // namespace
