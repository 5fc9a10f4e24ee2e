#include "ui/OnboardingWindow.h"

#include <algorithm>
#include <string>
#include <utility>

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "common/AppIdentity.h"
#include "common/Localization.h"
#include "dictation/AppModel.h"
#include "ui/ModelPicker.h"
#include "ui/Palette.h"
#include "ui/WindowKeys.h"

namespace quillet {

using platform::PermissionPane;
using platform::PermissionReading;

namespace {

QString text(const char* japanese) {
    return QString::fromStdString(localized(japanese));
}

QLabel* label(const QString& content, QWidget* parent) {
    auto* shown = new QLabel(content, parent);
    shown->setWordWrap(true);
    shown->setAccessibleName(content);
    return shown;
}

// The secondary foreground: the window's text colour, lighter.
void makeSecondary(QWidget& widget) {
    // The faded colour is worked out once, from the text colour the widget has at this moment.
    // withOpacity() replaces the alpha instead of multiplying it, so a second call would still
    // give 0.6.
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, Wa::withOpacity(palette.color(QPalette::WindowText), 0.6));
    widget.setPalette(palette);
}

void makeHeadline(QWidget& widget) {
    QFont font = widget.font();
    font.setBold(true);
    widget.setFont(font);
}

// label() sets an explicit accessible name, which does not follow setText(). Changing the text
// alone would leave assistive technology reading the old content.
void setTextAndName(QLabel& shown, const QString& content) {
    shown.setText(content);
    shown.setAccessibleName(content);
}

} // namespace

OnboardingWindow::OnboardingWindow(AppModel& model, platform::Permissions& permissions, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_permissions(permissions)
    , m_checkedKey(model.settings().hotkey)
    , m_readings(QString::fromLatin1(kBundleIdentifier) + QStringLiteral(".permissions")) {
    setWindowTitle(text("Quillet を使い始める"));
    build();
    WindowKeys::closeOnEscape(*this);

    m_timer.setInterval(kRefreshInterval);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &OnboardingWindow::tick);
    connect(&m_model.eventTap(), &EventTapController::hotkeyPressedChanged, this,
            &OnboardingWindow::hotkeyChanged);
    connect(&m_model, &AppModel::settingsChanged, this, &OnboardingWindow::settingsChanged);
    connect(&m_model, &AppModel::assetInstallationChanged, this, &OnboardingWindow::showSpeechModelNote);
    updateKeyCheck();
    fitToContent();
    // The rows start from a reading of their own, not from whatever the last window saw.
    refresh();
}

OnboardingWindow::~OnboardingWindow() = default;

