/*
 * Lays out the general settings as a column of titled groups and ties the controls to the stored
 * values in both directions. The constructor makes the controls, connects them and last of all
 * fills them in. User changes mostly go through AppModel::updateSettings, but the login start has
 * its own call and the update controls talk to UpdaterModel. showSettings and showUpdater bring
 * the controls back in line with what is stored, while the microphones are listed again on each
 * show event.
 */
#include "SettingsGeneralPage.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include "common/Localization.h"
#include "common/Version.h"
#include "dictation/AppModel.h"
#include "install/UpdaterModel.h"
#include "ui/ModelPicker.h"
#include "ui/SettingsControls.h"

namespace quillet {

using namespace SettingsControls;

namespace {

// The longer texts, each kept as one literal: they are the keys of the string table.
// clang-format off
constexpr const char* kHotkeyCaption = "押している間だけ録音します。素早く2回押すと録音しっぱなし（もう一度押すと終了）。入力メソッド（fcitx や IBus）の切り替えに割り当てたキーとは別のキーを選んでください。";
// The Fn key of most laptops is handled by the keyboard itself and never reaches X11.
constexpr const char* kFunctionKeyNote = "fn キーは多くのノートPCでデスクトップに届きません。押しても反応しないときは別のキーを選んでください。";
constexpr const char* kUpdateCaption = "1日に1回、%@ に新しい版があるかを確認します。送るのはアプリの名前と版（と、IPアドレスなど通信に必ず含まれるもの）だけで、話した内容や書いた文章は送りません。新しい版があると、トレイのアイコンが下向きの矢印に変わります。";
constexpr const char* kNoUpdatesCaption = "このビルドはアップデートを確認しません。新しい版は配布元から入れてください。";
// clang-format on

// A stepper with its label beside it: the format's text up to the placeholder is the label, the rest
// the unit after the value, so that "待ち時間の上限: %.1f秒" reads "待ち時間の上限: [4.0秒]". The
// accessible name is the label without its colon, the same whatever the value.
template <typename SpinBox>
void addStepper(QFormLayout& form, SpinBox& stepper, std::string_view format, const char* placeholder) {
    const QString localizedFormat = text(format);
    // The placeholder is searched for literally, so the text must contain exactly the one passed
    // in. Without it the whole text becomes the label and the stepper gets no unit.
    const qsizetype at = localizedFormat.indexOf(QLatin1String(placeholder));
    // Trimming removes the space before the placeholder, which leaves the colon as the last
    // character for the loop below to find.
    QString label = at < 0 ? localizedFormat : localizedFormat.left(at).trimmed();
    if (at >= 0) {
        stepper.setSuffix(localizedFormat.mid(at + qsizetype(qstrlen(placeholder))));
    }
    QString name = label;
    while (!name.isEmpty() && (name.back() == QLatin1Char(':') || name.back() == QChar(0xFF1A))) {
        name.chop(1);
    }
    stepper.setAccessibleName(name);
    scrollPastUnlessFocused(stepper);
    auto* title = new QLabel(label);
    title->setBuddy(&stepper);
    form.addRow(title, &stepper);
}

QDoubleSpinBox* secondsStepper(double minimum, double maximum) {
    auto* stepper = new QDoubleSpinBox;
    // One decimal in the C form, as the "%.1f" of the label writes it.
    stepper->setLocale(QLocale::c());
    stepper->setDecimals(1);
    stepper->setRange(minimum, maximum);
    stepper->setSingleStep(0.5);
    return stepper;
}

// A picker with a visible label in front of it, which is also its accessible name.
QComboBox* picker(QFormLayout& form, std::string_view label) {
    auto* combo = new QComboBox;
    combo->setAccessibleName(text(label));
    scrollPastUnlessFocused(*combo);
    // Keeps the box at its own width. The policy belongs to the whole form, so a second picker in
    // the same form just sets it again.
    form.setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    auto* title = new QLabel(combo->accessibleName());
    title->setBuddy(combo);
    form.addRow(title, combo);
    return combo;
}

// Names only the host of the update address, not its full path. An address without a host gives
// the caption saying that this build does not check for updates.
QString updateCaption() {
    const QString host = QUrl(QString::fromUtf8(kUpdateFeedUrl)).host();
    if (host.isEmpty()) {
        return text(kNoUpdatesCaption);
    }
    return QString::fromStdString(localizedFormat(kUpdateCaption, {host.toStdString()}));
}

// Puts a stored value into a stepper without storing anything. The value is first limited to the
// stepper's own range, so 20.0 in a stepper that ends at 15.0 is shown as 15.0.
template <typename SpinBox, typename Value> void showValue(SpinBox& stepper, Value value) {
    const Value shown = std::clamp<Value>(value, stepper.minimum(), stepper.maximum());
    // Most tenths have no exact binary form, so doubles count as equal within a tiny margin; for
    // whole numbers this is plain equality.
    if (std::abs(double(shown - stepper.value())) < 1e-9) {
        return;
    }
    // Without the blocker, valueChanged would write the limited or rounded value over the stored
    // one.
    const QSignalBlocker quiet(stepper);
    stepper.setValue(shown);
}

} // namespace

SettingsGeneralPage::SettingsGeneralPage(AppModel& model, UpdaterModel& updater, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_updater(updater) {
    auto* page = new QVBoxLayout(this);
    // Returns the layout inside the new box, ready for controls; the page's layout takes over the
    // box itself.
    auto group = [&](std::string_view title) {
        auto* box = new QGroupBox(text(title));
        box->setAccessibleName(box->title());
        page->addWidget(box);
        return new QVBoxLayout(box);
    };
    // The slots below copy this lambda, since they outlive the constructor in which it is a local.
    auto edit = [this](std::function<void(WordloomSettings&)> change) { m_model.updateSettings(change); };

    // 入力キー
    QVBoxLayout* keys = group("入力キー");
    auto* keyForm = new QFormLayout;
    keys->addLayout(keyForm);
    m_hotkey = picker(*keyForm, "録音キー");
    // The entries follow the order of allCases, and both the slot and showSettings rely on that
    // order. They are added before connecting: the first entry of an empty box becomes current by
    // itself, and the slot would take it for the user's choice.
    for (HotkeyChoice choice : HotkeyChoice::allCases()) {
        m_hotkey->addItem(qs(choice.label()));
    }
    keys->addWidget(caption(text(kHotkeyCaption) + QLatin1Char('\n') + text(kFunctionKeyNote)));
    connect(m_hotkey, &QComboBox::currentIndexChanged, this, [this](int index) {
        const auto& cases = HotkeyChoice::allCases();
        // An index of -1 means that no entry is current. A key that is already stored stops here
        // too, so applyHotkeyChange runs only for a real change.
        if (index < 0 || index >= int(cases.size()) || cases[index] == m_model.settings().hotkey) {
            return;
        }
        const HotkeyChoice chosen = cases[index];
        m_model.updateSettings([chosen](WordloomSettings& settings) { settings.hotkey = chosen; });
        // Only after the new key is stored: the reset cancels what the old key started, and the tap
        // is restarted listening for the stored key.
        m_model.applyHotkeyChange();
    });

    // 音声認識
    QVBoxLayout* recognition = group("音声認識");
    auto* languageForm = new QFormLayout;
    recognition->addLayout(languageForm);
    m_language = picker(*languageForm, "言語");
    // As with the keys, the position stands for the choice. Any language other than Japanese gets
    // the label for English, so a further case needs its own label here.
    for (RecognitionLanguage language : RecognitionLanguage::allCases()) {
        m_language->addItem(language == RecognitionLanguage::japanese ? text("日本語") : text("英語"));
    }
    m_microphone = picker(*languageForm, "マイク");
    // The entries are filled in anew on each show, while Qt's default policy measures them only at
    // the first one.
    m_microphone->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    recognition->addWidget(new ModelPicker(m_model, ModelPicker::Kind::recognizer, this));
    m_playSounds = toggle("開始音と終了音を鳴らす");
    recognition->addWidget(m_playSounds);
    // The entry's data is stored, not its visible text; an empty string stands for the default
    // microphone. The comparison also absorbs the signal sent when showMicrophone adds an entry to
    // a still empty box: that entry becomes current at once, but its data equals the stored name.
    connect(m_microphone, &QComboBox::currentIndexChanged, this, [this, edit](int index) {
        const std::string chosen = utf8(m_microphone->itemData(index).toString());
        if (index < 0 || chosen == m_model.settings().microphone) {
            return;
        }
        edit([chosen](WordloomSettings& settings) { settings.microphone = chosen; });
    });
    connect(m_language, &QComboBox::currentIndexChanged, this, [edit](int index) {
        const auto& cases = RecognitionLanguage::allCases();
        if (index < 0 || index >= int(cases.size())) {
            return;
        }
        const RecognitionLanguage chosen = cases[index];
        edit([chosen](WordloomSettings& settings) { settings.language = chosen; });
    });
    connect(m_playSounds, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](WordloomSettings& settings) { settings.playSounds = on; }); });

    // 清書
    QVBoxLayout* polishing = group("清書");
    m_polishing = toggle("端末内AIで清書する");
    m_spokenPunctuation = toggle("「まる」「てん」「かいぎょう」で記号・改行を入れる");
    m_skipBelow = new QSpinBox;
    m_skipBelow->setRange(0, 100);
    m_skipBelow->setSingleStep(1);
    // The range is set before the signal is connected below: a minimum of 0.5 moves the initial 0
    // to 0.5 and emits valueChanged, which would overwrite the stored time.
    m_polishingTimeout = secondsStepper(0.5, 15.0);
    m_deepContext = toggle("Deep Contextを使う");
    m_restoreDelay = secondsStepper(0.5, 10.0);
    polishing->addWidget(m_polishing);
    polishing->addWidget(new ModelPicker(m_model, ModelPicker::Kind::languageModel, this));
    polishing->addWidget(m_spokenPunctuation);
    polishing->addWidget(
        caption(text("オンにすると「まるで」「てんぷら」なども記号に変わることがあります。")));
    auto* limits = new QFormLayout;
    limits->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    // Splits at %lld into the label "短い発話は清書しない:" and the unit "文字未満", so that a value of 10 reads
    // "短い発話は清書しない: [10文字未満]".
    addStepper(*limits, *m_skipBelow, "短い発話は清書しない: %lld文字未満", "%lld");
    addStepper(*limits, *m_polishingTimeout, "待ち時間の上限: %.1f秒", "%.1f");
    polishing->addLayout(limits);
    polishing->addWidget(m_deepContext);
    auto* pasteForm = new QFormLayout;
    pasteForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    addStepper(*pasteForm, *m_restoreDelay, "貼り付け確認の待ち時間: %.1f秒", "%.1f");
    polishing->addLayout(pasteForm);
    connect(m_polishing, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](WordloomSettings& settings) { settings.polishingEnabled = on; }); });
    connect(m_spokenPunctuation, &QCheckBox::toggled, this, [edit](bool on) {
        edit([on](WordloomSettings& settings) { settings.spokenPunctuationEnabled = on; });
    });
    connect(m_skipBelow, &QSpinBox::valueChanged, this, [edit](int value) {
        edit([value](WordloomSettings& settings) { settings.skipPolishingBelowCharacters = value; });
    });
    connect(m_polishingTimeout, &QDoubleSpinBox::valueChanged, this, [edit](double value) {
        edit([value](WordloomSettings& settings) { settings.polishingTimeoutSeconds = value; });
    });
    connect(m_deepContext, &QCheckBox::toggled, this, [edit](bool on) {
        edit([on](WordloomSettings& settings) { settings.deepContextEnabled = on; });
    });
    connect(m_restoreDelay, &QDoubleSpinBox::valueChanged, this, [edit](double value) {
        edit([value](WordloomSettings& settings) { settings.pasteboardRestoreDelaySeconds = value; });
    });

    // 履歴
    QVBoxLayout* history = group("履歴");
    m_history = toggle("音声入力の履歴を保存");
    history->addWidget(m_history);
    connect(m_history, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](WordloomSettings& settings) { settings.historyEnabled = on; }); });

    // 起動
    QVBoxLayout* launch = group("起動");
    m_launchAtLogin = toggle("ログイン時に起動");
    launch->addWidget(m_launchAtLogin);
    connect(m_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        m_model.setLaunchAtLogin(on);
        // A failed change leaves the settings as they were and says nothing to the window: the toggle
        // goes back to what is stored.
        showChecked(*m_launchAtLogin, m_model.settings().launchAtLogin);
    });

    // アップデート
    QVBoxLayout* updates = group("アップデート");
    m_automaticallyChecks = toggle("アップデートを自動で確認");
    updates->addWidget(m_automaticallyChecks);
    auto* versionForm = new QFormLayout;
    auto* version = new QLabel(QString::fromUtf8(kShortVersion));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->setAccessibleName(text("いまの版"));
    // The accessible name takes the place of the label's text for a screen reader, so the version
    // number is given again as the description.
    version->setAccessibleDescription(version->text());
    versionForm->addRow(text("いまの版"), version);
    updates->addLayout(versionForm);
    m_checkNow = button("いますぐ確認");
    updates->addWidget(m_checkNow, 0, Qt::AlignLeft);
    updates->addWidget(caption(updateCaption()));
    connect(m_automaticallyChecks, &QCheckBox::toggled, this,
            [this](bool on) { m_updater.setAutomaticallyChecks(on); });
    connect(m_checkNow, &QPushButton::clicked, this, [this] { m_updater.checkForUpdates(); });
    // Either signal refreshes both controls, so the box and the button follow the updater even
    // when it changes without a click here.
    connect(&m_updater, &UpdaterModel::automaticallyChecksChanged, this, &SettingsGeneralPage::showUpdater);
    connect(&m_updater, &UpdaterModel::canCheckChanged, this, &SettingsGeneralPage::showUpdater);

    page->addStretch();
    showUpdater();
    showSettings();
}

