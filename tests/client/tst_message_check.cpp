// Malformed server messages: a known field of the wrong type, or a missing
// required field, makes the client ignore the whole message.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "core/protocol/messages.hpp"
#include "core/rules/rules.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/modal_boxes.hpp"

using wurlix::Json;
using wurlix::testing::BoxAnswerer;
using wurlix::testing::ClientHarness;

namespace {

// Both fragments are bare members without braces, so game_update() can join them with a comma and
// still wrap one JSON object.
const char* const kDice = R"("dice_values": [1, 2, 3, 4, 5], "dice_held": [false, true, false, false, false])";
// The null under Chance belongs to the well-formed base: a score may be null or a whole number,
// while text, a fraction or a bool there is malformed.
const char* const kTurn = R"("rolls_left": 2, "current_player": "Ida", "scores": {"Ida": {"Einser": 3, "Chance": null}})";

// The fields are pasted in as raw text after a comma, so they must be at least one valid JSON
// member; empty fields would leave a trailing comma and the later parse would throw.
QByteArray game_update(const QByteArray& fields) {
  return "{\"type\": \"GAME_UPDATE\", " + fields + "}";
}

// Starts from a complete, valid update and alters one key, so a rejected row can only be due to
// that key. An empty value removes the key; a key the base lacks, such as "host", is added.
QByteArray full_update_with(const QByteArray& replaced_key, const QByteArray& value) {
  Json update = Json::parse(game_update(QByteArray(kDice) + ", " + kTurn).toStdString());
  if (value.isEmpty()) {
    update.erase(replaced_key.toStdString());
  } else {
    // The value is parsed as JSON, so text needs its own quotes: "2.5" puts in a number, while
    // R"("2")" puts in the string 2.
    update[replaced_key.toStdString()] = Json::parse(value.toStdString());
  }
  return QByteArray::fromStdString(update.dump());
}

// Needs the "line" column to be declared first, as malformed_data() does. Each line is valid JSON
// with a single fault, so parsing succeeds and the rejection has to come from the message check.
void add_malformed_rows() {
  struct Row {
    const char* name;
    QByteArray line;
  };
  // The number rows sit just past the limits: 2147483648 is one above the largest 32-bit int and
  // -2147483649 one below the smallest, while well_formed_data() holds the limits themselves. A
  // die of 3.0 is malformed although its value is whole, because JSON parses it as a
  // floating-point number.
  const Row rows[] = {
      {"welcome without name", R"({"type": "WELCOME"})"},
      {"welcome name number", R"({"type": "WELCOME", "assigned_name": 5})"},
      {"welcome name null", R"({"type": "WELCOME", "assigned_name": null})"},
      {"error message number", R"({"type": "ERROR", "message": 42})"},
      {"error message list", R"({"type": "ERROR", "message": ["a"]})"},
      {"chat sender number", R"({"type": "CHAT_MESSAGE", "sender": 1, "text": "x"})"},
      {"chat text object", R"({"type": "CHAT_MESSAGE", "sender": "Bo", "text": {}})"},
      {"chat text null", R"({"type": "CHAT_MESSAGE", "sender": "Bo", "text": null})"},
      {"lobby players text", R"({"type": "LOBBY_UPDATE", "players": "Ida", "host": "Bo"})"},
      {"lobby player number", R"({"type": "LOBBY_UPDATE", "players": ["Bo", 1], "host": "Bo"})"},
      {"lobby host number", R"({"type": "LOBBY_UPDATE", "players": ["Bo"], "host": 5})"},
      {"lobby host null", R"({"type": "LOBBY_UPDATE", "players": ["Bo"], "host": null})"},
      {"lobby highscores object", R"({"type": "LOBBY_UPDATE", "players": ["Bo"], "highscores": {}})"},
      {"highscore entry number", R"({"type": "LOBBY_UPDATE", "highscores": [1]})"},
      {"highscore name number", R"({"type": "LOBBY_UPDATE", "highscores": [{"name": 5, "score": 1}]})"},
      {"highscore score text", R"({"type": "LOBBY_UPDATE", "highscores": [{"name": "a", "score": "10"}]})"},
      {"highscore score fraction", R"({"type": "LOBBY_UPDATE", "highscores": [{"name": "a", "score": 1.5}]})"},
      {"highscore score beyond int", R"({"type": "LOBBY_UPDATE", "highscores": [{"score": 2147483648}]})"},
      {"highscore score below int", R"({"type": "LOBBY_UPDATE", "highscores": [{"score": -2147483649}]})"},
      {"update without dice", full_update_with("dice_values", "")},
      {"update without held", full_update_with("dice_held", "")},
      {"update without rolls", full_update_with("rolls_left", "")},
      {"update without player", full_update_with("current_player", "")},
      {"update without scores", full_update_with("scores", "")},
      {"update four dice", full_update_with("dice_values", "[1, 2, 3, 4]")},
      {"update six dice", full_update_with("dice_values", "[1, 2, 3, 4, 5, 6]")},
      {"update no dice", full_update_with("dice_values", "[]")},
      {"update die of 7", full_update_with("dice_values", "[1, 2, 3, 4, 7]")},
      {"update negative die", full_update_with("dice_values", "[1, 2, 3, 4, -1]")},
      {"update die as text", full_update_with("dice_values", R"([1, 2, "3", 4, 5])")},
      {"update die as fraction", full_update_with("dice_values", "[1, 2, 3.0, 4, 5]")},
      {"update dice text", full_update_with("dice_values", R"("12345")")},
      {"update held as numbers", full_update_with("dice_held", "[1, 0, 0, 0, 0]")},
      {"update four held", full_update_with("dice_held", "[true, true, true, true]")},
      {"update rolls text", full_update_with("rolls_left", R"("2")")},
      {"update rolls fraction", full_update_with("rolls_left", "2.5")},
      {"update rolls beyond int", full_update_with("rolls_left", "99999999999")},
      {"update player null", full_update_with("current_player", "null")},
      {"update scores list", full_update_with("scores", "[]")},
      {"update sheet list", full_update_with("scores", R"({"Ida": []})")},
      {"update score text", full_update_with("scores", R"({"Ida": {"Chance": "5"}})")},
      {"update score fraction", full_update_with("scores", R"({"Ida": {"Chance": 1.5}})")},
      {"update score bool", full_update_with("scores", R"({"Ida": {"Chance": true}})")},
      {"update host number", full_update_with("host", "1")},
      {"update highscores bad", full_update_with("highscores", R"([{"name": null}])")},
      {"over results list", R"({"type": "GAME_OVER", "results": []})"},
      {"over result number", R"({"type": "GAME_OVER", "results": {"Ida": 5}})"},
      {"over result without total", R"({"type": "GAME_OVER", "results": {"Ida": {"upper": 5}}})"},
      {"over total text", R"({"type": "GAME_OVER", "results": {"Ida": {"total": "5"}}})"},
      {"over total huge", R"({"type": "GAME_OVER", "results": {"Ida": {"total": 1e20}}})"},
      {"over highscores object", R"({"type": "GAME_OVER", "results": {}, "highscores": {}})"},
  };
  for (const Row& row : rows) QTest::newRow(row.name) << row.line;
}

}  // namespace

