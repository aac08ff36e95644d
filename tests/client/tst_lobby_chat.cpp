// The connect and lobby screens and the chat panel, each built on its own:
// what they show and signal. Then the controller against a scripted server:
// the window, what it does with lobby and chat messages and with what the
// screens signal, and the modal boxes of server messages.
#include <algorithm>
#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include "client/screens/chat_panel.hpp"
#include "client/screens/connect_screen.hpp"
#include "client/screens/lobby_screen.hpp"
#include "core/protocol/messages.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/gui_access.hpp"
#include "tests/support/modal_boxes.hpp"
#include "tests/support/widgets.hpp"

using wurlix::Json;
using wurlix::WurlixClientGUITest;
using wurlix::testing::BoxAnswerer;
using wurlix::testing::ClientHarness;

namespace {

QString lobby_text(const ClientHarness& h) {
  return h.gui->lobby_list_label ? h.gui->lobby_list_label->text() : QString("<gone>");
}

// A chat panel on its own, at the size it asks for.
struct ChatAlone {
  wurlix::ChatPanel panel{wurlix::ui::make_palette(), nullptr};
  ChatAlone() {
    panel.resize(panel.sizeHint());
    panel.show();
  }
  QString text() const { return panel.display()->toPlainText(); }
};

}  // namespace

class TestLobbyChat : public QObject {
  Q_OBJECT

 private slots:
  // the screens on their own
  void connect_screen();
  void lobby_lists_players_data();
  void lobby_lists_players();
  void lobby_screen_signals_its_buttons();
  void chat_panel_sends_trimmed_lines_data();
  void chat_panel_sends_trimmed_lines();
  void chat_panel_shows_lines();
  void chat_panel_is_read_only();
  void chat_wraps_long_words_data();
  void chat_wraps_long_words();

  // the controller
  void window_and_connect_screen();
  void lobby_update_data();
  void lobby_update();
  void start_button();
  void chat_send_data();
  void chat_send();
  void chat_receive();
  void chat_is_per_panel();
  void error_box_then_connect_screen();
  void screen_change_closes_secondary_windows_data();
  void screen_change_closes_secondary_windows();
  void error_text_is_not_markup();
  void game_ended_box_then_lobby();
  void messages_wait_while_a_box_is_open();
  void a_drained_box_stops_the_draining();
};

// The form comes filled in; the click is signalled once control is back in
// the event loop, since the connect replaces the screen and its button.
void TestLobbyChat::connect_screen() {
  QWidget root;
  auto* screen = new wurlix::ConnectScreen(wurlix::ui::make_palette(), &root);
  root.show();
  QCOMPARE(screen->address_entry()->text(), WURLIX_DEFAULT_SERVER_HOST);
  QCOMPARE(screen->name_entry()->text(), "Spieler 1");
  QSignalSpy clicks(screen, &wurlix::ConnectScreen::connect_clicked);
  QTest::mouseClick(screen->findChild<QPushButton*>("connect_button"), Qt::LeftButton);
  QCOMPARE(clicks.count(), 0);
  QTRY_COMPARE(clicks.count(), 1);
}

void TestLobbyChat::chat_panel_sends_trimmed_lines_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("by_return");  // else by the send button
  QTest::addColumn<QStringList>("sent");
  QTest::addColumn<QString>("left_in_entry");
  QTest::newRow("return") << "  hallo  " << true << QStringList{"hallo"} << "";
  QTest::newRow("send button") << "gg" << false << QStringList{"gg"} << "";
  QTest::newRow("tab trimmed") << "  gut gemacht \t" << false << QStringList{"gut gemacht"} << "";
  QTest::newRow("umlaut as typed") << QString::fromUtf8("schön") << true << QStringList{QString::fromUtf8("schön")}
                                   << "";
  QTest::newRow("blanks send nothing") << "   " << true << QStringList{} << "   ";
  QTest::newRow("blanks by the send button") << "   " << false << QStringList{} << "   ";
  QTest::newRow("nothing typed") << "" << false << QStringList{} << "";
  QTest::newRow("nothing typed, return") << "" << true << QStringList{} << "";
}

