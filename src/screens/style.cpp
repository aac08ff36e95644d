/*
 * Gives the screens their common fonts, colours, labels, buttons and message boxes.
 * fill_background works through the palette, while labels and buttons are coloured by style
 * sheets. make_label and make_button pass their new widget to set_colors and restyle_button, the
 * same functions that recolour it later.
 */
#include "style.hpp"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace wurlix::ui {

QFont font(int points, FontStyle style) {
  QFont f("Helvetica", points);
  f.setBold(style == FontStyle::bold);
  f.setItalic(style == FontStyle::italic);
  return f;
}

void fill_background(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, color);
  widget->setPalette(palette);
  // Without this a child widget does not paint its own Window colour, and the parent shows
  // through.
  widget->setAutoFillBackground(true);
}

void set_colors(QWidget* widget, const QColor& text, const QColor& background) {
  // This replaces the widget's whole style sheet, so both colours have to be given each time.
  // name() yields #rrggbb, without any transparency.
  widget->setStyleSheet(
      QString("color: %1; background-color: %2;").arg(text.name(), background.name()));
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QColor& text_color,
                   const QColor& background) {
  auto* label = new QLabel(text, parent);
  // Names and texts come from other players and the server: never markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  set_colors(label, text_color, background);
  return label;
}

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  // As with the labels, tags in the text are shown literally. exec then blocks until the box is
  // closed.
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void restyle_button(QPushButton* button, const ButtonLook& look) {
  const QColor disabled = look.keep_text_color_when_disabled
                              ? look.text
                              : QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);
  // The first arg call fills %1 and %2 together; each later one fills the lowest number left, so
  // the order of the calls decides which value is which padding.
  button->setStyleSheet(QString("QPushButton { color: %1; background-color: %2; border: none;"
                                " padding: %3px %4px; }"
                                "QPushButton:disabled { color: %5; }")
                            .arg(look.text.name(), look.background.name())
                            .arg(look.pad_vertical)
                            .arg(look.pad_horizontal)
                            .arg(disabled.name()));
}

QPushButton* make_button(QWidget* parent, const QString& text, const ButtonLook& look) {
  auto* button = new QPushButton(text, parent);
  button->setFont(look.font);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // Clicking the button leaves the keyboard focus with the widget that had it.
  button->setFocusPolicy(Qt::NoFocus);
  restyle_button(button, look);
  return button;
}

}  // namespace wurlix::ui
