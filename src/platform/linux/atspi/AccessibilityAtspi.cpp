#include <atspi/atspi.h>
// After atspi.h, which it needs.
#include <atspi/atspi-gmain.h>

#include "platform/linux/atspi/AccessibilityAtspi.h"

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QLoggingCategory>

#include "common/Logging.h"

namespace {

// The context of the AT-SPI thread (below) while it runs; it is that thread's default context.
std::atomic<GMainContext*> atspiThreadContext{nullptr};

} // namespace

// libatspi opens a direct connection to each application that offers one (GTK does), from a reply
// handler on the AT-SPI thread, and attaches it to the process's default GMainContext, which Qt's main
// loop dispatches; atspi_set_main_context does not reach these connections. Until the connection is
// moved to our context the main thread may dispatch it: libatspi's handlers then run there beside the
// AT-SPI thread, and the move frees the connection's GLib sources while the main thread is inside them
// (a crash in g_source_attach under load, when a terminal started). This definition takes the place of
// libatspi's exported one, which libatspi itself calls through the dynamic linker, so that a connection
// set up on the AT-SPI thread is attached to its context from the start; it then calls libatspi's.
// Other threads (a toolkit's accessibility bridge loaded into the process) keep the context they ask
// for.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    static const auto libatspiSetup =
        reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    GMainContext* const ours = atspiThreadContext.load();
    if (ours && g_main_context_get_thread_default() == ours &&
        (context == nullptr || context == g_main_context_default())) {
        context = ours;
    }
    if (libatspiSetup) {
        libatspiSetup(connection, context);
    }
}

