// Keyboard play on the game table, built on its own with its chat panel: what
// each key signals, that keys typed into the chat stay text, the Tab order,
// Space on the focused button, where the focus goes when the game disables
// the focused button, and that a secondary window holding the input grab
// keeps the keys from the table. What the controller sends for each signal is
// tested in tst_game_play.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "client/screens/result_windows.hpp"
#include "core/rules/rules.hpp"
#include "tests/support/keyboard.hpp"
#include "tests/support/screens.hpp"

using namespace wurlix;
using namespace wurlix::test;

namespace {

QPushButton* category_button(const TableScreen& screen, std::string_view name) {
  return screen.find<QPushButton>("score_button:" + QString::fromUtf8(name.data(), name.size()));
}

// Presses Tab until `target` has the focus; false when forty presses do not
// get there.
bool tab_to(TableScreen& screen, QWidget* target) {
  for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i) press_key(&screen.root, Qt::Key_Tab);
  return QApplication::focusWidget() == target;
}

// Tabs through the window once round; the object names in focus order.
QStringList tab_round(TableScreen& screen) {
  QStringList names;
  for (int i = 0; i < 40; ++i) {
    press_key(&screen.root, Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    const QString name = focus ? focus->objectName() : "<none>";
    if (names.contains(name)) break;
    names << name;
  }
  return names;
}

}  // namespace

class TestTableKeys : public QObject {
  Q_OBJECT

 private slots:
  void keys_data() {
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("signalled");
    QTest::newRow("1 holds the first die") << QStringList{"1"} << "Anna" << QStringList{"die 0"};
    QTest::newRow("5 holds the last die") << QStringList{"5"} << "Anna" << QStringList{"die 4"};
    QTest::newRow("keypad 3") << QStringList{"keypad 3"} << "Anna" << QStringList{"die 2"};
    QTest::newRow("all five in turn") << QStringList{"2", "4", "3"} << "Anna"
                                      << QStringList{"die 1", "die 3", "die 2"};
    QTest::newRow("6 and 0 are no dice") << QStringList{"6", "0"} << "Anna" << QStringList{};
    QTest::newRow("w rolls") << QStringList{"w"} << "Anna" << QStringList{"roll"};
    QTest::newRow("shift w rolls") << QStringList{"shift w"} << "Anna" << QStringList{"roll"};
    QTest::newRow("two quick rolls") << QStringList{"w", "w"} << "Anna" << QStringList{"roll", "roll"};
    // As with the mouse: the roll button is disabled on another's turn, a
    // die still signals and the server decides.
    QTest::newRow("w on another's turn") << QStringList{"w"} << "Ben" << QStringList{};
    QTest::newRow("1 on another's turn") << QStringList{"1"} << "Ben" << QStringList{"die 0"};
  }

  void keys() {
    QFETCH(QStringList, keys);
    QFETCH(QString, current);
    QFETCH(QStringList, signalled);
    TableScreen screen;
    screen.show(game_update({2, 3, 4, 5, 6}, 2, current.toStdString()));
    TableSignals emitted(screen.table);
    QVERIFY(activate(&screen.root));
    for (const QString& key : keys) press_written_key(&screen.root, key);
    QCOMPARE(emitted.seen, signalled);
  }

  // Keys typed into the chat entry are text, whatever they do elsewhere.
  void keys_in_the_chat_entry_are_text() {
    TableScreen screen;
    screen.show(game_update({2, 3, 4, 5, 6}, 2, "Anna"));
    TableSignals emitted(screen.table);
    QVERIFY(activate(&screen.root));
    screen.chat->entry()->setFocus();
    for (const char* key : {"1", "w", "5", "shift w", "keypad 3"}) press_written_key(&screen.root, key);
    QCOMPARE(screen.chat->entry()->text(), QString("1w5w3"));  // QTest types a shifted letter in lower case
    QCOMPARE(emitted.seen, QStringList{});
  }

  // Tab visits the header buttons, the roll button, the chat and the open
  // categories; Space presses the focused button.
  void tab_and_space() {
    TableScreen screen("Anna", true);
    // Einser and Chance are entered.
    const Json scores{{"Anna", {{"Einser", 3}, {"Chance", 20}}}, {"Ben", Json::object()}};
    screen.show(game_update({2, 3, 4, 5, 6}, 2, "Anna", scores));
    TableSignals emitted(screen.table);
    QVERIFY(activate(&screen.root));
    QStringList expected{"highscores_button", "restart_button", "end_button", "roll_button", "chat_display",
                         "chat_entry"};
    for (auto name : kCategories)
      if (name != "Einser" && name != "Chance") expected << "score_button:" + QString::fromUtf8(name.data(), name.size());
    QStringList round = tab_round(screen);
    // The round may start anywhere in the cycle.
    if (const qsizetype at = round.indexOf("highscores_button"); at > 0) round = round.mid(at) + round.mid(0, at);
    QCOMPARE(round.join(' '), expected.join(' '));

    QVERIFY(tab_to(screen, category_button(screen, "Große Straße")));
    press_key(&screen.root, Qt::Key_Space);
    QCOMPARE(emitted.seen, QStringList{"category Große Straße"});
    // The roll button takes Space as well.
    QVERIFY(tab_to(screen, screen.table->roll_button()));
    press_key(&screen.root, Qt::Key_Space);
    QCOMPARE(emitted.seen, (QStringList{"category Große Straße", "roll"}));
  }

  // A focused button that the game disables hands the focus on to the next
  // one; it must not land in the chat entry, where the next key would be text.
  void focus_stays_out_of_the_chat() {
    TableScreen screen;
    screen.show(game_update({2, 3, 4, 5, 6}, 2, "Anna"));
    TableSignals emitted(screen.table);
    QVERIFY(activate(&screen.root));
    // The roll button, disabled by the roll animation after it was pressed.
    QVERIFY(tab_to(screen, screen.table->roll_button()));
    press_key(&screen.root, Qt::Key_Space);
    const Json rolled = game_update({2, 3, 4, 5, 5}, 1, "Anna");
    screen.table->show_roll_step(protocol::read_table(rolled));
    screen.show(rolled);
    press_written_key(&screen.root, "3");
    // A category, disabled when the turn passes.
    QVERIFY(tab_to(screen, category_button(screen, "Chance")));
    press_key(&screen.root, Qt::Key_Space);
    screen.show(game_update({0, 0, 0, 0, 0}, 3, "Ben", {{"Anna", {{"Chance", 19}}}, {"Ben", Json::object()}}));
    press_written_key(&screen.root, "4");
    QCOMPARE(screen.chat->entry()->text(), QString());
    QCOMPARE(emitted.seen, (QStringList{"roll", "die 2", "category Chance", "die 3"}));
  }

  // While a secondary window holds the input grab, the table's keys do nothing.
  void keys_wait_for_the_secondary_window() {
    TableScreen screen;
    screen.show(game_update({2, 3, 4, 5, 6}, 2, "Anna"));
    TableSignals emitted(screen.table);
    (new HighscoreWindow(ui::make_palette(), &screen.root, {}))->show();
    QVERIFY(activate(&screen.root));
    press_written_key(&screen.root, "1");
    press_written_key(&screen.root, "w");
    QCOMPARE(emitted.seen, QStringList{});
  }

  void roll_button_names_its_key() {
    TableScreen screen;
    QCOMPARE(screen.table->roll_button()->toolTip(), QString("Würfeln (Taste W)"));
  }
};

QTEST_MAIN(TestTableKeys)
#include "tst_table_keys.moc"