void TestLobbyChat::chat_panel_sends_trimmed_lines() {
  QFETCH(QString, typed);
  QFETCH(bool, by_return);
  QFETCH(QStringList, sent);
  QFETCH(QString, left_in_entry);
  QWidget root;
  auto* panel = new wurlix::ChatPanel(wurlix::ui::make_palette(), &root);
  root.show();
  QSignalSpy lines(panel, &wurlix::ChatPanel::line_sent);
  panel->entry()->setText(typed);
  if (by_return)
    QTest::keyClick(panel->entry(), Qt::Key_Return);
  else
    QTest::mouseClick(panel->findChild<QPushButton*>("chat_send_button"), Qt::LeftButton);
  QStringList seen;
  for (const QList<QVariant>& line : lines) seen << line.first().toString();
  QCOMPARE(seen, sent);
  QCOMPARE(panel->entry()->text(), left_in_entry);
}

void TestLobbyChat::lobby_screen_signals_its_buttons() {
  QWidget root;
  auto* lobby = new wurlix::LobbyScreen(wurlix::ui::make_palette(), &root, [](QWidget*) { return nullptr; });
  root.show();
  QSignalSpy starts(lobby, &wurlix::LobbyScreen::start_clicked);
  QSignalSpy highscores(lobby, &wurlix::LobbyScreen::highscores_clicked);
  // Only a host's start button answers.
  QTest::mouseClick(lobby->start_button(), Qt::LeftButton);
  QCOMPARE(starts.count(), 0);
  lobby->enable_start();
  QTest::mouseClick(lobby->start_button(), Qt::LeftButton);
  QCOMPARE(starts.count(), 1);
  QTest::mouseClick(lobby->findChild<QPushButton*>("lobby_highscores_button"), Qt::LeftButton);
  QCOMPARE(highscores.count(), 1);
  QCOMPARE(starts.count(), 1);
  lobby->show_players({{"Ida", "Bo"}, "Bo"});
  QCOMPARE(lobby->player_list()->text(), QString::fromUtf8("Verbundene Spieler:\n• Ida\n• Bo (Host)"));
}

// Each line "sender: text", the sender in bold yellow and the text in the
// normal style, shown as typed, never as markup; every line is kept, and the
// end stays in view.
void TestLobbyChat::chat_panel_shows_lines() {
  ChatAlone chat;
  chat.panel.show_message("Bo", "hi");
  chat.panel.show_message("<i>D</i>", "<b>&amp;</b>");
  QCOMPARE(chat.text(), "Bo: hi\n<i>D</i>: <b>&amp;</b>\n");

  const QTextBlock first = chat.panel.display()->document()->firstBlock();
  QTextCursor cursor(first);
  cursor.setPosition(first.position() + 1);
  QVERIFY(cursor.charFormat().font().bold());
  QCOMPARE(cursor.charFormat().foreground().color(), wurlix::test::kYellow);
  cursor.setPosition(first.position() + first.length() - 1);
  QVERIFY(!cursor.charFormat().font().bold());

  for (int i = 0; i < 300; ++i) chat.panel.show_message("Bo", QString("Zeile %1").arg(i));
  QCOMPARE(chat.text().count('\n'), 2 + 300);
  QVERIFY(chat.text().contains("Bo: Zeile 0\n"));
  QCoreApplication::processEvents();
  auto* bar = chat.panel.display()->verticalScrollBar();
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
}

void TestLobbyChat::chat_panel_is_read_only() {
  ChatAlone chat;
  chat.panel.show_message("probe", "eins");
  QTest::keyClicks(chat.panel.display(), "getippt");
  QCOMPARE(chat.text(), "probe: eins\n");
  QVERIFY(chat.panel.display()->isReadOnly());
}