namespace quillet::platform {

namespace {

// The fallback search when no focus event names the focused element and the application cannot
// search itself: stopped after this many elements or this long, and then "cannot tell".
constexpr int kMaximumWalk = 4000;
constexpr int kMaximumDepth = 64;
constexpr auto kMaximumWalkTime = std::chrono::milliseconds(600);
// libatspi's own bound on one method call to an application, and ours on one job of the AT-SPI thread
// (a job makes a few calls; a walk takes up to kMaximumWalkTime).
constexpr int kMethodCallTimeoutMs = 800;
constexpr auto kCallBound = std::chrono::milliseconds(1500);
constexpr const char* kFollowedStateChanges[] = {"object:state-changed:focused",
                                                 "object:state-changed:active", "focus:"};
constexpr auto kPushedTreeCache = static_cast<AtspiCache>(ATSPI_CACHE_STATES | ATSPI_CACHE_INTERFACES);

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

std::string nameOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    std::string name = takeString(atspi_accessible_get_name(accessible, &error));
    return failed(error) ? std::string() : name;
}

// The texts by which the field is introduced to the user: its accessible name and description (a
// tooltip), the names of the labels it is labelled by (a mnemonic label in GTK 3 gives no name of its
// own), and its placeholder text.
std::vector<std::string> labelsOf(AtspiAccessible* accessible) {
    std::vector<std::string> labels{nameOf(accessible)};
    GError* error = nullptr;
    labels.push_back(takeString(atspi_accessible_get_description(accessible, &error)));
    failed(error);
    if (GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error)) {
        if (const auto* placeholder =
                static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text"))) {
            labels.emplace_back(placeholder);
        }
        g_hash_table_unref(attributes);
    }
    failed(error);
    if (GArray* relations = atspi_accessible_get_relation_set(accessible, &error)) {
        for (guint i = 0; i < relations->len; ++i) {
            AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
            if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
                for (gint k = 0; k < atspi_relation_get_n_targets(relation); ++k) {
                    GObjectRef<AtspiAccessible> label(atspi_relation_get_target(relation, k));
                    if (label) {
                        labels.push_back(nameOf(label.get()));
                    }
                }
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
    }
    failed(error);
    return labels;
}

// Whether a field is one for a secret. The role says so for hidden text (GTK 3's entry without
// visibility, GTK 4's password entry, Qt's password echo). What the role does not show: a GTK 3
// entry after "show password" becomes plain text, and an entry whose input purpose is a password or
// a PIN shows nothing of that purpose over AT-SPI, nor does GTK 4.8 the visibility of a GtkEntry.
// What is left to tell is how the field is introduced: a single-line field whose label, name,
// description or placeholder names a secret (AccessibilityAtspi::namesASecret) counts as one.
bool isPassword(AtspiAccessible* accessible) {
    const AtspiRole role = roleOf(accessible);
    if (role == ATSPI_ROLE_PASSWORD_TEXT) {
        return true;
    }
    if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_TEXT && role != ATSPI_ROLE_SPIN_BUTTON) {
        return false;
    }
    if (role == ATSPI_ROLE_TEXT && hasState(accessible, ATSPI_STATE_MULTI_LINE)) {
        return false;
    }
    for (const std::string& label : labelsOf(accessible)) {
        if (AccessibilityAtspi::namesASecret(label)) {
            return true;
        }
    }
    return false;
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

struct WalkBudget {
    int elements;
    std::chrono::steady_clock::time_point deadline;
    // GTK 4 (4.8) sets "visible" but never "showing": there, "visible" is what the walk follows.
    bool visibleIsShowing = false;
    bool exhausted = false;
};

// Depth-first search of the showing subtree for the element in the focused state; a new reference.
AtspiAccessible* findFocused(AtspiAccessible* node, int depth, WalkBudget& budget) {
    if (--budget.elements < 0 || depth > kMaximumDepth ||
        std::chrono::steady_clock::now() > budget.deadline) {
        budget.exhausted = true;
        return nullptr;
    }
    const int count = childCount(node);
    for (int i = 0; i < count; ++i) {
        GObjectRef<AtspiAccessible> child(childAt(node, i));
        if (!child) {
            continue;
        }
        GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(child.get()));
        const AtspiStateType shown = budget.visibleIsShowing ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING;
        if (!states || !atspi_state_set_contains(states.get(), shown)) {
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

namespace {

// Everything libatspi touches lives on one thread of our own, which runs its own GMainContext: libatspi
// is not thread-safe, and on the application's default context (which Qt's event loop dispatches) its
// D-Bus dispatch would run nested blocking calls on the main thread. Other threads hand jobs over and
// wait for each with a bound; a job whose caller gave up is skipped when its turn comes.
class AtspiThread final {
public:
    AtspiThread() {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        atspiThreadContext.store(m_context);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
            {
                std::lock_guard lock(m_mutex);
                m_finished = true;
            }
            m_finishedChanged.notify_all();
        });
    }
    ~AtspiThread() {
        g_main_loop_quit(m_loop);
        // A job stuck in a call that libatspi does not time out must not hold up the process's exit.
        std::unique_lock lock(m_mutex);
        if (m_finishedChanged.wait_for(lock, std::chrono::seconds(3), [this] { return m_finished; })) {
            lock.unlock();
            m_thread.join();
            GMainContext* expected = m_context;
            atspiThreadContext.compare_exchange_strong(expected, nullptr);
            g_main_loop_unref(m_loop);
            g_main_context_unref(m_context);
        } else {
            qCWarning(lcAccessibility, "The accessibility thread did not stop; left running at exit");
            m_thread.detach();
        }
    }

    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Runs `job` on the AT-SPI thread and waits at most `bound` for its result; nothing on timeout,
    // and nothing at once while an earlier job has already overrun its own bound (the thread is stuck
    // in a call the other application does not answer, and this job would only queue behind it).
    template <typename F>
    std::optional<std::invoke_result_t<F>> call(F job, std::chrono::milliseconds bound) {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) {
            return job();
        }
        const auto now = std::chrono::steady_clock::now();
        if (const int64_t since = m_busySince.load(); since != 0) {
            if (now.time_since_epoch().count() - since > std::chrono::nanoseconds(bound).count()) {
                return std::nullopt;
            }
        }
        struct Pending {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<R> result;
            bool abandoned = false;
            bool finished = false;
            F job;
            std::atomic<int64_t>* busySince;
            explicit Pending(F job, std::atomic<int64_t>* busy)
                : job(std::move(job))
                , busySince(busy) {}
        };
        auto pending = std::make_shared<Pending>(std::move(job), &m_busySince);
        auto* handle = new std::shared_ptr<Pending>(pending);
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                Pending& p = **static_cast<std::shared_ptr<Pending>*>(data);
                {
                    std::lock_guard lock(p.mutex);
                    if (p.abandoned) {
                        return G_SOURCE_REMOVE;
                    }
                }
                p.busySince->store(std::chrono::steady_clock::now().time_since_epoch().count());
                std::optional<R> result(p.job());
                p.busySince->store(0);
                {
                    std::lock_guard lock(p.mutex);
                    p.result = std::move(result);
                    p.finished = true;
                }
                p.done.notify_all();
                return G_SOURCE_REMOVE;
            },
            handle, [](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
        std::unique_lock lock(pending->mutex);
        if (!pending->done.wait_until(lock, now + bound, [&] { return pending->finished; })) {
            pending->abandoned = true;
            return std::nullopt;
        }
        return std::move(pending->result);
    }

    // Runs `job` on the AT-SPI thread without waiting for it.
    void post(std::function<void()> job) {
        auto* handle = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            handle, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    GMainContext* context() const { return m_context; }

    // Calls `hook` on the AT-SPI thread before each wait of its loop, until the returned source is
    // destroyed (on the AT-SPI thread).
    GSource* addIterationHook(std::function<void()> hook) {
        struct HookSource {
            GSource source;
            std::function<void()>* hook;
        };
        static GSourceFuncs functions{
            [](GSource* source, gint* timeout) -> gboolean {
                (*reinterpret_cast<HookSource*>(source)->hook)();
                *timeout = -1;
                return FALSE;
            },
            nullptr,
            [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
            [](GSource* source) { delete reinterpret_cast<HookSource*>(source)->hook; },
            nullptr,
            nullptr};
        GSource* source = g_source_new(&functions, sizeof(HookSource));
        reinterpret_cast<HookSource*>(source)->hook = new std::function<void()>(std::move(hook));
        g_source_attach(source, m_context);
        g_source_unref(source);
        return source;
    }

private:
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    std::atomic<int64_t> m_busySince{0}; // steady-clock ticks at the start of the running job; 0 idle
    std::mutex m_mutex;
    std::condition_variable m_finishedChanged;
    bool m_finished = false;
};

// One element handed out to callers: the reference is released on the AT-SPI thread, and the identity
// the hash is made of is copied when the element is made, so that no other thread reads libatspi's
// objects.
struct AtspiElement final : AccessibilityElementHandle {
    AtspiElement(std::shared_ptr<AtspiThread> thread, AtspiAccessible* accessible, int32_t pid)
        : thread(std::move(thread))
        , accessible(accessible)
        , processIdentifier(pid) {
        if (accessible) {
            const AtspiObject& object = accessible->parent;
            busName = object.app && object.app->bus_name ? object.app->bus_name : "";
            path = object.path ? object.path : "";
        }
    }
    ~AtspiElement() override {
        if (accessible) {
            thread->post([accessible = accessible] { g_object_unref(accessible); });
        }
    }
    std::shared_ptr<AtspiThread> thread;
    AtspiAccessible* accessible; // owned reference; null for an application element not yet looked up
    int32_t processIdentifier;   // set for application elements only
    std::string busName;
    std::string path;
};

// What the focus events last said about one application (one bus name).
struct FocusRecord {
    AtspiAccessible* focused = nullptr; // owned reference; null once it reported losing the focus
};

} // namespace

// State of the AT-SPI thread; touched only there (the focus event handler runs there too, from its
// GMainContext or from inside a call libatspi makes on it).
struct AccessibilityAtspi::Impl {
    std::shared_ptr<AtspiThread> thread = std::make_shared<AtspiThread>();
    bool initialized = false;
    bool initializationFailed = false;
    AtspiEventListener* focusListener = nullptr;
    std::map<std::string, FocusRecord> focusByBus;
    // Every application libatspi has opened a connection for that we know of (owned references).
    std::set<AtspiApplication*> applications;
    GSource* iterationHook = nullptr; // attached to the AT-SPI thread's context; calls into this object
    std::set<int32_t> reportedWithoutAccessibility;

    ~Impl() {
        // The records' references belong to the AT-SPI thread.
        auto records = std::make_shared<std::map<std::string, FocusRecord>>(std::move(focusByBus));
        AtspiEventListener* listener = std::exchange(focusListener, nullptr);
        thread->call(
            [records, listener, applications = std::exchange(applications, {}),
             hook = std::exchange(iterationHook, nullptr)] {
                if (hook) {
                    g_source_destroy(hook);
                }
                for (auto& [bus, record] : *records) {
                    if (record.focused) {
                        g_object_unref(record.focused);
                    }
                }
                for (AtspiApplication* app : applications) {
                    g_object_unref(app);
                }
                if (listener) {
                    for (const char* type : kFollowedStateChanges) {
                        atspi_event_listener_deregister(listener, type, nullptr);
                    }
                    g_object_unref(listener);
                }
                return true;
            },
            kCallBound);
    }

    AccessibilityElement element(AtspiAccessible* accessible) {
        noteApplication(accessible);
        return std::make_shared<AtspiElement>(thread, accessible, 0);
    }

    void noteApplication(AtspiAccessible* accessible) {
        if (accessible && accessible->parent.app && applications.insert(accessible->parent.app).second) {
            g_object_ref(accessible->parent.app);
            adoptConnections();
        }
    }

    // libatspi attaches its direct connection to an application to the process's default GMainContext
    // (see atspi_dbus_connection_setup_with_g_main above, which attaches it to ours in its place): there
    // messages would run libatspi code, blocking calls included, on the main thread, concurrently with
    // ours. Where that definition is not reached (a libatspi that binds its own calls), each such
    // connection is moved onto our context as soon as it is seen (before each wait of our loop, and
    // around every job); moving one that is already ours does nothing.
    void adoptConnections() {
        for (AtspiApplication* app : applications) {
            if (app->bus) {
                atspi_dbus_connection_setup_with_g_main(app->bus, thread->context());
            }
        }
    }

    static void onFocusEvent(AtspiEvent* event, void* data) {
        // Each listener is handed a copy of the event of its own to free.
        struct Release {
            AtspiEvent* event;
            ~Release() { g_boxed_free(ATSPI_TYPE_EVENT, event); }
        } release{event};
        auto* self = static_cast<Impl*>(data);
        AtspiAccessible* source = event->source;
        if (!source || !source->parent.app || !source->parent.app->bus_name || !event->type ||
            (std::strcmp(event->type, "object:state-changed:focused") != 0 &&
             std::strncmp(event->type, "focus:", 6) != 0)) {
            return;
        }
        self->noteApplication(source);
        FocusRecord& record = self->focusByBus[source->parent.app->bus_name];
        if (event->detail1) {
            g_object_ref(source);
            if (record.focused) {
                g_object_unref(record.focused);
            }
            record.focused = source;
        } else if (record.focused && sameObject(record.focused, source)) {
            g_object_unref(std::exchange(record.focused, nullptr));
        }
    }

    static bool sameObject(AtspiAccessible* a, AtspiAccessible* b) {
        return a == b ||
               (a->parent.path && b->parent.path && std::strcmp(a->parent.path, b->parent.path) == 0);
    }

    // On the AT-SPI thread.
    bool ensureInitialized() {
        if (initialized || initializationFailed) {
            return initialized;
        }
        const int status = atspi_init();
        initialized = status == 0 || status == 1; // 1: already initialized in this process
        if (!initialized) {
            initializationFailed = true;
            return false;
        }
        // atspi_init attached the bus to the default context; move it to ours.
        atspi_set_main_context(thread->context());
        iterationHook = thread->addIterationHook([this] { adoptConnections(); });
        atspi_set_timeout(kMethodCallTimeoutMs, -1);
        // The cache mask every application starts with. States stay cached: an application that
        // pushes its tree to us (GTK's GetItems answer) is handled inside D-Bus dispatch, where libatspi
        // checks each element's states, and with states uncached that check is a nested blocking call
        // that deadlocks the dispatch. Cached states follow the state-changed events we listen to.
        if (GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0)); desktop) {
            atspi_accessible_set_cache_mask(desktop.get(), kPushedTreeCache);
        }
        // Tracked from the start: the focused element is whichever one last said it took the focus,
        // which needs no walk of a window that may hold thousands of elements.
        focusListener = atspi_event_listener_new(&Impl::onFocusEvent, this, nullptr);
        // Focus, and window activation: toolkits emit only the events someone listens to, and the
        // cached states (the active window among them) are kept current by these events. Not every
        // state change: a window that adds thousands of children would flood the thread.
        for (const char* type : kFollowedStateChanges) {
            GError* error = nullptr;
            if (!atspi_event_listener_register(focusListener, type, &error)) {
                qCWarning(lcAccessibility, "Cannot follow %s: %s", type, error ? error->message : "");
                g_clear_error(&error);
            }
        }
        return true;
    }

