#include <QFontMetrics>
#include <QFrame>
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

#include "client/screens/style.hpp"
#include "client/shell/wurlix_client_gui.hpp"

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

QFrame* WurlixClientGUI::build_chat_widget(QWidget* parent) {
  const QColor bg = colors.at("bg");
  const QColor card_bg = colors.at("card_bg");
  const QColor text = colors.at("text");

  auto* panel = new QFrame(parent);
  panel->setObjectName("chat_panel");
  ui::fill_background(panel, card_bg);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(0);

  auto* title = ui::make_label(panel, "💬 Chat", ui::font(11, ui::FontStyle::bold), colors.at("accent"), card_bg);
  layout->addWidget(title, 0, Qt::AlignLeft);
  layout->addSpacing(5);

  auto* view = new ChatView(panel);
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
  chat_display = view;
  layout->addWidget(view, 1);
  layout->addSpacing(5);

  auto* input_row = new QFrame(panel);
  ui::fill_background(input_row, card_bg);
  auto* row = new QHBoxLayout(input_row);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);

  chat_entry = new QLineEdit(input_row);
  chat_entry->setObjectName("chat_entry");
  chat_entry->setFont(ui::font(10));
  chat_entry->setFrame(false);
  chat_entry->setStyleSheet(QString("QLineEdit { color: %1; background-color: %2; border: none; padding: 4px 0px; }")
                                .arg(text.name(), bg.name()));
  QObject::connect(chat_entry, &QLineEdit::returnPressed, context(), [this] { send_chat_message(); });
  row->addWidget(chat_entry, 1);

  QPushButton* send_btn =
      ui::make_button(input_row, "➤", {ui::font(10, ui::FontStyle::bold), QColor("#11111b"), colors.at("accent"), 0, 8});
  send_btn->setObjectName("chat_send_button");
  QObject::connect(send_btn, &QPushButton::clicked, context(), [this] { send_chat_message(); });
  row->addWidget(send_btn);

  layout->addWidget(input_row);
  return panel;
}

void WurlixClientGUI::send_chat_message() {
  if (!chat_entry) return;
  const QString text = chat_entry->text().trimmed();
  if (text.isEmpty()) return;
  send_action(Json{{"action", "CHAT_MESSAGE"}, {"text", text.toStdString()}});
  chat_entry->clear();
}

void WurlixClientGUI::display_chat_message(const QString& sender, const QString& text) {
  if (!chat_display) return;
  QTextCharFormat normal;
  normal.setFont(ui::font(9));
  normal.setForeground(colors.at("text"));
  QTextCharFormat bold;  // the sender's style
  bold.setFont(ui::font(9, ui::FontStyle::bold));
  bold.setForeground(colors.at("yellow"));

  // Inserted as plain text through a cursor: nothing a player types is read as markup.
  QTextCursor cursor(chat_display->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(sender + ": ", bold);
  cursor.insertText(text + "\n", normal);
  chat_display->setTextCursor(cursor);
  QScrollBar* bar = chat_display->verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace wurlix
