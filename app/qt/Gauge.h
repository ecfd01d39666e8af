#pragma once
// A horizontal bar with its percentage centred on it; never a busy
// indicator, whatever the range.
#include <QString>
#include <QWidget>

namespace vexa::app {

class Gauge : public QWidget {
  Q_OBJECT
 public:
  explicit Gauge(QWidget* parent = nullptr);
  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int progress() const { return progress_; }
  // Progress is held between minimum and maximum.
  void setMinimum(int minimum);
  void setMaximum(int maximum);
  // Repaints at once: a run holds the event loop while it works.
  void setProgress(int progress);
  int percent() const;
  QString text() const;  // "N%"

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void clamp();
  int minimum_ = 0;
  int maximum_ = 100;
  int progress_ = 0;
};

}  // namespace vexa::app
