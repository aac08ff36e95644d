// The game table against a scripted server: what the controller sends for
// each of the table's signals, that clicks and keys during a roll send
// nothing, the host's confirmations, and a whole game played from the client.
// What each key or click on the table signals is tested on the table alone
// (tst_game_table, tst_table_keys).
#include <algorithm>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "client/screens/die_canvas.hpp"
#include "core/rules/rules.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/gui_access.hpp"
#include "tests/support/keyboard.hpp"
#include "tests/support/modal_boxes.hpp"

using namespace wurlix;
using wurlix::test::Cue;
using wurlix::test::game_update;
using wurlix::testing::BoxAnswerer;
using wurlix::testing::ClientHarness;

Q_DECLARE_METATYPE(std::vector<wurlix::Json>)

namespace {

QByteArray line_of(const Json& msg) { return QByteArray::fromStdString(msg.dump()); }

// The actions the server received, parsed line by line.
std::vector<Json> actions_of(const ClientHarness& h) {
  std::vector<Json> actions;
  for (const QByteArray& line : h.server.actions().split('\n'))
    if (!line.isEmpty()) actions.push_back(Json::parse(line.toStdString()));
  return actions;
}

bool wait_for_actions(const ClientHarness& h, size_t count) {
  return QTest::qWaitFor([&] { return actions_of(h).size() >= count; }, 5000);
}

// A connected client named Anna whose table shows `update`, settled.
bool start(ClientHarness& h, const Json& update) {
  if (!h.connect("Anna")) return false;
  h.send_line(R"({"type": "WELCOME", "assigned_name": "Anna"})");
  h.send_line(line_of(update));
  return QTest::qWaitFor([&] { return h.gui->main_game_loaded && !h.gui->is_animating &&
                                      h.gui->game_data == update; }, 5000);
}

QPushButton* category_button(ClientHarness& h, std::string_view name) {
  return h.root.findChild<QPushButton*>("score_button:" + QString::fromUtf8(name.data(), name.size()));
}

// The actions sent so far, markers left out, once a marker sent now has
// arrived: so an empty list means that nothing was sent.
std::vector<Json> actions_until_marker(ClientHarness& h) {
  const Json marker{{"action", "MARKER"}};
  const auto markers = [&] {
    const std::vector<Json> actions = actions_of(h);
    return std::count(actions.begin(), actions.end(), marker);
  };
  const auto before = markers();
  h.gui->send_action(marker);
  if (!QTest::qWaitFor([&] { return markers() > before; }, 5000)) return {{{"action", "no marker"}}};
  std::vector<Json> actions = actions_of(h);
  std::erase(actions, marker);
  return actions;
}

}  // namespace

class TestGamePlay : public QObject {
  Q_OBJECT

 private slots:
  void clicks_send_data() {
    QTest::addColumn<QString>("click");  // roll, roll twice, die <i>, category <name>
    QTest::addColumn<QString>("current");
    QTest::addColumn<std::vector<Json>>("sent");
    QTest::newRow("roll") << "roll" << "Anna" << std::vector<Json>{{{"action", "ROLL"}}};
    QTest::newRow("two quick rolls") << "roll twice" << "Anna"
                                     << std::vector<Json>{{{"action", "ROLL"}}, {{"action", "ROLL"}}};
    QTest::newRow("die") << "die 2" << "Anna" << std::vector<Json>{{{"action", "TOGGLE_HOLD"}, {"index", 2}}};
    QTest::newRow("last die") << "die 4" << "Anna" << std::vector<Json>{{{"action", "TOGGLE_HOLD"}, {"index", 4}}};
    // The server, not the client, decides whether a hold is allowed.
    QTest::newRow("die on another's turn")
        << "die 0" << "Ben" << std::vector<Json>{{{"action", "TOGGLE_HOLD"}, {"index", 0}}};
    QTest::newRow("category") << "category Große Straße" << "Anna"
                              << std::vector<Json>{{{"action", "SELECT_SCORE"}, {"category", "Große Straße"}}};
  }

  void clicks_send() {
    QFETCH(QString, click);
    QFETCH(QString, current);
    QFETCH(std::vector<Json>, sent);
    ClientHarness h;
    QVERIFY(start(h, game_update({2, 3, 4, 5, 6}, 2, current.toStdString())));

    if (click.startsWith("roll")) {
      QTest::mouseClick(h.gui->roll_btn, Qt::LeftButton);
      if (click == "roll twice") QTest::mouseClick(h.gui->roll_btn, Qt::LeftButton);
    } else if (click.startsWith("die ")) {
      QTest::mousePress(h.gui->dice_canvases[click.mid(4).toInt()], Qt::LeftButton, {}, QPoint(30, 30));
    } else {
      QTest::mouseClick(category_button(h, click.mid(9).toStdString()), Qt::LeftButton);
    }
    QVERIFY(wait_for_actions(h, sent.size()));
    QCOMPARE(actions_of(h), sent);
  }

