#pragma once

#include <QObject>

class QSocketNotifier;

namespace wurlix::server {

// SIGTERM and SIGINT as a Qt signal on the event loop. The handler does the
// one thing that is safe inside it: it writes the signal's number into a
// socket pair, whose other end a QSocketNotifier reads. One instance at a time.
class StopSignals : public QObject {
  Q_OBJECT

 public:
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;  // the default actions again

 signals:
  void stop_requested(int signal_number);

 private:
  int pair_[2] = {-1, -1};  // [0] read by the notifier, [1] written by the handler
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace wurlix::server