void OnboardingWindow::build() {
    // The accent: links, selections and the tinted buttons.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Highlight, Wa::enji());
    palette.setColor(QPalette::Link, Wa::enji());
    setPalette(palette);

    // The rows scroll and the buttons stay: on a small screen (1280 x 800 at twice the scale leaves
    // 640 x 400) the window is as tall as the screen allows and 完了 is always in reach.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(m_scroll, 1);
    m_content = new QWidget(m_scroll);
    m_content->setFixedWidth(kContentWidth);
    m_scroll->setWidget(m_content);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(28, 28, 28, 18);
    column->setSpacing(18);

    auto* title = label(text("Quilletを使い始める"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.7);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);
    column->addWidget(label(text("音声入力と自動貼り付けのため、次の許可が必要です。"), this));

    struct RowText {
        PermissionPane pane;
        const char* title;
        const char* explanation;
    };
    // The explanations say what Quillet does with each facility on this desktop.
    const std::array<RowText, 4> rows{{
        {PermissionPane::microphone, "マイク", "話した内容を録音します。"},
        {PermissionPane::speechRecognition, "音声認識", "このパソコン上で音声を文字にします。"},
        {PermissionPane::accessibility, "アクセシビリティ", "入力先の文脈を読み、Ctrl＋Vを送ります。"},
        {PermissionPane::listenEvent, "入力監視", "どのアプリを使用中でも録音キーを検知します。"},
    }};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        m_rows[i].pane = rows[i].pane;
        column->addWidget(makeRow(m_rows[i], rows[i].title, rows[i].explanation));
    }

    m_notice = label(QString(), this);
    m_notice->setObjectName(QStringLiteral("notice"));
    makeSecondary(*m_notice);
    m_notice->hide();
    column->addWidget(m_notice);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // Which key reaches Quillet is found out by pressing it: a desktop may keep a key to itself (fn never
    // reaches X11 on most keyboards), and only the tap can tell.
    auto* keyHeadline = label(text("録音キーを確かめる"), this);
    makeHeadline(*keyHeadline);
    column->addWidget(keyHeadline);
    // The prompt, what the tap saw and the offer read as one item.
    auto* keyCheck = new QVBoxLayout();
    keyCheck->setSpacing(6);
    m_keyPrompt = label(QString(), this);
    m_keyPrompt->setObjectName(QStringLiteral("keyPrompt"));
    keyCheck->addWidget(m_keyPrompt);
    m_keyState = label(QString(), this);
    m_keyState->setObjectName(QStringLiteral("keyState"));
    makeSecondary(*m_keyState);
    keyCheck->addWidget(m_keyState);

    m_keyOffer = new QWidget(this);
    auto* offerRow = new QHBoxLayout(m_keyOffer);
    offerRow->setContentsMargins(0, 0, 0, 0);
    auto* offerText = label(text("キーが届かない場合は、別のキーに変えられます。"), m_keyOffer);
    makeSecondary(*offerText);
    offerRow->addWidget(offerText, 1);
    m_keyOfferButton = new QPushButton(m_keyOffer);
    m_keyOfferButton->setObjectName(QStringLiteral("keyOffer"));
    offerRow->addWidget(m_keyOfferButton);
    connect(m_keyOfferButton, &QPushButton::clicked, this, &OnboardingWindow::chooseAlternativeKey);
    // Its place is kept while it is hidden, so that nothing below moves when it appears.
    QSizePolicy keepsPlace = m_keyOffer->sizePolicy();
    keepsPlace.setRetainSizeWhenHidden(true);
    m_keyOffer->setSizePolicy(keepsPlace);
    m_keyOffer->hide();
    keyCheck->addWidget(m_keyOffer);
    column->addLayout(keyCheck);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(28, 10, 28, 28);
    buttons->setAlignment(Qt::AlignVCenter);
    auto* check = new QPushButton(text("権限を確認"), this);
    check->setAccessibleName(check->text());
    connect(check, &QPushButton::clicked, this, [this] {
        m_permissions.request(PermissionPane::accessibility);
        refresh();
    });
    auto* openSystemSettings = new QPushButton(text("システム設定を開く"), this);
    openSystemSettings->setAccessibleName(openSystemSettings->text());
    connect(openSystemSettings, &QPushButton::clicked, this,
            [this] { openSettings(PermissionPane::accessibility); });
    auto* done = new QPushButton(text("完了"), this);
    done->setAccessibleName(done->text());
    done->setDefault(true);
    // The prominent form: filled with the accent.
    done->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border-radius: 5px;"
                                       " padding: 5px 14px; }")
                            .arg(Wa::enji().name()));
    // Completion is recorded whatever is still missing; the window has done its part and goes.
    connect(done, &QPushButton::clicked, this, [this] {
        m_model.completeOnboarding();
        close();
    });
    buttons->addWidget(check);
    buttons->addWidget(openSystemSettings);
    buttons->addStretch(1);
    buttons->addWidget(done);
    outer->addLayout(buttons);
}

