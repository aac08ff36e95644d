// The typed readers give the screens exactly what a checked message holds:
// every field, absent optional fields as their defaults, message order kept.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/messages.hpp"

namespace {

using wurlix::Json;
namespace protocol = wurlix::protocol;

Json checked(const char* text) {
  Json msg = Json::parse(text);
  EXPECT_TRUE(wurlix::is_well_formed_message(msg)) << text;
  return msg;
}

struct LobbyCase {
  std::string name;
  const char* message;
  std::vector<std::string> players;
  std::optional<std::string> host;
};

class LobbyReader : public ::testing::TestWithParam<LobbyCase> {};

TEST_P(LobbyReader, ReadsPlayersAndHost) {
  const protocol::Lobby lobby = protocol::read_lobby(checked(GetParam().message));
  EXPECT_EQ(lobby.players, GetParam().players);
  EXPECT_EQ(lobby.host, GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Lobby, LobbyReader,
    ::testing::Values(
        LobbyCase{"players_and_host", R"({"type":"LOBBY_UPDATE","players":["Ida","Bo"],"host":"Bo"})", {"Ida", "Bo"},
                  "Bo"},
        // An empty host is a host named "", not a lobby without one.
        LobbyCase{"empty_host", R"({"type":"LOBBY_UPDATE","players":["Ida"],"host":""})", {"Ida"}, ""},
        LobbyCase{"nothing_but_the_type", R"({"type":"LOBBY_UPDATE"})", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(TableReader, ReadsDiceTurnAndSheetsInMessageOrder) {
  const protocol::Table table = protocol::read_table(checked(
      R"({"type":"GAME_UPDATE","dice_values":[1,0,6,3,3],"dice_held":[true,false,false,true,false],)"
      R"("rolls_left":1,"current_player":"Zoe",)"
      R"("scores":{"Zoe":{"Einser":1,"Chance":null},"Anna":{},"Ben":{"Dreier":9,"Wurlix":50}}})"));
  EXPECT_EQ(table.dice, (std::array<int, 5>{1, 0, 6, 3, 3}));
  EXPECT_EQ(table.held, (std::array<bool, 5>{true, false, false, true, false}));
  EXPECT_EQ(table.rolls_left, 1);
  EXPECT_EQ(table.current_player, "Zoe");
  ASSERT_EQ(table.sheets.size(), 3u);
  EXPECT_EQ(table.sheets[0].player, "Zoe");
  EXPECT_EQ(table.sheets[1].player, "Anna");
  EXPECT_EQ(table.sheets[2].player, "Ben");
  // An open category (null) is not entered and adds nothing.
  EXPECT_EQ(table.sheets[0].entered, (std::map<std::string, int>{{"Einser", 1}}));
  EXPECT_EQ(table.sheets[0].total, 1);
  EXPECT_TRUE(table.sheets[1].entered.empty());
  EXPECT_EQ(table.sheets[1].total, 0);
  EXPECT_EQ(table.sheets[2].entered, (std::map<std::string, int>{{"Dreier", 9}, {"Wurlix", 50}}));
  EXPECT_EQ(table.sheets[2].total, 59);
}

TEST(HighscoreReader, KeepsOrderAndFillsAbsentFields) {
  const Json msg = checked(R"({"type":"LOBBY_UPDATE","highscores":[{"name":"Low","score":5},{"score":12},{"name":"Eve"}]})");
  const std::vector<protocol::Highscore> entries = protocol::read_highscores(protocol::list(msg, "highscores"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Low");
  EXPECT_EQ(entries[0].score, 5);
  EXPECT_EQ(entries[1].name, "Unbekannt");
  EXPECT_EQ(entries[1].score, 12);
  EXPECT_EQ(entries[2].name, "Eve");
  EXPECT_EQ(entries[2].score, 0);
}

TEST(ResultReader, KeepsMessageOrderForTheWindowToSort) {
  const Json msg = checked(R"({"type":"GAME_OVER","results":{"Zed":{"total":200,"bonus":0},"Amy":{"total":250}}})");
  const std::vector<protocol::FinalScore> scores = protocol::read_results(protocol::object(msg, "results"));
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].player, "Zed");
  EXPECT_EQ(scores[0].total, 200);
  EXPECT_EQ(scores[1].player, "Amy");
  EXPECT_EQ(scores[1].total, 250);
  EXPECT_TRUE(protocol::read_results(protocol::object(checked(R"({"type":"GAME_OVER"})"), "results")).empty());
}

}  // namespace
