/*
 * Builds the start form in the constructor: heading, two labelled line edits and a button stacked
 * in one layout that belongs to the screen. The palette is read during construction and not kept,
 * so a later colour change does not reach these widgets. Nothing here reads or checks what is
 * typed; the owner fetches the fields through the accessors once connect_clicked arrives.
 */
#include "client/screens/connect_screen.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace wurlix {

namespace {

QLineEdit* make_entry(QWidget* parent, const QString& text, const QColor& fg, const QColor& bg) {
  auto* entry = new QLineEdit(text, parent);
  entry->setFont(ui::font(11));
  entry->setFrame(false);
  entry->setStyleSheet(ui::entry_style_sheet(fg, bg));
  return entry;
}

}  // namespace

ConnectScreen::ConnectScreen(const ui::Palette& colors, QWidget* parent) : QFrame(parent) {
  const QColor bg = colors.at("bg");
  const QColor text = colors.at("text");
  auto* content = ui::bare_layout<QVBoxLayout>(this);

  auto* title = ui::make_label(this, "NETZWERK WURLIX", ui::font(28, ui::FontStyle::bold), colors.at("accent"), bg);
  content->addSpacing(10);
  content->addWidget(title, 0, Qt::AlignHCenter);
  content->addSpacing(10);

  auto* ip_label = new QLabel("Server IP-Adresse:", this);
  ui::set_colors(ip_label, text, bg);
  content->addWidget(ip_label, 0, Qt::AlignLeft);
  address_entry_ = make_entry(this, WURLIX_DEFAULT_SERVER_HOST, text, colors.at("card_bg"));
  // Lookups by object name find this field as "ip_entry", although the member is address_entry_.
  address_entry_->setObjectName("ip_entry");
  content->addWidget(address_entry_);
  content->addSpacing(10);

  auto* name_label = new QLabel("Dein Name:", this);
  ui::set_colors(name_label, text, bg);
  content->addWidget(name_label, 0, Qt::AlignLeft);
  name_entry_ = make_entry(this, "Spieler 1", text, colors.at("card_bg"));
  name_entry_->setObjectName("name_entry");
  content->addWidget(name_entry_);
  content->addSpacing(15);

  QPushButton* connect_btn = ui::make_button(
      this, "Verbinden 🔗", {ui::font(12, ui::FontStyle::bold), QColor("#11111b"), colors.at("accent"), 8, 0});
  connect_btn->setObjectName("connect_button");
  // Signal to signal, with this screen as receiver: Qt removes a pending call when the receiver is
  // destroyed. Two quick clicks queue two signals, and the second arrives if the screen is still
  // there.
  connect(connect_btn, &QPushButton::clicked, this, &ConnectScreen::connect_clicked, Qt::QueuedConnection);
  content->addWidget(connect_btn);
}

}  // namespace wurlix
