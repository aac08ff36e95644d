#pragma once

#include <map>
#include <string>

#include <QColor>
#include <QFont>
#include <QMessageBox>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace wurlix {
class ElidedLabel;
}

// Small builders for the look every screen shares: Helvetica fonts, flat
// buttons with a hand cursor, labels on a given background.
namespace wurlix::ui {

// The named colours every screen draws with ("bg", "card_bg", "accent", ...).
using Palette = std::map<std::string, QColor>;

// The client's colours: a dark card theme with one accent.
Palette make_palette();

// Every text is set in kTextFamily; emoji in it, names included, are drawn in
// colour from kEmojiFamily.
inline constexpr const char* kTextFamily = "Helvetica";
inline constexpr const char* kEmojiFamily = "Noto Color Emoji";

enum class FontStyle { normal, bold, italic };

QFont font(int points, FontStyle style = FontStyle::normal);

// Paints a container's background through its palette. Unlike a style sheet,
// this does not cascade: children that set a background of their own keep it.
void fill_background(QWidget* widget, const QColor& color);

// Sets a widget's text and background colour through its palette: a style
// sheet per label would give each its own style object and cost a re-polish
// on every change.
void set_colors(QWidget* widget, const QColor& text, const QColor& background);

// A plain frame with a background colour; children without colours of their
// own take this background.
QFrame* make_frame(QWidget* parent, const QString& name, const QColor& background);

// A layout on `owner` with the given margins and no spacing.
template <class Layout>
Layout* bare_layout(QWidget* owner, int left = 0, int top = 0, int right = 0, int bottom = 0) {
  auto* layout = new Layout(owner);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

// The look of a flat one-line entry: `text` on `background`, no border.
QString entry_style_sheet(const QColor& text, const QColor& background);

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QColor& text_color,
                   const QColor& background);

// A label like make_label's for `before` + `name` + `after`, whose name is
// elided at its end when the label gets less width than the whole text needs.
ElidedLabel* make_name_label(QWidget* parent, const QString& name, const QFont& font, const QColor& text_color,
                             const QColor& background, const QString& before = QString(),
                             const QString& after = QString());

struct ButtonLook {
  QFont font;
  QColor text;
  QColor background;
  int pad_vertical = 0;
  int pad_horizontal = 0;
  // Category buttons keep their text colour while disabled; every other button
  // shows the toolkit's usual disabled text colour.
  bool keep_text_color_when_disabled = false;
};

// Runs a modal message box whose text is shown as plain text, never as markup
// (the text may come from the server). Returns the button pressed.
QMessageBox::StandardButton message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A flat button with a hand cursor.
QPushButton* make_button(QWidget* parent, const QString& text, const ButtonLook& look);

// Re-colours a button made by make_button (text, background, disabled rule kept).
void restyle_button(QPushButton* button, const ButtonLook& look);

}  // namespace wurlix::ui
