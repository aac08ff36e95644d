// How a player's name looks where it is drawn: an emoji in it in colour, as
// the emoji around it, and the header's two names sharing its width.
#include <memory>

#include <QLabel>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include "client/screens/chat_panel.hpp"
#include "client/screens/elided_label.hpp"
#include "client/screens/result_windows.hpp"
#include "client/screens/shared_width_row.hpp"
#include "tests/support/screens.hpp"
#include "tests/support/widgets.hpp"

using namespace wurlix;
using namespace wurlix::test;

namespace {

const QString kEmoji = "😀";
const QString kName = "Ole" + kEmoji;
const QString kOther = "Eva" + kEmoji;  // whose turn it is on the table

// Pixels of a saturated yellow or orange, as the colour emoji's face has; no
// text or background colour of the theme comes near one, and an outline
// emoji is drawn in the text colour only.
int emoji_face_pixels(const QImage& image, const QRect& area) {
  int count = 0;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 120 && c.blue() < 100 && c.red() - c.blue() > 150) ++count;
    }
  return count;
}

// The columns of a label where text()'s characters [from, to) are drawn.
QRect text_area(QLabel* label, qsizetype from, qsizetype to) {
  const QString text = label->text();
  const QFontMetrics metrics(label->font());
  const QRect text_rect = label->style()->itemTextRect(metrics, label->contentsRect(), label->alignment(),
                                                       label->isEnabled(), text);
  const int left = text_rect.left() + metrics.horizontalAdvance(text.left(from));
  const int right = text_rect.left() + metrics.horizontalAdvance(text.left(to));
  return QRect(QPoint(left, 0), QPoint(right - 1, label->height() - 1));
}

bool settle(QWidget* window) {
  if (!QTest::qWaitForWindowExposed(window, 2000)) return false;
  QCoreApplication::processEvents();
  return true;
}

}  // namespace

class TestNameLook : public QObject {
  Q_OBJECT

