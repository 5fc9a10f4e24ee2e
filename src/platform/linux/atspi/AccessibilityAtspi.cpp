#include <atspi/atspi.h>

#include "platform/linux/atspi/AccessibilityAtspi.h"

#include <cctype>
#include <mutex>
#include <string>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QLoggingCategory>

#include "common/Logging.h"

namespace quillet::platform {

namespace {

constexpr int kMaximumWalk = 4000; // elements visited in one focus search
constexpr int kMaximumDepth = 64;

struct AtspiElement final : AccessibilityElementHandle {
    AtspiElement(AtspiAccessible* accessible, int32_t pid)
        : accessible(accessible)
        , processIdentifier(pid) {}
    ~AtspiElement() override {
        if (accessible) {
            g_object_unref(accessible);
        }
    }
    AtspiAccessible* accessible; // owned reference; null for an application element not yet looked up
    int32_t processIdentifier;   // set for application elements only
};

template <typename T> struct GObjectRef {
    explicit GObjectRef(T* object = nullptr)
        : object(object) {}
    ~GObjectRef() {
        if (object) {
            g_object_unref(object);
        }
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    T* get() const { return object; }
    T* release() { return std::exchange(object, nullptr); }
    explicit operator bool() const { return object != nullptr; }
    T* object;
};

std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool failed(GError*& error) {
    if (error) {
        g_clear_error(&error);
        return true;
    }
    return false;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

AtspiRole roleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    return failed(error) ? ATSPI_ROLE_INVALID : role;
}

bool isPassword(AtspiAccessible* accessible) {
    return roleOf(accessible) == ATSPI_ROLE_PASSWORD_TEXT;
}

std::string roleName(AtspiAccessible* accessible) {
    switch (const AtspiRole role = roleOf(accessible)) {
    case ATSPI_ROLE_INVALID:
        return {};
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_SPIN_BUTTON:
        return "AXTextField";
    case ATSPI_ROLE_TEXT:
        // Qt marks only the multi-line kind; GTK marks both.
        return hasState(accessible, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL:
        return "AXTextArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
        return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON:
        return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
        return "AXCheckBox";
    case ATSPI_ROLE_COMBO_BOX:
        return "AXComboBox";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return "AXStaticText";
    case ATSPI_ROLE_APPLICATION:
        return "AXApplication";
    default: {
        // "scroll pane" -> "AXScrollPane": other roles keep AT-SPI's own name, in the same shape.
        std::string words = takeString(atspi_role_get_name(role));
        std::string result = "AX";
        bool upper = true;
        for (char c : words) {
            if (c == ' ' || c == '-') {
                upper = true;
                continue;
            }
            result += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
        return result;
    }
    }
}

AtspiAccessible* childAt(AtspiAccessible* parent, int index) {
    GError* error = nullptr;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, index, &error);
    if (failed(error)) {
        return nullptr;
    }
    return child;
}

int childCount(AtspiAccessible* parent) {
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(parent, &error);
    return failed(error) ? 0 : count;
}

// Depth-first search of the showing subtree for the element in the focused state; a new reference.
AtspiAccessible* findFocused(AtspiAccessible* node, int depth, int& budget) {
    if (--budget < 0 || depth > kMaximumDepth) {
        return nullptr;
    }
    const int count = childCount(node);
    for (int i = 0; i < count; ++i) {
        GObjectRef<AtspiAccessible> child(childAt(node, i));
        if (!child) {
            continue;
        }
        GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(child.get()));
        if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) {
            continue;
        }
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
            return child.release();
        }
        if (AtspiAccessible* found = findFocused(child.get(), depth + 1, budget)) {
            return found;
        }
    }
    return nullptr;
}

AccessibilityReadResult missing() {
    return {AccessibilityReadResult::noValue, {}};
}
AccessibilityReadResult refused() {
    return {AccessibilityReadResult::failure, {}};
}
AccessibilityReadResult found(AccessibilityValue value) {
    return {AccessibilityReadResult::success, std::move(value)};
}
AccessibilityReadResult textValue(std::string text) {
    return found(AccessibilityValue(std::in_place_type<std::string>, std::move(text)));
}

uint64_t fnv1a(std::string_view text, uint64_t hash = 1469598103934665603ULL) {
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

} // namespace

struct AccessibilityAtspi::Impl {
    std::mutex mutex;
    bool initialized = false;

