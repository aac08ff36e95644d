// Dice faces as they appear on screen: colours of face and pips at each pip
// position, rounded corners, repainting, and the press that toggles a hold.
#include <QSignalSpy>
#include <QtTest>

#include "client/screens/game_table.hpp"
#include "tests/support/game_fixture.hpp"

using namespace wurlix;
using namespace wurlix::test;

namespace {

// Every place a pip can sit, with the values that put one there.
struct PipSpot {
  QPoint at;
  // A value missing from this list must leave the plain face colour at the spot.
  QList<int> values;
};
// Each value from 1 to 6 stands in exactly as many lists as it has pips: 5 is found at the four
// corners and the centre (30,30), 6 at the corners and the two side spots at y 32.
const PipSpot kSpots[] = {
    {{16, 16}, {2, 3, 4, 5, 6}}, {{44, 16}, {4, 5, 6}}, {{30, 30}, {1, 3, 5}}, {{16, 32}, {6}},
    {{44, 32}, {6}},             {{16, 44}, {4, 5, 6}}, {{44, 44}, {2, 3, 4, 5, 6}},
};

}  // namespace

// Pixel tests render a die into an image through face() and compare single points with the
// expected colours, while the press and shape tests work on a canvas of their own. The one client
// lives as long as the test object and serves only the comparison of the controller's drawing with
// the table's.
class TestGameDice : public QObject {
  Q_OBJECT

  Client client_;

  // As the game table draws a die.
  QImage face(int value, bool held) {
    DieCanvas canvas(kCardBg);
    // The die must be set before the snapshot: a canvas that was never drawn on shows only the
    // card colour.
    show_die(&canvas, value, held, ui::make_palette());
    const QImage image = snapshot(&canvas);
    return image;
  }