// Two tables of messages, each run twice: first against the check alone, then against the code
// that depends on it, the readers for the well-formed rows and the client for the malformed ones.
// A new row in a table is therefore covered by both of its tests.
class TestMessageCheck : public QObject {
  Q_OBJECT

 private slots:
  void well_formed_data();
  void well_formed();
  // Qt Test finds a test's rows through the slot of the same name with _data added, so this
  // forwarding is what gives the second test the same table.
  void well_formed_reads_data() { well_formed_data(); }
  void well_formed_reads();
  void malformed_data();
  void malformed();
  void malformed_changes_nothing_data() { malformed_data(); }
  void malformed_changes_nothing();
};

// Passing the check does not mean that a message is an object or has a known type. Fields are
// judged by type: "players": 5 passes under NOPE or without a type, while text for players in a
// LOBBY_UPDATE is malformed.
void TestMessageCheck::well_formed_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::newRow("not an object") << QByteArray("[1, 2]");
  QTest::newRow("no type") << QByteArray(R"({"players": 5})");
  QTest::newRow("type not text") << QByteArray(R"({"type": 5})");
  QTest::newRow("unknown type") << QByteArray(R"({"type": "NOPE", "players": 5})");
  QTest::newRow("welcome") << QByteArray(R"({"type": "WELCOME", "assigned_name": "Ida 2"})");
  // ERROR, CHAT_MESSAGE, LOBBY_UPDATE and GAME_OVER pass without any field, so their readers must
  // cope with absent ones. WELCOME without its name is malformed.
  QTest::newRow("error bare") << QByteArray(R"({"type": "ERROR"})");
  QTest::newRow("chat bare") << QByteArray(R"({"type": "CHAT_MESSAGE"})");
  QTest::newRow("lobby bare") << QByteArray(R"({"type": "LOBBY_UPDATE"})");
  // A highscore entry may lack both name and score, and a score may be negative.
  QTest::newRow("lobby full") << QByteArray(
      R"({"type": "LOBBY_UPDATE", "players": [], "host": "Bo", "highscores": [{}, {"name": "a", "score": -3}]})");
  QTest::newRow("update") << game_update(QByteArray(kDice) + ", " + kTurn);
  // The unknown field "round" does not make the message malformed, and 2147483647 is the largest
  // score that still fits.
  QTest::newRow("update all optional") << game_update(
      QByteArray(kDice) + ", " + kTurn + R"(, "host": "Bo", "highscores": [{"score": 2147483647}], "round": "x")");
  // Zero is accepted as a die value beside 1 to 6; 7 and -1 are in the malformed table.
  QTest::newRow("update blank dice") << full_update_with("dice_values", "[0, 0, 0, 0, 0]");
  // The check on rolls_left is about type and int range, not about sense in the game, so even this
  // negative number passes.
  QTest::newRow("update rolls at int minimum") << full_update_with("rolls_left", "-2147483648");
  // Here the current player Ida has no sheet at all, which well_formed_reads() then looks up.
  QTest::newRow("update no players") << full_update_with("scores", "{}");
  QTest::newRow("ended") << QByteArray(R"({"type": "GAME_ENDED_BY_HOST", "extra": 1})");
  QTest::newRow("back") << QByteArray(R"({"type": "RETURN_TO_LOBBY"})");
  QTest::newRow("over bare") << QByteArray(R"({"type": "GAME_OVER"})");
  QTest::newRow("over full") << QByteArray(
      R"({"type": "GAME_OVER", "results": {"Ida": {"total": 250, "bonus": 35}}, "highscores": []})");
}

