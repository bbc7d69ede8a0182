#pragma once
// Draws the completion cell of a downloading row ("37%") as a progress bar with its
// percentage; every other cell is drawn as usual. The cell's text stays the percentage,
// so screen readers and tests read it as before.

#include <QStyledItemDelegate>

class ProgressDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// The percentage a cell text stands for ("0%".."100%"), or -1 for any other text.
int percentageOf(const QString& cellText);
