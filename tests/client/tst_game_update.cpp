// How game updates drive the client: which cue plays, whether the dice
// animate, and what the client remembers between updates.
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include "tests/support/game_fixture.hpp"

using namespace wurlix;
using namespace wurlix::test;

// Makes the message list usable as a QVariant type, which is how the data column filled by
// cues_and_animation_data reaches QFETCH in cues_and_animation. The macro has to stand at global
// scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(std::vector<wurlix::Json>)

namespace {

Json other(const char* type) { return Json{{"type", type}}; }

// All zeros stand for dice not yet thrown. kA and kB differ at every position, so checking a
// single die is enough to tell which update was taken over.
const std::vector<int> kBlank{0, 0, 0, 0, 0};
const std::vector<int> kA{3, 4, 5, 1, 2};
const std::vector<int> kB{6, 6, 2, 2, 1};

}  // namespace

// Each test builds its own Client, passes messages straight to handle_network_message and then
// reads the state the GUI keeps, so no server is involved. A slot ending in _data fills the table
// for the slot of the same name, which Qt Test runs once per row with a new Client.
class TestGameUpdate : public QObject {
  Q_OBJECT

 private slots:
  // Each row is a sequence of server messages; `effects` has one letter per
  // message: r = roll cue and animation, s = score cue, . = neither.
  void cues_and_animation_data() {
    QTest::addColumn<std::vector<Json>>("messages");
    QTest::addColumn<QString>("effects");

    // With no earlier update there is nothing to compare the dice or the rolls with, so even
    // thrown dice stay silent.
    QTest::newRow("first update never cues") << std::vector<Json>{game_update(kA, 2, "Anna")} << ".";
    QTest::newRow("first update at 3 rolls never cues") << std::vector<Json>{game_update(kA, 3, "Anna")} << ".";
    QTest::newRow("roll from blank dice")
        << std::vector<Json>{game_update(kBlank, 3, "Anna"), game_update(kA, 2, "Anna")} << ".r";
    QTest::newRow("same dice, hold toggled")
        << std::vector<Json>{game_update(kA, 2, "Anna"), game_update(kA, 2, "Anna", {}, {true})} << "..";
    QTest::newRow("same dice, back to 3 rolls: turn passed")
        << std::vector<Json>{game_update(kA, 1, "Anna"), game_update(kA, 3, "Ben")} << ".s";
    // The dice do change here, from kA to zeros, but a change to blank dice is no roll. What
    // counts is that the rolls went up from 1 to 3.
    QTest::newRow("dice cleared to zeros at 3 rolls after 1")
        << std::vector<Json>{game_update(kA, 1, "Anna"), game_update(kBlank, 3, "Ben")} << ".s";
    // Both conditions hold: the dice changed and the rolls rose from 1 to 3. The roll takes
    // precedence and no score cue follows it.
    QTest::newRow("new dice while rolls return to 3: roll only")
        << std::vector<Json>{game_update(kA, 1, "Anna"), game_update(kB, 3, "Ben")} << ".r";
    QTest::newRow("3 rolls after 3 rolls: no cue")
        << std::vector<Json>{game_update(kBlank, 3, "Anna"), game_update(kBlank, 3, "Ben")} << "..";
    // Message by message: the first has no predecessor, blank to kA rolls, kA to kB rolls, the
    // hold changes no die, and kB unchanged with rolls going from 1 to 3 scores.
    QTest::newRow("roll, roll, hold, score, next turn")
        << std::vector<Json>{game_update(kBlank, 3, "Anna"), game_update(kA, 2, "Anna"),
                             game_update(kB, 1, "Anna"), game_update(kB, 1, "Anna", {}, {true, true}),
                             game_update(kB, 3, "Ben")}
        << ".rr.s";
    // Returning to the lobby keeps the remembered update. If it were forgotten, the last message
    // would count as a first one and give no cue.
    QTest::newRow("a new game is compared with the last update of the old one")
        << std::vector<Json>{game_update(kA, 1, "Anna"), other("RETURN_TO_LOBBY"), game_update(kB, 2, "Anna")}
        << "..r";
    QTest::newRow("same dice as the old game's last update, 3 rolls")
        << std::vector<Json>{game_update(kA, 1, "Anna"), other("RETURN_TO_LOBBY"), game_update(kA, 3, "Anna")}
        << "..s";
    QTest::newRow("other messages change nothing")
        << std::vector<Json>{game_update(kA, 2, "Anna"), other("NO_SUCH_TYPE"), game_update(kA, 3, "Ben")}
        << "..s";
  }

