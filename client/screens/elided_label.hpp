#pragma once

#include <QLabel>
#include <QSize>
#include <QString>

namespace wurlix {

// A label for a text that holds a player's name. Names come from other people
// and may be wider than any layout: when the label gets less width than its
// whole text needs, the name is drawn elided at its end ("…") while the text
// around it always shows. text() stays the whole text, so the size hint and
// what a screen reader hears are those of a plain label, and a name that fits
// lays out and paints exactly as before. The minimum width is the text around
// the name with a lone "…", so a layout short of room shrinks this label
// before anything beside it. While the name is cut, the tooltip holds the
// whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // Shows `before` + `name` + `after`; only `name` is ever shortened.
  void set_name_text(const QString& name, const QString& before = QString(), const QString& after = QString());

  // The text as drawn at the label's current width.
  QString shown_text() const;
  bool elided() const { return shown_text() != text(); }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // QLabel::setText would not tell the label which part is the name.
  using QLabel::setText;

  // The parts of text(); a text set past set_name_text counts as all name.
  struct Parts {
    QString before, name, after;
  };
  Parts parts() const;
  void update_tooltip();

  QString before_;
  QString name_;
  QString after_;
};

}  // namespace wurlix
