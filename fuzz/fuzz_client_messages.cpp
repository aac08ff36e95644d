// The client's controller fed arbitrary server messages: each input is cut into
// lines, every line that parses as JSON goes through receive_message exactly as
// the receiver would post it. A fresh offscreen window per input keeps runs
// reproducible; message boxes are answered as soon as they are shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "client/shell/wurlix_client_gui.hpp"

namespace {

// Closes every dialog the moment it is shown: a modal box runs its own event
// loop, which takes the queued close at once. No polling.
class BoxCloser : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* dialog = qobject_cast<QDialog*>(watched); dialog != nullptr && dialog->isModal()) {
        QPointer<QDialog> target = dialog;
        QTimer::singleShot(0, dialog, [target] {
          if (target) target->done(QDialog::Accepted);
        });
      }
    }
    return false;
  }
};

QApplication* app = nullptr;
QtMessageHandler default_handler = nullptr;

// The offscreen platform warns about size hints every time a window is shown,
// thousands of times a minute; passed on, those lines bury the fuzzer's own
// output and cost a write each.
void drop_size_hint_warnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.contains(QLatin1String("propagateSizeHints"))) return;
  default_handler(type, context, text);
}

void flush_events() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Colour emoji cost a fifth of each run in PNG decoding inside Qt; the
  // client's handling is the same with any font. FONTCONFIG_FILE set by the
  // caller wins, to fuzz with the full set.
  setenv("FONTCONFIG_FILE", WURLIX_FUZZ_FONTS_CONF, 0);
  default_handler = qInstallMessageHandler(drop_size_hint_warnings);
  app = new QApplication(*argc, *argv);
  app->installEventFilter(new BoxCloser);
  return 0;
}

namespace {

// One window for the whole run: building it costs far more than most inputs.
// Each input starts from the state a fresh client has: no name, no game, the
// connect screen (rebuilt only when the previous input replaced it).
wurlix::WurlixClientGUI& fresh_client() {
  static auto* root = new QWidget;
  static auto* gui = new wurlix::WurlixClientGUI(root);
  gui->my_name.clear();
  gui->is_host = false;
  gui->is_animating = false;
  gui->game_data = nullptr;
  gui->highscores = wurlix::Json::array();
  gui->prev_dice_values.clear();
  gui->main_game_loaded = false;
  if (!gui->ip_entry || gui->game_over_win) gui->show_connect_screen();
  return *gui;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  wurlix::WurlixClientGUI& gui = fresh_client();
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    auto msg = wurlix::Json::parse(input.substr(start, end - start), nullptr, /*allow_exceptions=*/false);
    if (!msg.is_discarded()) {
      gui.receive_message(std::move(msg));
      flush_events();
    }
    start = end + 1;
  }
  // The roll animation steps on 40 ms timers: run its last two steps now
  // instead of waiting; the steps still queued find is_animating reset and the
  // table replaced, or redraw the same faces.
  if (gui.is_animating) {
    gui.animate_dice_roll(1);
    gui.animate_dice_roll(0);
  }
  flush_events();
  return 0;
}
