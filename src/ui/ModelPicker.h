#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "model/LanguageAsset.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace quillet {

class AppModel;

// The model picker of the settings window's 音声認識 and 清書 groups: the catalogued models (for the
// recognizer, those of the current language) with their download size, the folder of the user's own
// when one is chosen, and an entry to choose one; below it what is installed of the chosen model and
// its size on disk, the download's progress, and buttons to download and to remove it.
//
// Main thread only; borrows the controller, which outlives it.
class ModelPicker final : public QWidget {
public:
    enum class Kind { recognizer, languageModel };

    ModelPicker(AppModel& model, Kind kind, QWidget* parent = nullptr);

    // Asks the user for a folder; tests replace it. Empty: nothing chosen.
    void setFolderChooser(std::function<QString()> chooser) { m_chooseFolder = std::move(chooser); }

    // Reads the choice, the catalogue and the installation state again.
    void refresh();

    // "151 MB"
    static QString sizeText(std::int64_t bytes);

private:
    std::vector<const LanguageAsset*> offered() const;
    std::string localeIdentifier() const;
    // The chosen catalogued model, or nullptr; `folder` gets the user's own folder when that is chosen.
    const LanguageAsset* chosen(std::string& folder) const;
    void picked(int index);
    void showState();
    // Which of the offered models are installed, in the picker's order.
    std::vector<bool> installedNow() const;

    AppModel& m_model;
    Kind m_kind;
    QComboBox* m_picker = nullptr;
    QLabel* m_state = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_remove = nullptr;
    std::function<QString()> m_chooseFolder;
    std::vector<bool> m_installed; // as the entries were last marked
};

} // namespace quillet
