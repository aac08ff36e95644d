// The end of a game as a client sees it over a real connection: the result
// window on top of the table, the win cue, and every way the window closes.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/support/client_harness.hpp"

using wurlix::ClientSoundManager;
using wurlix::testing::ClientHarness;

namespace {

// Drives a real client through a scripted game, then checks the result window. Before each test
// and each data row, init connects as Anna, shows the table and ends the game, so every test
// starts with the window open. These messages name Anna as host, so she gets the host's buttons
// unless a test sends another update.
const QByteArray kUpdate =
    R"({"type": "GAME_UPDATE", "host": "Anna", "highscores": [], "dice_values": [0, 0, 0, 0, 0],)"
    R"( "dice_held": [false, false, false, false, false], "rolls_left": 3, "current_player": "Anna",)"
    R"( "scores": {"Anna": {}, "Ben": {}}})";
const QByteArray kGameOver =
    R"({"type": "GAME_OVER", "results": {"Anna": {"total": 201}, "Ben": {"total": 240}},)"
    R"( "highscores": [{"name": "Ben", "score": 240}, {"name": "Anna", "score": 201}]})";

}  // namespace

class TestGameOver : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    h_ = std::make_unique<ClientHarness>();
    // Hooked up before connecting, so that no cue set off by the messages below is missed.
    h_->gui->sounds.on_cue = [this](ClientSoundManager::Cue cue) { cues_.push_back(cue); };
    QVERIFY(h_->connect("Anna"));
    h_->send_line(R"({"type": "WELCOME", "assigned_name": "Anna"})");
    h_->send_line(kUpdate);
    QTRY_VERIFY_WITH_TIMEOUT(h_->gui->main_game_loaded, 5000);
    h_->send_line(kGameOver);
    QTRY_VERIFY_WITH_TIMEOUT(h_->gui->game_over_win, 5000);
  }
  void cleanup() {
    // The harness goes first because its callback writes to cues_; a cue during teardown is then
    // still cleared.
    h_.reset();
    cues_.clear();
  }

  void opens_on_top_of_the_table_with_win_cue() {
    QVERIFY(h_->gui->main_game_loaded);
    QVERIFY(h_->gui->roll_btn);
    QVERIFY(h_->gui->game_over_win->isVisible());
    // Ben wins with 240 against 201 although he comes second in the results and is not the local
    // player.
    QCOMPARE(h_->gui->game_over_win->findChild<QLabel*>("winner")->text(), QString("👑 Gewinner: Ben 👑"));
    QCOMPARE(cues_.back(), ClientSoundManager::Cue::win);
    // The update carried an empty list, so two entries can only come from the GAME_OVER message.
    QCOMPARE(h_->gui->highscores.size(), std::size_t{2});
    QCOMPARE(h_->gui->highscores[0]["name"].get<std::string>(), std::string("Ben"));
  }

  void closes_on_next_game_update() {
    // QPointer turns null when the window is deleted, so the check below accepts a hidden window
    // as well as a destroyed one.
    QPointer<QWidget> window = h_->gui->game_over_win;
    h_->send_line(kUpdate);
    QTRY_VERIFY_WITH_TIMEOUT(!window || !window->isVisible(), 5000);
    QVERIFY(h_->gui->main_game_loaded);
  }

  void closes_on_return_to_lobby() {
    QPointer<QWidget> window = h_->gui->game_over_win;
    h_->send_line(R"({"type": "RETURN_TO_LOBBY"})");
    QTRY_VERIFY_WITH_TIMEOUT(h_->gui->lobby_frame, 5000);
    // Checked without waiting: the window must already be gone once the lobby is up.
    QVERIFY(!window || !window->isVisible());
    QVERIFY(!h_->gui->main_game_loaded);
  }

  void host_buttons_send_and_close_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("action");
    QTest::newRow("new round") << "new_round_button" << QByteArray(R"({"action": "RESTART_GAME"})");
    QTest::newRow("lobby") << "back_to_lobby_button" << QByteArray(R"({"action": "RETURN_TO_LOBBY"})");
  }

  void host_buttons_send_and_close() {
    QFETCH(QString, button);
    QFETCH(QByteArray, action);
    QPointer<QWidget> window = h_->gui->game_over_win;
    auto* b = window->findChild<QPushButton*>(button);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
    QVERIFY(h_->server.wait_for_received("Anna\n" + action + "\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!window, 5000);
  }

  void non_host_waits() {
    // Works on a copy, as replace edits in place. Matching the key too leaves current_player as
    // Anna.
    h_->send_line(QByteArray(kUpdate).replace(R"("host": "Anna")", R"("host": "Ben")"));
    h_->send_line(kGameOver);
    // Waits for the label because the window from init may still be open at the first poll.
    QTRY_VERIFY_WITH_TIMEOUT(h_->gui->game_over_win &&
                                 h_->gui->game_over_win->findChild<QLabel*>("waiting_label"),
                             5000);
    QVERIFY(!h_->gui->game_over_win->findChild<QPushButton*>("new_round_button"));
  }

 private:
  std::unique_ptr<ClientHarness> h_;
  std::vector<ClientSoundManager::Cue> cues_;
};

QTEST_MAIN(TestGameOver)
#include "tst_game_over.moc"