QWidget* OnboardingWindow::makeRow(Row& row, const char* title, const char* explanation) {
    auto* container = new QWidget(m_content);
    auto* line = new QHBoxLayout(container);
    line->setContentsMargins(0, 0, 0, 0);
    line->setAlignment(Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    const QString titleText = text(title);
    auto* heading = label(titleText, container);
    makeHeadline(*heading);
    texts->addWidget(heading);
    auto* description = label(text(explanation), container);
    makeSecondary(*description);
    texts->addWidget(description);
    row.note = label(QString(), container);
    makeSecondary(*row.note);
    row.note->hide();
    texts->addWidget(row.note);
    line->addLayout(texts, 1);

    row.granted = label(text("許可済み"), container);
    row.granted->setWordWrap(false);
    row.granted->setAccessibleName(titleText + QLatin1Char(' ') + row.granted->text());
    makeSecondary(*row.granted);
    row.granted->hide();
    line->addWidget(row.granted, 0, Qt::AlignTop);
    row.request = new QPushButton(text("許可する"), container);
    row.request->setAccessibleName(titleText + QLatin1Char(' ') + row.request->text());
    row.request->setAccessibleDescription(description->text());
    QPalette tinted = row.request->palette();
    tinted.setColor(QPalette::ButtonText, Wa::enji());
    row.request->setPalette(tinted);
    const PermissionPane pane = row.pane;
    connect(row.request, &QPushButton::clicked, this, [this, pane] { requestPermission(pane); });
    line->addWidget(row.request, 0, Qt::AlignTop);
    return container;
}

void OnboardingWindow::fitToContent() {
    // The width is fixed and the wrapped texts come and go, so the height follows the content, up to
    // what the screen can show; the rest scrolls.
    QLayout* column = m_content->layout();
    column->activate();
    const int contentHeight =
        column->hasHeightForWidth() ? column->heightForWidth(kContentWidth) : column->sizeHint().height();
    const int buttonsHeight = layout()->itemAt(1)->sizeHint().height();
    int height = contentHeight + buttonsHeight;
    const QScreen* shownOn = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shownOn != nullptr) {
        // The title bar and the frame take their share of the screen as well.
        constexpr int kWindowFrame = 40;
        height = std::min(height, shownOn->availableGeometry().height() - kWindowFrame);
    }
    const bool scrolls = height < contentHeight + buttonsHeight;
    const int scrollBar = scrolls ? m_scroll->verticalScrollBar()->sizeHint().width() : 0;
    setFixedWidth(kContentWidth + scrollBar);
    if (height > 0 && height != this->height()) {
        setFixedHeight(height);
    }
}

void OnboardingWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        // The key is pressed for the check in this window: it is heard, and no dictation starts (it
        // would only paste into this window). In any other window the key dictates as ever.
        m_model.eventTap().setKeyCheck(isActiveWindow());
    }
}

void OnboardingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer.start();
    // Gives fresh rows at once instead of a second later. On the first show the constructor's
    // reading may still be out, and then this call returns without starting another.
    refresh();
}

void OnboardingWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer.stop();
    m_model.eventTap().setKeyCheck(false);
}

void OnboardingWindow::tick() {
    // Counted before updateKeyCheck(), so the fifth tick itself shows the offer. Ticks count even
    // while the tap is not installed; the offer then waits only for the tap.
    if (!m_keySeen) {
        ++m_ticksWithoutKey;
    }
    updateKeyCheck();
    refresh();
}

void OnboardingWindow::refresh() {
    if (m_readingOut) {
        return; // the last reading is still out; its answer is as fresh as a new one would be
    }
    // Set before the job is submitted and cleared only in apply(), so at most one reading is under
    // way.
    m_readingOut = true;
    platform::Permissions* permissions = &m_permissions;
    // Settings are read here, on the main thread, and the job gets its own copy of the language.
    // It captures the borrowed permissions by pointer and not `this`, because it runs on the
    // executor's thread, where the window must not be touched.
    std::string localeIdentifier(m_model.settings().language.rawValue());
    // The answer is delivered through the window on the main thread, and dropped once it is gone.
    m_readings
        .submit([permissions, localeIdentifier] {
            // An executor job must not throw (its future would never finish, and no reading would
            // follow): a reading that fails is one that found nothing.
            try {
                return permissions->read(localeIdentifier);
            } catch (...) {
                return PermissionReading{};
            }
        })
        .then(this, [this](PermissionReading reading) { apply(std::move(reading)); });
}

