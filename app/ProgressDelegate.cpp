/*
 * Draws a percentage cell as the style's own progress bar and leaves every other cell to the
 * default drawing. percentageOf decides which texts count as a percentage.
 */
#include "app/ProgressDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>

int percentageOf(const QString& cellText) {
    // The length limits of 2 to 4 admit "0%" through "100%", and the range check then rejects
    // values such as "250%".
    if (!cellText.endsWith(QLatin1Char('%')) || cellText.size() < 2 || cellText.size() > 4)
        return -1;
    bool ok = false;
    const int value = cellText.chopped(1).toInt(&ok);
    return ok && value >= 0 && value <= 100 ? value : -1;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    const int percent = percentageOf(text);
    if (percent < 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(1, 2, -1, -2);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent;
    bar.text = text;
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    const QWidget* view = option.widget;
    // The list's own style draws the bar so it looks like the rest of the list. Without a widget,
    // the application style is used.
    QStyle* style = view ? view->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, view);
}