 private slots:
  void init() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Each label that shows a name, with the name holding an emoji.
  void emoji_in_colour_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("label");
    QTest::newRow("title") << "table" << "title_label";
    QTest::newRow("turn label") << "table" << "turn_label";
    QTest::newRow("standings") << "table" << "standings_name";
    QTest::newRow("result row") << "results" << "result_name_1";
    QTest::newRow("winner line") << "results" << "winner";
    QTest::newRow("highscore row") << "highscores" << "name_1";
  }
  void emoji_in_colour() {
    QFETCH(QString, place);
    QFETCH(QString, label);
    std::unique_ptr<TableScreen> table;
    std::unique_ptr<MainWindow> main;
    QWidget* window = nullptr;
    if (place == "table") {
      table = std::make_unique<TableScreen>(kName.toStdString(), true);
      const Json scores{{kName.toStdString(), Json::object()}, {kOther.toStdString(), Json::object()}};
      table->show(game_update({1, 2, 3, 4, 5}, 2, kOther.toStdString(), scores));
      window = &table->root;
    } else {
      main = std::make_unique<MainWindow>();
      main->root.show();
      const ui::Palette colors = ui::make_palette();
      if (place == "results") {
        const Json results{{kName.toStdString(), Json{{"total", 200}}}, {"Ben", Json{{"total", 100}}}};
        (new ResultWindow(colors, &main->root, protocol::read_results(results), true))->show();
        window = find_window("game_over_window");
      } else {
        const Json highscores = Json::array({Json{{"name", kName.toStdString()}, {"score", 300}}});
        (new HighscoreWindow(colors, &main->root, protocol::read_highscores(highscores)))->show();
        window = find_window("highscore_window");
      }
    }
    QVERIFY(window);
    QVERIFY(settle(window));
    QList<ElidedLabel*> labels;
    for (ElidedLabel* each : window->findChildren<ElidedLabel*>(label))
      if (each->text().contains(kName) || each->text().contains(kOther)) labels << each;
    QVERIFY(!labels.isEmpty());
    ElidedLabel* name = labels.first();
    QVERIFY2(!name->elided(), qPrintable(name->shown_text()));
    const QImage image = name->grab().toImage();
    const qsizetype at = name->text().indexOf(kEmoji);
    QVERIFY2(emoji_face_pixels(image, text_area(name, at, at + kEmoji.size())) >= 10, qPrintable(name->text()));
    // The letters before it, in the label's own colour, are no such pixels.
    QCOMPARE(emoji_face_pixels(image, text_area(name, at - 3, at)), 0);
  }

  // The chat draws a sender's name with its emoji in colour as well.
  void emoji_in_colour_in_chat() {
    ChatPanel panel(ui::make_palette(), nullptr);
    panel.resize(400, 300);
    panel.show();
    QVERIFY(settle(&panel));
    panel.show_message(kName, "hallo");
    QCoreApplication::processEvents();
    QTextEdit* view = panel.display();
    const QTextCursor found = view->document()->find(kEmoji);
    QVERIFY(!found.isNull());
    QTextCursor start(view->document());
    start.setPosition(found.selectionStart());
    QTextCursor end(view->document());
    end.setPosition(found.selectionEnd());
    const QRect first = view->cursorRect(start), last = view->cursorRect(end);
    const QRect area(QPoint(first.left(), first.top()), QPoint(last.left() - 1, last.bottom()));
    QVERIFY2(emoji_face_pixels(view->viewport()->grab().toImage(), area) >= 10,
             qPrintable(QString("emoji at %1,%2 %3x%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())));
  }

  // The header on the usual screen: my name, the one whose turn it is.
  void header_shares_width_data() {
    QTest::addColumn<QString>("mine");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("mine_whole");
    QTest::addColumn<bool>("current_whole");
    QTest::newRow("both short") << "Anna" << "Ben" << true << true;
    QTest::newRow("long current") << "Anna" << QString(32, QChar('W')) << true << false;
    QTest::newRow("long emoji current") << "Anna" << QString("😀").repeated(32) << true << false;
    QTest::newRow("both long") << QString(32, QChar('W')) << QString(32, QChar('M')) << false << false;
  }
  void header_shares_width() {
    QFETCH(QString, mine);
    QFETCH(QString, current);
    QFETCH(bool, mine_whole);
    QFETCH(bool, current_whole);
    TableScreen client(mine.toStdString(), true);
    const Json scores{{mine.toStdString(), Json::object()}, {current.toStdString(), Json::object()}};
    client.show(game_update({1, 2, 3, 4, 5}, 2, current.toStdString(), scores));
    QVERIFY(settle(&client.root));
    auto* title = client.find<ElidedLabel>("title_label");
    auto* turn = client.find<ElidedLabel>("turn_label");
    QVERIFY(title && turn);
    QVERIFY2(why_name_misread(title, "WURLIX (Du: " + mine + ")").isEmpty(),
             qPrintable(why_name_misread(title, "WURLIX (Du: " + mine + ")")));
    QVERIFY2(why_name_misread(turn, "Am Zug: " + current).isEmpty(),
             qPrintable(why_name_misread(turn, "Am Zug: " + current)));
    QCOMPARE(!title->elided(), mine_whole);
    QCOMPARE(!turn->elided(), current_whole);
    // A cut name still shows its start: neither is cut down to a lone "…".
    QVERIFY2(title->shown_text().startsWith("WURLIX (Du: " + mine.left(3)), qPrintable(title->shown_text()));
    QVERIFY2(turn->shown_text().startsWith("Am Zug: " + current.left(3 * (current.at(0).isHighSurrogate() ? 2 : 1))),
             qPrintable(turn->shown_text()));
    QVERIFY2(why_not_wholly_seen(title, &client.root).isEmpty(), qPrintable(why_not_wholly_seen(title, &client.root)));
    QVERIFY2(why_not_wholly_seen(turn, &client.root).isEmpty(), qPrintable(why_not_wholly_seen(turn, &client.root)));
    QVERIFY(title->geometry().right() < turn->geometry().left());
  }

  // How two widths share a room: the wider gives way first, down to the
  // narrower's width; then both alike; never below a minimum.
  void share_data() {
    QTest::addColumn<int>("room");
    QTest::addColumn<int>("left_hint");
    QTest::addColumn<int>("right_hint");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("right");
    QTest::newRow("room for both") << 500 << 100 << 300 << 100 << 300;
    QTest::newRow("wider right gives way") << 300 << 100 << 400 << 100 << 200;
    QTest::newRow("wider left gives way") << 300 << 400 << 100 << 200 << 100;
    QTest::newRow("down to equal") << 200 << 100 << 400 << 100 << 100;
    QTest::newRow("both alike") << 160 << 100 << 400 << 80 << 80;
    QTest::newRow("minimum holds") << 100 << 100 << 400 << 60 << 40;  // minimums 60 and 30
  }
  void share() {
    QFETCH(int, room);
    QFETCH(int, left_hint);
    QFETCH(int, right_hint);
    QFETCH(int, left);
    QFETCH(int, right);
    const auto shared =
        SharedWidthRow::share(room, QSize(left_hint, 20), QSize(60, 20), QSize(right_hint, 20), QSize(30, 20));
    QCOMPARE(shared.first, left);
    QCOMPARE(shared.second, right);
  }
};

QTEST_MAIN(TestNameLook)
#include "tst_name_look.moc"
