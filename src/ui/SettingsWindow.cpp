/*
 * Builds the settings window and keeps its sidebar, its page stack and the shared section
 * selection in step. A row picked in the sidebar is only written to the selection; the selection's
 * change signal then runs showSelection, which sets row, page and title together, so a change made
 * elsewhere takes the same path. Text typed into the instructions editor goes to the model at
 * once, and the model's change signal comes back through showSettings. A position in kSections
 * serves both as sidebar row and as page index, so the table and the pages must keep one order.
 */
#include "SettingsWindow.h"

#include <array>

#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "common/Localization.h"
#include "dictation/AppModel.h"
#include "install/UpdaterModel.h"
#include "ui/SettingsControls.h"
#include "ui/SettingsEntryPages.h"
#include "ui/SettingsGeneralPage.h"
#include "ui/SettingsHistoryPage.h"
#include "ui/WindowKeys.h"

namespace quillet {

using namespace SettingsControls;

namespace {

struct SectionRow {
    SettingsSection section;
    const char* title;
};

// In sidebar order, which is also the order of the pages.
constexpr std::array<SectionRow, 5> kSections{{
    {SettingsSection::general, "一般"},
    {SettingsSection::dictionary, "辞書"},
    {SettingsSection::writing, "書き方"},
    {SettingsSection::applications, "アプリ"},
    {SettingsSection::history, "履歴"},
}};

// Gives the position in kSections, for example 4 for history. A section missing from the table
// gives 0, so callers can index the table and the pages without a check.
int rowOf(SettingsSection section) {
    for (int row = 0; row < int(kSections.size()); ++row) {
        if (kSections[row].section == section) {
            return row;
        }
    }
    return 0;
}

// The scroll area takes ownership of the page, and has no parent itself until the page stack
// adopts it. Being resizable, it stretches the page to the available width instead of keeping it
// at its size hint.
QScrollArea* scrolled(QWidget* page) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(page);
    return area;
}

} // namespace

