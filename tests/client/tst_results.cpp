#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "client/screens/result_windows.hpp"
#include "client/screens/secondary_window.hpp"
#include "client/shell/wurlix_client_gui.hpp"
#include "tests/support/widgets.hpp"

using wurlix::Json;
using wurlix::HighscoreWindow;
using wurlix::ResultWindow;
using wurlix::WurlixClientGUI;
using wurlix::test::count_windows;
using wurlix::test::find_window;
using wurlix::test::labels_in_order;
using wurlix::test::text_color;
namespace protocol = wurlix::protocol;
namespace test = wurlix::test;

class TestResults : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    root_ = new QWidget;
    gui_ = new WurlixClientGUI(root_);
    root_->show();
  }
  void cleanup() {
    delete gui_;
    delete root_;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void highscore_window_frame() {
    show_highscores("[]");
    QWidget* window = find_window("highscore_window");
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QString("🏆 Highscore-Liste (Top 10)"));
    QCOMPARE(window->size(), QSize(450, 420));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QCOMPARE(window->parentWidget(), root_.data());
    QVERIFY(window->findChild<QLabel*>("no_highscores"));
    QVERIFY(!window->findChild<QLabel*>("rank_1"));
  }

  void highscore_rows_data() {
    QTest::addColumn<QByteArray>("highscores");
    QTest::addColumn<QStringList>("marks");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("scores");
    QTest::newRow("four with medals")
        << QByteArray(R"([{"name":"Anna","score":300},{"name":"Bo","score":250},)"
                      R"({"name":"Cem","score":200},{"name":"Dana","score":150}])")
        << QStringList{"🥇", "🥈", "🥉", "4."} << QStringList{"Anna", "Bo", "Cem", "Dana"}
        << QStringList{"300 Pkt.", "250 Pkt.", "200 Pkt.", "150 Pkt."};
    QTest::newRow("missing fields take defaults")
        << QByteArray(R"([{"score":12},{"name":"Eve"}])") << QStringList{"🥇", "🥈"}
        << QStringList{"Unbekannt", "Eve"} << QStringList{"12 Pkt.", "0 Pkt."};
    QTest::newRow("order as received, not sorted")
        << QByteArray(R"([{"name":"Low","score":5},{"name":"High","score":99}])")
        << QStringList{"🥇", "🥈"} << QStringList{"Low", "High"} << QStringList{"5 Pkt.", "99 Pkt."};
  }

  void highscore_rows() {
    QFETCH(QByteArray, highscores);
    QFETCH(QStringList, marks);
    QFETCH(QStringList, names);
    QFETCH(QStringList, scores);
    show_highscores(highscores);
    QWidget* window = find_window("highscore_window");
    QVERIFY(window);
    QVERIFY(!window->findChild<QLabel*>("no_highscores"));
    QCOMPARE(labels_in_order(window, "rank_"), marks);
    QCOMPARE(labels_in_order(window, "name_"), names);
    QCOMPARE(labels_in_order(window, "score_"), scores);
    for (int rank = 1; rank <= marks.size(); ++rank) {
      auto* mark = window->findChild<QLabel*>(QString("rank_%1").arg(rank));
      QCOMPARE(text_color(mark), rank <= 3 ? test::kYellow : test::kText);
      QCOMPARE(text_color(window->findChild<QLabel*>(QString("score_%1").arg(rank))), test::kGreen);
    }
  }

  void long_highscore_list_scrolls() {
    Json list = Json::array();
    for (int i = 0; i < 50; ++i) list.push_back(Json{{"name", "P" + std::to_string(i)}, {"score", 500 - i}});
    show_highscores(QByteArray::fromStdString(list.dump()));
    QWidget* window = find_window("highscore_window");
    QVERIFY(window);
    QCOMPARE(labels_in_order(window, "name_").size(), 50);
    auto* last = window->findChild<QLabel*>("name_50");
    QCOMPARE(last->text(), QString("P49"));
    auto* scroll = window->findChild<QScrollArea*>("scroll");
    QVERIFY(scroll);
    QTRY_VERIFY_WITH_TIMEOUT(scroll->verticalScrollBar()->maximum() > 0, 2000);
    // Each row keeps its natural height instead of being squeezed to fit.
    QVERIFY(last->height() >= last->sizeHint().height());
  }

  void game_over_data() {
    QTest::addColumn<QByteArray>("results");
    QTest::addColumn<bool>("host");
    QTest::addColumn<QString>("winner");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("totals");
    QTest::newRow("sorted by total")
        << QByteArray(R"({"Anna":{"total":180},"Bo":{"total":240},"Cem":{"total":90},"Dana":{"total":120}})")
        << false << "Bo" << QStringList{"🥇 Bo", "🥈 Anna", "🥉 Dana", "4. Cem"}
        << QStringList{"240 Pkt.", "180 Pkt.", "120 Pkt.", "90 Pkt."};
    QTest::newRow("tie keeps message order")
        << QByteArray(R"({"Zed":{"total":200},"Amy":{"total":200},"Kim":{"total":250}})") << true << "Kim"
        << QStringList{"🥇 Kim", "🥈 Zed", "🥉 Amy"} << QStringList{"250 Pkt.", "200 Pkt.", "200 Pkt."};
    QTest::newRow("tie for first names the earlier")
        << QByteArray(R"({"Zed":{"total":200,"upper":50,"bonus":0},"Amy":{"total":200}})") << false << "Zed"
        << QStringList{"🥇 Zed", "🥈 Amy"} << QStringList{"200 Pkt.", "200 Pkt."};
    QTest::newRow("empty") << QByteArray("{}") << true << "Unbekannt" << QStringList{} << QStringList{};
    QTest::newRow("names are not markup")
        << QByteArray(R"({"<b>Bo</b>":{"total":3}})") << false << "<b>Bo</b>"
        << QStringList{"🥇 <b>Bo</b>"} << QStringList{"3 Pkt."};
  }

  void game_over() {
    QFETCH(QByteArray, results);
    QFETCH(bool, host);
    QFETCH(QString, winner);
    QFETCH(QStringList, names);
    QFETCH(QStringList, totals);
    ResultWindow* window = show_results(results, host);
    QCOMPARE(find_window("game_over_window"), window);
    QCOMPARE(window->windowTitle(), QString("🎉 Runden-Ergebnis"));
    QCOMPARE(window->size(), QSize(420, 480));
    QCOMPARE(window->findChild<QLabel*>("winner")->text(), "👑 Gewinner: " + winner + " 👑");
    QCOMPARE(labels_in_order(window, "result_name_"), names);
    QCOMPARE(labels_in_order(window, "result_total_"), totals);
    QCOMPARE(window->findChild<QLabel*>("winner")->textFormat(), Qt::PlainText);
    if (!names.isEmpty()) {
      QCOMPARE(text_color(window->findChild<QLabel*>("result_name_1")), test::kGreen);
      QVERIFY(window->findChild<QLabel*>("result_name_1")->font().bold());
    }
    if (names.size() > 1) {
      QCOMPARE(text_color(window->findChild<QLabel*>("result_name_2")), test::kText);
      QVERIFY(!window->findChild<QLabel*>("result_name_2")->font().bold());
    }
    QCOMPARE(window->findChild<QPushButton*>("new_round_button") != nullptr, host);
    QCOMPARE(window->findChild<QPushButton*>("back_to_lobby_button") != nullptr, host);
    QCOMPARE(window->findChild<QLabel*>("waiting_label") != nullptr, !host);
    if (!host) return;
    // The host's buttons say which way the round goes, each once.
    QSignalSpy new_round(window, &ResultWindow::new_round_clicked);
    QSignalSpy lobby(window, &ResultWindow::lobby_clicked);
    QTest::mouseClick(window->findChild<QPushButton*>("new_round_button"), Qt::LeftButton);
    QCOMPARE(new_round.count(), 1);
    QCOMPARE(lobby.count(), 0);
    QTest::mouseClick(window->findChild<QPushButton*>("back_to_lobby_button"), Qt::LeftButton);
    QCOMPARE(new_round.count(), 1);
    QCOMPARE(lobby.count(), 1);
  }

  // The controller keeps the result window it opened and closes it when the
  // host decides.
  void game_over_window_is_the_controllers() {
    gui_->is_host = true;
    gui_->show_game_over_window(Json::parse(R"({"A":{"total":1}})"));
    QWidget* window = find_window("game_over_window");
    QVERIFY(window);
    QCOMPARE(gui_->game_over_win.data(), window);
  }

  void second_game_over_replaces_first() {
    const Json first = Json::parse(R"({"type":"GAME_OVER","results":{"A":{"total":1}},"highscores":[]})");
    const Json second = Json::parse(
        R"({"type":"GAME_OVER","results":{"B":{"total":2}},"highscores":[{"name":"B","score":2}]})");
    gui_->handle_network_message(first);
    gui_->handle_network_message(second);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(count_windows("game_over_window"), 1);
    QCOMPARE(gui_->game_over_win->findChild<QLabel*>("winner")->text(), QString("👑 Gewinner: B 👑"));
    QVERIFY(gui_->highscores == second["highscores"]);
  }

  // A screen reader finds the main window and each secondary window as a
  // window named by its title.
  void windows_for_screen_readers_data() {
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("title");
    QTest::newRow("main window") << "" << "Wurlix Network Deluxe";
    QTest::newRow("highscore window") << "highscore_window" << "🏆 Highscore-Liste (Top 10)";
    QTest::newRow("result window") << "game_over_window" << "🎉 Runden-Ergebnis";
  }

  void windows_for_screen_readers() {
    QFETCH(QString, window);
    QFETCH(QString, title);
    if (window == "highscore_window") show_highscores("[]");
    if (window == "game_over_window") show_results("{}", false);
    QWidget* widget = window.isEmpty() ? root_.data() : find_window(window);
    QVERIFY(widget);
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(spoken);
    QCOMPARE(spoken->role(), QAccessible::Window);
    QCOMPARE(spoken->text(QAccessible::Name), title);
    QVERIFY(!spoken->state().invisible);
    // Each is a top-level object of the application, where screen readers look.
    QVERIFY(QAccessible::queryAccessibleInterface(qApp)->indexOfChild(spoken) >= 0);
  }

  void grab_passes_to_later_window_and_is_released() {
    auto* probe = new QPushButton("probe", root_);
    probe->show();
    QSignalSpy clicks(probe, &QPushButton::clicked);

    gui_->show_highscore_window();
    QWidget* scores = find_window("highscore_window");
    QCOMPARE(wurlix::ui::input_grab_window(root_), scores);
    QTest::mouseClick(probe, Qt::LeftButton);
    QCOMPARE(clicks.count(), 0);

    gui_->is_host = true;
    gui_->show_game_over_window(Json::object());
    QWidget* results = find_window("game_over_window");
    QCOMPARE(wurlix::ui::input_grab_window(root_), results);
    auto* restart = results->findChild<QPushButton*>("new_round_button");
    QSignalSpy restart_clicks(restart, &QPushButton::clicked);
    QTest::mouseClick(restart, Qt::LeftButton);
    QCOMPARE(restart_clicks.count(), 1);  // the grab holder takes input

    // The result window closed itself; the highscore window is still open but
    // holds no grab, so the main window takes input again.
    QTRY_VERIFY_WITH_TIMEOUT(!gui_->game_over_win, 2000);
    QVERIFY(scores->isVisible());
    QCOMPARE(wurlix::ui::input_grab_window(root_), nullptr);
    QTest::mouseClick(probe, Qt::LeftButton);
    QCOMPARE(clicks.count(), 1);
  }

 private:
  // The windows as the controller opens them, from what the server sent.
  void show_highscores(const QByteArray& highscores) {
    (new HighscoreWindow(wurlix::ui::make_palette(), root_,
                         protocol::read_highscores(Json::parse(highscores.toStdString()))))
        ->show();
  }
  ResultWindow* show_results(const QByteArray& results, bool host) {
    auto* window = new ResultWindow(wurlix::ui::make_palette(), root_,
                                    protocol::read_results(Json::parse(results.toStdString())), host);
    window->show();
    return window;
  }

  QPointer<QWidget> root_;
  WurlixClientGUI* gui_ = nullptr;
};

QTEST_MAIN(TestResults)
#include "tst_results.moc"