    // Under `mutex`.
    bool ensureInitialized() {
        if (!initialized) {
            const int status = atspi_init();
            initialized = status == 0 || status == 1; // 1: already initialized in this process
            if (initialized) {
                GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
                if (desktop) {
                    atspi_accessible_set_cache_mask(desktop.get(), ATSPI_CACHE_NONE);
                }
            }
        }
        return initialized;
    }

    // The desktop's application whose process is `pid`; a new reference.
    AtspiAccessible* application(int32_t pid) {
        GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) {
            return nullptr;
        }
        const int count = childCount(desktop.get());
        for (int i = 0; i < count; ++i) {
            GObjectRef<AtspiAccessible> app(childAt(desktop.get(), i));
            if (!app) {
                continue;
            }
            GError* error = nullptr;
            const guint appPid = atspi_accessible_get_process_id(app.get(), &error);
            if (!failed(error) && static_cast<int32_t>(appPid) == pid) {
                atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
                return app.release();
            }
        }
        return nullptr;
    }

    AtspiAccessible* focusedWindow(AtspiAccessible* app) {
        const int count = childCount(app);
        for (int i = 0; i < count; ++i) {
            GObjectRef<AtspiAccessible> window(childAt(app, i));
            // Any top-level child counts: a plain Qt widget window reads as a filler, not a frame.
            if (window && hasState(window.get(), ATSPI_STATE_ACTIVE)) {
                return window.release();
            }
        }
        return nullptr;
    }

    AtspiAccessible* focusedElement(AtspiAccessible* app) {
        int budget = kMaximumWalk;
        if (GObjectRef<AtspiAccessible> window(focusedWindow(app)); window) {
            return findFocused(window.get(), 0, budget);
        }
        return findFocused(app, 0, budget);
    }

    AccessibilityReadResult readApplication(int32_t pid, std::string_view attribute) {
        GObjectRef<AtspiAccessible> app(application(pid));
        if (!app) {
            return refused();
        }
        AtspiAccessible* result = nullptr;
        if (attribute == "AXFocusedWindow") {
            result = focusedWindow(app.get());
        } else if (attribute == "AXFocusedUIElement") {
            result = focusedElement(app.get());
        } else if (attribute == "AXTitle") {
            GError* error = nullptr;
            std::string name = takeString(atspi_accessible_get_name(app.get(), &error));
            return failed(error) ? refused() : textValue(std::move(name));
        } else {
            return {AccessibilityReadResult::attributeUnsupported, {}};
        }
        if (!result) {
            return missing();
        }
        return found(AccessibilityElement(std::make_shared<AtspiElement>(result, 0)));
    }

    AccessibilityReadResult readText(AtspiAccessible* accessible, std::string_view attribute) {
        // Never a single read of a password field's text, whichever attribute is asked for.
        if (isPassword(accessible)) {
            return refused();
        }
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) {
            return {AccessibilityReadResult::attributeUnsupported, {}};
        }
        GError* error = nullptr;
        if (attribute == "AXNumberOfCharacters") {
            const int count = atspi_text_get_character_count(text.get(), &error);
            return failed(error) ? refused() : found(AccessibilityValue(int64_t{count}));
        }
        if (attribute == "AXValue") {
            const int count = atspi_text_get_character_count(text.get(), &error);
            if (failed(error)) {
                return refused();
            }
            std::string value = takeString(atspi_text_get_text(text.get(), 0, count, &error));
            return failed(error) ? refused() : textValue(std::move(value));
        }
        // The selection: the first selected range, or the caret as an empty range.
        AccessibilityTextRange range;
        const int selections = atspi_text_get_n_selections(text.get(), &error);
        if (failed(error)) {
            return refused();
        }
        if (selections > 0) {
            AtspiRange* selection = atspi_text_get_selection(text.get(), 0, &error);
            if (failed(error) || !selection) {
                g_free(selection);
                return refused();
            }
            range = {selection->start_offset, selection->end_offset - selection->start_offset};
            g_free(selection);
        } else {
            const int caret = atspi_text_get_caret_offset(text.get(), &error);
            if (failed(error) || caret < 0) {
                return missing();
            }
            range = {caret, 0};
        }
        if (attribute == "AXSelectedTextRange") {
            return found(AccessibilityValue(range));
        }
        std::string selected =
            takeString(atspi_text_get_text(text.get(), static_cast<int>(range.location),
                                           static_cast<int>(range.location + range.length), &error));
        return failed(error) ? refused() : textValue(std::move(selected));
    }

    AccessibilityReadResult read(AtspiAccessible* accessible, std::string_view attribute) {
        GError* error = nullptr;
        if (attribute == "AXRole") {
            std::string role = roleName(accessible);
            return role.empty() ? refused() : textValue(std::move(role));
        }
        if (attribute == "AXSubrole") {
            return isPassword(accessible) ? textValue("AXSecureTextField") : missing();
        }
        if (attribute == "AXTitle") {
            std::string name = takeString(atspi_accessible_get_name(accessible, &error));
            if (failed(error)) {
                return refused();
            }
            return name.empty() ? missing() : textValue(std::move(name));
        }
        if (attribute == "AXIdentifier") {
            std::string identifier = takeString(atspi_accessible_get_accessible_id(accessible, &error));
            if (failed(error)) {
                return refused();
            }
            return identifier.empty() ? missing() : textValue(std::move(identifier));
        }
        if (attribute == "AXSelectedText" || attribute == "AXSelectedTextRange" ||
            attribute == "AXNumberOfCharacters" || attribute == "AXValue") {
            return readText(accessible, attribute);
        }
        return {AccessibilityReadResult::attributeUnsupported, {}};
    }
};

