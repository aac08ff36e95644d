// The connection to the server: handshake, framing of received lines, sends,
// failures, a second connect, and closing the window while connected.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextEdit>

#include <netdb.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/net/connection.hpp"
#include "client/net/receiver.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/modal_boxes.hpp"

using wurlix::Json;
using wurlix::testing::BoxAnswerer;
using wurlix::testing::ClientHarness;

class TestConnection : public QObject {
  Q_OBJECT

 private slots:
  void handshake_data();
  void handshake();
  void received_lines_data();
  void received_lines();
  void endless_line_ends_the_receiver_data();
  void endless_line_ends_the_receiver();
  void action_bytes();
  void connect_failure_data();
  void connect_failure();
  void send_after_server_closed();
  void second_connect_closes_the_first();
  void two_clicks_connect_once();
  void click_taken_up_inside_a_box_does_nothing();
  void lost_connection_is_told_data();
  void lost_connection_is_told();
  void no_lost_box_after_an_error_data();
  void no_lost_box_after_an_error();
  void no_lost_box_after_a_reconnect();
  void no_lost_box_once_the_window_is_closed();
  void closing_the_window_while_connected();
};

void TestConnection::handshake_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("address");
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QString>("stored");
  QTest::newRow("default name") << "Spieler 1" << "127.0.0.1" << QByteArray("Spieler 1\n") << "Spieler 1";
  QTest::newRow("blanks trimmed") << "  Anna \t" << " 127.0.0.1  " << QByteArray("Anna\n") << "Anna";
  QTest::newRow("empty") << "" << "127.0.0.1" << QByteArray("Spieler\n") << "Spieler";
  QTest::newRow("blank") << "   " << "127.0.0.1" << QByteArray("Spieler\n") << "Spieler";
  QTest::newRow("utf-8") << QString::fromUtf8("Jörg 🎲") << "127.0.0.1" << QByteArray("J\xc3\xb6rg \xf0\x9f\x8e\xb2\n")
                         << QString::fromUtf8("Jörg 🎲");
  QTest::newRow("host name") << "Bea" << "localhost" << QByteArray("Bea\n") << "Bea";
}

void TestConnection::handshake() {
  QFETCH(QString, typed);
  QFETCH(QString, address);
  QFETCH(QByteArray, line);
  QFETCH(QString, stored);
  ClientHarness h;
  QVERIFY(h.connect(typed, address));
  QVERIFY(h.server.wait_for_received(line));
  QCOMPARE(QString::fromStdString(h.gui->my_name), stored);
  QVERIFY(h.gui->lobby_frame);
  QVERIFY(!h.gui->ip_entry);
}

void TestConnection::received_lines_data() {
  QTest::addColumn<QList<QByteArray>>("chunks");  // written one after another
  QTest::addColumn<QString>("end");  // "open", "server closes" after the chunks, or "receiver ends" on its own
  QTest::addColumn<QString>("chat");  // what the chat view shows in the end, or when the loss is told

  const QByteArray a = R"({"type": "CHAT_MESSAGE", "sender": "A", "text": "eins"})";
  const QByteArray b = R"({"type": "CHAT_MESSAGE", "sender": "B", "text": "zwei"})";
  const QByteArray umlaut = "{\"type\": \"CHAT_MESSAGE\", \"sender\": \"C\", \"text\": \"F\xc3\xbcnf\"}\n";
  const int cut = umlaut.indexOf('\xc3') + 1;  // inside the two bytes of ü

  QTest::newRow("two in one read") << QList<QByteArray>{a + "\n" + b + "\n"} << "open" << "A: eins\nB: zwei\n";
  QTest::newRow("split mid character") << QList<QByteArray>{umlaut.left(cut), umlaut.mid(cut)} << "open"
                                       << QString::fromUtf8("C: Fünf\n");
  QTest::newRow("split in three") << QList<QByteArray>{a.left(5), a.mid(5, 20), a.mid(25) + "\n"} << "open"
                                  << "A: eins\n";
  QTest::newRow("blank lines and CRLF") << QList<QByteArray>{"\n   \n\t\r\n" + a + "\r\n \n" + b + "\n"} << "open"
                                        << "A: eins\nB: zwei\n";
  QTest::newRow("unicode blanks around") << QList<QByteArray>{"\xc2\xa0" + a + "\xe3\x80\x80\n"} << "open"
                                         << "A: eins\n";
  QTest::newRow("not an object changes nothing") << QList<QByteArray>{"[1, 2]\n42\n\"x\"\n" + a + "\n"} << "open"
                                                 << "A: eins\n";
  QTest::newRow("unknown type changes nothing")
      << QList<QByteArray>{R"({"type": "NOPE", "sender": "X"})" "\n{}\n" + a + "\n"} << "open" << "A: eins\n";
  QTest::newRow("tail without newline dropped at close") << QList<QByteArray>{a + "\n" + b} << "server closes"
                                                         << "A: eins\n";
  QTest::newRow("bad utf-8 ends the receiver")
      << QList<QByteArray>{a + "\n\xff\xfe\n" + b + "\n"} << "receiver ends" << "A: eins\n";
  QTest::newRow("long line is handled") << QList<QByteArray>{QByteArray(1 << 20, ' ') + a + "\n" + b + "\n"} << "open"
                                       << "A: eins\nB: zwei\n";
  QTest::newRow("lone surrogate escape reads as U+FFFD")
      << QList<QByteArray>{R"({"type": "CHAT_MESSAGE", "sender": "A", "text": "x\ud800y"})" "\n" + b + "\n"} << "open"
      << QString::fromUtf8("A: x\uFFFDy\nB: zwei\n");
  QTest::newRow("bad json ends the receiver") << QList<QByteArray>{a + "\n{\"type\": \n" + b + "\n"} << "receiver ends"
                                              << "A: eins\n";
}