  void cues_and_animation() {
    QFETCH(std::vector<Json>, messages);
    QFETCH(QString, effects);
    // Guards the indexing below: a row with too few letters would read past the end of the string.
    QCOMPARE(effects.size(), static_cast<qsizetype>(messages.size()));

    Client client;
    Json last_update;
    for (size_t i = 0; i < messages.size(); ++i) {
      const Json& msg = messages[i];
      // Drops the cues of earlier messages, so the comparison below sees only what this message
      // caused.
      client.cues.clear();
      client.gui.handle_network_message(msg);

      const QChar effect = effects[static_cast<qsizetype>(i)];
      const std::vector<Cue> expected_cues =
          effect == 'r' ? std::vector<Cue>{Cue::roll} : effect == 's' ? std::vector<Cue>{Cue::score}
                                                                       : std::vector<Cue>{};
      QVERIFY2(client.cues == expected_cues, qPrintable(QString("message %1").arg(i)));
      QCOMPARE(client.gui.is_animating, effect == 'r');

      if (msg["type"] == "GAME_UPDATE") {
        // Other message types leave this alone, so the checks below also prove that they do not
        // overwrite the stored update.
        last_update = msg;
        QVERIFY(client.gui.main_game_loaded);
        QVERIFY(client.gui.dice_canvases[0]);
      }
      QCOMPARE(client.gui.game_data, last_update);
      std::vector<int> expected_prev;
      if (last_update.contains("dice_values")) expected_prev = last_update["dice_values"].get<std::vector<int>>();
      QCOMPARE(client.gui.prev_dice_values, expected_prev);

      // Let each animation finish so the next message is judged on its own.
      QTRY_VERIFY_WITH_TIMEOUT(!client.gui.is_animating, 3000);
    }
  }

  void stores_the_update_whole() {
    Client client;
    Json update = game_update(kA, 2, "Anna");
    update["round"] = 7;
    update["extra"] = Json{{"nested", Json::array({1, 2})}};
    client.gui.handle_network_message(update);
    QCOMPARE(client.gui.game_data, update);
    // The key order must survive too: in a store sorted by name, "current_player" would come
    // before "type".
    QCOMPARE(client.gui.game_data.begin().key(), std::string("type"));
  }

  void host_flag_and_highscores_data() {
    QTest::addColumn<QString>("host_field");  // "<absent>" leaves it out
    QTest::addColumn<bool>("is_host");
    QTest::newRow("me") << "Anna" << true;
    QTest::newRow("someone else") << "Ben" << false;
    QTest::newRow("absent") << "<absent>" << false;
    QTest::newRow("differs in case") << "anna" << false;
  }

  void host_flag_and_highscores() {
    QFETCH(QString, host_field);
    QFETCH(bool, is_host);
    Client client;
    // Starts from the opposite value, so the test passes only if the update really sets the flag.
    client.gui.is_host = !is_host;
    Json update = game_update(kA, 2, "Anna", {}, {}, host_field.toStdString());
    if (host_field == "<absent>") update.erase("host");
    update["highscores"] = Json::array({Json{{"name", "Ben"}, {"score", 201}}});
    client.gui.handle_network_message(update);
    QCOMPARE(client.gui.is_host, is_host);
    QCOMPARE(client.gui.highscores, update["highscores"]);

    // An update without highscores empties the list; the entry from the previous update must not
    // linger.
    update.erase("highscores");
    client.gui.handle_network_message(update);
    QCOMPARE(client.gui.highscores, Json::array());
  }

