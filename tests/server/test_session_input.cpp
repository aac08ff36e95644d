/*
 * Feeds raw chunks of bytes to SessionInput and checks which events come out, with no server or
 * socket involved. The first complete line is taken as the player's name, and the lines after it
 * are messages or are ignored with a reason. A refused name or an overlong line ends the input for
 * good. Each table row gives the chunks, the expected events as short texts made by describe(),
 * and whether the input is over afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "server/tables/session_input.hpp"

namespace {

using namespace wurlix::server;

// One event as text: "name:Anna", "refused", "message:<json>", "blank",
// "bad_utf8", "bad_json", "too_wide", "too_long_name" or "too_long".
std::string describe(const InputEvent& event) {
  if (const auto* name = std::get_if<NameLine>(&event)) {
    // A refused name is still a NameLine, told apart only by its error text.
    if (!name->check.error.empty()) return "refused";
    return "name:" + name->check.name;
  }
  if (const auto* message = std::get_if<MessageLine>(&event)) return "message:" + message->message.dump();
  if (const auto* ignored = std::get_if<IgnoredLine>(&event)) {
    if (ignored->reason.empty()) return "blank";
    // The kinds of ignored line are recognised by a word in their reason, so rewording a reason
    // can change the result here.
    if (ignored->reason.find("UTF-8") != std::string::npos) return "bad_utf8";
    if (ignored->reason.find("JSON") != std::string::npos) return "bad_json";
    if (ignored->reason.find("members") != std::string::npos) return "too_wide";
    // A reason not known here keeps its text, so a failing comparison shows it.
    return "ignored:" + ignored->reason;
  }
  // The last kind left. std::get throws if the event is something else, so a new kind of event
  // can't pass unnoticed.
  const auto& too_long = std::get<LineTooLong>(event);
  if (too_long.name_awaited) {
    // The client hears the refusal of a name that is too long.
    EXPECT_NE(too_long.name_error.find("zu lang"), std::string::npos) << too_long.name_error;
    return "too_long_name";
  }
  // Once the name is in, no name error may come with a long line.
  EXPECT_TRUE(too_long.name_error.empty()) << too_long.name_error;
  return "too_long";
}

struct InputCase {
  // Becomes the test's name, so it needs to be unique and free of spaces.
  const char* label;
  std::vector<std::string> chunks;  // appended one at a time, each drained as the server does
  // The expected texts in order, over all chunks together.
  std::vector<std::string> events;
  bool finished;  // the session's input is over
};

class SessionInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(SessionInputTest, YieldsWhatTheServerMustDo) {
  const InputCase& c = GetParam();
  SessionInput input;
  std::vector<std::string> events;
  for (const std::string& chunk : c.chunks) {
    // The events are drained after every chunk, so a line split over several chunks must be kept
    // between the calls.
    input.append(chunk);
    while (auto event = input.next()) events.push_back(describe(*event));
  }
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(input.finished(), c.finished);
  // Once over, the input stays over whatever arrives.
  if (c.finished) {
    // A good name and a good message: either would give an event if the input still took lines.
    input.append("Anna\n{\"action\":\"ROLL\"}\n");
    EXPECT_FALSE(input.next().has_value());
  }
}

const std::string kRoll = R"({"action":"ROLL"})";
// The message is compared as dumped JSON, so kRoll is written the way dump() prints it, without
// spaces.
const std::string kRollEvent = R"(message:{"action":"ROLL"})";
const std::size_t kCap = wurlix::kMaxLineBytes;

std::vector<std::string> with_rolls(std::vector<std::string> events, int rolls) {
  for (int i = 0; i < rolls; ++i) events.push_back(kRollEvent);
  return events;
}

// {"action":"ROLL","k1":0,...} with `extra` further members, at `depth` levels
// of nesting ({"x":{"x":...}}).
std::string wide_object(int extra, int depth = 0) {
  // "action" counts as a member, so `extra` of 31 makes an object of 32 and 32 makes one of 33.
  // Comparing the dump with this text also requires that members keep their order: sorted keys
  // would put k10 before k2.
  std::string members = R"("action":"ROLL")";
  for (int i = 1; i <= extra; ++i) members += ",\"k" + std::to_string(i) + "\":0";
  std::string text = "{" + members + "}";
  // Each level wraps the text once more: wide_object(0, 1) gives {"x":{"action":"ROLL"}}.
  for (int i = 0; i < depth; ++i) text = "{\"x\":" + text + "}";
  return text;
}

// A line is 18 bytes with its newline, so 5000 of them make 90000 bytes in one chunk, more than
// one line may have.
std::string rolls(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kRoll + "\n";
  return out;
}

// The length limit is tested at kCap and kCap + 1, not counting the newline, for names, for
// messages and for text still waiting for its end. Waiting text that is too long is refused
// without a newline. The 6000 extra keys take about 59 KB, which still fits in a line, so that row
// is ignored for its members and not for its length.
INSTANTIATE_TEST_SUITE_P(
    Lines, SessionInputTest,
    ::testing::Values(
        InputCase{"name_accepted", {"Anna\n"}, {"name:Anna"}, false},
        InputCase{"blank_name_is_default", {" \t\r\n"}, {"name:Spieler"}, false},
        InputCase{"name_refused_then_nothing", {"An\tna\n" + kRoll + "\n", kRoll + "\n"}, {"refused"}, true},
        InputCase{"bad_utf8_name_refused", {"Ann\xff\nBen\n"}, {"refused"}, true},
        InputCase{"first_line_is_the_name_even_if_json", {kRoll + "\n"}, {"name:" + kRoll}, false},
        InputCase{"split_across_appends",
                  {"An", "na\n{\"act", "ion\":\"RO", "LL\"}", "\n"}, {"name:Anna", kRollEvent}, false},
        InputCase{"utf8_character_split", {"J\xc3", "\xbcrgen\n"}, {"name:J\xc3\xbcrgen"}, false},
        InputCase{"crlf", {"Anna\r\n" + kRoll + "\r\n"}, {"name:Anna", kRollEvent}, false},
        InputCase{"unterminated_line_waits", {"Anna\n" + kRoll}, {"name:Anna"}, false},
        InputCase{"ignored_lines",
                  {"Anna\n\n \r\n\xff\n{\"action\":\n" + kRoll + "\n"},
                  {"name:Anna", "blank", "blank", "bad_utf8", "bad_json", kRollEvent}, false},
        InputCase{"any_json_value_is_a_message", {"Anna\n[1,2]\n7\n"}, {"name:Anna", "message:[1,2]", "message:7"},
                  false},
        InputCase{"line_of_exactly_64_kib", {"Anna\n" + std::string(kCap, ' ') + "\n" + kRoll + "\n"},
                  {"name:Anna", "blank", kRollEvent}, false},
        InputCase{"line_over_64_kib_then_nothing",
                  {"Anna\n" + std::string(kCap + 1, ' ') + "\n" + kRoll + "\n", kRoll + "\n"},
                  {"name:Anna", "too_long"}, true},
        InputCase{"name_line_of_exactly_64_kib", {std::string(kCap, ' ') + "\n"}, {"name:Spieler"}, false},
        InputCase{"name_line_over_64_kib", {std::string(kCap + 1, ' ') + "\n" + "Anna\n"}, {"too_long_name"}, true},
        InputCase{"pending_64_kib_waits", {"Anna\n", std::string(kCap, ' '), "\n"}, {"name:Anna", "blank"}, false},
        InputCase{"pending_over_64_kib", {"Anna\n", std::string(kCap / 2, ' '), std::string(kCap / 2 + 1, ' ')},
                  {"name:Anna", "too_long"}, true},
        InputCase{"pending_over_64_kib_before_name", {std::string(kCap + 1, 'x')}, {"too_long_name"}, true},
        InputCase{"object_of_32_members_is_read", {"Anna\n" + wide_object(31) + "\n"},
                  {"name:Anna", "message:" + wide_object(31)}, false},
        InputCase{"object_of_33_members_is_ignored", {"Anna\n" + wide_object(32) + "\n" + kRoll + "\n"},
                  {"name:Anna", "too_wide", kRollEvent}, false},
        InputCase{"nested_wide_object_is_ignored", {"Anna\n[1," + wide_object(40, 3) + "]\n"},
                  {"name:Anna", "too_wide"}, false},
        InputCase{"thousands_of_keys_in_64_kib_are_ignored", {"Anna\n" + wide_object(6000) + "\n"},
                  {"name:Anna", "too_wide"}, false},
        InputCase{"many_short_lines_at_once_are_not_one_long_line", {"Anna\n" + rolls(5000)},
                  with_rolls({"name:Anna"}, 5000), false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