void OnboardingWindow::apply(PermissionReading reading) {
    m_readingOut = false;
    m_reading = std::move(reading);
    for (Row& row : m_rows) {
        const bool granted = m_reading.status.granted(row.pane);
        row.granted->setVisible(granted);
        row.request->setVisible(!granted);
        QString note = QString::fromStdString(m_reading.note(row.pane));
        if (row.pane == PermissionPane::speechRecognition && !granted) {
            if (const QString download = speechModelNote(); !download.isEmpty())
                note = download;
        }
        setTextAndName(*row.note, note);
        row.note->setVisible(!note.isEmpty());
    }
    updateKeyCheck();
    fitToContent();
    emit readingApplied();
}

void OnboardingWindow::requestPermission(PermissionPane pane) {
    if (pane == PermissionPane::speechRecognition) {
        // On this desktop the recognizer is granted by installing its model: 許可する starts the download.
        const std::string locale(m_model.settings().language.rawValue());
        const LanguageAsset* asset = m_model.speechAssets().recognizerAsset(locale);
        if (asset && !m_model.speechAssets().isInstalled(*asset)) {
            m_model.installAsset(asset->id);
            showSpeechModelNote();
            return;
        }
    }
    m_permissions.request(pane);
    QTimer::singleShot(kSettingsDelay, this, [this, pane] { openSettings(pane); });
}

void OnboardingWindow::openSettings(PermissionPane pane) {
    if (m_permissions.openSettings(pane)) {
        m_notice->hide();
        fitToContent();
        return;
    }
    // The two literals are joined into one string, which is what localized() receives; splitting
    // them differently changes nothing, but altering a character does.
    setTextAndName(*m_notice, text("このデスクトップには、この項目の設定画面がありません。"
                                   "項目の説明に従って設定してください。"));
    m_notice->show();
    fitToContent();
}

QString OnboardingWindow::speechModelNote() const {
    const std::string locale(m_model.settings().language.rawValue());
    SpeechAssetManager& assets = m_model.speechAssets();
    const LanguageAsset* asset = assets.recognizerAsset(locale);
    if (!asset || assets.isInstalled(*asset))
        return {};
    const std::string name = asset->displayName.empty() ? asset->id : asset->displayName;
    const std::string size = ModelPicker::sizeText(asset->totalSize()).toStdString();
    const std::optional<AssetInstallationProgress> progress = assets.progress(asset->id);
    if (progress && progress->running) {
        return QString::fromStdString(
            localizedFormat("音声認識モデル %1$@ をダウンロードしています… %2$@%%（%3$@ / %4$@）",
                            {name, std::to_string(progress->percent()),
                             ModelPicker::sizeText(progress->done).toStdString(), size}));
    }
    const std::int64_t onDisk = assets.bytesOnDisk(*asset);
    if (onDisk > 0) {
        return QString::fromStdString(
            localizedFormat("音声認識モデル %1$@ は %2$@ のうち %3$@ までダウンロードしました。"
                            "「許可する」で続きを取得します。",
                            {name, size, ModelPicker::sizeText(onDisk).toStdString()}));
    }
    return QString::fromStdString(localizedFormat(
        "音声認識モデル %1$@（%2$@）をダウンロードします。「許可する」で始まります。", {name, size}));
}