SettingsWindow::SettingsWindow(AppModel& model, SettingsSectionSelection& selection, UpdaterModel& updater,
                               QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_selection(selection)
    , m_updater(updater) {
    setWindowTitle(QString::fromStdString(localized("Quillet 設定")));
    setMinimumSize(760, 520);
    WindowKeys::closeOnEscape(*this);

    auto* columns = new QHBoxLayout(this);
    auto* side = new QVBoxLayout;
    columns->addLayout(side);
    side->addWidget(heading(QStringLiteral("Quillet")));
    m_sidebar = new QListWidget;
    m_sidebar->setAccessibleName(QStringLiteral("Quillet"));
    m_sidebar->setFixedWidth(180);
    m_sidebar->setSpacing(3);
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const SectionRow& row : kSections) {
        m_sidebar->addItem(text(row.title));
    }
    side->addWidget(m_sidebar);

    auto* detail = new QVBoxLayout;
    columns->addLayout(detail, 1);
    // Left empty here; showSelection at the end of the constructor fills it in.
    m_title = heading({});
    detail->addWidget(m_title);
    m_pages = new QStackedWidget;
    detail->addWidget(m_pages, 1);

    m_general = new SettingsGeneralPage(m_model, m_updater);
    m_dictionary = new SettingsDictionaryPage(m_model);
    auto* writing = new QWidget;
    {
        auto* page = new QVBoxLayout(writing);
        auto* box = new QGroupBox(QStringLiteral("Custom Instructions"), writing);
        box->setAccessibleName(box->title());
        auto* content = new QVBoxLayout(box);
        m_customInstructions = new QPlainTextEdit(box);
        m_customInstructions->setAccessibleName(box->title());
        m_customInstructions->setMinimumHeight(180);
        m_customInstructions->setPlainText(qs(m_model.settings().customInstructions));
        // Lets eventFilter see the editor lose the focus without a subclass of QPlainTextEdit.
        m_customInstructions->installEventFilter(this);
        content->addWidget(m_customInstructions);
        page->addWidget(box);
        page->addStretch();
    }
    m_applications = new SettingsApplicationsPage(m_model);
    m_history = new SettingsHistoryPage(m_model);
    // Must follow the order of kSections: the writing page is third here, so it gets index 2, the
    // row of its table entry. The casts give the braced list one element type.
    for (QWidget* page : {static_cast<QWidget*>(m_general), static_cast<QWidget*>(m_dictionary), writing,
                          static_cast<QWidget*>(m_applications), static_cast<QWidget*>(m_history)}) {
        m_pages->addWidget(scrolled(page));
    }

    // Connected after the first setPlainText, so filling the editor does not write the text back
    // to the model. The text is converted before the update and captured by value.
    connect(m_customInstructions, &QPlainTextEdit::textChanged, this, [this] {
        m_model.updateSettings([text = utf8(m_customInstructions->toPlainText())](
                                   WordloomSettings& settings) { settings.customInstructions = text; });
    });
    // Selection rather than the current row: assistive technology selects a row without moving the
    // current one, and may first clear the selection and then add a row to it. The sidebar never shows
    // no section: a selection left empty is given back the selected section once the event loop turns.
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> selected = m_sidebar->selectedItems();
        if (selected.isEmpty()) {
            // The second check matters because a row may have been selected in the meantime; that
            // choice is then kept. With the window as context, the call is dropped if the window
            // is destroyed first.
            QTimer::singleShot(0, this, [this] {
                if (m_sidebar->selectedItems().isEmpty()) {
                    showSelection();
                }
            });
            return;
        }
        // Prefers a selected row other than the one on show: with row 0 shown and rows 0 and 3
        // selected, row 3 wins. If only the shown row is selected, setValue gets the value it
        // already has and emits nothing.
        const int shown = rowOf(m_selection.value());
        int row = shown;
        for (QListWidgetItem* item : selected) {
            if (m_sidebar->row(item) != shown) {
                row = m_sidebar->row(item);
                break;
            }
        }
        if (row >= 0 && row < int(kSections.size())) {
            m_selection.setValue(kSections[row].section);
        }
        // Brings the list back to a single selected row.
        if (selected.size() > 1) {
            showSelection();
        }
    });
    connect(&m_selection, &SettingsSectionSelection::valueChanged, this, &SettingsWindow::showSelection);
    connect(&m_model, &AppModel::settingsChanged, this, &SettingsWindow::showSettings);
    // No signal announces the value the selection already has, so the first display is made by
    // hand.
    showSelection();
}

SettingsWindow::~SettingsWindow() = default;

QString SettingsWindow::historyQuery() const {
    return m_history->query();
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    // What changed elsewhere while the user was writing reaches the editor once the writing stops.
    if (watched == m_customInstructions && event->type() == QEvent::FocusOut) {
        showText(*m_customInstructions, qs(m_model.settings().customInstructions));
    }
    // The filter only watches: the base class lets the event through, so the editor still handles
    // its own loss of focus.
    return QWidget::eventFilter(watched, event);
}

void SettingsWindow::showSelection() {
    const int row = rowOf(m_selection.value());
    {
        // Without the blocker, setCurrentRow would emit itemSelectionChanged and re-enter the
        // sidebar handler. The call also selects the row again when it is already current, which
        // is how an emptied selection is restored.
        const QSignalBlocker quiet(m_sidebar);
        m_sidebar->setCurrentRow(row);
    }
    m_pages->setCurrentIndex(row);
    m_title->setText(text(kSections[row].title));
}

// Covers the pages that display settings; the writing page has no class of its own, so its editor
// is refreshed directly.
void SettingsWindow::showSettings() {
    m_general->showSettings();
    m_dictionary->showSettings();
    showText(*m_customInstructions, qs(m_model.settings().customInstructions));
    m_applications->showSettings();
}

} // namespace quillet