void SettingsGeneralPage::showMicrophones() {
    // Listed afresh each time the page is shown: microphones come and go. A chosen one that is not
    // plugged in now stays chosen, and says so.
    const std::vector<platform::AudioSource> microphones = m_model.microphones();
    // Lasts until the end of the method. Without it, clear and the first addItem would make the
    // default entry current, and the microphone slot would store its empty name over the chosen
    // one.
    const QSignalBlocker quiet(*m_microphone);
    m_microphone->clear();
    m_microphone->addItem(text("既定のマイク"), QString());
    for (const platform::AudioSource& source : microphones) {
        m_microphone->addItem(qs(source.description), qs(source.name));
    }
    showMicrophone();
}

// Selects the entry whose data is the stored name. With the default and two devices listed and a
// third one stored, findData gives -1, and the missing device is added at index 3 and selected.
// Its data is the raw name, so the next call finds it and does not add it twice.
void SettingsGeneralPage::showMicrophone() {
    const QString chosen = qs(m_model.settings().microphone);
    int index = m_microphone->findData(chosen);
    if (index < 0) {
        m_microphone->addItem(
            QString::fromStdString(localizedFormat("%@（接続されていません）", {utf8(chosen)})), chosen);
        index = m_microphone->count() - 1;
    }
    showIndex(*m_microphone, index);
}

void SettingsGeneralPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    showMicrophones();
}

void SettingsGeneralPage::showUpdater() {
    showChecked(*m_automaticallyChecks, m_updater.automaticallyChecks());
    m_checkNow->setEnabled(m_updater.canCheck());
}

// The positions from std::find fit the boxes because their entries were added in the order of
// allCases. The character limit is clamped as a 64-bit number before it is narrowed to int:
// 5000000000 becomes 100, where narrowing first would give an unrelated number.
void SettingsGeneralPage::showSettings() {
    const WordloomSettings& settings = m_model.settings();
    const auto& keys = HotkeyChoice::allCases();
    showIndex(*m_hotkey, int(std::find(keys.begin(), keys.end(), settings.hotkey) - keys.begin()));
    const auto& languages = RecognitionLanguage::allCases();
    showIndex(*m_language,
              int(std::find(languages.begin(), languages.end(), settings.language) - languages.begin()));
    showChecked(*m_playSounds, settings.playSounds);
    // Only selects, without asking for the devices again, so a microphone plugged in meanwhile
    // appears at the next show.
    showMicrophone();
    showChecked(*m_polishing, settings.polishingEnabled);
    showChecked(*m_spokenPunctuation, settings.spokenPunctuationEnabled);
    showChecked(*m_deepContext, settings.deepContextEnabled);
    showChecked(*m_history, settings.historyEnabled);
    showChecked(*m_launchAtLogin, settings.launchAtLogin);
    // A stored value outside a stepper's range is shown at the nearest end and stays stored as it is
    // until the user steps. An equal value is not set again, which would rewrite what is being typed.
    showValue(*m_skipBelow, int(std::clamp<int64_t>(settings.skipPolishingBelowCharacters, 0, 100)));
    showValue(*m_polishingTimeout, settings.polishingTimeoutSeconds);
    showValue(*m_restoreDelay, settings.pasteboardRestoreDelaySeconds);
}

} // namespace quillet
