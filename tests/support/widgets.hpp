#pragma once

// What the client's widgets show, read the way a player sees them: the theme
// colours written out here (so that a changed theme fails the tests), text
// colours, pixels, texts, and the open top-level windows.

#include <cstdlib>

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QScrollBar>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QWidget>

#include "client/screens/elided_label.hpp"

namespace wurlix::test {

inline const QColor kBg("#1e1e2e");
inline const QColor kCardBg("#252538");
inline const QColor kActiveRow("#2e2e42");
inline const QColor kAccent("#89b4fa");
inline const QColor kGreen("#a6e3a1");
inline const QColor kYellow("#f9e2af");
inline const QColor kText("#cdd6f4");
inline const QColor kWhite("#ffffff");    // a free die's face
inline const QColor kPink("#f38ba8");     // a held die's face
inline const QColor kPipDark("#11111b");  // the pips of a free die

// The colour the widget's palette gives its text.
inline QColor text_color(QWidget* widget) {
  widget->ensurePolished();
  return widget->palette().color(widget->foregroundRole());
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether some pixel of the image has exactly this colour.
inline bool has_pixel(const QImage& image, const QColor& color) {
  const QRgb wanted = color.rgb();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) | 0xff000000u) == wanted) return true;
  return false;
}

inline QImage snapshot(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// One line of a text view as laid out: its text and where it ends, in pixels
// from the left edge of the view's viewport.
struct TextLine {
  QString text;
  qreal right = 0;
};

// Every line the view lays its document out in, top to bottom.
inline QList<TextLine> laid_out_lines(QTextEdit* view) {
  QTextDocument* document = view->document();
  QAbstractTextDocumentLayout* layout = document->documentLayout();
  layout->documentSize();  // finishes a layout still pending
  QList<TextLine> lines;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    const qreal left = layout->blockBoundingRect(block).left() - view->horizontalScrollBar()->value();
    const QTextLayout* text_layout = block.layout();
    for (int i = 0; i < text_layout->lineCount(); ++i) {
      const QTextLine line = text_layout->lineAt(i);
      lines.append({block.text().mid(line.textStart(), line.textLength()),
                    left + line.x() + line.naturalTextWidth()});
    }
  }
  return lines;
}

// The texts of labels and buttons in order; other widgets add nothing.
inline QStringList texts_of(const QList<QWidget*>& widgets) {
  QStringList texts;
  for (QWidget* w : widgets) {
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QPushButton*>(w)) texts << button->text();
  }
  return texts;
}

// The texts of the labels `<prefix>1`, `<prefix>2`, ... up to the first one
// missing.
inline QStringList labels_in_order(QWidget* window, const QString& prefix) {
  QStringList texts;
  for (int i = 1;; ++i) {
    auto* label = window->findChild<QLabel*>(prefix + QString::number(i));
    if (!label) break;
    texts << label->text();
  }
  return texts;
}

// Why `widget` is not wholly seen in `window`, or an empty string when it
// is: it must be visible, lie inside the window and inside every widget
// between them (a scroll area's viewport cuts off what lies past it), and be
// the widget found at its corners and centre, so nothing lies on top of it.
inline QString why_not_wholly_seen(QWidget* widget, QWidget* window) {
  const QString name = widget->objectName();
  if (!widget->isVisible()) return name + " is hidden";
  const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
  for (QWidget* outer = widget->parentWidget(); outer; outer = outer->parentWidget()) {
    const QRect outer_area(outer == window ? QPoint(0, 0) : outer->mapTo(window, QPoint(0, 0)), outer->size());
    if (!outer_area.contains(area))
      return QString("%1 at (%2,%3 %4x%5) runs past %6")
          .arg(name)
          .arg(area.x())
          .arg(area.y())
          .arg(area.width())
          .arg(area.height())
          .arg(outer == window ? "its window" : outer->objectName());
    if (outer == window) break;
  }
  for (const QPoint& point : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight(), area.center()})
    if (window->childAt(point) != widget) return name + " is covered";
  return QString();
}

// Whether a label is wide enough for all of its text.
inline bool shows_all_text(QLabel* label) {
  return QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->contentsRect().width();
}

// Why a label that shows a player's name misleads, or an empty string when it
// does not: its text() is the whole `text`; drawn whole, it has room for all
// of it and no tooltip; drawn cut, the cut text ends the name in "…" and fits,
// and the tooltip holds the whole text. A screen reader always hears it whole.
inline QString why_name_misread(ElidedLabel* label, const QString& text) {
  if (label->text() != text) return "text() is " + label->text();
  const QString shown = label->shown_text();
  if (shown == text) {
    if (!shows_all_text(label)) return "cut without an ellipsis: " + text;
    if (!label->toolTip().isEmpty()) return "a tooltip on a whole name: " + label->toolTip();
  } else {
    if (!shown.contains(QChar(0x2026))) return "cut without an ellipsis: " + shown;
    if (QFontMetrics(label->font()).horizontalAdvance(shown) > label->contentsRect().width())
      return "still too wide: " + shown;
    if (label->toolTip() != text) return "the tooltip is " + label->toolTip();
  }
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(label);
  if (!spoken || spoken->text(QAccessible::Name) != text) return "a screen reader hears another text";
  return QString();
}

// The visible top-level windows with this object name.
inline QList<QWidget*> visible_windows(const QString& object_name) {
  QList<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == object_name && w->isVisible()) windows << w;
  return windows;
}

inline int count_windows(const QString& object_name) {
  return static_cast<int>(visible_windows(object_name).size());
}

// The first visible top-level window with this object name, or nullptr.
inline QWidget* find_window(const QString& object_name) {
  const QList<QWidget*> windows = visible_windows(object_name);
  return windows.isEmpty() ? nullptr : windows.first();
}

}  // namespace wurlix::test
