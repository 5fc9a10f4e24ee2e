/*
 * Shows one model setting as a drop-down list with a state line and buttons to download or remove
 * the chosen model. The settings in AppModel are the source of truth: the list, the line and the
 * buttons are worked out from them again after a choice or a change, and what the user picks is
 * written back there. Each entry carries a tagged string as item data, which decides what picking
 * it does. Installation progress refreshes just the state line, while a change in what is
 * installed rebuilds the list. The same widget serves speech recognizers, filtered by language,
 * and language models, which are not filtered.
 */
#include "ui/ModelPicker.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "common/Localization.h"
#include "dictation/AppModel.h"
#include "ui/SettingsControls.h"

namespace quillet {

using namespace SettingsControls;

namespace {

// What an entry of the picker stands for, kept as its item data.
const QString kAssetPrefix = QStringLiteral("asset:");
const QString kFolderPrefix = QStringLiteral("folder:");
const QString kChooseFolder = QStringLiteral("choose");
// Marks the entry that merely reports a setting outside the list; picked() does nothing for it.
const QString kOther = QStringLiteral("other");

// Embedded falls through to the "none" text because refresh() asks for a name only when neither a
// listed model nor a folder is in use.
QString backendName(platform::SpeechRecognizerChoice::Backend backend) {
    using Backend = platform::SpeechRecognizerChoice::Backend;
    switch (backend) {
    case Backend::pocketSphinx:
        return QStringLiteral("PocketSphinx");
    case Backend::whisperServer:
        return QStringLiteral("whisper-server");
    case Backend::openAiServer:
        return text("OpenAI 形式のサーバー");
    case Backend::embedded:
    case Backend::none:
        break;
    }
    return text("なし");
}

// A wheel turned over the page scrolls the page: the picker takes it only once it has the focus, so
// that scrolling past it neither changes the model nor opens the folder dialog.
class FocusedWheelComboBox final : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override {
        if (!hasFocus()) {
            event->ignore();
            return;
        }
        QComboBox::wheelEvent(event);
    }
};

} // namespace

