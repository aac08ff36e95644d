// The roll animation: random faces on the free dice for ten steps 40 ms
// apart, held dice still, roll button off, then the real state. A step as the
// table draws it is tested on the table alone; the rest is the controller's.
#include <array>
#include <set>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "tests/support/game_fixture.hpp"
#include "tests/support/screens.hpp"

using namespace wurlix;
using namespace wurlix::test;

namespace {

struct Face {
  int value;
  bool held;
  bool operator==(const Face&) const = default;
};

std::array<Face, 5> faces(const std::array<DieCanvas*, kDiceCount>& dice) {
  std::array<Face, 5> f{};
  for (int i = 0; i < 5; ++i) f[i] = {dice[i]->value(), dice[i]->held()};
  return f;
}

std::array<Face, 5> faces(const WurlixClientGUI& gui) {
  std::array<DieCanvas*, kDiceCount> dice{};
  for (int i = 0; i < 5; ++i) dice[i] = gui.dice_canvases[i];
  return faces(dice);
}

}  // namespace

class TestGameAnimation : public QObject {
  Q_OBJECT

 private slots:
  // One step of the roll on the table: held dice keep the update's faces, free
  // dice show random faces, and the roll button is off.
  void roll_step() {
    TableScreen screen;
    const Json update = game_update({4, 6, 2, 2, 0}, 1, "Anna", {}, {true, false, false, true, false});
    screen.show(update);
    QVERIFY(screen.table->roll_button()->isEnabled());
    std::set<int> free_faces;
    for (int step = 0; step < 10; ++step) {
      screen.table->show_roll_step(protocol::read_table(update));
      const auto f = faces(screen.table->dice());
      QCOMPARE(f[0], (Face{4, true}));
      QCOMPARE(f[3], (Face{2, true}));
      for (int i : {1, 2, 4}) {
        QVERIFY(!f[i].held);
        QVERIFY(f[i].value >= 1 && f[i].value <= 6);
        free_faces.insert(f[i].value);
      }
      QVERIFY(!screen.table->roll_button()->isEnabled());
    }
    QVERIFY(free_faces.size() > 1);
  }

  void roll_animates_then_settles() {
    Client client;
    client.gui.handle_network_message(game_update({4, 4, 1, 2, 3}, 2, "Anna", {}, {true, false, false, true, false}));
    QElapsedTimer clock;
    clock.start();
    // Die 4 ends blank, so any face on it during the roll comes from the animation.
    client.gui.handle_network_message(game_update({4, 6, 2, 2, 0}, 1, "Anna", {}, {true, false, false, true, false}));
    QVERIFY(client.gui.is_animating);
    QVERIFY(!client.gui.roll_btn->isEnabled());
    // No refresh yet: the roll button still shows the previous rolls.
    QCOMPARE(client.gui.roll_btn->text(), QString("Würfeln (2 übrig)"));

    // Every step is drawn from the latest update (its held dice), and die 4
    // shows the step's faces; what a step draws is tested in roll_step.
    std::set<int> die_4_faces;
    while (client.gui.is_animating && clock.elapsed() < 3000) {
      const auto f = faces(client.gui);
      QCOMPARE(f[0], (Face{4, true}));
      QCOMPARE(f[3], (Face{2, true}));
      die_4_faces.insert(f[4].value);
      QVERIFY(!client.gui.roll_btn->isEnabled());
      QTest::qWait(5);
    }
    QVERIFY(!client.gui.is_animating);
    // Ten frames, the first at once and then one every 40 ms.
    QVERIFY2(clock.elapsed() >= 350, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!die_4_faces.contains(0));
    QVERIFY(die_4_faces.size() > 1);

    const std::array<Face, 5> settled{{{4, true}, {6, false}, {2, false}, {2, true}, {0, false}}};
    QCOMPARE(faces(client.gui), settled);
    QCOMPARE(client.gui.roll_btn->text(), QString("Würfeln (1 übrig)"));
    QVERIFY(client.gui.roll_btn->isEnabled());
    QCOMPARE(client.gui.score_buttons["Zweier"]->text(), QString("+4"));
  }