void TestConnection::received_lines() {
  QFETCH(QList<QByteArray>, chunks);
  QFETCH(QString, end);
  QFETCH(QString, chat);
  ClientHarness h;
  QVERIFY(h.connect());
  QString chat_when_told = "<not told>";
  BoxAnswerer boxes([&](QMessageBox*) {
    chat_when_told = h.chat_text();
    return QMessageBox::Ok;
  });
  for (const QByteArray& chunk : chunks) {
    h.server.send(chunk);
    QTest::qWait(30);  // lets each chunk arrive in its own read
  }
  if (end == "server closes") h.server.close_client();
  if (end != "open") {
    // Every message before the end is handled before the player is told.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.titles, QStringList{"Verbindung getrennt"}, 5000);
    QCOMPARE(chat_when_told, chat);
    return;
  }
  QTRY_COMPARE_WITH_TIMEOUT(h.chat_text(), chat, 5000);
  QTest::qWait(200);  // nothing further turns up
  QCOMPARE(h.chat_text(), chat);
  QCOMPARE(boxes.count(), 0);
}

void TestConnection::endless_line_ends_the_receiver_data() {
  QTest::addColumn<bool>("newline_at_the_end");  // the over-long line does end after all
  QTest::newRow("no newline") << false;
  QTest::newRow("newline after the limit") << true;
}

