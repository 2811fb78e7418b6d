#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace velmor {

// A rounded card with the look's thin border around the rows of a settings section; rows are
// added to layout(), with dividers between them where asked.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    enum class Fill { surface, page };
    SettingsCard(int radius, Fill fill, QWidget *parent = nullptr);

    QVBoxLayout *rows() const { return rows_; }
    // Adds `row`, after a 1-pixel divider when rows are already there.
    void addRow(QWidget *row, bool divided);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int radius_;
    Fill fill_;
    QVBoxLayout *rows_;
};

// A section heading of the settings: small capitals, marked as a heading.
QLabel *makeSectionHeading(QWidget *parent, const char *objectName);
void setSectionHeadingText(QLabel &heading, const QString &text);
// A small, semi-bold label above a group inside a panel, marked as a heading.
QLabel *makePanelLabel(QWidget *parent, const char *objectName);

} // namespace velmor