void TestLobbyChat::lobby_lists_players_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("is_host");  // for Ida (lobby_update)

  QTest::newRow("me as host") << QByteArray(R"({"type": "LOBBY_UPDATE", "players": ["Ida", "Bo"], "host": "Ida"})")
                              << QString::fromUtf8("Verbundene Spieler:\n• Ida (Host)\n• Bo") << true;
  QTest::newRow("someone else hosts")
      << QByteArray(R"({"type": "LOBBY_UPDATE", "players": ["Bo", "Ida"], "host": "Bo"})")
      << QString::fromUtf8("Verbundene Spieler:\n• Bo (Host)\n• Ida") << false;
  QTest::newRow("no host") << QByteArray(R"({"type": "LOBBY_UPDATE", "players": ["Ida"]})")
                           << QString::fromUtf8("Verbundene Spieler:\n• Ida") << false;
  QTest::newRow("empty players") << QByteArray(R"({"type": "LOBBY_UPDATE", "players": [], "host": "Ida"})")
                                 << "Verbundene Spieler:\n" << true;
  QTest::newRow("players absent") << QByteArray(R"({"type": "LOBBY_UPDATE"})") << "Verbundene Spieler:\n" << false;
  QTest::newRow("host only") << QByteArray(R"({"type": "LOBBY_UPDATE", "players": ["Ida"], "host": "Ida"})")
                             << QString::fromUtf8("Verbundene Spieler:\n• Ida (Host)") << true;
  QTest::newRow("markup shown as typed")
      << QByteArray(R"({"type": "LOBBY_UPDATE", "players": ["<b>X</b>"], "host": "Bo"})")
      << QString::fromUtf8("Verbundene Spieler:\n• <b>X</b>") << false;
}

void TestLobbyChat::lobby_lists_players() {
  QFETCH(QByteArray, line);
  QFETCH(QString, text);
  auto lobby = std::make_unique<wurlix::LobbyScreen>(wurlix::ui::make_palette(), nullptr,
                                                     [](QWidget*) { return nullptr; });
  QCOMPARE(lobby->player_list()->text(), "Warte auf Mitspieler...");
  lobby->show_players(wurlix::protocol::read_lobby(Json::parse(line.toStdString())));
  QCOMPARE(lobby->player_list()->text(), text);
  QCOMPARE(lobby->player_list()->textFormat(), Qt::PlainText);
}

void TestLobbyChat::chat_wraps_long_words_data() {
  QTest::addColumn<QString>("sender");
  QTest::addColumn<QString>("text");
  QTest::newRow("a long word") << "Bo" << QString(200, 'x');
  QTest::newRow("a long link after words") << "Bo" << "schau mal hier: https://example.org/" + QString(160, 'a');
  QTest::newRow("a long name") << QString(120, 'N') << "hallo du";
  QTest::newRow("short words only")
      << "Bo" << QString::fromUtf8("Das ist ein ganz normaler Satz, der über mehrere Zeilen geht und dabei "
                                   "nur an den Leerzeichen umbricht, wie jeder andere Satz auch.");
}

// Every line fits the view; a word is broken only when it is wider than the
// view on its own.
void TestLobbyChat::chat_wraps_long_words() {
  QFETCH(QString, sender);
  QFETCH(QString, text);
  ChatAlone chat;
  chat.panel.show_message(sender, text);
  chat.panel.show_message("probe", "sync");
  QCOMPARE(chat.text(), sender + ": " + text + "\nprobe: sync\n");

  QTextEdit* view = chat.panel.display();
  const int width = view->viewport()->width();
  const QList<wurlix::test::TextLine> lines = wurlix::test::laid_out_lines(view);
  QVERIFY(lines.size() >= 4);  // the message takes more than one line
  for (const auto& line : lines)
    QVERIFY2(line.right <= width, qPrintable(QString("%1 px > %2 px: %3").arg(line.right).arg(width).arg(line.text)));
  for (const QString& word : (sender + ": " + text).split(' ')) {
    if (word.size() > 20) continue;
    const bool whole = std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.text.contains(word); });
    QVERIFY2(whole, qPrintable(word));
  }
}

// --- the controller

void TestLobbyChat::window_and_connect_screen() {
  ClientHarness h;
  QCOMPARE(h.root.windowTitle(), "Wurlix Network Deluxe");
  QCOMPARE(h.root.size(), QSize(1000, 850));
  QCOMPARE(h.root.minimumSize(), QSize(1000, 850));
  QCOMPARE(h.root.maximumSize(), QSize(1000, 850));
  QVERIFY(h.gui->ip_entry && h.gui->name_entry);

  // Shown again, the form is filled afresh.
  h.gui->name_entry->setText("x");
  h.gui->ip_entry->setText("y");
  h.gui->show_connect_screen();
  QCOMPARE(h.gui->ip_entry->text(), WURLIX_DEFAULT_SERVER_HOST);
  QCOMPARE(h.gui->name_entry->text(), "Spieler 1");
  QCOMPARE(h.root.findChildren<QLineEdit*>().size(), 2);  // the old screen is gone
}

