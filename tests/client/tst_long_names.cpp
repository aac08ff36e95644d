// Names are data from other players and may use the server's full length in
// wide letters or emoji: however long, a name never hides the points, the
// header buttons or the winner line. A name that does not fit is elided at its
// end, its label keeps the whole name as tooltip and for screen readers.
#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

#include "client/screens/elided_label.hpp"
#include "client/screens/result_windows.hpp"
#include "tests/support/screens.hpp"
#include "tests/support/widgets.hpp"

using namespace wurlix;
using namespace wurlix::test;

namespace {

constexpr int kPlayers = 8;

// Eight different names as long as `name`: the first is `name`, the others
// start with their number in place of its first character.
QStringList eight_players(const QString& name) {
  const int first = name.at(0).isHighSurrogate() ? 2 : 1;
  QStringList players{name};
  for (int i = 2; i <= kPlayers; ++i) players << QString::number(i) + name.mid(first);
  return players;
}

QString rank_mark(int rank) {
  const QStringList medals{"🥇", "🥈", "🥉"};
  return rank <= 3 ? medals[rank - 1] : QString("%1.").arg(rank);
}

// Lets the window lay out and paint, as it does before a player sees it.
bool settle(QWidget* window) {
  if (!QTest::qWaitForWindowExposed(window, 2000)) return false;
  QCoreApplication::processEvents();
  return true;
}

// Scrolls a result or highscore row into view and checks it: the points
// whole and seen, the name seen and read as `name_text`.
void check_row(QWidget* window, QScrollArea* scroll, QLabel* points, const QString& points_text,
               ElidedLabel* player, const QString& name_text) {
  QVERIFY(points && player);
  scroll->ensureWidgetVisible(points, 0, 0);
  QCoreApplication::processEvents();
  QCOMPARE(points->text(), points_text);
  QVERIFY(shows_all_text(points));
  QVERIFY2(why_not_wholly_seen(points, window).isEmpty(), qPrintable(why_not_wholly_seen(points, window)));
  // Name and points are seen together: the row does not run past the window.
  QVERIFY2(why_not_wholly_seen(player, window).isEmpty(), qPrintable(why_not_wholly_seen(player, window)));
  QVERIFY2(why_name_misread(player, name_text).isEmpty(), qPrintable(why_name_misread(player, name_text)));
}

}  // namespace

class TestLongNames : public QObject {
  Q_OBJECT

