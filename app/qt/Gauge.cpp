#include "app/qt/Gauge.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include "app/form/FormRules.h"

namespace vexa::app {

Gauge::Gauge(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void Gauge::clamp() {
  if (maximum_ < minimum_) maximum_ = minimum_;
  if (progress_ < minimum_) progress_ = minimum_;
  if (progress_ > maximum_) progress_ = maximum_;
}

void Gauge::setMinimum(int minimum) {
  minimum_ = minimum;
  clamp();
  repaint();
}

void Gauge::setMaximum(int maximum) {
  maximum_ = maximum;
  clamp();
  repaint();
}

void Gauge::setProgress(int progress) {
  progress_ = progress;
  clamp();
  repaint();
}

int Gauge::percent() const { return form::gaugePercent(minimum_, maximum_, progress_); }

QString Gauge::text() const { return QString::fromStdString(form::gaugeText(minimum_, maximum_, progress_)); }

void Gauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect outer = rect();
  painter.fillRect(outer, palette().color(QPalette::Base));
  QStyleOptionFrame frame;
  frame.initFrom(this);
  frame.lineWidth = 1;
  frame.state |= QStyle::State_Sunken;
  style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);

  QRect inner = outer.adjusted(1, 1, -1, -1);
  // The bar's share follows the shown percentage, so bar and text agree.
  int filled = inner.width() * percent() / 100;
  QRect bar(inner.left(), inner.top(), filled, inner.height());
  QColor fill = palette().color(QPalette::Highlight);
  painter.fillRect(bar, fill);

  // The text is drawn twice, clipped: dark on the empty part, light on the
  // bar, so that it stays readable where the bar passes under it.
  QString label = text();
  painter.setFont(font());
  painter.save();
  painter.setClipRect(inner.adjusted(filled, 0, 0, 0));
  painter.setPen(palette().color(QPalette::Text));
  painter.drawText(inner, Qt::AlignCenter, label);
  painter.restore();
  if (filled > 0) {
    painter.setClipRect(bar);
    painter.setPen(palette().color(QPalette::HighlightedText));
    painter.drawText(inner, Qt::AlignCenter, label);
  }
}

}  // namespace vexa::app