  void keys_during_the_roll_send_nothing() {
    ClientHarness h;
    QVERIFY(start(h, game_update({1, 1, 2, 2, 3}, 2, "Anna")));
    QVERIFY(wurlix::test::activate(&h.root));
    h.send_line(line_of(game_update({6, 6, 6, 2, 3}, 1, "Anna")));
    QVERIFY(QTest::qWaitFor([&] { return h.gui->is_animating; }, 5000));
    wurlix::test::press_written_key(&h.root, "2");
    wurlix::test::press_written_key(&h.root, "w");
    QVERIFY(h.gui->is_animating);
    QCOMPARE(actions_until_marker(h), std::vector<Json>{});
    QVERIFY(QTest::qWaitFor([&] { return !h.gui->is_animating; }, 5000));
    wurlix::test::press_written_key(&h.root, "2");
    wurlix::test::press_written_key(&h.root, "w");
    QCOMPARE(actions_until_marker(h),
             (std::vector<Json>{{{"action", "TOGGLE_HOLD"}, {"index", 1}}, {{"action", "ROLL"}}}));
  }

  // During the roll, dice and category clicks are dropped; after the final
  // refresh the same clicks go out.
  void clicks_during_the_roll_send_nothing() {
    ClientHarness h;
    QVERIFY(start(h, game_update({1, 1, 2, 2, 3}, 2, "Anna")));
    h.send_line(line_of(game_update({6, 6, 6, 2, 3}, 1, "Anna")));
    QVERIFY(QTest::qWaitFor([&] { return h.gui->is_animating; }, 5000));
    QTest::mousePress(h.gui->dice_canvases[1], Qt::LeftButton, {}, QPoint(30, 30));
    h.gui->send_score_action("Chance");  // its button may be disabled meanwhile; the call itself must drop it
    QTest::mouseClick(h.gui->roll_btn, Qt::LeftButton);
    QVERIFY(h.sync());
    QVERIFY(QTest::qWaitFor([&] { return !h.gui->is_animating; }, 5000));
    QCOMPARE(actions_of(h).size(), size_t{0});

    QTest::mousePress(h.gui->dice_canvases[1], Qt::LeftButton, {}, QPoint(30, 30));
    QTest::mouseClick(category_button(h, "Dreierpasch"), Qt::LeftButton);
    QVERIFY(wait_for_actions(h, 2));
    QCOMPARE(actions_of(h), (std::vector<Json>{{{"action", "TOGGLE_HOLD"}, {"index", 1}},
                                               {{"action", "SELECT_SCORE"}, {"category", "Dreierpasch"}}}));
  }