  // An update that brings no new roll while the dice roll is stored but not
  // shown; the remaining frames already draw its held dice.
  void update_during_the_roll_waits_for_its_end() {
    Client client;
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    client.gui.handle_network_message(game_update({5, 5, 1, 2, 3}, 2, "Anna"));
    QVERIFY(client.gui.is_animating);
    client.gui.handle_network_message(game_update({5, 5, 1, 2, 3}, 2, "Anna", {}, {true, true}));
    QVERIFY(client.gui.is_animating);
    QTRY_VERIFY_WITH_TIMEOUT(client.gui.dice_canvases[0]->held() && client.gui.dice_canvases[1]->held(), 1000);
    QVERIFY(client.gui.is_animating);
    QCOMPARE(client.gui.roll_btn->text(), QString("Würfeln (3 übrig)"));
    QTRY_VERIFY_WITH_TIMEOUT(!client.gui.is_animating, 3000);
    QCOMPARE(client.gui.roll_btn->text(), QString("Würfeln (2 übrig)"));
    QCOMPARE(faces(client.gui)[1], (Face{5, true}));
    QCOMPARE(faces(client.gui)[2], (Face{1, false}));
  }

  // A second roll during the first: both chains run to their end and the
  // last refresh shows the second roll.
  void overlapping_rolls() {
    Client client;
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    client.gui.handle_network_message(game_update({1, 1, 1, 1, 1}, 2, "Anna"));
    QTest::qWait(100);
    QVERIFY(client.gui.is_animating);
    QElapsedTimer clock;
    clock.start();
    client.gui.handle_network_message(game_update({6, 5, 4, 3, 2}, 1, "Anna"));
    // The first chain's end clears the flag until the second chain's next
    // step, so a clear flag alone can be that gap: the animation is over once
    // the flag has stayed clear for well over a step.
    qint64 clear_since = -1;
    while (clock.elapsed() < 3000) {
      QTest::qWait(5);
      if (client.gui.is_animating) {
        clear_since = -1;
      } else if (clear_since < 0) {
        clear_since = clock.elapsed();
      } else if (clock.elapsed() - clear_since >= 150) {
        break;
      }
    }
    QVERIFY(clear_since >= 0 && clock.elapsed() - clear_since >= 150);
    // The second chain's ten steps of 40 ms made the final refresh.
    QVERIFY2(clear_since >= 350, qPrintable(QString::number(clear_since)));
    const std::array<Face, 5> settled{{{6, false}, {5, false}, {4, false}, {3, false}, {2, false}}};
    QCOMPARE(faces(client.gui), settled);
    QCOMPARE(client.gui.roll_btn->text(), QString("Würfeln (1 übrig)"));
    // No chain is left to draw over the settled dice.
    QTest::qWait(100);
    QCOMPARE(faces(client.gui), settled);
  }

  void screen_change_stops_the_roll() {
    Client client;
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    client.gui.handle_network_message(game_update({3, 3, 3, 3, 3}, 2, "Anna"));
    QVERIFY(client.gui.is_animating);
    client.gui.handle_network_message(Json{{"type", "RETURN_TO_LOBBY"}});
    QVERIFY(!client.gui.dice_canvases[0]);
    QTRY_VERIFY_WITH_TIMEOUT(!client.gui.is_animating, 1000);

    // The next game's first update builds and refreshes its table normally.
    client.gui.handle_network_message(game_update({3, 3, 3, 3, 3}, 3, "Ben"));
    QVERIFY(!client.gui.is_animating);
    QCOMPARE(client.gui.turn_label->text(), QString("Am Zug: Ben"));
    QCOMPARE(faces(client.gui)[0], (Face{3, false}));
    QTest::qWait(100);
    QCOMPARE(faces(client.gui)[0], (Face{3, false}));
  }

  // Nothing but an animation disables the roll button while it is my turn
  // with rolls left.
  void roll_button_is_off_only_while_rolling() {
    Client client;
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    QVERIFY(client.gui.roll_btn->isEnabled());
    client.gui.handle_network_message(game_update({1, 2, 3, 4, 6}, 2, "Anna"));
    QVERIFY(!client.gui.roll_btn->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(client.gui.roll_btn->isEnabled(), 3000);
  }
};

QTEST_MAIN(TestGameAnimation)
#include "tst_game_animation.moc"