    // The desktop's application whose process is `pid`; a new reference. `complete` tells whether
    // every application could be asked (so that "not found" means "not on the accessibility bus").
    AtspiAccessible* application(int32_t pid, bool& complete) {
        complete = false;
        GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) {
            return nullptr;
        }
        GError* error = nullptr;
        const int count = atspi_accessible_get_child_count(desktop.get(), &error);
        if (failed(error)) {
            return nullptr;
        }
        bool everyOneAnswered = true;
        for (int i = 0; i < count; ++i) {
            GObjectRef<AtspiAccessible> app(childAt(desktop.get(), i));
            if (!app) {
                everyOneAnswered = false;
                continue;
            }
            const guint appPid = atspi_accessible_get_process_id(app.get(), &error);
            if (failed(error)) {
                everyOneAnswered = false;
                continue;
            }
            noteApplication(app.get());
            if (static_cast<int32_t>(appPid) == pid) {
                // Qt pushes no tree and emits few state changes: its answers are read fresh.
                if (std::string_view(takeString(atspi_accessible_get_toolkit_name(app.get(), nullptr))) ==
                    "Qt") {
                    atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
                }
                complete = true;
                return app.release();
            }
        }
        complete = everyOneAnswered;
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

    // The focused element of `app`: a new reference in `found`, or none. Success when the answer is
    // known (an element, or positively none); failure when it cannot be told.
    bool focusedElement(AtspiAccessible* app, AtspiAccessible*& found) {
        found = nullptr;
        const char* bus = app->parent.app ? app->parent.app->bus_name : nullptr;
        if (bus) {
            if (auto record = focusByBus.find(bus); record != focusByBus.end() && record->second.focused) {
                AtspiAccessible* candidate = record->second.focused;
                GError* error = nullptr;
                GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(candidate));
                (void)error;
                if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
                    found = static_cast<AtspiAccessible*>(g_object_ref(candidate));
                    return true;
                }
            }
        }
        // No focus event names a focused element of this application (it had the focus before we
        // started, or its last event was lost). Ask the application to search itself where it can.
        GObjectRef<AtspiAccessible> window(focusedWindow(app));
        AtspiAccessible* root = window ? window.get() : app;
        if (GObjectRef<AtspiCollection> collection(atspi_accessible_get_collection_iface(root)); collection) {
            GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
            const AtspiStateType focusedState = ATSPI_STATE_FOCUSED;
            g_array_append_val(wanted, focusedState);
            GObjectRef<AtspiStateSet> states(atspi_state_set_new(wanted));
            g_array_free(wanted, TRUE);
            GObjectRef<AtspiMatchRule> rule(atspi_match_rule_new(
                states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
            GError* error = nullptr;
            GArray* matches = atspi_collection_get_matches(
                collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
            if (!failed(error) && matches) {
                if (matches->len > 0) {
                    found = g_array_index(matches, AtspiAccessible*, 0);
                    for (guint i = 1; i < matches->len; ++i) {
                        g_object_unref(g_array_index(matches, AtspiAccessible*, i));
                    }
                }
                g_array_free(matches, TRUE);
                return true;
            }
            if (matches) {
                g_array_free(matches, TRUE);
            }
        }
        // Last, a walk bounded in elements and time; a walk that had to stop cannot tell.
        WalkBudget budget{kMaximumWalk, std::chrono::steady_clock::now() + kMaximumWalkTime};
        {
            GError* error = nullptr;
            // GTK 4 names itself "GTK", GTK 3 "gtk".
            budget.visibleIsShowing = takeString(atspi_accessible_get_toolkit_name(app, &error)) == "GTK";
            failed(error);
        }
        found = findFocused(root, 0, budget);
        return found != nullptr || !budget.exhausted;
    }

    AccessibilityReadResult readApplication(int32_t pid, std::string_view attribute) {
        bool complete = false;
        GObjectRef<AtspiAccessible> app(application(pid, complete));
        if (!app) {
            if (!complete) {
                return refused();
            }
            if (reportedWithoutAccessibility.insert(pid).second) {
                qCInfo(lcAccessibility,
                       "The application with process id %d exposes no accessibility; its focused element "
                       "cannot be read",
                       static_cast<int>(pid));
            }
            return missing();
        }
        AtspiAccessible* result = nullptr;
        if (attribute == "AXFocusedWindow") {
            result = focusedWindow(app.get());
        } else if (attribute == "AXFocusedUIElement") {
            if (!focusedElement(app.get(), result)) {
                return refused();
            }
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
        return found(AccessibilityValue(element(result)));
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
            if (isPassword(accessible)) {
                return textValue("AXSecureTextField");
            }
            return roleOf(accessible) == ATSPI_ROLE_TERMINAL ? textValue("AXTerminal") : missing();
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

bool AccessibilityAtspi::namesASecret(std::string_view label) {
    std::string lower(label);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : {"password", "passwd", "passphrase", "passcode", "パスワード", "暗証番号",
                             "パスコード", "パスフレーズ"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    // "PIN" only as a word of its own ("PIN", "PIN code", "Enter PIN:"), not inside "pinned".
    const auto isLetter = [&](size_t at) { return std::isalnum(static_cast<unsigned char>(lower[at])) != 0; };
    for (size_t at = lower.find("pin"); at != std::string::npos; at = lower.find("pin", at + 1)) {
        if ((at == 0 || !isLetter(at - 1)) && (at + 3 >= lower.size() || !isLetter(at + 3))) {
            return true;
        }
    }
    return false;
}

AccessibilityAtspi::AccessibilityAtspi()
    : d(std::make_unique<Impl>()) {}

AccessibilityAtspi::~AccessibilityAtspi() = default;

bool AccessibilityAtspi::isProcessTrusted() {
    // On this desktop the permission is the session's accessibility switch: toolkits register on the
    // accessibility bus only while it is on.
    QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                       QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
    bus.setTimeout(static_cast<int>(kCallBound.count()));
    const QDBusReply<QDBusVariant> reply =
        bus.call(QStringLiteral("Get"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"));
    if (!reply.isValid() || !reply.value().variant().toBool()) {
        return false;
    }
    Impl* impl = d.get();
    return d->thread->call([impl] { return impl->ensureInitialized(); }, kCallBound).value_or(false);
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
    return std::make_shared<AtspiElement>(d->thread, nullptr, processIdentifier);
}

AccessibilityReadResult AccessibilityAtspi::copyAttributeValue(const AccessibilityElement& element,
                                                               std::string_view attribute) {
    const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
    if (!handle) {
        return refused();
    }
    Impl* impl = d.get();
    // The job holds the element, since it may outlive this call when it overruns.
    auto job = [impl, element, handle, name = std::string(attribute)] {
        if (!impl->ensureInitialized()) {
            return refused();
        }
        AccessibilityReadResult result = handle->accessible
                                             ? impl->read(handle->accessible, name)
                                             : impl->readApplication(handle->processIdentifier, name);
        impl->adoptConnections();
        return result;
    };
    return d->thread->call(std::move(job), kCallBound).value_or(refused());
}

AccessibilityReadResult AccessibilityAtspi::copyParameterizedAttributeValue(
    const AccessibilityElement& element, std::string_view attribute, const AccessibilityValue& parameter) {
    const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
    const auto* range = std::get_if<AccessibilityTextRange>(&parameter);
    if (!handle || !handle->accessible || !range || attribute != "AXStringForRange") {
        return refused();
    }
    Impl* impl = d.get();
    auto job = [impl, element, handle, range = *range]() -> AccessibilityReadResult {
        if (!impl->ensureInitialized() || isPassword(handle->accessible)) {
            return refused();
        }
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(handle->accessible));
        if (!text) {
            return {AccessibilityReadResult::attributeUnsupported, {}};
        }
        GError* error = nullptr;
        std::string value =
            takeString(atspi_text_get_text(text.get(), static_cast<int>(range.location),
                                           static_cast<int>(range.location + range.length), &error));
        return failed(error) ? refused() : textValue(std::move(value));
    };
    return d->thread->call(std::move(job), kCallBound).value_or(refused());
}

int64_t AccessibilityAtspi::hash(const AccessibilityElement& element) {
    const auto* handle = dynamic_cast<const AtspiElement*>(element.get());
    if (!handle) {
        return 0;
    }
    if (!handle->accessible) {
        return static_cast<int64_t>(fnv1a("application:" + std::to_string(handle->processIdentifier)));
    }
    uint64_t value = fnv1a(handle->busName);
    value = fnv1a(std::string_view("\0", 1), value);
    value = fnv1a(handle->path, value);
    // 0 means "no focused element" to the callers.
    return value == 0 ? 1 : static_cast<int64_t>(value);
}

} // namespace quillet::platform