// KB and MB round up, so a single byte reads "1 KB" and 1,000,001 bytes read "2 MB"; zero stays "0
// KB". From 10,000,000,000 bytes on, the size is given in GB with one decimal, rounded to nearest:
// "10.0 GB". Units are decimal.
QString ModelPicker::sizeText(std::int64_t bytes) {
    if (bytes < 1'000'000)
        return QStringLiteral("%1 KB").arg((bytes + 999) / 1000);
    if (bytes < 10'000'000'000)
        return QStringLiteral("%1 MB").arg((bytes + 999'999) / 1'000'000);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 1);
}

ModelPicker::ModelPicker(AppModel& model, Kind kind, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_kind(kind)
    , m_chooseFolder(
          [this] { return QFileDialog::getExistingDirectory(this, text("モデルのフォルダーを選ぶ")); }) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    column->addLayout(form);
    m_picker = new FocusedWheelComboBox(this);
    // A combo box takes the focus from the wheel by default, which would defeat the hasFocus()
    // test above; StrongFocus leaves just Tab and click.
    m_picker->setFocusPolicy(Qt::StrongFocus);
    m_picker->setAccessibleName(text(kind == Kind::recognizer ? "音声認識モデル" : "清書に使うモデル"));
    auto* title = new QLabel(m_picker->accessibleName(), this);
    title->setBuddy(m_picker);
    form->addRow(title, m_picker);

    m_state = caption(QString(), this);
    m_state->setAccessibleName(text("モデルの状態"));
    column->addWidget(m_state);
    auto* buttons = new QHBoxLayout;
    m_download = button("ダウンロード", this);
    m_remove = button("削除", this);
    // The buttons read the same in both kinds of picker, so the picker's name goes in front to
    // tell a screen reader user which model is meant.
    m_download->setAccessibleName(m_picker->accessibleName() + QLatin1Char(' ') + m_download->text());
    m_remove->setAccessibleName(m_picker->accessibleName() + QLatin1Char(' ') + m_remove->text());
    buttons->addWidget(m_download);
    buttons->addWidget(m_remove);
    buttons->addStretch();
    column->addLayout(buttons);
    if (kind == Kind::languageModel)
        column->addWidget(caption(text("別のモデルは次の起動から使われます。"), this));

    // activated comes from the user's action, not from setCurrentIndex(), so refresh() can select
    // an entry without ending up in picked() again.
    connect(m_picker, &QComboBox::activated, this, &ModelPicker::picked);
    connect(m_download, &QPushButton::clicked, this, [this] {
        std::string folder;
        // The model is looked up at the click, not captured, so the button acts on the current
        // setting. The folder is just the output chosen() requires.
        if (const LanguageAsset* asset = chosen(folder))
            m_model.installAsset(asset->id);
        showState();
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        std::string folder;
        if (const LanguageAsset* asset = chosen(folder))
            m_model.speechAssets().remove(*asset);
        refresh();
    });
    // Progress only changes the state line: rebuilding the list would close it under the user's hand.
    // An installation's end (or a removal) also marks the entry anew.
    connect(&m_model, &AppModel::assetInstallationChanged, this, [this] {
        if (installedNow() != m_installed)
            refresh();
        else
            showState();
    });
    connect(&m_model, &AppModel::settingsChanged, this, &ModelPicker::refresh);
    // Comes last because it fills the list, label and buttons made above.
    refresh();
}

std::string ModelPicker::localeIdentifier() const {
    return std::string(m_model.settings().language.rawValue());
}

// The pointers lead into the asset lists themselves, so those lists must outlive the result. A
// recognizer is offered only if it names the current locale exactly.
std::vector<const LanguageAsset*> ModelPicker::offered() const {
    std::vector<const LanguageAsset*> assets;
    if (m_kind == Kind::languageModel) {
        for (const LanguageAsset& asset : languageModelAssets())
            assets.push_back(&asset);
        return assets;
    }
    const std::string locale = localeIdentifier();
    for (const LanguageAsset& asset : speechRecognizerAssets()) {
        if (std::find(asset.localeIdentifiers.begin(), asset.localeIdentifiers.end(), locale) !=
            asset.localeIdentifiers.end())
            assets.push_back(&asset);
    }
    return assets;
}

// Returns the listed model in use, or null with the folder set if a folder is used. Null with an
// empty folder means neither, which refresh() shows as the current-setting entry.
const LanguageAsset* ModelPicker::chosen(std::string& folder) const {
    folder.clear();
    if (m_kind == Kind::languageModel) {
        const std::string model = m_model.chosenLanguageModel();
        if (const LanguageAsset* asset = findLanguageAsset(model))
            return asset;
        // The setting holds an asset id or a folder path in one string, so whatever is not a known
        // id counts as a folder.
        folder = model;
        return nullptr;
    }
    const platform::SpeechRecognizerChoice choice = m_model.recognizerChoice(localeIdentifier());
    if (choice.backend != platform::SpeechRecognizerChoice::Backend::embedded)
        return nullptr;
    if (!choice.assetId.empty())
        return findLanguageAsset(choice.assetId);
    folder = choice.modelFolder;
    return nullptr;
}

// One flag per offered model, in the order of offered(); the constructor's progress handler
// compares it with the flags kept by the last refresh().
std::vector<bool> ModelPicker::installedNow() const {
    std::vector<bool> installed;
    for (const LanguageAsset* asset : offered())
        installed.push_back(m_model.speechAssets().isInstalled(*asset));
    return installed;
}

void ModelPicker::refresh() {
    m_installed = installedNow();
    const QSignalBlocker quiet(*m_picker);
    m_picker->clear();
    std::string folder;
    const LanguageAsset* current = chosen(folder);
    int selected = -1;
    // Another backend (or none) is what the settings hold: shown as such, so that the entries below
    // are all choices the user can make with the keys.
    if (!current && folder.empty()) {
        const platform::SpeechRecognizerChoice choice = m_model.recognizerChoice(localeIdentifier());
        QString now = text("組み込みのモデルは選ばれていません");
        if (m_kind == Kind::recognizer && !choice.assetId.empty())
            now = QString::fromStdString(localizedFormat("%@（モデル一覧にありません）", {choice.assetId}));
        else if (m_kind == Kind::recognizer)
            now = backendName(choice.backend);
        m_picker->addItem(QString::fromStdString(localizedFormat("いまの設定: %@", {utf8(now)})), kOther);
        selected = 0;
    }
    for (const LanguageAsset* asset : offered()) {
        const QString name = qs(asset->displayName.empty() ? asset->id : asset->displayName);
        // The installed ones are marked, so that a model chosen before can be found and removed.
        const QString size = sizeText(asset->totalSize());
        // The two-argument arg() fills both places in one pass, so a percent sign in a name is not
        // taken for a place marker.
        const QString item =
            m_model.speechAssets().isInstalled(*asset)
                ? QString::fromStdString(localizedFormat("%1$@（%2$@・導入済み）", {utf8(name), utf8(size)}))
                : QStringLiteral("%1（%2）").arg(name, size);
        m_picker->addItem(item, kAssetPrefix + qs(asset->id));
        // Compared by address: findLanguageAsset() has to return an element of the same list that
        // offered() walks.
        if (asset == current)
            selected = m_picker->count() - 1;
    }
    // A folder gets an entry only while it is the one in use.
    if (!folder.empty()) {
        m_picker->addItem(QString::fromStdString(localizedFormat("フォルダー: %@", {folder})),
                          kFolderPrefix + qs(folder));
        selected = m_picker->count() - 1;
    }
    m_picker->addItem(text("フォルダーを選ぶ…"), kChooseFolder);
    m_picker->setCurrentIndex(std::max(selected, 0));
    showState();
}

void ModelPicker::picked(int index) {
    const QString data = m_picker->itemData(index).toString();
    std::string assetId;
    std::string folder;
    if (data.startsWith(kAssetPrefix)) {
        assetId = utf8(data.mid(kAssetPrefix.size()));
    } else if (data == kChooseFolder) {
        // A missing chooser counts as a cancelled dialog.
        folder = utf8(m_chooseFolder ? m_chooseFolder() : QString());
        if (folder.empty()) {
            refresh(); // nothing chosen: the picker shows the choice as it was
            return;
        }
    } else {
        // The folder in use and the current-setting entry are already what the settings hold, so
        // picking them changes nothing.
        return;
    }
    if (m_kind == Kind::recognizer)
        m_model.chooseEmbeddedRecognizer(localeIdentifier(), assetId, folder);
    else
        m_model.chooseEmbeddedLanguageModel(assetId.empty() ? folder : assetId);
    // Rebuilds the list so that a newly chosen folder gets its own entry and the selection leaves
    // the "choose" entry.
    refresh();
}

void ModelPicker::showState() {
    std::string folder;
    const LanguageAsset* asset = chosen(folder);
    SpeechAssetManager& assets = m_model.speechAssets();
    QString state;
    bool canDownload = false;
    bool canRemove = false;
    if (asset) {
        const std::optional<AssetInstallationProgress> progress = assets.progress(asset->id);
        const std::int64_t onDisk = assets.bytesOnDisk(*asset);
        // Tested first, since a running download may already have bytes on disk and would
        // otherwise read as a partial one. Both buttons stay disabled meanwhile.
        if (progress && progress->running) {
            state = QString::fromStdString(
                localizedFormat("ダウンロード中… %1$@%%（%2$@ / %3$@）",
                                {std::to_string(progress->percent()), utf8(sizeText(progress->done)),
                                 utf8(sizeText(progress->total))}));
        } else if (assets.isInstalled(*asset)) {
            state = QString::fromStdString(
                localizedFormat("導入済み（ディスク上 %@）", {utf8(sizeText(onDisk))}));
            canRemove = true;
        } else if (onDisk > 0) {
            state = QString::fromStdString(
                localizedFormat("途中までダウンロード済み（%1$@ のうち %2$@）。続きから取得します。",
                                {utf8(sizeText(asset->totalSize())), utf8(sizeText(onDisk))}));
            // A partial download can be continued or thrown away, so this is the one state with
            // both buttons enabled.
            canDownload = true;
            canRemove = true;
        } else {
            state = QString::fromStdString(
                localizedFormat("未導入（ダウンロード %@）", {utf8(sizeText(asset->totalSize()))}));
            canDownload = true;
        }
    } else if (!folder.empty()) {
        state = QString::fromStdString(localizedFormat("フォルダーのモデルを使います: %@", {folder}));
    }
    m_state->setText(state);
    m_state->setAccessibleDescription(state);
    // With neither a listed model nor a folder there is nothing to say, and the empty line takes
    // no room.
    m_state->setVisible(!state.isEmpty());
    // Downloading and removing apply to listed models; for a folder or another backend the buttons
    // disappear instead of being greyed out.
    m_download->setVisible(asset != nullptr);
    m_remove->setVisible(asset != nullptr);
    m_download->setEnabled(canDownload);
    m_remove->setEnabled(canRemove);
}

} // namespace quillet