  void confirmations_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("question");
    QTest::addColumn<std::vector<Json>>("sent");
    const QString restart = "Möchtest du das Spiel für alle neu starten?";
    const QString end = "Möchtest du das aktuelle Spiel wirklich beenden?";
    QTest::newRow("restart, yes") << "restart_button" << QMessageBox::Yes << "Neustart" << restart
                                  << std::vector<Json>{{{"action", "RESTART_GAME"}}};
    QTest::newRow("restart, no") << "restart_button" << QMessageBox::No << "Neustart" << restart
                                 << std::vector<Json>{};
    QTest::newRow("end, yes") << "end_button" << QMessageBox::Yes << "Beenden" << end
                              << std::vector<Json>{{{"action", "END_GAME"}}};
    QTest::newRow("end, no") << "end_button" << QMessageBox::No << "Beenden" << end << std::vector<Json>{};
  }

  void confirmations() {
    QFETCH(QString, button);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, title);
    QFETCH(QString, question);
    QFETCH(std::vector<Json>, sent);
    ClientHarness h;
    QVERIFY(start(h, game_update({0, 0, 0, 0, 0}, 3, "Anna", {}, {}, "Anna")));

    // A game update that arrives while the box is open waits for the answer.
    const Json later = game_update({0, 0, 0, 0, 0}, 3, "Ben", {}, {}, "Anna");
    bool update_held = false;
    BoxAnswerer boxes([&](QMessageBox*) {
      h.send_line(line_of(later));
      update_held = QTest::qWaitFor([&] { return WurlixClientGUITest::held_messages(*h.gui) == 1; }, 5000) &&
                    h.gui->game_data != later;
      return answer;
    });
    QTest::mouseClick(h.root.findChild<QPushButton*>(button), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return boxes.count() == 1; }, 5000));
    QCOMPARE(boxes.titles, QStringList{title});
    QCOMPARE(boxes.texts, QStringList{question});
    QVERIFY(update_held);
    QVERIFY(h.sync());
    QCOMPARE(h.gui->game_data, later);
    QCOMPARE(actions_of(h), sent);
  }

  // Thirteen turns against a server that rolls, scores and passes the turn
  // to another player in between, then ends the game.
  void whole_game() {
    ClientHarness h;
    std::vector<Cue> cues;
    h.gui->sounds.on_cue = [&](Cue cue) { cues.push_back(cue); };
    Json scores{{"Anna", Json::object()}, {"Ben", Json::object()}};
    for (auto name : kCategories) {
      scores["Anna"][std::string(name)] = nullptr;
      scores["Ben"][std::string(name)] = nullptr;
    }
    QVERIFY(start(h, game_update({0, 0, 0, 0, 0}, 3, "Anna", scores, {}, "Ben")));
    QVERIFY(!h.root.findChild<QPushButton*>("restart_button"));

    const std::vector<int> roll{3, 3, 3, 5, 5};
    int anna_total = 0;
    size_t sent = 0;
    for (int turn = 0; turn < kCategoryCount; ++turn) {
      const std::string category(kCategories[turn]);
      QVERIFY(h.gui->roll_btn->isEnabled());
      QCOMPARE(h.gui->roll_btn->text(), QString("Würfeln (3 übrig)"));
      QTest::mouseClick(h.gui->roll_btn, Qt::LeftButton);
      QVERIFY(wait_for_actions(h, ++sent));
      QCOMPARE(actions_of(h).back(), (Json{{"action", "ROLL"}}));

      h.send_line(line_of(game_update(roll, 2, "Anna", scores, {}, "Ben")));
      QVERIFY(QTest::qWaitFor([&] { return h.gui->game_data["rolls_left"] == 2 && !h.gui->is_animating; }, 5000));
      QPushButton* button = category_button(h, category);
      const int preview = calculate_category_score(category, roll);
      QCOMPARE(button->text(), "+" + QString::number(preview));
      QTest::mouseClick(button, Qt::LeftButton);
      QVERIFY(wait_for_actions(h, ++sent));
      QCOMPARE(actions_of(h).back(), (Json{{"action", "SELECT_SCORE"}, {"category", category}}));

      // The server scores, clears the dice and hands the turn to Ben, who
      // rolls, scores 1 in the same category and hands it back.
      scores["Anna"][category] = preview;
      anna_total += preview;
      h.send_line(line_of(game_update({0, 0, 0, 0, 0}, 3, "Ben", scores, {}, "Ben")));
      h.send_line(line_of(game_update({1, 2, 4, 4, 6}, 2, "Ben", scores, {}, "Ben")));
      scores["Ben"][category] = 1;
      h.send_line(line_of(game_update({0, 0, 0, 0, 0}, 3, "Anna", scores, {}, "Ben")));
      QVERIFY(QTest::qWaitFor([&] { return h.gui->game_data["current_player"] == "Anna" &&
                                          h.gui->game_data["rolls_left"] == 3 && !h.gui->is_animating; }, 5000));
      QCOMPARE(button->text(), QString::number(preview));
      QVERIFY(!button->isEnabled());
      const auto rows = h.gui->leaderboard_container->findChildren<QLabel*>("standings_total");
      QCOMPARE(rows[0]->text(), QString("%1 Pkt.").arg(anna_total));
      QCOMPARE(rows[1]->text(), QString("%1 Pkt.").arg(turn + 1));
    }
    // Each turn: my roll, my score, Ben's roll, Ben's score.
    std::vector<Cue> expected;
    for (int turn = 0; turn < kCategoryCount; ++turn)
      expected.insert(expected.end(), {Cue::roll, Cue::score, Cue::roll, Cue::score});
    QCOMPARE(cues, expected);
    QCOMPARE(actions_of(h).size(), size_t(2 * kCategoryCount));

    cues.clear();
    h.send_line(line_of(Json{{"type", "GAME_OVER"},
                             {"results", {{"Anna", {{"total", anna_total}}}, {"Ben", {{"total", 13}}}}},
                             {"highscores", Json::array()}}));
    QVERIFY(QTest::qWaitFor([&] { return !cues.empty(); }, 5000));
    QCOMPARE(cues, std::vector<Cue>{Cue::win});
    // The table stays under the result window.
    QVERIFY(h.gui->main_game_loaded);
    QVERIFY(h.gui->roll_btn);
  }
};

QTEST_MAIN(TestGamePlay)
#include "tst_game_play.moc"
