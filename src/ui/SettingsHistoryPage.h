#pragma once

#include <vector>

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillet {

class AppModel;
struct HistoryItem;

namespace HistoryFilter {

// Whether the history search `query` shows `item`: a query that is empty once white space and line
// breaks are trimmed shows everything; otherwise the polished text, the raw text or the application
// name must contain it, ignoring letter case (texts compared in their composed form).
bool shows(const HistoryItem& item, const QString& query);

} // namespace HistoryFilter

// The settings window's "履歴" section: clearing all history, the search field, and one block per
// shown item with its text, where and when it was said, and buttons to copy it or insert it again.
// Follows the controller's history; the blocks are made again when the history or the search changes,
// and only while the page is on screen (a long history is not laid out behind another section).
//
// Main thread only; borrows the controller, which outlives it.
class SettingsHistoryPage final : public QWidget {
public:
    explicit SettingsHistoryPage(AppModel& model, QWidget* parent = nullptr);

    QString query() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void historyChanged();
    void showClearable();
    void rebuild();

    AppModel& m_model;
    QPushButton* m_clear = nullptr;
    QLineEdit* m_search = nullptr;
    QVBoxLayout* m_items = nullptr;
    QLabel* m_empty = nullptr;
    std::vector<QWidget*> m_blocks;
    bool m_stale = true;
};

} // namespace quillet
