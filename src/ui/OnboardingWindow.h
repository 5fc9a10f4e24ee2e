#pragma once

#include <array>
#include <chrono>

#include <QTimer>
#include <QWidget>

#include "common/Async.h"
#include "model/HotkeyChoice.h"
#include "platform/Permissions.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace quillet {

class AppModel;

// The first-run window: what Quillet needs from this desktop, each row read again every second, a way
// to grant or reach each one, a live check of the dictation key, and 完了.
//
// The readings block (an audio server, a bus, a recognizer server), so they run on the window's own
// thread, one at a time: a tick that finds the last reading still out skips, so a stuck facility never
// piles readings up. Results come back to the main thread through the window, and a reading that ends
// after the window is gone is dropped. The one-second timer runs only while the window is shown.
//
// Main thread only. Made once by the window opener and reused; closing only hides it. Borrows the
// controller and the permissions, which outlive it. Destroying it waits for a reading still out.
class OnboardingWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kRefreshInterval{1000};
    // Between 許可する and opening the desktop's settings page, so that a prompt shows first.
    static constexpr std::chrono::milliseconds kSettingsDelay{800};
    // Seconds of the shown window without the dictation key before another key is offered.
    static constexpr int kKeyOfferAfterTicks = 5;
    // The rows' width; the window adds a scroll bar when the screen is too low for all of them.
    static constexpr int kContentWidth = 560;

    OnboardingWindow(AppModel& model, platform::Permissions& permissions, QWidget* parent = nullptr);
    ~OnboardingWindow() override;

    // What the rows show now.
    const platform::PermissionReading& reading() const { return m_reading; }
    bool refreshing() const { return m_timer.isActive(); }
    // A reading has been started and its answer has not been applied yet.
    bool readingOut() const { return m_readingOut; }
    // Whether the key check has seen the chosen dictation key since it was chosen.
    bool keySeen() const { return m_keySeen; }
    // The key the check offers when the chosen one never arrives.
    HotkeyChoice alternativeKey() const;

signals:
    // A reading has been applied to the rows.
    void readingApplied();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Row {
        platform::PermissionPane pane;
        QLabel* note = nullptr;
        QLabel* granted = nullptr;
        QPushButton* request = nullptr;
    };

    void build();
    QWidget* makeRow(Row& row, const char* title, const char* explanation);
    void tick();
    void refresh();
    void apply(platform::PermissionReading reading);
    void requestPermission(platform::PermissionPane pane);
    // What the 音声認識 row says while the chosen recognizer model is not installed (its size, how much
    // is downloaded), or nothing.
    QString speechModelNote() const;
    void showSpeechModelNote();
    void openSettings(platform::PermissionPane pane);
    void hotkeyChanged(bool pressed);
    void settingsChanged();
    void chooseAlternativeKey();
    void updateKeyCheck();
    void fitToContent();

    AppModel& m_model;
    platform::Permissions& m_permissions;
    platform::PermissionReading m_reading;
    std::array<Row, 4> m_rows;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    QLabel* m_notice = nullptr;
    QLabel* m_keyPrompt = nullptr;
    QLabel* m_keyState = nullptr;
    QWidget* m_keyOffer = nullptr;
    QPushButton* m_keyOfferButton = nullptr;
    QTimer m_timer;
    bool m_readingOut = false;
    HotkeyChoice m_checkedKey;
    bool m_keySeen = false;
    bool m_keyDown = false;
    int m_ticksWithoutKey = 0;
    // Last, so that it is destroyed first: it waits for a reading still out, whose answer is dropped.
    SerialExecutor m_readings;
};

} // namespace quillet