void TestMessageCheck::well_formed() {
  QFETCH(QByteArray, line);
  QVERIFY(wurlix::is_well_formed_message(Json::parse(line.toStdString())));
}

// The readers rely on the check: whatever it passes, the readers of that
// message's type read without throwing.
void TestMessageCheck::well_formed_reads() {
  QFETCH(QByteArray, line);
  namespace protocol = wurlix::protocol;
  const Json msg = Json::parse(line.toStdString());
  // The values read are dropped, since only a throw matters here. The row with an empty entry
  // makes both readers face a missing field.
  const auto read_highscores = [&] {
    for (const Json& entry : protocol::list(msg, "highscores")) {
      protocol::highscore_name(entry);
      protocol::highscore_score(entry);
    }
  };
  // Turns an exception from a reader into a failure of this row that carries the exception's
  // message.
  try {
    // Also called for the array, the object without a type and the one whose type is a number; it
    // must return for these too, and they then match no branch below.
    const std::string_view type = protocol::message_type(msg);
    if (type == "WELCOME") {
      protocol::assigned_name(msg);
    } else if (type == "ERROR") {
      protocol::text(msg, "message");
    } else if (type == "CHAT_MESSAGE") {
      protocol::text(msg, "sender");
      protocol::text(msg, "text");
    } else if (type == "LOBBY_UPDATE") {
      // get<std::string>() throws on anything but a string, so this line holds only because the
      // check rejects lists such as ["Bo", 1].
      for (const Json& player : protocol::list(msg, "players")) player.get<std::string>();
      protocol::text(msg, "host");
      read_highscores();
    } else if (type == "GAME_UPDATE") {
      protocol::text(msg, "host");
      read_highscores();
      // Checked before the loop reads by index; on a mismatch QCOMPARE leaves the test. Both sides
      // need the same type, hence the std::size_t around the count.
      QCOMPARE(protocol::dice_values(msg).size(), std::size_t{wurlix::kDiceCount});
      for (int i = 0; i < wurlix::kDiceCount; ++i) {
        protocol::die_value(msg, i);
        protocol::die_held(msg, i);
      }
      protocol::rolls_left(msg);
      protocol::sheet_of(msg, protocol::current_player(msg));
      for (const auto& [player, sheet] : protocol::score_sheets(msg).items()) {
        protocol::sheet_total(sheet);
        // Asks for every known category, though Ida's sheet holds only Einser and a null Chance,
        // so absent and null entries are read as well.
        for (const std::string_view category : wurlix::kCategories) protocol::entered_score(sheet, std::string(category));
      }
    } else if (type == "GAME_OVER") {
      read_highscores();
      // Kept in a named variable because items() only refers to the object it is called on, which
      // has to live as long as the loop.
      const Json results = protocol::object(msg, "results");
      for (const auto& [player, result] : results.items()) protocol::result_total(result);
    }
  } catch (const std::exception& error) {
    QFAIL(error.what());
  }
}