void OnboardingWindow::showSpeechModelNote() {
    for (Row& row : m_rows) {
        if (row.pane != PermissionPane::speechRecognition || m_reading.status.granted(row.pane))
            continue;
        const QString note = speechModelNote();
        if (note.isEmpty()) {
            refresh(); // installed: the next reading says whether the recognizer runs
            return;
        }
        setTextAndName(*row.note, note);
        row.note->setVisible(true);
        fitToContent();
    }
}

HotkeyChoice OnboardingWindow::alternativeKey() const {
    // Right Control reaches X11 on every keyboard and is rarely held for anything else. Right Alt is
    // offered only where it is Alt: on Japanese and European layouts it is AltGr, a key that types.
    const bool rightAltIsAltGr = m_model.eventTap().rightOptionIsLevel3Shift();
    for (const HotkeyChoice candidate :
         {HotkeyChoice::rightControl, HotkeyChoice::rightOption, HotkeyChoice::rightShift}) {
        if (candidate == HotkeyChoice::rightOption && rightAltIsAltGr) {
            continue;
        }
        if (candidate != m_model.settings().hotkey) {
            return candidate;
        }
    }
    return HotkeyChoice::rightControl;
}

// A press and a release both count as having seen the key. m_keySeen then stays set until another
// key is chosen, while m_keyDown follows the key.
void OnboardingWindow::hotkeyChanged(bool pressed) {
    m_keySeen = true;
    m_keyDown = pressed;
    updateKeyCheck();
}

void OnboardingWindow::settingsChanged() {
    // The signal also comes for settings that have nothing to do with the key. Without this test,
    // editing any of them would throw away what the check has already seen.
    if (m_model.settings().hotkey == m_checkedKey) {
        return;
    }
    // A new key is checked afresh.
    m_checkedKey = m_model.settings().hotkey;
    m_keySeen = false;
    m_keyDown = false;
    m_ticksWithoutKey = 0;
    updateKeyCheck();
}

void OnboardingWindow::chooseAlternativeKey() {
    // Taken before the update, because alternativeKey() depends on the current setting: once fn
    // has been replaced by right Control, it would answer right Option.
    const HotkeyChoice alternative = alternativeKey();
    m_model.updateSettings([alternative](WordloomSettings& settings) { settings.hotkey = alternative; });
    m_model.applyHotkeyChange();
}

// Derives the whole key check from the current fields and the tap, keeping no state of its own, so
// it may be called after any change and as often as needed.
void OnboardingWindow::updateKeyCheck() {
    const std::string keyName = m_checkedKey.label();
    setTextAndName(*m_keyPrompt, QString::fromStdString(
                                     localizedFormat("いま録音キー（%@）を押してください。", {keyName})));
    const bool listening = m_model.eventTap().isInstalled();
    QString state;
    // The order matters. Without the tap an earlier sighting says nothing about now, so that case
    // comes first. A press sets both m_keyDown and m_keySeen, so testing m_keySeen earlier would
    // hide the "pressed" text.
    if (!listening) {
        state = text("キーを監視できていません。上の「入力監視」を確認してください。");
    } else if (m_keyDown) {
        state = text("押されています。");
    } else if (m_keySeen) {
        state = text("検知しました。このキーで録音できます。");
    } else {
        state = text("まだ検知していません。");
    }
    setTextAndName(*m_keyState, state);
    m_keyOfferButton->setText(
        QString::fromStdString(localizedFormat("%@ に変える", {alternativeKey().label()})));
    m_keyOfferButton->setAccessibleName(m_keyOfferButton->text());
    const bool offer = listening && !m_keySeen && m_ticksWithoutKey >= kKeyOfferAfterTicks;
    // isVisibleTo() tells whether the offer would show if the window did. isVisible() is false for
    // every child of a hidden window, so an offer already made would look missing there and be
    // shown and fitted again on each call.
    if (offer != m_keyOffer->isVisibleTo(this)) {
        m_keyOffer->setVisible(offer);
        fitToContent();
    }
}

} // namespace quillet
