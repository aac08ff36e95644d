#include "client/screens/style.hpp"

#include <initializer_list>
#include <utility>

#include <QApplication>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "client/screens/elided_label.hpp"

namespace wurlix::ui {

Palette make_palette() {
  return {
      {"bg", QColor("#1e1e2e")},       {"card_bg", QColor("#252538")},
      {"accent", QColor("#89b4fa")},   {"hold", QColor("#f38ba8")},
      {"text", QColor("#cdd6f4")},     {"text_muted", QColor("#a6adc8")},
      {"green", QColor("#a6e3a1")},    {"yellow", QColor("#f9e2af")},
      {"red", QColor("#f38ba8")},      {"dice_bg", QColor("#ffffff")},
      {"pip_color", QColor("#11111b")},
  };
}

QFont font(int points, FontStyle style) {
  QFont f(kTextFamily, points);
  f.setBold(style == FontStyle::bold);
  f.setItalic(style == FontStyle::italic);
  // Left to the system's fallback, an emoji that a text font also covers (😀
  // is an outline glyph in DejaVu Sans) is drawn from it in monochrome. Naming
  // the colour emoji font right after the text font lets it draw every emoji
  // first. The text font is named as it resolved, so that letters, sizes and
  // metrics stay those of the text font alone.
  static const QString text_family = QFontInfo(f).family();
  f.setFamilies({text_family, kEmojiFamily});
  return f;
}

namespace {

// Setting a palette repaints the widget and re-resolves its children even when
// nothing changed; refreshes set the same colours again and again.
bool has_colors(const QWidget* widget, std::initializer_list<std::pair<QPalette::ColorRole, QColor>> roles) {
  if (!widget->autoFillBackground()) return false;
  const QPalette& palette = widget->palette();
  for (const auto& [role, color] : roles)
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      if (palette.color(group, role) != color) return false;
  return true;
}

}  // namespace

void fill_background(QWidget* widget, const QColor& color) {
  if (has_colors(widget, {{QPalette::Window, color}})) return;
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, color);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

void set_colors(QWidget* widget, const QColor& text, const QColor& background) {
  if (has_colors(widget, {{QPalette::WindowText, text}, {QPalette::Text, text}, {QPalette::Window, background}})) return;
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Window, background);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

QFrame* make_frame(QWidget* parent, const QString& name, const QColor& background) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  fill_background(frame, background);
  return frame;
}

namespace {

template <class Label>
Label* styled(Label* label, const QFont& font, const QColor& text_color, const QColor& background) {
  // Names and texts come from other players and the server: never markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  set_colors(label, text_color, background);
  return label;
}

}  // namespace

QString entry_style_sheet(const QColor& text, const QColor& background) {
  return QString("QLineEdit { color: %1; background-color: %2; border: none; padding: 4px 0px; }")
      .arg(text.name(), background.name());
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QColor& text_color,
                   const QColor& background) {
  return styled(new QLabel(text, parent), font, text_color, background);
}

ElidedLabel* make_name_label(QWidget* parent, const QString& name, const QFont& font, const QColor& text_color,
                             const QColor& background, const QString& before, const QString& after) {
  auto* label = styled(new ElidedLabel(parent), font, text_color, background);
  label->set_name_text(name, before, after);
  return label;
}

QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void restyle_button(QPushButton* button, const ButtonLook& look) {
  const QColor disabled = look.keep_text_color_when_disabled
                              ? look.text
                              : QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);
  const QString sheet = QString("QPushButton { color: %1; background-color: %2; border: none;"
                                " padding: %3px %4px; }"
                                "QPushButton:disabled { color: %5; }")
                            .arg(look.text.name(), look.background.name())
                            .arg(look.pad_vertical)
                            .arg(look.pad_horizontal)
                            .arg(disabled.name());
  // Setting a style sheet re-polishes the button even when nothing changed;
  // the table refresh restyles all thirteen category buttons every time.
  if (button->styleSheet() != sheet) button->setStyleSheet(sheet);
}

QPushButton* make_button(QWidget* parent, const QString& text, const ButtonLook& look) {
  auto* button = new QPushButton(text, parent);
  button->setFont(look.font);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  restyle_button(button, look);
  return button;
}

}  // namespace wurlix::ui