void TestMessageCheck::malformed_data() {
  QTest::addColumn<QByteArray>("line");
  add_malformed_rows();
}

void TestMessageCheck::malformed() {
  QFETCH(QByteArray, line);
  // A line that is not valid JSON would throw in parse() and never reach the check, so rows must
  // stay parseable.
  QVERIFY(!wurlix::is_well_formed_message(Json::parse(line.toStdString())));
}

// Through the client's own entry point: no field, screen, box or chat line changes.
void TestMessageCheck::malformed_changes_nothing() {
  QFETCH(QByteArray, line);
  ClientHarness h;
  // The same name as the host in the lobby update below; the test needs this client to be the host
  // before the malformed message arrives.
  h.gui->my_name = "Ida";
  h.gui->show_lobby_screen();
  h.gui->receive_message(Json::parse(R"({"type": "LOBBY_UPDATE", "players": ["Ida"], "host": "Ida",
                                         "highscores": [{"name": "Ida", "score": 7}]})"));
  h.gui->receive_message(Json::parse(R"({"type": "CHAT_MESSAGE", "sender": "Bo", "text": "vorher"})"));
  // Set directly instead of through a GAME_UPDATE message, so there is game data to compare while
  // the client is still in the lobby.
  h.gui->game_data = Json::parse(game_update(QByteArray(kDice) + ", " + kTurn).toStdString());
  h.gui->prev_dice_values = {1, 2, 3, 4, 5};

  // Copies, not references, so that a change made by the message shows up in the comparisons
  // below.
  const std::string name = h.gui->my_name;
  const Json highscores = h.gui->highscores;
  const Json game_data = h.gui->game_data;
  const QString label = h.gui->lobby_list_label->text();
  const QString chat = h.chat_text();
  // Confirms the starting point: without being host beforehand, the later is_host check could not
  // show that a malformed message left the role alone.
  QVERIFY(h.gui->is_host && h.gui->start_game_btn->isEnabled());

  // Created before the message is delivered, so that a box opened while it is being handled is
  // counted too.
  BoxAnswerer boxes;
  h.gui->receive_message(Json::parse(line.toStdString()));
  QTest::qWait(50);  // a box would have been answered by now

  QCOMPARE(boxes.count(), 0);
  QCOMPARE(h.gui->my_name, name);
  QVERIFY(h.gui->is_host);
  QVERIFY(h.gui->highscores == highscores);
  QVERIFY(h.gui->game_data == game_data);
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  QCOMPARE(h.gui->prev_dice_values, (std::vector<int>{1, 2, 3, 4, 5}));
  // This and the next line matter for the malformed GAME_UPDATE and GAME_OVER rows, which must
  // neither load the game screen nor open the result window.
  QVERIFY(!h.gui->main_game_loaded);
  QVERIFY(!h.gui->game_over_win);
  QVERIFY(h.gui->lobby_list_label);  // still the same lobby
  QCOMPARE(h.gui->lobby_list_label->text(), label);
  QCOMPARE(h.chat_text(), chat);
}

QTEST_MAIN(TestMessageCheck)
#include "tst_message_check.moc"