// The receiver loop itself, run on this thread against a loopback peer that
// writes one message and then more bytes than a line may hold, followed by a
// second message. The loop must return without posting the second one; it
// reads until then, so the outcome does not depend on timing.
void TestConnection::endless_line_ends_the_receiver() {
  QFETCH(bool, newline_at_the_end);
  QTcpServer listener;
  QVERIFY(listener.listen(QHostAddress::LocalHost));
  auto connection = std::make_shared<wurlix::Connection>();
  connection->connect_to("127.0.0.1", listener.serverPort());
  QVERIFY(listener.waitForNewConnection(5000));
  QTcpSocket* peer = listener.nextPendingConnection();
  // A blocking descriptor of our own for the writer; Qt leaves its own idle.
  const int fd = ::dup(static_cast<int>(peer->socketDescriptor()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::thread writer([fd, newline_at_the_end] {
    auto write_all = [fd](const std::string& bytes) {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;  // the receiver gave up and the socket was shut down
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (write_all("{\"type\": \"CHAT_MESSAGE\", \"sender\": \"A\", \"text\": \"eins\"}\n") &&
        write_all(std::string(wurlix::kMaxReceivedLineBytes + 1, ' ') + (newline_at_the_end ? "\n" : "")))
      write_all("{\"type\": \"CHAT_MESSAGE\", \"sender\": \"B\", \"text\": \"zwei\"}\n");
    ::shutdown(fd, SHUT_WR);
  });

  QObject context;
  QStringList delivered;
  auto mailbox = std::make_shared<wurlix::MessageMailbox>(
      &context, [&](nlohmann::ordered_json msg) { delivered << QString::fromStdString(msg.value("sender", "")); });
  wurlix::listen_to_server(connection, mailbox);
  // Closing with unread bytes resets the stream: a writer still blocked in
  // send() fails instead of waiting for a reader that is gone.
  connection.reset();
  writer.join();
  ::close(fd);
  QCoreApplication::sendPostedEvents(&context);
  QCOMPARE(delivered, QStringList{"A"});
}

void TestConnection::action_bytes() {
  ClientHarness h;
  QVERIFY(h.connect("Ute"));
  h.gui->send_action(Json{{"action", "SELECT_SCORE"}, {"category", "Fünfer"}});
  h.gui->send_action(Json{{"action", "TOGGLE_HOLD"}, {"index", 2}});
  h.gui->send_start_game();
  QVERIFY(h.server.wait_for_received("Ute\n"
                                     "{\"action\": \"SELECT_SCORE\", \"category\": \"F\\u00fcnfer\"}\n"
                                     "{\"action\": \"TOGGLE_HOLD\", \"index\": 2}\n"
                                     "{\"action\": \"START_GAME\"}\n"));
}

void TestConnection::connect_failure_data() {
  QTest::addColumn<QString>("address");
  QTest::addColumn<QStringList>("descriptions");  // any of these, as the platform words it

  QTest::newRow("refused") << "127.0.0.1" << QStringList{std::strerror(ECONNREFUSED)};
  QTest::newRow("unknown host") << "no-such-host.invalid"
                                << QStringList{gai_strerror(EAI_NONAME), gai_strerror(EAI_AGAIN),
                                               gai_strerror(EAI_FAIL)};
}

void TestConnection::connect_failure() {
  QFETCH(QString, address);
  QFETCH(QStringList, descriptions);
  ClientHarness h;
  {
    QTcpServer closed;  // a port that was free a moment ago and now refuses
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    wurlix::WurlixClientGUI::server_port = closed.serverPort();
  }
  BoxAnswerer boxes;
  h.gui->name_entry->setText("  Nora ");
  h.gui->ip_entry->setText(address);
  QTest::mouseClick(h.root.findChild<QPushButton*>("connect_button"), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 10000);
  QCOMPARE(boxes.titles.front(), "Verbindungsfehler");
  QCOMPARE(boxes.icons.front(), QMessageBox::Critical);
  const QString prefix = "Konnte nicht verbinden: ";
  QVERIFY2(boxes.texts.front().startsWith(prefix), qPrintable(boxes.texts.front()));
  QVERIFY2(descriptions.contains(boxes.texts.front().mid(prefix.size())), qPrintable(boxes.texts.front()));
  // The connect screen stays, with what was typed; the name was taken anyway.
  QVERIFY(h.gui->ip_entry);
  QCOMPARE(h.gui->ip_entry->text(), address);
  QVERIFY(!h.gui->lobby_frame);
  QCOMPARE(h.gui->my_name, "Nora");
}

void TestConnection::send_after_server_closed() {
  ClientHarness h;
  QVERIFY(h.connect());
  BoxAnswerer boxes;
  h.server.close_client();
  QTRY_VERIFY(h.server.peer_closed());

  std::ostringstream out;
  std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
  // The first send after a close may still be accepted by the kernel; the
  // peer's reset makes a later one fail.
  const bool failed = QTest::qWaitFor(
      [&] {
        h.gui->send_action(Json{{"action", "ROLL"}});
        return out.str().find("Sende-Fehler") != std::string::npos;
      },
      5000);
  std::cout.rdbuf(saved);
  QVERIFY(failed);
  const std::string printed = out.str();
  const std::string expected_a = std::string("Sende-Fehler: ") + std::strerror(EPIPE) + "\n";
  const std::string expected_b = std::string("Sende-Fehler: ") + std::strerror(ECONNRESET) + "\n";
  QVERIFY2(printed == expected_a || printed == expected_b, printed.c_str());
  // The send failures are only printed; the player learns of the loss from one box.
  QTRY_COMPARE(boxes.titles, QStringList{"Verbindung getrennt"});
  QVERIFY(h.gui->ip_entry);
}

void TestConnection::second_connect_closes_the_first() {
  ClientHarness h;
  QVERIFY(h.connect("Erster"));
  // A message the first receiver has posted but the UI has not yet taken up.
  h.send_line(R"({"type": "CHAT_MESSAGE", "sender": "alt", "text": "spaet"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  h.gui->show_connect_screen();
  h.gui->name_entry->setText("Zweiter");
  h.gui->ip_entry->setText("127.0.0.1");
  h.gui->connect_to_server();
  QVERIFY(h.gui->lobby_frame);
  QTRY_COMPARE(h.server.connection_count(), 2);
  QTRY_VERIFY(h.server.peer_closed(0));
  QVERIFY(h.server.wait_for_received("Zweiter\n", 1));

  // The new connection's lines all arrive, in order, none read by the old receiver.
  for (int i = 0; i < 5; ++i) h.send_line(R"({"type": "CHAT_MESSAGE", "sender": "neu", "text": ")" + QByteArray::number(i) + "\"}");
  QTRY_COMPARE(h.chat_text(), "neu: 0\nneu: 1\nneu: 2\nneu: 3\nneu: 4\n");
  h.gui->send_start_game();
  QVERIFY(h.server.wait_for_received("Zweiter\n{\"action\": \"START_GAME\"}\n", 1));
  QCOMPARE(h.server.received(0), "Erster\n");
}

// Two clicks taken up in one batch: the first connects and replaces the
// connect screen, the second finds its screen gone and does nothing.
void TestConnection::two_clicks_connect_once() {
  ClientHarness h;
  BoxAnswerer boxes;
  h.gui->ip_entry->setText("127.0.0.1");
  h.gui->name_entry->setText("Ida");
  auto* button = h.root.findChild<QPushButton*>("connect_button");
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::mouseClick(button, Qt::LeftButton);
  QTRY_VERIFY(h.gui->lobby_frame);
  QVERIFY(h.server.wait_for_received("Ida\n", 0));
  QTest::qWait(300);  // a second connect attempt would have shown by now
  QCOMPARE(boxes.count(), 0);
  QCOMPARE(h.server.connection_count(), 1);
  QVERIFY(!h.server.peer_closed(0));
  QCOMPARE(h.gui->my_name, "Ida");
  QVERIFY(h.gui->lobby_frame);
}

// A click whose call comes up inside the nested loop of a box (here the
// error box of a message taken up just before it) does nothing: connecting
// there would replace the screen, box included, under the open box.
void TestConnection::click_taken_up_inside_a_box_does_nothing() {
  ClientHarness h;
  QVERIFY(h.connect("Ida"));
  h.gui->show_connect_screen();  // as after an earlier error: the connection is still open
  h.gui->ip_entry->setText("127.0.0.1");
  BoxAnswerer boxes;
  h.send_line(R"({"type": "ERROR", "message": "x"})");
  // The receiver posts the error before the click below queues its call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QTest::mouseClick(h.root.findChild<QPushButton*>("connect_button"), Qt::LeftButton);
  QTRY_COMPARE(boxes.count(), 1);
  QTRY_VERIFY(h.gui->ip_entry);
  QTest::qWait(300);
  QCOMPARE(boxes.titles, QStringList{"Fehler"});
  QCOMPARE(h.server.connection_count(), 1);
  QVERIFY(!h.server.peer_closed(0));
  QVERIFY(!h.gui->lobby_frame);
}

void TestConnection::lost_connection_is_told_data() {
  QTest::addColumn<QByteArray>("bytes");   // what the server sends first
  QTest::addColumn<QString>("end");        // "close", "reset", or "" when the bytes end the receiver
  QTest::addColumn<QStringList>("titles");  // every box, in order

  const QByteArray a = R"({"type": "CHAT_MESSAGE", "sender": "A", "text": "eins"})" "\n";
  const QString lost = "Verbindung getrennt";
  QTest::newRow("server closes") << a << "close" << QStringList{lost};
  QTest::newRow("receive error") << a << "reset" << QStringList{lost};
  QTest::newRow("invalid line") << a + "{oops}\n" << "" << QStringList{lost};
  // Told after another box has closed and its screen change has happened.
  QTest::newRow("during another box") << R"({"type": "GAME_ENDED_BY_HOST"})" "\n" + a << "close"
                                      << QStringList{"Spiel beendet", lost};
  // An error sent the player to the connect screen, but the server brought
  // them back to the lobby on the same connection: its loss is told.
  QTest::newRow("back in the lobby after an error")
      << R"({"type": "ERROR", "message": "x"})" "\n" R"({"type": "RETURN_TO_LOBBY"})" "\n" + a << "close"
      << QStringList{"Fehler", lost};
}

// When the current connection's receiver ends, one box says so and the
// connect screen follows, filled in with what was typed to connect.
void TestConnection::lost_connection_is_told() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, end);
  QFETCH(QStringList, titles);
  ClientHarness h;
  QVERIFY(h.connect(" Anna ", "127.0.0.1"));
  QString chat_when_told = "<not told>";
  BoxAnswerer boxes([&](QMessageBox* box) {
    if (box->windowTitle() == "Verbindung getrennt") chat_when_told = h.chat_text();
    return QMessageBox::Ok;
  });
  h.server.send(bytes);
  if (end == "close") h.server.close_client();
  if (end == "reset") h.server.reset_client();

  QTRY_COMPARE_WITH_TIMEOUT(boxes.titles, titles, 5000);
  QCOMPARE(boxes.texts.back(), "Die Verbindung zum Server wurde getrennt.");
  QCOMPARE(boxes.icons.back(), QMessageBox::Warning);
  QCOMPARE(chat_when_told, "A: eins\n");  // told after the last message was handled
  QTRY_VERIFY(h.gui->ip_entry);
  QVERIFY(!h.gui->lobby_frame);
  QCOMPARE(h.gui->ip_entry->text(), "127.0.0.1");
  QCOMPARE(h.gui->name_entry->text(), " Anna ");
  QTest::qWait(300);
  QCOMPARE(boxes.titles, titles);  // told once
}

void TestConnection::no_lost_box_after_an_error_data() {
  QTest::addColumn<bool>("close_while_the_box_is_open");
  QTest::newRow("closed while the error box is open") << true;
  QTest::newRow("closed after the error box") << false;
}

// The server refuses a player with an error and closes: the error box has
// told the player and shown the connect screen; no second box follows.
void TestConnection::no_lost_box_after_an_error() {
  QFETCH(bool, close_while_the_box_is_open);
  ClientHarness h;
  QVERIFY(h.connect("Anna"));
  BoxAnswerer boxes;
  h.send_line(R"({"type": "ERROR", "message": "Der Server ist voll."})");
  if (close_while_the_box_is_open) {
    h.server.close_client();
    QTRY_VERIFY(h.gui->ip_entry);
  } else {
    QTRY_VERIFY(h.gui->ip_entry);
    h.server.close_client();
  }
  QTest::qWait(500);
  QCOMPARE(boxes.titles, QStringList{"Fehler"});
  QVERIFY(h.gui->ip_entry);
}

// A new connect shuts the old connection down: its receiver ends, untold.
void TestConnection::no_lost_box_after_a_reconnect() {
  ClientHarness h;
  QVERIFY(h.connect("Erster"));
  BoxAnswerer boxes;
  h.gui->show_connect_screen();
  QVERIFY(h.connect("Zweiter"));
  QTRY_VERIFY(h.server.peer_closed(0));
  QTest::qWait(300);
  QCOMPARE(boxes.count(), 0);
  QVERIFY(h.gui->lobby_frame);
  QVERIFY(h.sync());  // the new connection is in use
}

// A closed window means the program is ending: a connection lost meanwhile
// opens no box.
void TestConnection::no_lost_box_once_the_window_is_closed() {
  ClientHarness h;
  QVERIFY(h.connect("Anna"));
  BoxAnswerer boxes;
  h.root.hide();
  h.server.close_client();
  QTest::qWait(500);
  QCOMPARE(boxes.count(), 0);
}

void TestConnection::closing_the_window_while_connected() {
  wurlix::testing::FakeServer server;
  QTimer flood;  // keeps the receiver posting while the window closes
  QObject::connect(&flood, &QTimer::timeout, &server, [&] {
    if (server.connection_count() == 0) return;
    QByteArray burst;
    for (int i = 0; i < 5; ++i) burst += R"({"type": "CHAT_MESSAGE", "sender": "s", "text": "flut"})" "\n";
    server.send(burst);
  });
  flood.start(5);

  QProcess probe;
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  probe.start(WURLIX_CLOSE_PROBE, {QString::number(server.port())});
  QVERIFY(probe.waitForStarted(5000));
  QTRY_VERIFY_WITH_TIMEOUT(probe.state() == QProcess::NotRunning, 20000);
  QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
  QCOMPARE(probe.exitCode(), 0);
  QCOMPARE(probe.readAllStandardOutput(), "connected\nclosed\n");
  QVERIFY(server.connection_count() == 1);
  QTRY_VERIFY(server.peer_closed());
}

QTEST_MAIN(TestConnection)
#include "tst_connection.moc"