 private slots:
  void pips_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("held");
    // The range runs one past both ends of 1 to 6. The values -1, 0 and 7 are in no spot's list,
    // so their rows expect a face without pips.
    for (int value = -1; value <= 7; ++value)
      for (bool held : {false, true})
        QTest::addRow("%d %s", value, held ? "held" : "free") << value << held;
  }

  void pips() {
    QFETCH(int, value);
    QFETCH(bool, held);
    const QImage image = face(value, held);
    // The spots are absolute pixels, so they only hit the pips if the snapshot is exactly 60 by
    // 60.
    QCOMPARE(image.size(), QSize(60, 60));
    const QColor face_color = held ? kPink : kWhite;
    const QColor pip_color = held ? kWhite : kPipDark;
    for (const PipSpot& spot : kSpots) {
      // For a held 3, (30,30) must be white and (16,32) pink; for a free 3 they are dark and
      // white.
      const QColor expected = spot.values.contains(value) ? pip_color : face_color;
      QCOMPARE(image.pixelColor(spot.at), expected);
    }
  }

  // The face spans (3,3)-(57,57) with straight edges and rounded corners; the
  // canvas around it shows the card.
  void outline_data() {
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<bool>("on_face");
    // The edge rows come in pairs one pixel apart: 3 is the first face pixel and 56 the last, so 2
    // and 57 already belong to the card.
    QTest::newRow("top edge inside") << QPoint(30, 3) << true;
    QTest::newRow("above top edge") << QPoint(30, 2) << false;
    QTest::newRow("left edge inside") << QPoint(3, 30) << true;
    QTest::newRow("left of left edge") << QPoint(2, 30) << false;
    QTest::newRow("right edge inside") << QPoint(56, 30) << true;
    QTest::newRow("right of right edge") << QPoint(57, 30) << false;
    QTest::newRow("bottom edge inside") << QPoint(30, 56) << true;
    QTest::newRow("below bottom edge") << QPoint(30, 57) << false;
    QTest::newRow("canvas corner") << QPoint(0, 0) << false;
    QTest::newRow("far canvas corner") << QPoint(59, 59) << false;
    QTest::newRow("straight edge reaches 4 px before the corner") << QPoint(52, 3) << true;
    QTest::newRow("top-left corner rounded") << QPoint(3, 3) << false;
    QTest::newRow("top-right corner rounded") << QPoint(56, 3) << false;
    QTest::newRow("bottom-right corner rounded") << QPoint(56, 56) << false;
    QTest::newRow("bottom-left corner rounded") << QPoint(3, 56) << false;
    QTest::newRow("inside the corner arc") << QPoint(5, 5) << true;
  }

  void outline() {
    QFETCH(QPoint, pixel);
    QFETCH(bool, on_face);
    for (bool held : {false, true}) {
      // Value 0 draws no pips, leaving only face and card colours to tell apart.
      const QImage image = face(0, held);
      const QColor face_color = held ? kPink : kWhite;
      const QColor seen = image.pixelColor(pixel);
      // Face pixels must match exactly, but a pixel cut off by the rounding, such as (3,3), may
      // carry a little of the face colour and only has to be close to the card.
      if (on_face)
        QCOMPARE(seen, face_color);
      else
        QVERIFY2(near(seen, kCardBg, 40), qPrintable(seen.name()));
    }
    // The outermost corner lies clear of the arc, so here the card colour must be exact.
    QCOMPARE(face(0, false).pixelColor(0, 0), kCardBg);
  }

  void smooth_corner_edges_are_antialiased() {
    const QImage image = face(0, false);
    // Along the corner arc some pixels are blends of card and face.
    bool blended = false;
    // These 25 pixels enclose the top-left arc; one that is neither pure white nor pure card is
    // enough.
    for (int x = 3; x < 8; ++x)
      for (int y = 3; y < 8; ++y) {
        const QColor c = image.pixelColor(x, y);
        blended |= c != kWhite && c != kCardBg;
      }
    QVERIFY(blended);
  }

  void redrawing_leaves_only_the_latest_face() {
    DieCanvas canvas(kCardBg);
    const ui::Palette colors = ui::make_palette();
    show_die(&canvas, 6, true, colors);
    // Only a 6 has a pip at (16,32), so white here shows that the held 6 was really painted before
    // it is replaced.
    QCOMPARE(snapshot(&canvas).pixelColor(16, 32), kWhite);
    show_die(&canvas, 1, false, colors);
    const QImage image = snapshot(&canvas);
    for (const PipSpot& spot : kSpots)
      QCOMPARE(image.pixelColor(spot.at), spot.at == QPoint(30, 30) ? kPipDark : kWhite);
    QCOMPARE(canvas.value(), 1);
    QCOMPARE(canvas.held(), false);
  }

  // The controller's draw_die paints as the table does.
  void controller_draws_dice_as_the_table() {
    for (const bool held : {false, true}) {
      DieCanvas canvas(kCardBg);
      client_.gui.draw_die(&canvas, 5, held);
      // Comparing whole images covers the outline and the surrounding card too, which is why both
      // canvases are built with the same background.
      QCOMPARE(snapshot(&canvas), face(5, held));
      QCOMPARE(canvas.value(), 5);
      QCOMPARE(canvas.held(), held);
    }
  }

  void press_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<int>("emitted");
    QTest::newRow("left") << Qt::LeftButton << 1;
    QTest::newRow("right") << Qt::RightButton << 0;
    QTest::newRow("middle") << Qt::MiddleButton << 0;
  }

  // A hold toggles on the press itself, before any release.
  void press() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(int, emitted);
    DieCanvas canvas(kCardBg);
    // The spy counts only signals emitted after it is attached, so it has to exist before the
    // press.
    QSignalSpy spy(&canvas, &DieCanvas::pressed);
    QTest::mousePress(&canvas, button, {}, QPoint(30, 30));
    QCOMPARE(spy.count(), emitted);
    QTest::mouseRelease(&canvas, button, {}, QPoint(30, 30));
    // The count must not move on release, or one click would toggle the hold twice.
    QCOMPARE(spy.count(), emitted);
  }

  void canvas_shape() {
    DieCanvas canvas(kCardBg);
    QCOMPARE(canvas.size(), QSize(60, 60));
    QCOMPARE(canvas.cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(canvas.focusPolicy(), Qt::NoFocus);
    // Before any drawing the area is plain card.
    const QImage image = snapshot(&canvas);
    // Unlike a die shown with value 0, which has a blank white or pink face, an undrawn canvas has
    // no face at all, even at its centre.
    QCOMPARE(image.pixelColor(30, 30), kCardBg);
  }
};

QTEST_MAIN(TestGameDice)
#include "tst_game_dice.moc"
