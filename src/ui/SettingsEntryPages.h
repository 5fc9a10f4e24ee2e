#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "common/Values.h"
#include "platform/FrontmostApplication.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillet {

class AppModel;
struct ApplicationStyle;
struct DictionaryEntry;

// The two list sections of the settings window, "辞書" and "アプリ": one row per stored element, a
// button per row that deletes it and a button that appends a blank one. Rows are matched to elements
// by identifier, so an edit always reaches the element it was typed into, and rows are made again
// only when the list itself changes (elements added, deleted or reordered), never while the user types.
//
// Main thread only; borrow the controller, which outlives them.
class SettingsDictionaryPage final : public QWidget {
public:
    explicit SettingsDictionaryPage(AppModel& model, QWidget* parent = nullptr);

    void showSettings();

private:
    struct Row {
        Uuid id;
        QWidget* block;
        QLineEdit* spoken;
        QLineEdit* replacement;
    };

    void rebuild(const std::vector<DictionaryEntry>& entries);
    void edit(Uuid id, const std::function<void(DictionaryEntry&)>& change);

    AppModel& m_model;
    QVBoxLayout* m_rows = nullptr;
    std::vector<Row> m_shown;
};

class SettingsApplicationsPage final : public QWidget {
public:
    explicit SettingsApplicationsPage(AppModel& model, QWidget* parent = nullptr);

    void showSettings();

private:
    struct Row {
        Uuid id;
        QWidget* block;
        QLineEdit* name;
        QLineEdit* bundleIdentifier;
        QLineEdit* instruction;
        QCheckBox* skipsPolishing;
    };

    void rebuild(const std::vector<ApplicationStyle>& styles);
    void edit(Uuid id, const std::function<void(ApplicationStyle&)>& change);
    // A button whose menu lists the applications with a window now; choosing one calls `choose`.
    QPushButton* runningApplicationPicker(QWidget* block,
                                          std::function<void(const platform::RunningApplication&)> choose);

    AppModel& m_model;
    QVBoxLayout* m_rows = nullptr;
    std::vector<Row> m_shown;
};

} // namespace quillet