void TestLobbyChat::lobby_update_data() { lobby_lists_players_data(); }

// Ida hosts when the update names her; her lobby shows the update as the
// lobby screen shows it.
void TestLobbyChat::lobby_update() {
  QFETCH(QByteArray, line);
  QFETCH(QString, text);
  QFETCH(bool, is_host);
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  QCOMPARE(lobby_text(h), "Warte auf Mitspieler...");
  h.send_line(line);
  QVERIFY(h.sync());
  QCOMPARE(lobby_text(h), text);
  QCOMPARE(h.gui->is_host, is_host);
  QCOMPARE(h.gui->start_game_btn->isEnabled(), is_host);
}

void TestLobbyChat::start_button() {
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  auto* button = h.root.findChild<QPushButton*>("start_game_btn");
  QVERIFY(button && !button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);  // disabled: sends nothing

  h.send_line(R"({"type": "LOBBY_UPDATE", "players": ["Ida"], "host": "Ida", "highscores": [{"name": "Bo", "score": 12}]})");
  QTRY_VERIFY(button->isEnabled());
  QVERIFY(h.gui->highscores == Json::parse(R"([{"name": "Bo", "score": 12}])"));
  // A later update naming someone else leaves the button enabled.
  h.send_line(R"({"type": "LOBBY_UPDATE", "players": ["Ida", "Bo"], "host": "Bo"})");
  QVERIFY(h.sync());
  QVERIFY(!h.gui->is_host);
  QVERIFY(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::mouseClick(button, Qt::LeftButton);
  QVERIFY(h.server.wait_for_received("Ida\n{\"action\": \"START_GAME\"}\n{\"action\": \"START_GAME\"}\n"));

  // Each showing of the lobby starts over.
  h.gui->show_lobby_screen();
  QVERIFY(!h.gui->start_game_btn->isEnabled());
  QCOMPARE(lobby_text(h), "Warte auf Mitspieler...");
}

// What the chat panel signals goes out as a chat action; what it does not
// (a blank line) sends nothing.
void TestLobbyChat::chat_send_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("by_enter");
  QTest::addColumn<QByteArray>("sent");  // actions after the handshake

  QTest::newRow("trimmed") << "  gut gemacht \t" << false
                           << QByteArray("{\"action\": \"CHAT_MESSAGE\", \"text\": \"gut gemacht\"}\n");
  QTest::newRow("umlaut escaped") << QString::fromUtf8("schön") << true
                                  << QByteArray("{\"action\": \"CHAT_MESSAGE\", \"text\": \"sch\\u00f6n\"}\n");
  QTest::newRow("blank") << "   " << true << QByteArray();
}

void TestLobbyChat::chat_send() {
  QFETCH(QString, typed);
  QFETCH(bool, by_enter);
  QFETCH(QByteArray, sent);
  ClientHarness h;
  QVERIFY(h.connect());
  auto* entry = h.root.findChild<QLineEdit*>("chat_entry");
  QVERIFY(entry);
  entry->setText(typed);
  if (by_enter) {
    QTest::keyClick(entry, Qt::Key_Return);
  } else {
    QTest::mouseClick(h.root.findChild<QPushButton*>("chat_send_button"), Qt::LeftButton);
  }
  // A start action behind it shows that nothing else was sent before.
  h.gui->send_start_game();
  QVERIFY(h.server.wait_for_received("Spieler 1\n" + sent + "{\"action\": \"START_GAME\"}\n"));
  QCOMPARE(h.chat_text(), "");  // the own message shows only when the server echoes it
}

