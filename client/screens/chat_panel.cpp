#include "client/screens/chat_panel.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace wurlix {

namespace {

// A read-only text view whose preferred size is 30 characters by 6 lines.
class ChatView : public QTextEdit {
 public:
  using QTextEdit::QTextEdit;

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    const int margins = 2 * (frameWidth() + static_cast<int>(document()->documentMargin()));
    return {30 * metrics.averageCharWidth() + margins, 6 * metrics.lineSpacing() + margins};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

ChatPanel::ChatPanel(const ui::Palette& colors, QWidget* parent) : QFrame(parent), colors_(colors) {
  const QColor bg = colors_.at("bg");
  const QColor card_bg = colors_.at("card_bg");
  const QColor text = colors_.at("text");

  setObjectName("chat_panel");
  ui::fill_background(this, card_bg);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(0);

  auto* title = ui::make_label(this, "💬 Chat", ui::font(11, ui::FontStyle::bold), colors_.at("accent"), card_bg);
  layout->addWidget(title, 0, Qt::AlignLeft);
  layout->addSpacing(5);

  auto* view = new ChatView(this);
  view->setObjectName("chat_display");
  view->setFont(ui::font(9));
  view->setReadOnly(true);
  view->setFrameShape(QFrame::NoFrame);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // scrolled by wheel and by new lines
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setLineWrapMode(QTextEdit::WidgetWidth);
  // Without scroll bars a word wider than the view would run off its edge:
  // such a word (a link, a long name) breaks where the line is full.
  view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Colours through the palette, not a style sheet: with a style sheet the
  // view repaints itself whole on every new line instead of scrolling.
  QPalette palette = view->palette();
  palette.setColor(QPalette::Base, bg);
  palette.setColor(QPalette::Text, text);
  view->setPalette(palette);
  display_ = view;
  layout->addWidget(view, 1);
  layout->addSpacing(5);

  auto* input_row = new QFrame(this);
  ui::fill_background(input_row, card_bg);
  auto* row = new QHBoxLayout(input_row);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);

  entry_ = new QLineEdit(input_row);
  entry_->setObjectName("chat_entry");
  entry_->setFont(ui::font(10));
  entry_->setFrame(false);
  entry_->setStyleSheet(ui::entry_style_sheet(text, bg));
  connect(entry_, &QLineEdit::returnPressed, this, &ChatPanel::send_typed_line);
  row->addWidget(entry_, 1);

  QPushButton* send_btn =
      ui::make_button(input_row, "➤", {ui::font(10, ui::FontStyle::bold), QColor("#11111b"), colors_.at("accent"), 0, 8});
  send_btn->setObjectName("chat_send_button");
  connect(send_btn, &QPushButton::clicked, this, &ChatPanel::send_typed_line);
  row->addWidget(send_btn);

  layout->addWidget(input_row);
}

void ChatPanel::send_typed_line() {
  const QString text = entry_->text().trimmed();
  if (text.isEmpty()) return;
  entry_->clear();
  emit line_sent(text);
}

void ChatPanel::show_message(const QString& sender, const QString& text) {
  QTextCharFormat normal;
  normal.setFont(ui::font(9));
  normal.setForeground(colors_.at("text"));
  QTextCharFormat bold;  // the sender's style
  bold.setFont(ui::font(9, ui::FontStyle::bold));
  bold.setForeground(colors_.at("yellow"));

  // Inserted as plain text through a cursor: nothing a player types is read as markup.
  QTextCursor cursor(display_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(sender + ": ", bold);
  cursor.insertText(text + "\n", normal);
  display_->setTextCursor(cursor);
  QScrollBar* bar = display_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace wurlix
