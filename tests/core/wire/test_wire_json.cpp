/*
 * Pins the exact bytes that write_json and write_line produce. A table of values and expected
 * texts feeds one parameterized test that compares whole strings, so spacing, key order and
 * escapes all count. Two plain tests cover line framing and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/wire/wire_json.hpp"

namespace {

using Json = nlohmann::ordered_json;
using wurlix::wire::write_json;
using wurlix::wire::write_line;

struct WriteCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  Json value;
  std::string expected;
};

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, WritesBytes) {
  EXPECT_EQ(write_json(GetParam().value), GetParam().expected);
}

// Characters above U+FFFF need a surrogate pair: U+1F3B2 minus 0x10000 is 0xF3B2, whose upper and
// lower ten bits give d83c and dfb2.
std::vector<WriteCase> write_cases() {
  return {
      {"roll", Json{{"action", "ROLL"}}, R"({"action": "ROLL"})"},
      {"hold", Json{{"action", "TOGGLE_HOLD"}, {"index", 2}},
       R"({"action": "TOGGLE_HOLD", "index": 2})"},
      {"umlaut", Json{{"action", "SELECT_SCORE"}, {"category", "Fünfer"}},
       R"({"action": "SELECT_SCORE", "category": "F\u00fcnfer"})"},
      {"eszett", Json{{"action", "SELECT_SCORE"}, {"category", "Große Straße"}},
       R"({"action": "SELECT_SCORE", "category": "Gro\u00dfe Stra\u00dfe"})"},
      {"emoji_surrogates", Json{{"action", "CHAT_MESSAGE"}, {"text", "hi 🎲"}},
       R"({"action": "CHAT_MESSAGE", "text": "hi \ud83c\udfb2"})"},
      {"quotes_and_controls", Json{{"text", "a\"b\\c\n\t\x01"}},
       R"({"text": "a\"b\\c\n\t\u0001"})"},
      {"insertion_order_kept", Json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
      {"nested", Json{{"a", Json::array({1, true, nullptr})}, {"b", Json::object()}}, 
       R"({"a": [1, true, null], "b": {}})"},
      {"non_ascii_key", Json{{"ä", "ö"}}, R"({"\u00e4": "\u00f6"})"},
      {"integers", Json{{"n", -42}, {"u", 18446744073709551615u}, {"z", 0}},
       R"({"n": -42, "u": 18446744073709551615, "z": 0})"},
      {"floating_point", Json{{"x", 1.5}}, R"({"x": 1.5})"},
      {"slash_stays_delete_is_escaped", Json{{"t", "a/b\x7f"}}, R"({"t": "a/b\u007f"})"},
      {"empty_string_and_false", Json{{"", ""}, {"f", false}}, R"({"": "", "f": false})"},
  };
}

INSTANTIATE_TEST_SUITE_P(Wire, WriteTest, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Wire, LineEndsInOneNewlineAndIsAscii) {
  const std::string line = write_line(Json{{"action", "CHAT_MESSAGE"}, {"text", "Grüße 😀"}});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline is also the last byte, so none can split the message earlier.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Unsigned matters: as signed char, bytes from 0x80 up would be negative and pass.
  for (unsigned char c : line) EXPECT_LT(c, 0x80);
}

TEST(Wire, InvalidUtf8InStringDoesNotThrow) {
  // 0xff never occurs in UTF-8; it becomes U+FFFD, whereas the library's default dump throws.
  EXPECT_EQ(write_json(Json{{"text", std::string("a\xff")}}), R"({"text": "a\ufffd"})");
}

}  // namespace
