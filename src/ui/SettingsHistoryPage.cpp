/*
 * Shows the stored dictations as a searchable list, each with buttons to copy its text or enter it
 * again. rebuild throws all blocks away and makes them anew, for each new search text and for each
 * change of the history while the page is visible. A change while it is hidden only sets m_stale,
 * and showEvent catches up later.
 */
#include "SettingsHistoryPage.h"

#include <cmath>

#include <QClipboard>
#include <QDateTime>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "dictation/AppModel.h"
#include "ui/Palette.h"
#include "ui/SettingsControls.h"

namespace quillet {

using namespace SettingsControls;

// True when the query occurs in at least one of the three texts, ignoring case; a blank query
// shows everything. The query is matched as one piece, so spaces inside it must match too.
bool HistoryFilter::shows(const HistoryItem& item, const QString& query) {
    // Normalizing both sides lets が written as one character match か followed by a combining
    // voiced mark. Full-width and half-width letters stay different in this form.
    const QString wanted = query.trimmed().normalized(QString::NormalizationForm_C);
    if (wanted.isEmpty()) {
        return true;
    }
    for (const std::string* text : {&item.polishedText, &item.rawText, &item.applicationName}) {
        if (qs(*text).normalized(QString::NormalizationForm_C).contains(wanted, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

namespace {

QString dateText(const Date& date) {
    // From seconds to whole milliseconds, rounded rather than cut off: 12.3456 becomes 12346.
    const auto milliseconds = static_cast<qint64>(std::llround(date.unixTime() * 1000.0));
    // In the language of the texts around it, not of the system's locale (a C or English locale would
    // put "1/3/27 9:05 AM" among Japanese words).
    return interfaceLocale().toString(QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime(),
                                      QLocale::ShortFormat);
}

} // namespace

SettingsHistoryPage::SettingsHistoryPage(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model) {
    auto* page = new QVBoxLayout(this);
    auto* box = new QGroupBox(text("履歴"), this);
    box->setAccessibleName(box->title());
    page->addWidget(box);
    page->addStretch();
    auto* content = new QVBoxLayout(box);

    m_clear = button("履歴をすべて削除", box);
    // The destructive kind of button: the palette's crimson text.
    QPalette warning = m_clear->palette();
    warning.setColor(QPalette::ButtonText, Wa::enji());
    m_clear->setPalette(warning);
    content->addWidget(m_clear, 0, Qt::AlignLeft);
    m_search = field("履歴を検索", box);
    m_search->setClearButtonEnabled(true);
    auto* searchLine = new QHBoxLayout;
    labelled(*searchLine, m_search, 1);
    content->addLayout(searchLine);
    m_empty = caption(text("履歴はまだありません"), box);
    content->addWidget(m_empty);
    m_items = new QVBoxLayout;
    content->addLayout(m_items);

    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.clearHistory(); });
    showClearable();
    // rebuild reads the search field itself, so the text that the signal carries is dropped.
    connect(m_search, &QLineEdit::textChanged, this, &SettingsHistoryPage::rebuild);
    connect(&m_model, &AppModel::historyChanged, this, &SettingsHistoryPage::historyChanged);
}

QString SettingsHistoryPage::query() const {
    return m_search->text();
}

void SettingsHistoryPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_stale) {
        rebuild();
    }
}

void SettingsHistoryPage::showClearable() {
    // Nothing to delete, nothing to press.
    m_clear->setEnabled(!m_model.history().items.empty());
}

// The clear button is updated even while the page is hidden, but the costlier rebuild waits until
// the page is seen.
void SettingsHistoryPage::historyChanged() {
    showClearable();
    if (isVisible()) {
        rebuild();
    } else {
        m_stale = true;
    }
}

void SettingsHistoryPage::rebuild() {
    m_stale = false;
    // deleteLater: a block's own button may be what changed the history.
    for (QWidget* block : m_blocks) {
        // Hidden at once, since the block exists until the event loop deletes it.
        block->hide();
        block->deleteLater();
    }
    m_blocks.clear();
    const QString query = m_search->text();
    for (const HistoryItem& item : m_model.history().items) {
        if (!HistoryFilter::shows(item, query)) {
            continue;
        }
        auto* block = new QWidget;
        auto* stack = new QVBoxLayout(block);
        stack->setContentsMargins(0, 4, 0, 4);
        stack->setSpacing(5);
        auto* polished = new QLabel(qs(item.polishedText), block);
        polished->setWordWrap(true);
        polished->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        stack->addWidget(polished);
        stack->addWidget(
            caption(qs(item.applicationName) + QStringLiteral("  ") + dateText(item.date), block));
        auto* buttons = new QHBoxLayout;
        QPushButton* copy = button("コピー", block);
        QPushButton* again = button("もう一度入力", block);
        // The button labels are the same in each block, so the description tells a screen reader
        // which text they act on.
        copy->setAccessibleDescription(polished->text());
        again->setAccessibleDescription(polished->text());
        buttons->addWidget(copy);
        buttons->addWidget(again);
        buttons->addStretch();
        stack->addLayout(buttons);
        const QString polishedText = polished->text();
        connect(copy, &QPushButton::clicked, this, [polishedText] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(polishedText);
        });
        // The slot keeps its own copy of the item, because a reference into the history might not
        // survive a change of that list.
        connect(again, &QPushButton::clicked, this,
                [this, copyOfItem = item] { m_model.pasteHistory(copyOfItem); });
        m_items->addWidget(block);
        block->show(); // now, not when the layout gets round to it
        // The next rebuild removes just the blocks recorded here.
        m_blocks.push_back(block);
    }
    m_empty->setVisible(m_blocks.empty());
}

} // namespace quillet