void TestLobbyChat::chat_receive() {
  ClientHarness h;
  QVERIFY(h.connect());
  h.send_line(R"({"type": "CHAT_MESSAGE", "sender": "Bo", "text": "hi"})");
  h.send_line(R"({"type": "CHAT_MESSAGE", "text": "ohne Absender"})");
  h.send_line(R"({"type": "CHAT_MESSAGE", "sender": "Cy"})");
  h.send_line(R"({"type": "CHAT_MESSAGE", "sender": "<i>D</i>", "text": "<b>&amp;</b>"})");
  QVERIFY(h.sync("ende"));
  QCOMPARE(h.chat_text(), "Bo: hi\nUnbekannt: ohne Absender\nCy: \n<i>D</i>: <b>&amp;</b>\nprobe: ende\n");
}

void TestLobbyChat::chat_is_per_panel() {
  ClientHarness h;
  // On the connect screen a chat message is dropped.
  h.gui->display_chat_message("Bo", "weg");
  QVERIFY(!h.gui->chat_display);

  QVERIFY(h.connect());
  QVERIFY(h.sync("eins"));
  QCOMPARE(h.chat_text(), "probe: eins\n");

  h.gui->show_lobby_screen();  // a new panel starts empty
  QCOMPARE(h.chat_text(), "");
  QVERIFY(h.sync("zwei"));
  QCOMPARE(h.chat_text(), "probe: zwei\n");
}

void TestLobbyChat::error_box_then_connect_screen() {
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  BoxAnswerer boxes;
  h.send_line(R"({"type": "ERROR", "message": "Name ungültig"})");
  QTRY_VERIFY(h.gui->ip_entry);
  QCOMPARE(boxes.titles, QStringList{"Fehler"});
  QCOMPARE(boxes.texts, QStringList{QString::fromUtf8("Name ungültig")});
  QCOMPARE(boxes.icons.front(), QMessageBox::Critical);
  QVERIFY(!h.gui->lobby_frame);

  // Without a message the box says so; the connection stays open and in use.
  h.send_line(R"({"type": "ERROR"})");
  QTRY_COMPARE(boxes.count(), 2);
  QCOMPARE(boxes.texts.back(), "Fehler eingetreten");
  h.send_line(R"({"type": "LOBBY_UPDATE", "players": ["Ida"], "host": "Ida"})");
  QTRY_VERIFY(h.gui->is_host);
  QVERIFY(!h.server.peer_closed());
}

void TestLobbyChat::error_text_is_not_markup() {
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  Qt::TextFormat format = Qt::RichText;
  BoxAnswerer boxes([&](QMessageBox* box) {
    format = box->textFormat();
    return QMessageBox::Ok;
  });
  h.send_line(R"({"type": "ERROR", "message": "<img src='/tmp/x.png'><b>Boom</b>"})");
  QTRY_VERIFY(h.gui->ip_entry);
  QCOMPARE(boxes.texts, QStringList{"<img src='/tmp/x.png'><b>Boom</b>"});
  QCOMPARE(format, Qt::PlainText);
}

void TestLobbyChat::game_ended_box_then_lobby() {
  ClientHarness h;
  QVERIFY(h.connect());
  h.gui->show_connect_screen();  // any screen
  BoxAnswerer boxes;
  h.send_line(R"({"type": "GAME_ENDED_BY_HOST"})");
  QTRY_VERIFY(h.gui->lobby_frame);
  QCOMPARE(boxes.titles, QStringList{"Spiel beendet"});
  QCOMPARE(boxes.texts, QStringList{"Der Host hat das Spiel beendet."});
  QCOMPARE(boxes.icons.front(), QMessageBox::Information);

  h.gui->show_connect_screen();
  h.send_line(R"({"type": "RETURN_TO_LOBBY"})");
  QTRY_VERIFY(h.gui->lobby_frame);
  QCOMPARE(boxes.count(), 1);
}

void TestLobbyChat::screen_change_closes_secondary_windows_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::newRow("back to lobby") << QByteArray(R"({"type": "RETURN_TO_LOBBY"})");
  QTest::newRow("error") << QByteArray(R"({"type": "ERROR", "message": "x"})");
}

void TestLobbyChat::screen_change_closes_secondary_windows() {
  QFETCH(QByteArray, line);
  ClientHarness h;
  QVERIFY(h.connect());
  QPointer<QWidget> highscores = new QWidget(&h.root, Qt::Window);
  highscores->show();
  QPointer<QWidget> result = new QWidget(&h.root, Qt::Window);
  result->show();
  h.gui->game_over_win = result;
  BoxAnswerer boxes;
  h.send_line(line);
  QTRY_VERIFY(!highscores);
  QVERIFY(!result);
  QVERIFY(!h.gui->game_over_win);
}

