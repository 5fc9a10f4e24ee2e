#pragma once

#include <QObject>

namespace quillet {

// The settings window's sidebar entries, in their order.
enum class SettingsSection { general, dictionary, writing, applications, history };

// The selected section, kept by the window opener so that the window reopens where it was and other
// parts can open it on a given section. Main thread only.
class SettingsSectionSelection final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    SettingsSection value() const { return m_value; }
    void setValue(SettingsSection value) {
        if (value != m_value) {
            m_value = value;
            emit valueChanged();
        }
    }

signals:
    void valueChanged();

private:
    SettingsSection m_value = SettingsSection::general;
};

} // namespace quillet
