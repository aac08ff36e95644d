/*
 * Drives the game logic directly, with no network and no waiting: JSON messages go in, and the
 * tests check the Outcome that comes back, the game's own state and the scoreboard. The fixture
 * holds one Game, an in-memory board and a clock moved by hand. Its helpers `join` and `act` keep
 * the newest outcome in `last`, which `kinds` and `find` then read, so a check must come before
 * the next call. `play_turn` moves whoever is on turn, bots included, because the game is stepped
 * from outside. Fixed seeds make the dice repeatable, and the table tests run one body over many
 * rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/rules/rules.hpp"
#include "core/wire/wire_json.hpp"
#include "server/game/game.hpp"
#include "server/store/memory_scoreboard.hpp"

namespace {

using namespace wurlix::server;
using wurlix::kCategories;

Json action(const std::string& name) { return Json{{"action", name}}; }
// Takes Json instead of int so that a row can also send a string, a float, a bool or a number too
// large for int. `select` and `chat` take Json for the same reason.
Json hold(Json index) { return Json{{"action", "TOGGLE_HOLD"}, {"index", std::move(index)}}; }
Json select(Json category) { return Json{{"action", "SELECT_SCORE"}, {"category", std::move(category)}}; }
Json chat(Json text) { return Json{{"action", "CHAT_MESSAGE"}, {"text", std::move(text)}}; }

// "to:type" for every message, with "*" for a broadcast and the name otherwise.
class GameFixture : public ::testing::Test {
 protected:
  // Replaces the game but keeps the board, so entries set beforehand survive while client ids from
  // the old game mean nothing in the new one. Bots count towards `max_players`: `make(2, 1)`
  // leaves one seat for a human.
  void make(int max_players = 8, int bots = 0, std::uint64_t seed = 7) {
    game = std::make_unique<Game>(GameOptions{max_players, bots, seed}, board);
  }
  // GoogleTest builds a new fixture for each test, so the board starts empty. A test that needs
  // other options calls `make` again before anyone joins.
  void SetUp() override { make(); }

  // Everyone comes from one machine unless a test says otherwise.
  ClientId join(const std::string& name, const std::string& address = "10.0.0.1") {
    // A fresh Outcome per join, so `last` holds this join's messages and disconnects and nothing
    // from the call before.
    Outcome out;
    const ClientId id = game->join(name, address, out);
    last = out;
    return id;
  }
  Outcome& act(ClientId id, const Json& message) {
    // The returned reference points at `last` and is overwritten by the next `act` or `join`. A
    // result needed for longer has to be copied.
    last = game->apply(id, message, now);
    return last;
  }
  std::vector<std::string> kinds(const Outcome& out) const {
    std::vector<std::string> result;
    // Names are looked up when `kinds` runs, not when the message was made, so it has to be called
    // while the receiver is still known to the game. A private welcome for Ben reads
    // "Ben:WELCOME".
    for (const auto& m : out.messages)
      result.push_back((m.to ? game->name_of(*m.to) : std::string("*")) + ":" +
                       m.json()["type"].get<std::string>());
    return result;
  }
  Json find(const Outcome& out, const std::string& type) {
    for (const auto& m : out.messages)
      if (Json message = m.json(); message["type"] == type) return message;
    // Records a failure but does not stop the test: the caller goes on with a null Json.
    ADD_FAILURE() << "no " << type;
    return {};
  }
  // Rolls once and enters the first open category of the current player.
  void play_turn() {
    // The game must be in play, since the optional is dereferenced unchecked. That is why long
    // loops assert the phase first or stop after the exact number of turns.
    const ClientId id = *game->current_player();
    act(id, action("ROLL"));
    const auto& sheet = *game->sheet_of(id);
    // The distance to the first empty field is the category index: with fields 0 and 1 filled it
    // is 2. A full sheet would give 13, one past the last category, so the player on turn must
    // still have an open one.
    const int open = static_cast<int>(std::find(sheet.begin(), sheet.end(), std::nullopt) - sheet.begin());
    act(id, select(std::string(kCategories[open])));
  }

  // Declared before `game`, which writes finished games into it. Members are destroyed in reverse
  // order, so the game goes first and never outlives its board.
  MemoryScoreboard board;
  std::unique_ptr<Game> game;
  Outcome last;
  // Starts at the clock's epoch and moves when a test adds to it, so the chat limit is tested to
  // the millisecond without sleeping.
  Clock::time_point now{};
};

TEST_F(GameFixture, NamesAreUniqueAmongConnectedPlayers) {
  make(8, 1);
  const ClientId a = join("Anna");
  const ClientId a2 = join("Anna");
  // Becomes "Anna 3", which keeps that suffix taken for the steps below.
  join("Anna");
  EXPECT_EQ(game->name_of(a2), "Anna 2");
  EXPECT_EQ(game->name_of(join("Bot 1")), "Bot 1 2");
  // Leaving in the lobby frees the name. The next Anna gets the lowest free suffix, 2, although
  // "Anna 3" is still connected; once the plain name is free too, no suffix is added.
  game->leave(a2);
  EXPECT_EQ(game->name_of(join("Anna")), "Anna 2");
  game->leave(a);
  EXPECT_EQ(game->name_of(join("Anna")), "Anna");
}

TEST_F(GameFixture, JoinSendsWelcomeThenLobbyToEveryone) {
  make(8, 2);
  join("Anna");
  const ClientId ben = join("Ben");
  // The greeting from "Server" comes last.
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"Ben:WELCOME", "*:LOBBY_UPDATE", "Ben:CHAT_MESSAGE"}));
  EXPECT_EQ(last.messages[0].to, ben);
  EXPECT_EQ(last.messages[0].json(), (Json{{"type", "WELCOME"}, {"assigned_name", "Ben"}}));
  const Json lobby = last.messages[1].json();
  // Bots are listed before the humans, who follow in the order they joined. The host is still
  // Anna, because bots are passed over.
  EXPECT_EQ(lobby["players"], (Json{"Bot 1", "Bot 2", "Anna", "Ben"}));
  EXPECT_EQ(lobby["host"], "Anna");
  EXPECT_TRUE(lobby["highscores"].is_array());
}

TEST_F(GameFixture, HostIsEarliestHumanAndHandsOver) {
  make(8, 1);
  // A bot alone does not make a host, so the optional is empty until the first human joins.
  EXPECT_FALSE(game->host().has_value());
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  join("Cleo");
  EXPECT_EQ(game->host(), anna);
  Outcome out = game->leave(anna);
  // The new host is told in the lobby.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"*:LOBBY_UPDATE", "Ben:CHAT_MESSAGE"}));
  EXPECT_EQ(out.messages[0].json()["host"], "Ben");

  act(ben, action("START_GAME"));
  out = game->leave(ben);  // not Ben's turn: the bot is first
  // Ben's seat stays in the running game, so the table gets a new state as well as a new lobby.
  // Both name the host, and no separate chat line is sent as it was in the lobby.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"*:LOBBY_UPDATE", "*:GAME_UPDATE"}));
  EXPECT_EQ(out.messages[1].json()["host"], "Cleo");
}

// The update is written straight into bytes: it must be the very line the
// wire writer makes of the object, whatever the names hold (quotes, umlauts,
// emoji) and with highscores, filled and open categories and held dice.
TEST_F(GameFixture, UpdateLineIsWhatTheWireWriterWritesOfTheUpdate) {
  // Chosen to need care in JSON: a quote and a backslash must be escaped, and the names hold
  // characters of two and four UTF-8 bytes.
  board.entries = {{"J\u00FCrgen \"J\"", 201}, {"\U0001F600 Ben", 180}};
  make(2);
  const ClientId anna = join("Anna \u00C4\\");
  const ClientId ben = join("Ben \U0001F3B2");
  act(anna, action("START_GAME"));
  act(anna, action("ROLL"));
  act(anna, hold(1));
  // Anna fills the last category and the turn goes to Ben, whose roll and hold follow. The update
  // then has one filled field among open ones, one held die and two rolls left, still in round 1.
  act(anna, select(std::string(kCategories[12])));
  act(ben, action("ROLL"));
  act(ben, hold(3));

  // Built in seat order, and each sheet in category order. Json keeps insertion order, and the
  // comparison is byte for byte, so another order here would fail even with equal values.
  Json scores = Json::object();
  for (const ClientId id : {anna, ben}) {
    Json sheet = Json::object();
    for (int i = 0; i < wurlix::kCategoryCount; ++i) {
      const auto& points = (*game->sheet_of(id))[i];
      sheet[std::string(kCategories[i])] = points ? Json(*points) : Json(nullptr);
    }
    scores[game->name_of(id)] = std::move(sheet);
  }
  // The keys stand in the order in which they go over the wire. Moving one changes the line
  // although the object would mean the same.
  const Json expected{{"type", "GAME_UPDATE"},
                      {"host", "Anna \u00C4\\"},
                      {"highscores", Json::array({Json{{"name", "J\u00FCrgen \"J\""}, {"score", 201}},
                                                  Json{{"name", "\U0001F600 Ben"}, {"score", 180}}})},
                      {"dice_values", game->dice()},
                      {"dice_held", game->held()},
                      {"rolls_left", 2},
                      {"current_player", "Ben \U0001F3B2"},
                      {"scores", std::move(scores)},
                      {"round", 1}};
  ASSERT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE"}));
  EXPECT_EQ(last.messages[0].line, wurlix::wire::write_line(expected));
  // The broadcast and the line built on request must match, so someone who joins late reads the
  // same state as the rest of the table.
  EXPECT_EQ(game->game_update_line(), wurlix::wire::write_line(expected));
  EXPECT_TRUE((*game->sheet_of(anna))[12].has_value());
}

TEST_F(GameFixture, OnlyTheHostStartsAndSeatsFollowJoinOrder) {
  // Two seats for three people: Anna and Ben play, and Cleo watches. That is why her sheet is a
  // null pointer at the end.
  make(2);
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  const ClientId cleo = join("Cleo");
  act(ben, action("START_GAME"));
  // A refused action sends nothing but leaves one entry in `ignored`, which tells it apart from an
  // action that was never handled.
  EXPECT_TRUE(last.messages.empty());
  EXPECT_EQ(last.ignored.size(), 1u);
  EXPECT_EQ(game->phase(), Phase::lobby);

  act(anna, action("START_GAME"));
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE"}));
  const Json update = last.messages[0].json();
  // Zeros stand for dice not yet rolled in this turn.
  EXPECT_EQ(update["dice_values"], (Json{0, 0, 0, 0, 0}));
  EXPECT_EQ(update["dice_held"], (Json{false, false, false, false, false}));
  EXPECT_EQ(update["rolls_left"], 3);
  EXPECT_EQ(update["current_player"], "Anna");
  EXPECT_EQ(update["host"], "Anna");
  std::vector<std::string> seated;
  // Walks the object in the order it was written, so `seated` gives the seat order and not merely
  // the set of names.
  for (const auto& [name, sheet] : update["scores"].items()) {
    seated.push_back(name);
    ASSERT_EQ(sheet.size(), 13u);
    // An open category is sent as null and not left out. `at` throws if the key is missing, so a
    // forgotten category fails here.
    for (const auto category : kCategories) EXPECT_TRUE(sheet.at(std::string(category)).is_null());
  }
  EXPECT_EQ(seated, (std::vector<std::string>{"Anna", "Ben"}));
  EXPECT_EQ(game->sheet_of(cleo), nullptr);
}

// Every row: a setup, then one action that must change nothing and send nothing.
struct IgnoredCase {
  // Also becomes the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* label;
  int rolls_before;   // rolls the current player makes first (-1: no game started)
  bool by_other;      // sent by the seated player whose turn it is not
  Json message;
};

// Joins the fixture with GoogleTest's parameter interface, because `TestWithParam` would bring in
// a second `Test` base.
class IgnoredActionTest : public GameFixture, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredActionTest, ChangesNothing) {
  const IgnoredCase& c = GetParam();
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  // With -1 the game stays in the lobby; with 0 it starts and Anna has not rolled yet. Anna is the
  // host as well as the first player, so `by_other` also means "not the host".
  if (c.rolls_before >= 0) act(anna, action("START_GAME"));
  for (int i = 0; i < c.rolls_before; ++i) act(anna, action("ROLL"));
  // With 1, both play a whole turn: Chance is filled in both sheets and Anna is on turn again at
  // the start of round two.
  if (c.rolls_before == 1) act(anna, select("Chance")), act(ben, action("ROLL")), act(ben, select("Chance"));
  // The whole update is compared, so a change to the dice, the holds, the rolls left, a sheet or
  // the player on turn would show.
  const Json before = game->game_update();
  act(c.by_other ? ben : anna, c.message);
  // The text after `<<` is evaluated on failure only, so `front()` is not called on an empty list.
  EXPECT_TRUE(last.messages.empty()) << kinds(last).front();
  EXPECT_EQ(last.ignored.size(), 1u);
  EXPECT_EQ(game->game_update(), before);
}

// The lambda at the end names each test after its row's label, so a failure shows the case and not
// an index.
INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredActionTest,
    ::testing::Values(
        IgnoredCase{"roll_out_of_turn", 0, true, action("ROLL")},
        IgnoredCase{"roll_in_lobby", -1, false, action("ROLL")},
        IgnoredCase{"roll_after_three", 3, false, action("ROLL")},
        IgnoredCase{"hold_before_roll", 0, false, hold(1)},
        IgnoredCase{"hold_after_last_roll", 3, false, hold(1)},
        IgnoredCase{"hold_out_of_turn", 1, true, hold(1)},
        IgnoredCase{"hold_index_5", 1, false, hold(5)},
        IgnoredCase{"hold_index_negative", 1, false, hold(-1)},
        IgnoredCase{"hold_index_string", 1, false, hold("2")},
        IgnoredCase{"hold_index_float", 1, false, hold(2.0)},
        IgnoredCase{"hold_index_bool", 1, false, hold(true)},
        IgnoredCase{"hold_index_huge", 1, false, hold(18446744073709551615ull)},
        IgnoredCase{"hold_without_index", 1, false, action("TOGGLE_HOLD")},
        IgnoredCase{"score_before_roll", 0, false, select("Chance")},
        IgnoredCase{"score_filled", 1, false, select("Chance")},
        IgnoredCase{"score_unknown", 1, false, select("Yahtzee")},
        IgnoredCase{"score_decomposed_umlaut", 1, false, select("Fu\xcc\x88nfer")},
        IgnoredCase{"score_number", 1, false, select(4)},
        IgnoredCase{"score_out_of_turn", 1, true, select("Einser")},
        IgnoredCase{"unknown_action", 1, false, action("CHEAT")},
        IgnoredCase{"lower_case_action", 1, false, action("roll")},
        IgnoredCase{"action_not_string", 1, false, Json{{"action", 3}}},
        IgnoredCase{"no_action", 1, false, Json{{"type", "ROLL"}}},
        IgnoredCase{"array", 1, false, Json::array({"ROLL"})},
        IgnoredCase{"number", 1, false, Json(42)},
        IgnoredCase{"start_while_playing", 1, false, action("START_GAME")},
        IgnoredCase{"restart_by_non_host", 1, true, action("RESTART_GAME")},
        IgnoredCase{"end_by_non_host", 1, true, action("END_GAME")},
        IgnoredCase{"return_while_playing", 1, false, action("RETURN_TO_LOBBY")},
        IgnoredCase{"restart_in_lobby", -1, false, action("RESTART_GAME")},
        IgnoredCase{"end_in_lobby", -1, false, action("END_GAME")},
        IgnoredCase{"chat_without_text", -1, false, action("CHAT_MESSAGE")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GameFixture, RollHoldAndScoreFollowTheRules) {
  // 40 seeds give many different throws, and `seed % 13` takes in all 13 categories, each at least
  // three times: seed 13 enters category 0 and seed 14 category 1.
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    make(8, 0, seed);
    const ClientId anna = join("Anna");
    const ClientId ben = join("Ben");
    act(anna, action("START_GAME"));
    act(anna, action("ROLL"));
    EXPECT_EQ(game->rolls_left(), 2);
    for (const int v : game->dice()) EXPECT_TRUE(v >= 1 && v <= 6) << v;

    // Die 3 is toggled twice and so ends up free. Dice 0 and 4 stay held, which gives the pattern
    // true, false, false, false, true below.
    act(anna, hold(0));
    act(anna, hold(3));
    act(anna, hold(3));
    act(anna, hold(4));
    EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE"}));
    const auto before = game->dice();
    act(anna, action("ROLL"));
    const auto after = game->dice();
    // Held dice keep their value. The free ones are not compared, since a fresh roll may show the
    // same face again.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[4], before[4]);
    // Holds survive the roll and are cleared when the turn ends, as the update after scoring
    // shows.
    EXPECT_EQ(game->held(), (std::array<bool, 5>{true, false, false, false, true}));
    EXPECT_EQ(game->rolls_left(), 1);

    const std::string category(kCategories[seed % 13]);
    // Worked out from the dice before the category is entered, because entering it sets them back
    // to zero for the next player.
    const int expected = wurlix::calculate_category_score(category, after);
    act(anna, select(category));
    EXPECT_EQ(game->sheet_of(anna)->at(seed % 13), expected);
    const Json& update = find(last, "GAME_UPDATE");
    EXPECT_EQ(update["scores"]["Anna"][category], expected);
    EXPECT_EQ(update["current_player"], "Ben");
    EXPECT_EQ(update["dice_values"], (Json{0, 0, 0, 0, 0}));
    EXPECT_EQ(update["dice_held"], (Json{false, false, false, false, false}));
    EXPECT_EQ(update["rolls_left"], 3);
    EXPECT_EQ(game->current_player(), ben);
  }
}

TEST_F(GameFixture, DiceCoverEveryFaceEvenly) {
  const ClientId anna = join("Anna");
  act(anna, action("START_GAME"));
  // Indexed by the face itself, so slot 0 would catch a die left unrolled.
  std::array<int, 7> counts{};
  for (int turn = 0; turn < 13; ++turn) {
    for (int r = 0; r < 3; ++r) {
      act(anna, action("ROLL"));
      // Alone at the table, Anna is on turn again after each entry. 13 turns of 3 rolls with 5
      // dice give about 32 per face, and the fixed default seed keeps the bound of 15 from failing
      // by chance.
      for (const int v : game->dice()) ++counts[v];
    }
    play_turn();  // one more roll is refused, the category is entered
  }
  EXPECT_EQ(counts[0], 0);
  for (int face = 1; face <= 6; ++face) EXPECT_GT(counts[face], 15) << face;  // 195 dice
}

struct TotalCase {
  const char* label;
  std::array<int, 13> sheet;
  // What is expected: the first six fields summed, the bonus, and all 13 fields with the bonus
  // added. The full row gives 84 + 35 + 235 = 354.
  int upper, bonus, total;
};

class SheetTotalTest : public ::testing::TestWithParam<TotalCase> {};

TEST_P(SheetTotalTest, AddsBonusFromSixtyThree) {
  const TotalCase& c = GetParam();
  Game::Sheet sheet;
  // Fills all 13 optionals, so the row labelled "empty" is a sheet of entered zeros and not one of
  // open fields.
  for (int i = 0; i < 13; ++i) sheet[i] = c.sheet[i];
  const SheetTotal t = sheet_total(sheet);
  EXPECT_EQ(t.upper, c.upper);
  EXPECT_EQ(t.bonus, c.bonus);
  EXPECT_EQ(t.total, c.total);
}

// The two rows around the limit differ by one point in the sixth field: 3+6+9+12+15+17 is 62 and
// earns nothing, while 18 instead of 17 makes 63, and with the bonus of 35 a total of 98.
INSTANTIATE_TEST_SUITE_P(
    Table, SheetTotalTest,
    ::testing::Values(
        TotalCase{"empty", {}, 0, 0, 0},
        TotalCase{"upper_62", {3, 6, 9, 12, 15, 17, 0, 0, 0, 0, 0, 0, 0}, 62, 0, 62},
        TotalCase{"upper_63", {3, 6, 9, 12, 15, 18, 0, 0, 0, 0, 0, 0, 0}, 63, 35, 98},
        TotalCase{"upper_84_full", {4, 8, 12, 16, 20, 24, 30, 30, 25, 30, 40, 50, 30}, 84, 35, 354},
        TotalCase{"lower_only", {0, 0, 0, 0, 0, 0, 20, 0, 25, 30, 40, 0, 21}, 0, 0, 136}),
    [](const auto& info) { return std::string(info.param.label); });

// A scripted game with the given seed: every turn rolls three times holding
// sixes, then enters the best open category. Returns every message sent.
std::vector<std::string> transcript(std::uint64_t seed, MemoryScoreboard& board) {
  Game game({8, 1, seed}, board);
  Outcome out;
  const ClientId anna = game.join("Anna", "10.0.0.1", out);
  // With one bot there are three seats. The script moves the bot as well, by sending actions under
  // its id.
  game.join("Ben", "10.0.0.2", out);
  std::vector<std::string> lines;
  auto run = [&](ClientId id, const Json& m) {
    // Messages are dumped to text at once, so two games can be compared line by line, including
    // the order in which things were sent.
    for (const auto& o : game.apply(id, m, {}).messages) lines.push_back(o.json().dump());
  };
  run(anna, action("START_GAME"));
  while (game.phase() == Phase::playing) {
    const ClientId id = *game.current_player();
    for (int r = 0; r < 3; ++r) {
      run(id, action("ROLL"));
      // Toggles a die just when its hold does not fit: 6 2 6 1 3 with nothing held toggles dice 0
      // and 2. After the third roll holds are refused, so none are sent.
      for (int i = 0; i < 5; ++i)
        if (r < 2 && (game.dice()[i] == 6) != game.held()[i]) run(id, hold(i));
    }
    // Starting at -1 lets a category worth 0 win when nothing better is open, so `best` is a real
    // index. Among equal scores the first one stays, which keeps the script the same on each run.
    int best = -1, best_score = -1;
    for (int c = 0; c < 13; ++c) {
      if ((*game.sheet_of(id))[c]) continue;
      const int s = wurlix::category_score(c, game.dice());
      if (s > best_score) best = c, best_score = s;
    }
    run(id, select(std::string(kCategories[best])));
  }
  return lines;
}

TEST(GameTranscript, SeededGamesAreReproducible) {
  // One board per run, because updates carry the highscores: a shared board would put the first
  // game's scores into the second transcript.
  MemoryScoreboard a, b, c;
  const auto first = transcript(11, a);
  EXPECT_EQ(first, transcript(11, b));
  EXPECT_NE(first, transcript(12, c));
  EXPECT_EQ(a.games, 1);
  // The bot's score is recorded as well, next to Anna's and Ben's.
  EXPECT_EQ(a.entries.size(), 3u);
}

TEST_F(GameFixture, GameOverCarriesTotalsInTurnOrderAndHighscores) {
  // One entry above and one below what the players score, so the new ones must be sorted in
  // between and not just appended.
  board.entries = {{"Alt", 1000}, {"Klein", 1}};
  make(8, 1);
  const ClientId anna = join("Anna");
  join("Ben");
  act(anna, action("START_GAME"));
  std::vector<std::string> last_kinds;
  // 3 seats with 13 categories each make 39 turns.
  for (int turn = 0; turn < 39; ++turn) {
    ASSERT_EQ(game->phase(), Phase::playing);
    play_turn();
  }
  EXPECT_EQ(game->phase(), Phase::over);
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE", "*:GAME_OVER"}));
  const Json final_update = last.messages[0].json();
  const Json over = last.messages[1].json();
  std::vector<std::string> order;
  for (const auto& [name, result] : over["results"].items()) {
    order.push_back(name);
    int sum = 0, upper = 0;
    for (int i = 0; i < 13; ++i) {
      // Recomputes the totals from the last update. `get<int>` throws on null, so this also shows
      // that no field was left open.
      const int v = final_update["scores"][name][std::string(kCategories[i])].get<int>();
      sum += v;
      if (i < 6) upper += v;
    }
    const int bonus = upper >= 63 ? 35 : 0;
    EXPECT_EQ(result["upper"], upper);
    EXPECT_EQ(result["bonus"], bonus);
    EXPECT_EQ(result["total"], sum + bonus);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Bot 1", "Anna", "Ben"}));
  EXPECT_EQ(board.games, 1);
  ASSERT_EQ(board.entries.size(), 5u);
  // The scores are on the board before the final update is built, so both messages of the last
  // turn carry the same list.
  EXPECT_EQ(over["highscores"], final_update["highscores"]);
  EXPECT_EQ(over["highscores"][0]["name"], "Alt");
  EXPECT_EQ(over["highscores"].size(), 5u);
  EXPECT_EQ(over["highscores"].back()["name"], "Klein");

  // Nothing more can be played; a newcomer sees the final table.
  act(anna, action("ROLL"));
  EXPECT_TRUE(last.messages.empty());
  join("Cleo");
  EXPECT_EQ(kinds(last),
            (std::vector<std::string>{"Cleo:WELCOME", "*:LOBBY_UPDATE", "Cleo:GAME_UPDATE", "Cleo:CHAT_MESSAGE"}));
}

TEST_F(GameFixture, RestartReturnAndEnd) {
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  act(anna, action("START_GAME"));
  play_turn();
  act(anna, action("RESTART_GAME"));
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE"}));
  // `play_turn` had filled the first field, so an empty one shows that the sheet is new. The turn
  // had moved on to Ben and is back with Anna.
  EXPECT_FALSE(game->sheet_of(anna)->at(0).has_value());
  EXPECT_EQ(game->current_player(), anna);

  act(anna, action("END_GAME"));
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_ENDED_BY_HOST", "*:LOBBY_UPDATE"}));
  EXPECT_EQ(game->phase(), Phase::lobby);

  // A new game, so the ids of Anna and Ben are not used from here on.
  make(8, 0);
  const ClientId solo = join("Solo");
  act(solo, action("START_GAME"));
  for (int i = 0; i < 13; ++i) play_turn();
  ASSERT_EQ(game->phase(), Phase::over);
  const ClientId late = join("Late");
  act(solo, action("RESTART_GAME"));
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE"}));
  EXPECT_NE(game->sheet_of(late), nullptr);  // whoever is connected now plays
  // Two seats now, so 2 times 13 turns. The old sheets must be gone, or the game would end sooner.
  for (int i = 0; i < 26; ++i) play_turn();
  // Late has a seat but is not the host, so the request is ignored and the result stays on the
  // table.
  act(late, action("RETURN_TO_LOBBY"));
  EXPECT_TRUE(last.messages.empty());
  act(solo, action("RETURN_TO_LOBBY"));
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:RETURN_TO_LOBBY", "*:LOBBY_UPDATE"}));
  EXPECT_EQ(game->phase(), Phase::lobby);
  (void)ben;
}

TEST_F(GameFixture, SpectatorGetsStateAndCannotPlay) {
  make(1);
  const ClientId anna = join("Anna");
  act(anna, action("START_GAME"));
  act(anna, action("ROLL"));
  const ClientId zoe = join("Zoe");
  EXPECT_EQ(kinds(last),
            (std::vector<std::string>{"Zoe:WELCOME", "*:LOBBY_UPDATE", "Zoe:GAME_UPDATE", "Zoe:CHAT_MESSAGE"}));
  // Anna has rolled once, so the private update shows the turn in progress and not a fresh one.
  EXPECT_EQ(last.messages[2].json()["rolls_left"], 2);
  const Json before = game->game_update();
  act(zoe, action("ROLL"));
  act(zoe, select("Chance"));
  EXPECT_EQ(game->game_update(), before);
  act(zoe, chat("hallo"));
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:CHAT_MESSAGE"}));
}

TEST_F(GameFixture, CurrentPlayerLeavingPassesTheTurnAndKeepsTheSheet) {
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  const ClientId cleo = join("Cleo");
  act(anna, action("START_GAME"));
  // Enters the first field, "Einser", which is looked for again after Anna has left and come back.
  play_turn();  // Anna
  act(ben, action("ROLL"));
  act(ben, select("Chance"));  // Ben
  play_turn();  // Cleo
  // Leaves a roll on the table, so the check below shows that Ben starts with three rolls and
  // blank dice and does not inherit hers.
  act(anna, action("ROLL"));
  Outcome out = game->leave(anna);
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"*:LOBBY_UPDATE", "*:GAME_UPDATE"}));
  const Json update = out.messages[1].json();
  EXPECT_EQ(update["current_player"], "Ben");
  EXPECT_EQ(update["host"], "Ben");
  EXPECT_EQ(update["rolls_left"], 3);
  EXPECT_EQ(update["dice_values"], (Json{0, 0, 0, 0, 0}));
  EXPECT_TRUE(update["scores"].contains("Anna"));
  EXPECT_FALSE(update["scores"]["Anna"]["Einser"].is_null());

  play_turn();  // Ben
  play_turn();  // Cleo; Anna's empty seat is skipped
  EXPECT_EQ(game->current_player(), ben);

  const ClientId back = join("Anna");
  EXPECT_EQ(game->name_of(back), "Anna");
  // The same name from the same address gets the old seat and its sheet. She does not jump the
  // queue: Ben and Cleo play first.
  EXPECT_EQ(game->sheet_of(back)->at(0).has_value(), true);
  play_turn();  // Ben
  play_turn();  // Cleo
  EXPECT_EQ(game->current_player(), back);
  (void)cleo;
}

TEST_F(GameFixture, GameEndsWithoutHighscoresWhenNoSeatedHumanRemains) {
  make(2, 1);
  const ClientId anna = join("Anna");
  join("Zoe");  // watches: only two seats
  act(anna, action("START_GAME"));
  // Bot, Anna, bot, Anna, bot: it is Anna's turn when she goes. With just the bot seated the game
  // is dropped, and Zoe, who is connected but has no seat, becomes host.
  for (int i = 0; i < 5; ++i) play_turn();
  Outcome out = game->leave(anna);
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"*:RETURN_TO_LOBBY", "*:LOBBY_UPDATE"}));
  EXPECT_EQ(game->phase(), Phase::lobby);
  EXPECT_EQ(board.games, 0);
  EXPECT_EQ(out.messages[1].json()["host"], "Zoe");
}

TEST_F(GameFixture, UnfinishedSheetOfALeaverIsNoHighscore) {
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  act(anna, action("START_GAME"));
  play_turn();
  // Ben goes on his first turn with an empty sheet. Anna plays on alone until hers is full, and
  // that ends the game.
  game->leave(ben);
  while (game->phase() == Phase::playing) play_turn();
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"*:GAME_UPDATE", "*:GAME_OVER"}));
  // The leaver is still in the results everyone sees; the board takes finished sheets.
  EXPECT_TRUE(last.messages[1].json()["results"].contains("Ben"));
  ASSERT_EQ(board.entries.size(), 1u);
  EXPECT_EQ(board.entries[0].name, "Anna");
}

TEST_F(GameFixture, ChatIsTrimmedLimitedAndRated) {
  const ClientId anna = join("Anna");
  act(anna, chat("  hallo \n"));
  ASSERT_EQ(kinds(last), (std::vector<std::string>{"*:CHAT_MESSAGE"}));
  EXPECT_EQ(last.messages[0].json(), (Json{{"type", "CHAT_MESSAGE"}, {"sender", "Anna"}, {"text", "hallo"}}));

  std::string longest;
  // Each "ü" is two bytes, so this is 500 characters in 1000 bytes. It is accepted, and one more
  // character is refused: the limit counts characters.
  for (int i = 0; i < 500; ++i) longest += "\xc3\xbc";
  for (const Json& bad : {Json("   "), Json(""), Json(5), Json(nullptr), Json(longest + "x")}) {
    act(anna, chat(bad));
    EXPECT_TRUE(last.messages.empty()) << bad.dump();
  }
  // Time for the allowance to fill up again, so the long text is judged by its length and not by
  // the rate.
  now += std::chrono::seconds(5);
  act(anna, chat(longest));
  EXPECT_EQ(last.messages.size(), 1u);

  now += std::chrono::seconds(5);
  int sent = 0;
  // Adds up the broadcasts: the first five attempts send one each and the last three none.
  for (int i = 0; i < 8; ++i) sent += static_cast<int>(act(anna, chat("x")).messages.size());
  EXPECT_EQ(sent, 5);
  // One more message is allowed a full second after the burst: refused at 999 ms, accepted at 1000
  // ms. The refused attempt does not start the wait anew.
  now += std::chrono::milliseconds(999);
  EXPECT_TRUE(act(anna, chat("x")).messages.empty());
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(act(anna, chat("x")).messages.size(), 1u);
  const ClientId ben = join("Ben");  // the limit is per client
  EXPECT_EQ(act(ben, chat("y")).messages.size(), 1u);
}

// Seats by address. The table: Bot 1, Anna and Anna 2 (two people on one
// machine, 10.0.0.1) and Ben (10.0.0.2) sit down; Anna 2 and Ben leave, so
// their seats are empty; Anna stays. Then one newcomer asks for a name.
struct SeatCase {
  const char* label;
  std::string name;
  std::string address;
  // The name given in the end. Names of empty seats stay taken, so a stranger asking for "Ben"
  // becomes "Ben 2".
  std::string assigned;
  bool seated;        // the newcomer gets a seat
  bool replaces_anna;  // the newcomer takes Anna's seat over from her old connection
};

class SeatTest : public GameFixture, public ::testing::WithParamInterface<SeatCase> {};

TEST_P(SeatTest, OnlyTheSameNameFromTheSameAddressGetsTheSeat) {
  const SeatCase& c = GetParam();
  make(8, 1);
  const ClientId anna = join("Anna", "10.0.0.1");
  const ClientId anna2 = join("Anna", "10.0.0.1");
  ASSERT_EQ(game->name_of(anna2), "Anna 2");  // the lobby keeps both
  const ClientId ben = join("Ben", "10.0.0.2");
  act(anna, action("START_GAME"));
  // Done after the start, so both leave a seat and a sheet behind. In the lobby their names would
  // simply be free again.
  game->leave(anna2);
  game->leave(ben);

  const ClientId id = join(c.name, c.address);
  EXPECT_EQ(game->name_of(id), c.assigned);
  // A null sheet means watching, so this tells a seat from a mere name.
  EXPECT_EQ(game->sheet_of(id) != nullptr, c.seated);
  if (c.replaces_anna) {
    // The game does not close connections itself; it lists those the caller has to close.
    EXPECT_EQ(last.disconnect, (std::vector<ClientId>{anna}));
    EXPECT_EQ(game->name_of(anna), "");  // forgotten
  } else {
    EXPECT_TRUE(last.disconnect.empty());
    EXPECT_EQ(game->name_of(anna), "Anna");
  }
  // The seats are still the four of the start, whatever the newcomer is called.
  std::vector<std::string> seats;
  const Json update = game->game_update();
  for (const auto& [name, sheet] : update["scores"].items()) seats.push_back(name);
  EXPECT_EQ(seats, (std::vector<std::string>{"Bot 1", "Anna", "Anna 2", "Ben"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SeatTest,
    ::testing::Values(
        SeatCase{"same_name_same_address_takes_back", "Ben", "10.0.0.2", "Ben", true, false},
        SeatCase{"same_name_other_address_watches", "Ben", "10.0.0.3", "Ben 2", false, false},
        SeatCase{"suffix_never_inherits_an_empty_seat", "Anna", "10.0.0.3", "Anna 3", false, false},
        SeatCase{"suffixed_name_from_its_address_takes_back", "Anna 2", "10.0.0.1", "Anna 2", true, false},
        SeatCase{"suffixed_name_from_elsewhere_watches", "Anna 2", "10.0.0.3", "Anna 2 2", false, false},
        SeatCase{"returning_player_takes_over", "Anna", "10.0.0.1", "Anna", true, true},
        SeatCase{"bot_seat_is_nobodys", "Bot 1", "10.0.0.1", "Bot 1 2", false, false},
        SeatCase{"server_is_reserved", "Server", "10.0.0.1", "Server 2", false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(GameFixture, ServerNameIsReservedInTheLobbyToo) {
  EXPECT_EQ(game->name_of(join("Server")), "Server 2");
  EXPECT_EQ(game->name_of(join("Server")), "Server 3");
  // "Server 2" is taken by then, so the suffix is added to the whole name asked for. The reserved
  // name is matched with its case, hence "server" passes unchanged.
  EXPECT_EQ(game->name_of(join("Server 2")), "Server 2 2");
  EXPECT_EQ(game->name_of(join("server")), "server");
}

TEST_F(GameFixture, ReturningPlayerTakesTheSeatOverMidTurn) {
  const ClientId anna = join("Anna", "10.0.0.1");
  const ClientId ben = join("Ben", "10.0.0.2");
  act(anna, action("START_GAME"));
  act(anna, action("ROLL"));
  act(anna, hold(2));
  // Kept to show that the take-over neither rolls again nor clears the dice.
  const auto dice = game->dice();

  const ClientId back = join("Anna", "10.0.0.1");
  EXPECT_EQ(last.disconnect, (std::vector<ClientId>{anna}));
  // No greeting in chat this time, unlike for a newcomer: the returning player gets the name, the
  // lobby and the current state.
  EXPECT_EQ(kinds(last), (std::vector<std::string>{"Anna:WELCOME", "*:LOBBY_UPDATE", "Anna:GAME_UPDATE"}));
  EXPECT_EQ(last.messages[0].json()["assigned_name"], "Anna");
  EXPECT_EQ(last.messages[1].json()["players"], (Json{"Anna", "Ben"}));
  EXPECT_EQ(last.messages[1].json()["host"], "Anna");  // her place in the join order is kept
  EXPECT_EQ(game->host(), back);
  EXPECT_EQ(game->current_player(), back);  // the turn goes on where it was
  EXPECT_EQ(game->dice(), dice);
  EXPECT_EQ(game->rolls_left(), 2);
  EXPECT_TRUE(game->held()[2]);

  // The old connection is forgotten: its close changes and says nothing, and
  // what it still sends is nobody's.
  const Outcome gone = game->leave(anna);
  EXPECT_TRUE(gone.messages.empty());
  EXPECT_TRUE(gone.log.empty());
  EXPECT_TRUE(act(anna, action("ROLL")).messages.empty());
  // Still two, so the roll sent under the old id did not count for the new connection either.
  EXPECT_EQ(game->rolls_left(), 2);

  act(back, action("ROLL"));
  EXPECT_EQ(game->rolls_left(), 1);
  act(back, select("Chance"));
  EXPECT_EQ(game->current_player(), ben);
  EXPECT_TRUE(game->sheet_of(back)->at(12).has_value());
}

TEST_F(GameFixture, TakeOverAfterTheGameButNeverInTheLobby) {
  const ClientId anna = join("Anna", "10.0.0.1");
  act(anna, action("START_GAME"));
  for (int i = 0; i < 13; ++i) play_turn();
  ASSERT_EQ(game->phase(), Phase::over);
  const ClientId back = join("Anna", "10.0.0.1");
  EXPECT_EQ(game->name_of(back), "Anna");
  EXPECT_EQ(last.disconnect, (std::vector<ClientId>{anna}));
  // She is still first in the join order, so the right to restart or return to the lobby moves to
  // the new connection.
  EXPECT_EQ(game->host(), back);

  act(back, action("RETURN_TO_LOBBY"));
  ASSERT_EQ(game->phase(), Phase::lobby);
  // The same call that took the seat over a moment ago now adds a second person, because the lobby
  // has no seats to claim.
  const ClientId second = join("Anna", "10.0.0.1");  // two people on one machine
  EXPECT_EQ(game->name_of(second), "Anna 2");
  EXPECT_TRUE(last.disconnect.empty());
  EXPECT_EQ(game->name_of(back), "Anna");
}

TEST_F(GameFixture, SpectatorWithASeatsNameIsNoSeatHolder) {
  make(1);
  const ClientId anna = join("Anna", "10.0.0.1");
  join("Zoe", "10.0.0.1");  // watches: one seat
  act(anna, action("START_GAME"));
  const ClientId again = join("Zoe", "10.0.0.1");  // no seat named Zoe: a second Zoe
  // Both connections stay: the address alone gives no claim, and the first Zoe is not thrown out.
  EXPECT_EQ(game->name_of(again), "Zoe 2");
  EXPECT_TRUE(last.disconnect.empty());
}

// The turn clock counts from the start of the turn: only a new turn (or the
// game's end) changes the number; rolls, holds, chat and the person coming
// back on a new connection do not.
TEST_F(GameFixture, TurnNumberChangesWhenATurnStartsOnly) {
  const ClientId anna = join("Anna");
  const ClientId ben = join("Ben");
  join("Dora");
  auto number = game->turn_number();
  // Compares with the number seen last and then remembers the new one, so each call covers the
  // steps since the call before. An extra call in between would hide a change.
  const auto changed = [&] {
    const bool c = game->turn_number() != number;
    number = game->turn_number();
    return c;
  };
  act(anna, action("START_GAME"));
  EXPECT_TRUE(changed());
  act(anna, chat("hallo"));
  // Out of turn and therefore ignored, which must not count as a new turn either.
  act(ben, action("ROLL"));
  act(anna, action("ROLL"));
  act(anna, hold(0));
  act(anna, hold(0));
  act(anna, action("ROLL"));
  EXPECT_FALSE(changed());
  const ClientId anna_again = join("Anna");  // the same address: takes her seat over
  ASSERT_EQ(game->current_player(), anna_again);
  EXPECT_FALSE(changed());
  act(anna_again, select("Chance"));
  EXPECT_TRUE(changed());
  // A newcomer who just watches, so neither this join nor the host leaving touches the turn, which
  // is Ben's by now.
  join("Cleo");
  game->leave(anna_again);  // the host, but not the current player
  EXPECT_FALSE(changed());
  game->leave(ben);  // the current player: the turn passes on to Dora
  EXPECT_TRUE(changed());
}

TEST_F(GameFixture, ChatCannotForgeLinesOrTurnText) {
  const ClientId anna = join("Anna");
  act(anna, chat("hallo\nBen: ich gebe auf"));
  ASSERT_EQ(kinds(last), (std::vector<std::string>{"*:CHAT_MESSAGE"}));
  // The line break becomes a space, so the text stays on one line and cannot look like a message
  // from Ben.
  EXPECT_EQ(last.messages[0].json()["text"], "hallo Ben: ich gebe auf");
  act(anna, chat("abc\u202Efed"));
  EXPECT_EQ(last.messages[0].json()["text"], "abc fed");
  // Line separator, zero-width space and paragraph separator: what remains after cleaning is
  // empty, so it is dropped just like a text of blanks.
  act(anna, chat("\u2028\u200B\u2029"));  // nothing visible is left
  EXPECT_TRUE(last.messages.empty());
}

}  // namespace
