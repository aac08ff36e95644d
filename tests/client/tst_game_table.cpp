// The game table as the player sees it, built on its own: its layout, and how
// each update it is shown refreshes turn label, roll button, dice, category
// buttons and live standings; what each click on it signals (its keys:
// tst_table_keys). The controller's part (it builds the table and keeps it
// current) is tested through the controller at the end.
#include <QAccessible>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "client/screens/game_table.hpp"
#include "core/rules/rules.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/screens.hpp"

using namespace wurlix;
using namespace wurlix::test;

namespace {

QAccessibleInterface* accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

QColor colour_of(QChar code) {
  switch (code.unicode()) {
    case 'g': return kGreen;
    case 'y': return kYellow;
    default: return kAccent;
  }
}

}  // namespace

class TestGameTable : public QObject {
  Q_OBJECT

 private slots:
  void header_data() {
    QTest::addColumn<bool>("is_host");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("host") << true << QStringList{"🏆 Highscores", "🔄 Neu Starten", "❌ Beenden"};
    QTest::newRow("guest") << false << QStringList{"🏆 Highscores"};
  }

  void header() {
    QFETCH(bool, is_host);
    QFETCH(QStringList, buttons);
    TableScreen client("Anna", is_host);
    client.show(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    QCOMPARE(client.find<QLabel>("title_label")->text(), QString("WURLIX (Du: Anna)"));
    QWidget* header = client.find<QWidget>("header");
    QStringList seen;
    for (auto* button : header->findChildren<QPushButton*>()) seen << button->text();
    QCOMPARE(seen, buttons);
    // Left to right: title, turn label, then the buttons.
    int x = client.find<QLabel>("title_label")->geometry().right();
    QVERIFY(client.find<QLabel>("turn_label")->geometry().left() > x);
    x = client.find<QLabel>("turn_label")->geometry().right();
    for (auto* button : header->findChildren<QPushButton*>()) {
      QVERIFY(button->geometry().left() > x);
      x = button->geometry().right();
    }
  }

  void fonts_data() {
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("points");
    QTest::addColumn<bool>("bold");
    QTest::newRow("title") << "title_label" << 18 << true;
    QTest::newRow("turn label") << "turn_label" << 13 << true;
    QTest::newRow("highscores") << "highscores_button" << 9 << true;
    QTest::newRow("restart") << "restart_button" << 9 << true;
    QTest::newRow("end") << "end_button" << 9 << true;
    QTest::newRow("roll") << "roll_button" << 13 << true;
    QTest::newRow("standings heading") << "standings_heading" << 12 << true;
    QTest::newRow("category label") << "category_label" << 10 << false;
    QTest::newRow("category button") << "score_button:Chance" << 10 << true;
  }

  void fonts() {
    QFETCH(QString, object);
    QFETCH(int, points);
    QFETCH(bool, bold);
    TableScreen client;
    client.show(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    QWidget* widget = client.find<QWidget>(object);
    QVERIFY(widget);
    // The family asked for is the one Helvetica resolves to, as drawn.
    QCOMPARE(QFontInfo(widget->font()).family(), QFontInfo(QFont("Helvetica")).family());
    QCOMPARE(widget->font().pointSize(), points);
    QCOMPARE(widget->font().bold(), bold);
  }

  void layout() {
    TableScreen client;
    client.show(game_update({1, 2, 3, 4, 5}, 2, "Anna"));
    const QRect window = client.root.rect();

    // Five 60 x 60 dice, numbered left to right, in one row.
    for (int i = 0; i < 5; ++i) {
      DieCanvas* die = client.table->dice()[i];
      QCOMPARE(die->objectName(), QString("die_%1").arg(i));
      QCOMPARE(die->size(), QSize(60, 60));
      if (i > 0) {
        DieCanvas* previous = client.table->dice()[i - 1];
        QCOMPARE(die->mapTo(&client.root, QPoint()).x() - previous->mapTo(&client.root, QPoint()).x(), 70);
        QCOMPARE(die->mapTo(&client.root, QPoint()).y(), previous->mapTo(&client.root, QPoint()).y());
      }
    }
    // The dice card is 20 px taller than the dice.
    QCOMPARE(client.find<QFrame>("dice_card")->height(), 80);

    // The thirteen categories from top to bottom, in score-sheet order.
    QStringList labels;
    int y = -1;
    for (auto* row : client.find<QWidget>("score_sheet")->findChildren<QFrame*>("category_row")) {
      auto* label = row->findChild<QLabel*>("category_label");
      labels << label->text();
      QVERIFY(row->mapTo(&client.root, QPoint()).y() > y);
      y = row->mapTo(&client.root, QPoint()).y();
    }
    QStringList expected;
    for (auto name : kCategories) expected << QString::fromUtf8(name.data(), name.size());
    QCOMPARE(labels, expected);
    QCOMPARE(client.table->score_buttons().size(), size_t{13});

    // Nothing is cut off by the window: every label and button lies inside it
    // and gets at least the height its text needs.
    for (QWidget* w : client.find<QWidget>("game_table")->findChildren<QWidget*>()) {
      if (!qobject_cast<QLabel*>(w) && !qobject_cast<QPushButton*>(w)) continue;
      const QRect r(w->mapTo(&client.root, QPoint()), w->size());
      QVERIFY2(window.contains(r), qPrintable(w->objectName()));
      QVERIFY2(w->height() >= w->minimumSizeHint().height(), qPrintable(w->objectName()));
    }

    // The chat panel sits in the left panel below the standings and keeps
    // its own background.
    auto* chat = client.find<QFrame>("chat_panel");
    QVERIFY(chat);
    QCOMPARE(chat->parentWidget(), client.find<QWidget>("left_panel"));
    QVERIFY(chat->y() >= client.find<QFrame>("standings_card")->geometry().bottom() + 10);
    QCOMPARE(snapshot(chat).pixelColor(2, 2), kCardBg);

    // Score sheet on the right of the left panel, roll button below the dice.
    QVERIFY(client.find<QWidget>("score_sheet")->x() >= client.find<QWidget>("left_panel")->geometry().right() + 10);
    QVERIFY(client.table->roll_button()->y() >= client.find<QFrame>("dice_card")->geometry().bottom() + 15);
  }

  // `texts`, `enabled` and `colours` describe the thirteen category buttons in
  // order: enabled 1/0; colour g(reen), y(ellow), a(ccent).
  void refresh_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("rolls_left");
    QTest::addColumn<QString>("my_sheet");
    QTest::addColumn<QString>("turn_text");
    QTest::addColumn<QColor>("turn_colour");
    QTest::addColumn<QString>("roll_text");
    QTest::addColumn<bool>("roll_enabled");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("enabled");
    QTest::addColumn<QString>("colours");

    const QStringList dashes(13, "-");
    QTest::newRow("my turn, nothing rolled")
        << "Anna" << 3 << "{}" << "Am Zug: Du!" << kGreen << "Würfeln (3 übrig)" << true << dashes
        << "0000000000000" << "aaaaaaaaaaaaa";
    // Dice 2 3 4 5 6: a small and a large straight.
    QTest::newRow("my turn, no rolls left")
        << "Anna" << 0 << "{}" << "Am Zug: Du!" << kGreen << "Würfeln (0 übrig)" << false
        << QStringList{"+0", "+2", "+3", "+4", "+5", "+6", "+0", "+0", "+0", "+30", "+40", "+0", "+20"}
        << "1111111111111" << "yyyyyyyyyyyyy";
    QTest::newRow("my turn, filled categories stay")
        << "Anna" << 2 << R"({"Einser": 3, "Zweier": 0, "Dreier": null, "Chance": 22})" << "Am Zug: Du!"
        << kGreen << "Würfeln (2 übrig)" << true
        << QStringList{"3", "0", "+3", "+4", "+5", "+6", "+0", "+0", "+0", "+30", "+40", "+0", "22"}
        << "0011111111110" << "ggyyyyyyyyyyg";
    QTest::newRow("someone else's turn")
        << "Ben" << 1 << R"({"Wurlix": 50})" << "Am Zug: Ben" << kYellow << "Würfeln (1 übrig)" << false
        << QStringList{"-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "50", "-"} << "0000000000000"
        << "aaaaaaaaaaaga";
  }

  void refresh() {
    QFETCH(QString, current);
    QFETCH(int, rolls_left);
    QFETCH(QString, my_sheet);
    QFETCH(QString, turn_text);
    QFETCH(QColor, turn_colour);
    QFETCH(QString, roll_text);
    QFETCH(bool, roll_enabled);
    QFETCH(QStringList, texts);
    QFETCH(QString, enabled);
    QFETCH(QString, colours);

    TableScreen client;
    const Json scores{{"Anna", Json::parse(my_sheet.toStdString())}, {"Ben", Json::object()}};
    client.show(game_update({2, 3, 4, 5, 6}, rolls_left, current.toStdString(), scores));

    auto* turn = client.find<QLabel>("turn_label");
    QCOMPARE(turn->text(), turn_text);
    QVERIFY(has_pixel(snapshot(turn), turn_colour));
    QCOMPARE(client.table->roll_button()->text(), roll_text);
    QCOMPARE(client.table->roll_button()->isEnabled(), roll_enabled);

    for (int i = 0; i < kCategoryCount; ++i) {
      const QString name = QString::fromUtf8(kCategories[i].data(), kCategories[i].size());
      auto* button = client.find<QPushButton>("score_button:" + name);
      QVERIFY(button);
      QCOMPARE(button->text(), texts[i]);
      QCOMPARE(button->isEnabled(), enabled[i] == '1');
      // A screen reader hears the category with what its button shows.
      QAccessibleInterface* spoken = accessible(button);
      QCOMPARE(spoken->text(QAccessible::Name), name + ": " + texts[i]);
      QCOMPARE(spoken->role(), QAccessible::Button);
      QCOMPARE(bool(spoken->state().disabled), enabled[i] != '1');
      // The text colour shows whether or not the button is enabled.
      const QImage image = snapshot(button);
      QVERIFY2(has_pixel(image, colour_of(colours[i])), qPrintable(name));
      const QColor background = colours[i] == 'g' ? kCardBg : kBg;
      QCOMPARE(image.pixelColor(0, 0), background);
    }
  }

  void dice_follow_the_update() {
    TableScreen client;
    client.show(game_update({6, 0, 3, 1, 2}, 1, "Anna", {}, {true, false, false, true, false}));
    const int values[] = {6, 0, 3, 1, 2};
    const bool held[] = {true, false, false, true, false};
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(client.table->dice()[i]->value(), values[i]);
      QCOMPARE(client.table->dice()[i]->held(), held[i]);
    }
    QCOMPARE(snapshot(client.table->dice()[0]).pixelColor(30, 10), kPink);
    QCOMPARE(snapshot(client.table->dice()[1]).pixelColor(30, 10), kWhite);
  }

  // Each die is a toggle button for a screen reader: its name says position,
  // value and hold, its state whether it is held.
  void accessible_dice_data() {
    QTest::addColumn<std::vector<int>>("values");
    QTest::addColumn<std::vector<bool>>("held");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("nothing rolled")
        << std::vector<int>{0, 0, 0, 0, 0} << std::vector<bool>{false, false, false, false, false}
        << QStringList{"Würfel 1: leer", "Würfel 2: leer", "Würfel 3: leer", "Würfel 4: leer", "Würfel 5: leer"};
    QTest::newRow("two held")
        << std::vector<int>{6, 5, 3, 1, 2} << std::vector<bool>{true, true, false, false, false}
        << QStringList{"Würfel 1: 6, gehalten", "Würfel 2: 5, gehalten", "Würfel 3: 3", "Würfel 4: 1",
                       "Würfel 5: 2"};
    QTest::newRow("all held")
        << std::vector<int>{4, 4, 4, 4, 4} << std::vector<bool>{true, true, true, true, true}
        << QStringList{"Würfel 1: 4, gehalten", "Würfel 2: 4, gehalten", "Würfel 3: 4, gehalten",
                       "Würfel 4: 4, gehalten", "Würfel 5: 4, gehalten"};
  }

  void accessible_dice() {
    QFETCH(std::vector<int>, values);
    QFETCH(std::vector<bool>, held);
    QFETCH(QStringList, names);
    TableScreen client;
    // An earlier state first: the names must follow the refresh.
    client.show(game_update({1, 2, 3, 4, 6}, 2, "Anna", {}, {false, true, false, true, true}));
    client.show(game_update(values, 1, "Anna", {}, held));
    for (int i = 0; i < 5; ++i) {
      QAccessibleInterface* die = accessible(client.table->dice()[i]);
      QCOMPARE(die->text(QAccessible::Name), names[i]);
      QCOMPARE(die->role(), QAccessible::Button);
      QVERIFY(die->state().checkable);
      QCOMPARE(bool(die->state().checked), bool(held[i]));
    }
  }

  // A screen reader's press on a die is a click on it.
  void screen_reader_presses_a_die() {
    TableScreen client;
    client.show(game_update({1, 2, 3, 4, 5}, 2, "Anna"));
    DieCanvas* die = client.table->dice()[3];
    QSignalSpy pressed(die, &DieCanvas::pressed);
    TableSignals emitted(client.table);
    QAccessibleActionInterface* actions = accessible(die)->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(pressed.count(), 1);
    QCOMPARE(emitted.seen, QStringList{"die 3"});
  }

  // Rows: players in the order of `scores`; the current player's row marked.
  void standings_data() {
    QTest::addColumn<QString>("scores");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("totals");
    QTest::addColumn<int>("active");
    QTest::addColumn<QStringList>("spoken");  // each row's name for a screen reader

    QTest::newRow("my turn")
        << R"({"Anna": {"Einser": 3, "Chance": 20}, "Ben": {"Wurlix": 50}})" << "Anna"
        << QStringList{"🎲 Anna (Du)", "   Ben"} << QStringList{"23 Pkt.", "50 Pkt."} << 0
        << QStringList{"Anna (Du): 23 Punkte, am Zug", "Ben: 50 Punkte"};
    QTest::newRow("order of the message, not of names")
        << R"({"Zoe": {}, "Anna": {"Einser": null}, "Ben": {"Dreier": 9, "Vierer": null}})" << "Ben"
        << QStringList{"   Zoe", "   Anna (Du)", "🎲 Ben"} << QStringList{"0 Pkt.", "0 Pkt.", "9 Pkt."} << 2
        << QStringList{"Zoe: 0 Punkte", "Anna (Du): 0 Punkte", "Ben: 9 Punkte, am Zug"};
    QTest::newRow("current player without a sheet")
        << R"({"Anna": {}, "Ben": {}})" << "Carl" << QStringList{"   Anna (Du)", "   Ben"}
        << QStringList{"0 Pkt.", "0 Pkt."} << -1 << QStringList{"Anna (Du): 0 Punkte", "Ben: 0 Punkte"};
    QTest::newRow("four players")
        << R"({"Anna": {"Full House": 25}, "Ben": {}, "Carl": {"Einser": 1, "Zweier": 4}, "Dora": {"Chance": 0}})"
        << "Carl" << QStringList{"   Anna (Du)", "   Ben", "🎲 Carl", "   Dora"}
        << QStringList{"25 Pkt.", "0 Pkt.", "5 Pkt.", "0 Pkt."} << 2
        << QStringList{"Anna (Du): 25 Punkte", "Ben: 0 Punkte", "Carl: 5 Punkte, am Zug", "Dora: 0 Punkte"};
  }

  void standings() {
    QFETCH(QString, scores);
    QFETCH(QString, current);
    QFETCH(QStringList, names);
    QFETCH(QStringList, totals);
    QFETCH(int, active);
    QFETCH(QStringList, spoken);

    const Json sheets = Json::parse(scores.toStdString());
    // The refresh must replace what an earlier update showed: once rows of
    // other players (another count), once the same players with the mark on
    // another row and other totals (same count).
    Json same_players = Json::object();
    std::string other_current;
    for (const auto& [player, sheet] : sheets.items()) {
      same_players[player] = Json{{"Chance", 30}};
      if (player != current.toStdString()) other_current = player;
    }
    const std::vector<std::pair<std::string, Json>> earlier{
        {"X", Json{{"X", Json::object()}, {"Y", Json::object()}, {"Z", Json::object()}, {"W", Json::object()},
                   {"V", Json::object()}}},
        {other_current, same_players}};
    for (const auto& [earlier_current, earlier_scores] : earlier) {
      TableScreen client;
      client.show(game_update({0, 0, 0, 0, 0}, 3, earlier_current, earlier_scores));
      client.show(game_update({0, 0, 0, 0, 0}, 3, current.toStdString(), sheets));

      const auto rows = client.table->standings()->findChildren<QFrame*>("standings_row", Qt::FindDirectChildrenOnly);
      QCOMPARE(rows.size(), names.size());
      for (int i = 0; i < rows.size(); ++i) {
        auto* name = rows[i]->findChild<QLabel*>("standings_name");
        auto* total = rows[i]->findChild<QLabel*>("standings_total");
        QCOMPARE(name->text(), names[i]);
        QCOMPARE(total->text(), totals[i]);
        QCOMPARE(name->font().bold(), i == active);
        QVERIFY(total->font().bold());
        const QImage image = snapshot(rows[i]);
        QCOMPARE(image.pixelColor(1, 1), i == active ? kActiveRow : kCardBg);
        QVERIFY(has_pixel(image, i == active ? kGreen : kText));
        QVERIFY(!has_pixel(image, i == active ? kText : kGreen));
        // Rows are stacked top to bottom in message order.
        if (i > 0) QVERIFY(rows[i]->y() > rows[i - 1]->y());
        // A screen reader hears each row as an item of a list.
        QAccessibleInterface* row = accessible(rows[i]);
        QCOMPARE(row->text(QAccessible::Name), spoken[i]);
        QCOMPARE(row->role(), QAccessible::ListItem);
        QVERIFY(!row->state().invisible);
      }
      QAccessibleInterface* list = accessible(client.table->standings());
      QCOMPARE(list->role(), QAccessible::List);
      QCOMPARE(list->text(QAccessible::Name), QString("Live-Punktestand"));
      QCOMPARE(list->childCount(), names.size());
    }
  }

  // The host's table on their turn after a roll, here without a chat panel:
  // each click says what the player did through exactly one signal. Keys:
  // tst_table_keys.
  void clicks_data() {
    QTest::addColumn<QString>("target");  // object name
    QTest::addColumn<QString>("signalled");
    QTest::newRow("die") << "die_2" << "die 2";
    QTest::newRow("roll button") << "roll_button" << "roll";
    QTest::newRow("category") << "score_button:Full House" << "category Full House";
    QTest::newRow("highscores") << "highscores_button" << "highscores";
    QTest::newRow("restart") << "restart_button" << "restart";
    QTest::newRow("end") << "end_button" << "end";
  }

  void clicks() {
    QFETCH(QString, target);
    QFETCH(QString, signalled);
    TableScreen screen("Anna", true, false);
    QVERIFY(!screen.find<QWidget>("chat_panel"));
    screen.show(game_update({3, 3, 3, 5, 5}, 2, "Anna"));
    TableSignals emitted(screen.table);
    auto* widget = screen.table->findChild<QWidget*>(target);
    QVERIFY2(widget, qPrintable(target));
    if (qobject_cast<QPushButton*>(widget))
      QTest::mouseClick(widget, Qt::LeftButton);
    else
      QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(30, 30));
    QCOMPARE(emitted.seen, QStringList{signalled});
  }