  void first_update_builds_the_table_with_that_updates_host() {
    Client client;
    // The flag is false beforehand, so the two host buttons can exist only if the update's host is
    // read before the table is built.
    client.gui.is_host = false;
    client.gui.handle_network_message(game_update(kBlank, 3, "Anna", {}, {}, "Anna"));
    QVERIFY(client.find<QPushButton>("restart_button"));
    QVERIFY(client.find<QPushButton>("end_button"));
  }

  void later_updates_refresh_without_rebuilding() {
    Client client;
    client.gui.handle_network_message(game_update(kBlank, 3, "Anna", {}, {}, "Anna"));
    QWidget* table = client.find<QWidget>("game_table");
    QVERIFY(table);
    client.gui.handle_network_message(Json{{"type", "CHAT_MESSAGE"}, {"sender", "Ben"}, {"text", "Noch eine?"}});
    // A new game with another host keeps the table and its header buttons.
    client.gui.handle_network_message(game_update(kBlank, 3, "Ben", {}, {}, "Ben"));
    // The same pointer as before shows the table was kept. The restart button remains although Ben
    // is now the host, while is_host and the turn label do follow the new update.
    QCOMPARE(client.find<QWidget>("game_table"), table);
    QVERIFY(client.find<QPushButton>("restart_button"));
    QCOMPARE(client.gui.is_host, false);
    QCOMPARE(client.gui.turn_label->text(), QString("Am Zug: Ben"));
    QVERIFY(client.gui.chat_display->toPlainText().contains("Noch eine?"));
  }

  void an_update_closes_the_result_window() {
    Client client;
    client.gui.handle_network_message(game_update(kA, 2, "Anna"));
    // Stands in for the result window; as a child of root it is destroyed with root at the latest.
    auto* window = new QWidget(&client.root, Qt::Window);
    window->show();
    client.gui.game_over_win = window;
    client.gui.handle_network_message(game_update(kA, 2, "Ben"));
    // Either outcome counts as closed: the pointer has been cleared, or the window still exists
    // but is hidden.
    QVERIFY(!client.gui.game_over_win || !client.gui.game_over_win->isVisible());
  }

  // An update with a field of the wrong type, or without its dice, is
  // ignored as a whole: nothing of the previous state changes.
  void malformed_updates_are_ignored_whole() {
    Client client;
    // Differs from the bad updates in dice, rolls and player, so a partly applied one would show
    // up in the stored data.
    const Json good = game_update(kA, 2, "Anna");
    client.gui.handle_network_message(good);
    std::vector<Json> bad;
    // Leaves out one required field at a time, with the rest of the update intact.
    for (const char* key : {"dice_values", "dice_held", "rolls_left", "current_player", "scores"}) {
      Json u = game_update(kB, 3, "Ben");
      u.erase(key);
      bad.push_back(u);
    }
    Json u = game_update(kB, 3, "Ben");
    u["dice_values"] = "six";
    bad.push_back(u);
    // The field is present and an array, but holds no dice.
    bad.push_back(game_update({}, 3, "Ben"));
    u = game_update(kB, 3, "Ben");
    // Highscores may be absent, but when present they must be an array; an object rejects the
    // whole update.
    u["highscores"] = Json::object();
    bad.push_back(u);
    // One client takes all the bad updates in turn, so the good state has to outlast each of them.
    for (const Json& update : bad) {
      client.cues.clear();
      client.gui.handle_network_message(update);
      QVERIFY(client.cues.empty());
      QCOMPARE(client.gui.game_data, good);
      QCOMPARE(client.gui.prev_dice_values, kA);
      // The die on screen must be unchanged as well, not just the stored data: 3 from kA, where kB
      // would show 6.
      QCOMPARE(client.gui.dice_canvases[0]->value(), kA[0]);
    }
  }
};

// Generates main, including the application object that widgets need. The moc output is included
// after it because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(TestGameUpdate)
#include "tst_game_update.moc"
