// Two real clients play a whole game on the real wurlix-server, by clicks:
// connect, lobby, start, rolls, holds, all thirteen categories each, the
// result window with the right totals and winner, highscores, a new round.
#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "client/screens/die_canvas.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "core/rules/rules.hpp"
#include "tests/support/server_process.hpp"

using wurlix::Json;
using wurlix::WurlixClientGUI;

namespace {

struct Player {
  QWidget root;
  WurlixClientGUI gui{&root};
  Player() { root.show(); }
};

bool my_turn(const Player& p) {
  return p.gui.game_data.is_object() && p.gui.game_data["current_player"] == p.gui.my_name;
}

int rolls_left(const Player& p) { return p.gui.game_data["rolls_left"].get<int>(); }

// Final total as the server must compute it: the sheet plus 35 for 63 or more above.
long long expected_total(const Json& sheet) {
  long long total = 0, upper = 0;
  for (int i = 0; i < wurlix::kCategoryCount; ++i) {
    const Json& v = sheet[std::string(wurlix::kCategories[i])];
    total += v.get<long long>();
    if (i < wurlix::kUpperCategoryCount) upper += v.get<long long>();
  }
  return total + (upper >= wurlix::kUpperBonusThreshold ? wurlix::kUpperBonus : 0);
}

}  // namespace

class TestE2eGame : public QObject {
  Q_OBJECT

 private slots:
  // The chat commands from the client's own chat: the host adds a computer
  // player and asks for help; the answers appear in the chat as "Server".
  void commands_from_the_chat() {
    wurlix::testing::ServerProcess server({"--highscores", ":memory:", "--seed", "7", "--bot-delay-ms", "0"});
    WurlixClientGUI::server_port = static_cast<quint16>(server.port());
    Player anna;
    anna.gui.ip_entry->setText("127.0.0.1");
    anna.gui.name_entry->setText("Anna");
    QTest::mouseClick(anna.root.findChild<QPushButton*>("connect_button"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.chat_display, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.chat_display->toPlainText().contains("Server: Willkommen, Anna! Du bist Host"),
                             5000);

    const auto type = [&](const QString& text) {
      anna.gui.chat_entry->setText(text);
      QTest::keyClick(anna.gui.chat_entry, Qt::Key_Return);
    };
    type("/bot leicht");
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.lobby_list_label->text().contains("Bot 1"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(
        anna.gui.chat_display->toPlainText().contains("Server: Bot 1 (leicht) sitzt jetzt mit am Tisch."), 5000);
    QVERIFY(!anna.gui.chat_display->toPlainText().contains("Anna: /bot"));

    QTest::mouseClick(anna.gui.start_game_btn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.main_game_loaded && anna.gui.chat_display, 5000);
    type("/hilfe");
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.chat_display->toPlainText().contains("/tipp nennt den besten Zug"), 5000);
  }

  void whole_game() {
    wurlix::testing::ServerProcess server({"--highscores", ":memory:", "--seed", "7"});
    WurlixClientGUI::server_port = static_cast<quint16>(server.port());
    Player anna, ben;
    for (auto [p, name] : {std::pair{&anna, "Anna"}, std::pair{&ben, "Ben"}}) {
      p->gui.ip_entry->setText("127.0.0.1");
      p->gui.name_entry->setText(name);
      QTest::mouseClick(p->root.findChild<QPushButton*>("connect_button"), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(p->gui.lobby_frame, 5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(ben.gui.lobby_list_label &&
                                 ben.gui.lobby_list_label->text().contains("• Anna (Host)"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.start_game_btn && anna.gui.start_game_btn->isEnabled(), 5000);
    QVERIFY(!ben.gui.start_game_btn->isEnabled());
    QTest::mouseClick(anna.gui.start_game_btn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.main_game_loaded && ben.gui.main_game_loaded, 5000);

    Json last_scores;
    for (int turn = 0; turn < 2 * wurlix::kCategoryCount; ++turn) {
      QTRY_VERIFY_WITH_TIMEOUT(my_turn(anna) || my_turn(ben), 5000);
      Player& p = my_turn(anna) ? anna : ben;
      QTRY_VERIFY_WITH_TIMEOUT(!p.gui.is_animating && rolls_left(p) == 3 && p.gui.roll_btn->isEnabled(), 5000);
      QTest::mouseClick(p.gui.roll_btn, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(rolls_left(p) == 2 && !p.gui.is_animating, 5000);

      // Hold the first die and roll again: it must keep its value.
      const int kept = p.gui.game_data["dice_values"][0].get<int>();
      QTest::mousePress(p.gui.dice_canvases[0], Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(p.gui.game_data["dice_held"][0].get<bool>(), 5000);
      QTest::mouseClick(p.gui.roll_btn, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(rolls_left(p) == 1 && !p.gui.is_animating, 5000);
      QCOMPARE(p.gui.game_data["dice_values"][0].get<int>(), kept);

      // Enter the first open category; the preview on its button is what the sheet gets.
      QPushButton* button = nullptr;
      std::string category;
      for (const auto& name : p.gui.categories)
        if (p.gui.score_buttons.at(name)->isEnabled()) {
          button = p.gui.score_buttons.at(name);
          category = name;
          break;
        }
      QVERIFY(button);
      const QString preview = button->text();
      const std::string me = p.gui.my_name;
      QTest::mouseClick(button, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(p.gui.game_data["scores"][me][category].is_number_integer(), 5000);
      QCOMPARE("+" + QString::number(p.gui.game_data["scores"][me][category].get<int>()), preview);
      last_scores = p.gui.game_data["scores"];
    }

    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.game_over_win && ben.gui.game_over_win, 10000);
    const long long anna_total = expected_total(last_scores["Anna"]);
    const long long ben_total = expected_total(last_scores["Ben"]);
    const QString winner = ben_total > anna_total ? "Ben" : "Anna";
    for (Player* p : {&anna, &ben}) {
      QWidget* window = p->gui.game_over_win;
      QCOMPARE(window->findChild<QLabel*>("winner")->text(), "👑 Gewinner: " + winner + " 👑");
      const QString first = winner == "Anna" ? QString::number(anna_total) : QString::number(ben_total);
      QCOMPARE(window->findChild<QLabel*>("result_total_1")->text(), first + " Pkt.");
      // Both totals reach the highscores.
      QCOMPARE(p->gui.highscores.size(), std::size_t{2});
    }
    QVERIFY(ben.gui.game_over_win->findChild<QLabel*>("waiting_label"));

    // The host starts a new round from the result window: the table stays, the sheets are empty.
    QTest::mouseClick(anna.gui.game_over_win->findChild<QPushButton*>("new_round_button"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!anna.gui.game_over_win && !ben.gui.game_over_win, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(anna.gui.game_data["scores"]["Anna"]["Chance"].is_null(), 5000);
    QVERIFY(anna.gui.main_game_loaded && ben.gui.main_game_loaded);
    QCOMPARE(anna.gui.score_buttons.at("Chance")->text(), QString("-"));
  }
};

QTEST_MAIN(TestE2eGame)
#include "tst_e2e_game.moc"