  // --- the controller's part: it builds the table and refreshes it with every update

  void highscores_button_opens_the_highscores() {
    Client client;
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Ben"));
    QVERIFY(!client.find<QWidget>("highscore_window"));
    QTest::mouseClick(client.find<QPushButton>("highscores_button"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("highscore_window"), 2000);
    QVERIFY(client.find<QWidget>("highscore_window")->isVisible());
  }

  void updates_keep_the_table_and_its_standings_current() {
    Client client;
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Anna"));
    const Json scores{{"Anna", {{"Chance", 17}}}, {"Ben", Json::object()}};
    client.gui.handle_network_message(game_update({0, 0, 0, 0, 0}, 3, "Ben", scores));
    const auto rows = client.find<QWidget>("leaderboard_container")->findChildren<QFrame*>("standings_row");
    QCOMPARE(texts_of({rows[0]->findChild<QLabel*>("standings_name"), rows[0]->findChild<QLabel*>("standings_total")}),
             (QStringList{"   Anna (Du)", "17 Pkt."}));
    QCOMPARE(client.find<QPushButton>("score_button:Chance")->text(), QString("17"));
    QCOMPARE(client.find<QLabel>("turn_label")->text(), QString("Am Zug: Ben"));
  }
};

QTEST_MAIN(TestGameTable)
#include "tst_game_table.moc"
