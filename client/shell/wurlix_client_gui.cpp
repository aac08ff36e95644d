#include "client/shell/wurlix_client_gui.hpp"

#include <QLayout>
#include <QMetaObject>
#include <QPalette>
#include <QWidget>

#include "client/net/connection.hpp"
#include "client/net/receiver.hpp"
#include "client/screens/accessibility.hpp"
#include "client/screens/style.hpp"
#include "core/rules/rules.hpp"

namespace wurlix {

namespace {

std::vector<std::string> make_categories() {
  return {kCategories.begin(), kCategories.end()};
}

}  // namespace

WurlixClientGUI::WurlixClientGUI(QWidget* root_window)
    : root(root_window), colors(ui::make_palette()), categories(make_categories()) {
  root->setWindowTitle("Wurlix Network Deluxe");
  root->setFixedSize(1000, 850);
  // A palette rather than a style sheet: a style sheet on root would cascade
  // into the message boxes and secondary windows, a palette does not.
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, colors.at("bg"));
  root->setPalette(palette);
  root->setAutoFillBackground(true);
  ui::install_accessibility();
  show_connect_screen();
}

WurlixClientGUI::~WurlixClientGUI() {
  // Nothing is posted from here on, and the receiver's blocked read returns,
  // so the program ends at once whatever the server does.
  close_connection();
}

void WurlixClientGUI::clear_root() {
  if (!root) return;
  for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
  // Every screen lays itself out on root; the old layout must go with its widgets.
  delete root->layout();
}

int WurlixClientGUI::run_modal(const std::function<int()>& box) {
  ++open_boxes_;
  const int answer = box();
  --open_boxes_;
  // Held messages are taken up after the caller's own follow-up (the screen
  // change after an error box, the send after a confirmation) has run.
  if (open_boxes_ == 0 && (!held_messages_.empty() || connection_ended_)) {
    QMetaObject::invokeMethod(context(), [this] { drain_held_messages(); }, Qt::QueuedConnection);
  }
  return answer;
}

void WurlixClientGUI::receive_message(Json msg) {
  held_messages_.push_back(std::move(msg));
  drain_held_messages();
}

void WurlixClientGUI::receive_connection_end() {
  connection_ended_ = true;
  drain_held_messages();
}

// Stops as soon as a message opens a box; that box's closing resumes it.
void WurlixClientGUI::drain_held_messages() {
  while (open_boxes_ == 0 && !held_messages_.empty()) {
    Json msg = std::move(held_messages_.front());
    held_messages_.pop_front();
    handle_network_message(msg);
  }
  if (open_boxes_ == 0 && held_messages_.empty() && connection_ended_) {
    connection_ended_ = false;
    handle_connection_end();
  }
}

}  // namespace wurlix