// Messages that arrive while a box is open wait, and are taken up in order
// once it has closed and the screen change after it has happened.
void TestLobbyChat::messages_wait_while_a_box_is_open() {
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  QString label_while_open;
  std::size_t held_while_open = 0;
  BoxAnswerer boxes([&](QMessageBox*) {
    (void)QTest::qWaitFor([&] { return WurlixClientGUITest::held_messages(*h.gui) == 2; }, 3000);
    held_while_open = WurlixClientGUITest::held_messages(*h.gui);
    label_while_open = lobby_text(h);
    return QMessageBox::Ok;
  });
  h.send_line(R"({"type": "GAME_ENDED_BY_HOST"})");
  h.send_line(R"({"type": "LOBBY_UPDATE", "players": ["Ida", "Bo"], "host": "Ida"})");
  h.send_line(R"({"type": "CHAT_MESSAGE", "sender": "Bo", "text": "danach"})");
  QTRY_COMPARE(h.chat_text(), "Bo: danach\n");
  QCOMPARE(boxes.count(), 1);
  QCOMPARE(held_while_open, 2u);
  QCOMPARE(label_while_open, "Warte auf Mitspieler...");
  // The lobby built after the box shows the update that waited.
  QCOMPARE(lobby_text(h), QString::fromUtf8("Verbundene Spieler:\n• Ida (Host)\n• Bo"));
  QVERIFY(h.gui->start_game_btn->isEnabled());
  QCOMPARE(WurlixClientGUITest::held_messages(*h.gui), 0u);

  // Any box run through run_modal holds messages, also one not opened by a
  // message; the held ones are taken up after the code that follows the box.
  bool is_host_while_open = false;
  BoxAnswerer question([&](QMessageBox*) {
    h.send_line(R"({"type": "LOBBY_UPDATE", "players": ["Bo"], "host": "Bo"})");
    (void)QTest::qWaitFor([&] { return WurlixClientGUITest::held_messages(*h.gui) == 1; }, 3000);
    is_host_while_open = h.gui->is_host;
    return QMessageBox::Yes;
  });
  const int answer = h.gui->run_modal([&] { return QMessageBox::question(h.gui->root, "Frage", "Ja?"); });
  QCOMPARE(answer, int(QMessageBox::Yes));
  QVERIFY(is_host_while_open);
  QVERIFY(h.gui->is_host);  // still held right after the box
  QTRY_VERIFY(!h.gui->is_host);
  QCOMPARE(WurlixClientGUITest::held_messages(*h.gui), 0u);
}

// A held message that opens another box stops the draining until that box
// closes; what follows it is taken up afterwards.
void TestLobbyChat::a_drained_box_stops_the_draining() {
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  std::vector<std::size_t> held;
  std::vector<bool> host_flag;
  BoxAnswerer boxes([&](QMessageBox*) {
    if (held.empty()) (void)QTest::qWaitFor([&] { return WurlixClientGUITest::held_messages(*h.gui) == 2; }, 3000);
    held.push_back(WurlixClientGUITest::held_messages(*h.gui));
    host_flag.push_back(h.gui->is_host);
    return QMessageBox::Ok;
  });
  h.send_line(R"({"type": "ERROR", "message": "eins"})");
  h.send_line(R"({"type": "ERROR", "message": "zwei"})");
  h.send_line(R"({"type": "LOBBY_UPDATE", "players": ["Ida"], "host": "Ida"})");
  QTRY_VERIFY(h.gui->is_host);
  QCOMPARE(boxes.texts, (QStringList{"eins", "zwei"}));
  QCOMPARE(held, (std::vector<std::size_t>{2, 1}));
  QCOMPARE(host_flag, (std::vector<bool>{false, false}));
  QVERIFY(h.gui->ip_entry);
  QCOMPARE(WurlixClientGUITest::held_messages(*h.gui), 0u);
}

QTEST_MAIN(TestLobbyChat)
#include "tst_lobby_chat.moc"