 private:
  // Every table runs the same names: short ones that fit everywhere, and 32
  // characters of the widest letters, of emoji and of a mix.
  void names() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("too_long");  // wider than the result window and the highscore column
    QTest::newRow("short") << "Anna" << false;
    QTest::newRow("32 W") << QString(32, QChar('W')) << true;
    QTest::newRow("32 m") << QString(32, QChar('m')) << true;
    QTest::newRow("32 Ä") << QString(32, QChar(0x00C4)) << true;
    QTest::newRow("32 emoji") << QString("😀").repeated(32) << true;
    QTest::newRow("mixed") << QString("ÄWm😀").repeated(8) << true;
  }

 private slots:
  void init() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  void result_window_data() { names(); }
  void result_window() {
    QFETCH(QString, name);
    QFETCH(bool, too_long);
    const QStringList players = eight_players(name);
    MainWindow main;
    main.root.show();
    Json results = Json::object();
    for (int i = 0; i < kPlayers; ++i) results[players[i].toStdString()] = Json{{"total", 300 - 7 * i}};
    (new ResultWindow(ui::make_palette(), &main.root, protocol::read_results(results), true))->show();
    QWidget* window = find_window("game_over_window");
    QVERIFY(window);
    QVERIFY(settle(window));

    auto* scroll = window->findChild<QScrollArea*>("scroll");
    QVERIFY(scroll);
    for (int rank = 1; rank <= kPlayers; ++rank) {
      auto* total = window->findChild<QLabel*>(QString("result_total_%1").arg(rank));
      auto* player = window->findChild<ElidedLabel*>(QString("result_name_%1").arg(rank));
      check_row(window, scroll, total, QString("%1 Pkt.").arg(300 - 7 * (rank - 1)), player,
                rank_mark(rank) + " " + players[rank - 1]);
      if (QTest::currentTestFailed()) return;
      QVERIFY(player->shown_text().startsWith(rank_mark(rank) + " "));
      QCOMPARE(player->elided(), too_long);
    }
    for (const char* button : {"new_round_button", "back_to_lobby_button"}) {
      auto* widget = window->findChild<QPushButton*>(button);
      QVERIFY2(why_not_wholly_seen(widget, window).isEmpty(), qPrintable(why_not_wholly_seen(widget, window)));
    }
    auto* winner = window->findChild<ElidedLabel*>("winner");
    QVERIFY(winner);
    QVERIFY2(why_name_misread(winner, "👑 Gewinner: " + players[0] + " 👑").isEmpty(),
             qPrintable(why_name_misread(winner, "👑 Gewinner: " + players[0] + " 👑")));
    QVERIFY(winner->shown_text().startsWith("👑 Gewinner: "));
    QVERIFY(winner->shown_text().endsWith(" 👑"));
    QCOMPARE(winner->elided(), too_long);
    QVERIFY2(why_not_wholly_seen(winner, window).isEmpty(), qPrintable(why_not_wholly_seen(winner, window)));
  }

  void highscore_window_data() { names(); }
  void highscore_window() {
    QFETCH(QString, name);
    QFETCH(bool, too_long);
    const QStringList players = eight_players(name);
    MainWindow main;
    main.root.show();
    Json highscores = Json::array();
    for (int i = 0; i < kPlayers; ++i)
      highscores.push_back(Json{{"name", players[i].toStdString()}, {"score", 1575 - 100 * i}});
    (new HighscoreWindow(ui::make_palette(), &main.root, protocol::read_highscores(highscores)))->show();
    QWidget* window = find_window("highscore_window");
    QVERIFY(window);
    QVERIFY(settle(window));

    auto* scroll = window->findChild<QScrollArea*>("scroll");
    QVERIFY(scroll);
    for (int rank = 1; rank <= kPlayers; ++rank) {
      auto* score = window->findChild<QLabel*>(QString("score_%1").arg(rank));
      auto* player = window->findChild<ElidedLabel*>(QString("name_%1").arg(rank));
      check_row(window, scroll, score, QString("%1 Pkt.").arg(1575 - 100 * (rank - 1)), player, players[rank - 1]);
      if (QTest::currentTestFailed()) return;
      QCOMPARE(player->elided(), too_long);
      // The name stays in its column, left of the points.
      QVERIFY(player->geometry().right() < score->geometry().left());
    }
  }

  // The host's table with eight players, mine the first name and another one's
  // turn: the title, the turn label and the standings elide what does not fit.
  void game_table_data() { names(); }
  void game_table() {
    QFETCH(QString, name);
    const QStringList players = eight_players(name);
    TableScreen client(players[0].toStdString(), true);
    Json scores = Json::object();
    for (int i = 0; i < kPlayers; ++i)
      scores[players[i].toStdString()] = Json{{"Chance", 20 + i}, {"Wurlix", i % 2 ? 50 : 0}};
    client.show(game_update({3, 3, 4, 5, 6}, 2, players[1].toStdString(), scores));
    QVERIFY(settle(&client.root));
    QWidget* window = &client.root;

    for (const char* button : {"highscores_button", "restart_button", "end_button", "roll_button"}) {
      auto* widget = client.find<QPushButton>(button);
      QVERIFY(widget);
      QVERIFY2(why_not_wholly_seen(widget, window).isEmpty(), qPrintable(why_not_wholly_seen(widget, window)));
      QVERIFY2(widget->width() >= widget->sizeHint().width(), button);  // not squeezed
    }
    for (const auto& [category, button] : client.table->score_buttons())
      QVERIFY2(why_not_wholly_seen(button, window).isEmpty(), qPrintable(why_not_wholly_seen(button, window)));

    const auto rows = client.table->standings()->findChildren<QFrame*>("standings_row", Qt::FindDirectChildrenOnly);
    QCOMPARE(rows.size(), kPlayers);
    for (int i = 0; i < kPlayers; ++i) {
      auto* total = rows[i]->findChild<QLabel*>("standings_total");
      auto* player = rows[i]->findChild<ElidedLabel*>("standings_name");
      QCOMPARE(total->text(), QString("%1 Pkt.").arg(20 + i + (i % 2 ? 50 : 0)));
      QVERIFY(shows_all_text(total));
      QVERIFY2(why_not_wholly_seen(total, window).isEmpty(), qPrintable(why_not_wholly_seen(total, window)));
      const QString mark = i == 1 ? "🎲 " : "   ";
      const QString you = i == 0 ? " (Du)" : "";
      QVERIFY2(why_not_wholly_seen(player, window).isEmpty(), qPrintable(why_not_wholly_seen(player, window)));
      QVERIFY2(why_name_misread(player, mark + players[i] + you).isEmpty(),
               qPrintable(why_name_misread(player, mark + players[i] + you)));
      QVERIFY(player->shown_text().startsWith(mark));
      QVERIFY(player->shown_text().endsWith(you));
      // The row's screen-reader line names the player whole.
      QVERIFY(QAccessible::queryAccessibleInterface(rows[i])->text(QAccessible::Name).startsWith(players[i]));
    }
    auto* turn = client.find<ElidedLabel>("turn_label");
    QVERIFY(turn);
    QVERIFY2(why_name_misread(turn, "Am Zug: " + players[1]).isEmpty(),
             qPrintable(why_name_misread(turn, "Am Zug: " + players[1])));
    QVERIFY(turn->shown_text().startsWith("Am Zug: "));
    QVERIFY2(why_not_wholly_seen(turn, window).isEmpty(), qPrintable(why_not_wholly_seen(turn, window)));
    auto* title = client.find<ElidedLabel>("title_label");
    QVERIFY(title);
    QVERIFY2(why_name_misread(title, "WURLIX (Du: " + players[0] + ")").isEmpty(),
             qPrintable(why_name_misread(title, "WURLIX (Du: " + players[0] + ")")));
    QVERIFY(title->shown_text().startsWith("WURLIX (Du: "));
    QVERIFY(title->shown_text().endsWith(")"));
    QVERIFY2(why_not_wholly_seen(title, window).isEmpty(), qPrintable(why_not_wholly_seen(title, window)));
  }
};

QTEST_MAIN(TestLongNames)
#include "tst_long_names.moc"