AccessibilityAtspi::AccessibilityAtspi()
    : d(std::make_unique<Impl>()) {}

AccessibilityAtspi::~AccessibilityAtspi() = default;

bool AccessibilityAtspi::isProcessTrusted() {
    // On this desktop the permission is the session's accessibility switch: toolkits register on the
    // accessibility bus only while it is on.
    QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                       QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
    const QDBusReply<QDBusVariant> reply =
        bus.call(QStringLiteral("Get"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"));
    if (!reply.isValid() || !reply.value().variant().toBool()) {
        return false;
    }
    std::lock_guard lock(d->mutex);
    d->ensureInitialized();
    return d->initialized;
}

bool AccessibilityAtspi::isProcessTrustedWithPrompt() {
    if (isProcessTrusted()) {
        return true;
    }
    // There is no per-process grant to ask for; the user switches assistive technologies on in the
    // desktop's settings, and applications started before that never appear.
    qCWarning(lcAccessibility, "Accessibility is switched off for this session (org.a11y.Status IsEnabled)");
    return false;
}

AccessibilityElement AccessibilityAtspi::createApplication(int32_t processIdentifier) {
    return std::make_shared<AtspiElement>(nullptr, processIdentifier);
}

AccessibilityReadResult AccessibilityAtspi::copyAttributeValue(const AccessibilityElement& element,
                                                               std::string_view attribute) {
    const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
    if (!handle) {
        return refused();
    }
    std::lock_guard lock(d->mutex);
    if (!d->ensureInitialized()) {
        return refused();
    }
    if (!handle->accessible) {
        return d->readApplication(handle->processIdentifier, attribute);
    }
    return d->read(handle->accessible, attribute);
}

AccessibilityReadResult AccessibilityAtspi::copyParameterizedAttributeValue(
    const AccessibilityElement& element, std::string_view attribute, const AccessibilityValue& parameter) {
    const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
    const auto* range = std::get_if<AccessibilityTextRange>(&parameter);
    if (!handle || !handle->accessible || !range || attribute != "AXStringForRange") {
        return refused();
    }
    std::lock_guard lock(d->mutex);
    if (!d->ensureInitialized() || isPassword(handle->accessible)) {
        return refused();
    }
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(handle->accessible));
    if (!text) {
        return {AccessibilityReadResult::attributeUnsupported, {}};
    }
    GError* error = nullptr;
    std::string value =
        takeString(atspi_text_get_text(text.get(), static_cast<int>(range->location),
                                       static_cast<int>(range->location + range->length), &error));
    return failed(error) ? refused() : textValue(std::move(value));
}

int64_t AccessibilityAtspi::hash(const AccessibilityElement& element) {
    const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
    if (!handle) {
        return 0;
    }
    if (!handle->accessible) {
        return static_cast<int64_t>(fnv1a("application:" + std::to_string(handle->processIdentifier)));
    }
    const AtspiObject& object = handle->accessible->parent;
    uint64_t value = fnv1a(object.app && object.app->bus_name ? object.app->bus_name : "");
    value = fnv1a(std::string_view("\0", 1), value);
    value = fnv1a(object.path ? object.path : "", value);
    // 0 means "no focused element" to the callers.
    return value == 0 ? 1 : static_cast<int64_t>(value);
}

} // namespace quillet::platform
