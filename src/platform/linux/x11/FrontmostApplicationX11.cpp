/*
 * Asks the X server which application has the focus and which applications own windows, and gives
 * them the names their desktop entries show. A window found through the root window's properties
 * is described by its process id and WM_CLASS, and the class, instance and GTK id are then looked
 * up in an index of .desktop files. The index and the names already resolved are kept between
 * calls and rebuilt when the modification time of an applications directory changes. The display
 * connection, index and name cache are shared, so both public queries hold one mutex from start to
 * end. Without a display they return nothing.
 */
#include "platform/linux/x11/FrontmostApplicationX11.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/x11/XSupport.h"

namespace quillet::platform {

namespace {

// Reads a property that holds exactly one 32-bit item. A missing property still returns Success,
// but with a type of None, so the checks on type, format and count are what turn it into an empty
// result.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count,
                           &remaining, &data) != Success) {
        return std::nullopt;
    }
    std::optional<unsigned long> result;
    if (data && actualType == type && format == 32 && count == 1) {
        // Xlib hands over format 32 items as C longs, 8 bytes wide on 64-bit Linux, so the cast
        // has to be to unsigned long and not to a 32-bit type.
        result = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) {
        XFree(data);
    }
    return result;
}

// Walks up from `window` (the X focus may be a child of the top-level) to the first window that names
// its client: one with WM_CLASS.
Window clientWindow(Display* display, Window window) {
    // The depth limit bounds the round trips to the server. Starting from the root window itself
    // ends with None, because the root has no parent.
    for (int depth = 0; window != None && depth < 16; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            XFree(hint.res_name);
            XFree(hint.res_class);
            return window;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
            return None;
        }
        if (children) {
            XFree(children);
        }
        // A direct child of the root is the top of the climb. It is returned even without
        // WM_CLASS, so describe can still read a process id from it.
        if (parent == root) {
            return window;
        }
        window = parent;
    }
    return window;
}

// The length of 1024 counts 32-bit units, so at most 4096 bytes are read. A property that is
// absent, empty or of another type gives nothing.
std::optional<std::string> utf8Property(Display* display, Window window, const char* name) {
    const Atom property = XInternAtom(display, name, False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, utf8, &actualType, &format, &count,
                           &remaining, &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    if (data && actualType == utf8 && format == 8 && count > 0) {
        result = std::string(reinterpret_cast<const char*>(data), count);
    }
    if (data) {
        XFree(data);
    }
    return result;
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes of UTF-8 text would be as plain char.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Unset and empty variables both come back as "", so callers need only one test for falling
// through to the next choice.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The locale keys a desktop entry's Name[...] is looked up with, most specific first, from the
// messages locale (lang_COUNTRY.ENCODING@MODIFIER): lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER,
// lang. None for the C locale.
std::vector<std::string> localeKeys() {
    // The first variable that is not empty decides: LC_ALL overrides LC_MESSAGES, which overrides
    // LANG.
    std::string locale = environment("LC_ALL");
    if (locale.empty())
        locale = environment("LC_MESSAGES");
    if (locale.empty())
        locale = environment("LANG");
    if (locale.empty() || locale == "C" || locale.rfind("C.", 0) == 0 || locale == "POSIX") {
        return {};
    }
    std::string modifier;
    // The modifier is cut off before the encoding because it comes last; erasing from the dot
    // first would take it away too. "de_AT.UTF-8@euro" leaves "@euro" here, then "de_AT", which
    // splits into "de" and "_AT". The keys are de_AT@euro, de_AT, de@euro and de.
    if (const auto at = locale.find('@'); at != std::string::npos) {
        modifier = locale.substr(at);
        locale.erase(at);
    }
    if (const auto dot = locale.find('.'); dot != std::string::npos) {
        locale.erase(dot);
    }
    std::string lang = locale;
    std::string country;
    if (const auto underscore = locale.find('_'); underscore != std::string::npos) {
        lang = locale.substr(0, underscore);
        country = locale.substr(underscore);
    }
    std::vector<std::string> keys;
    if (!country.empty() && !modifier.empty())
        keys.push_back(lang + country + modifier);
    if (!country.empty())
        keys.push_back(lang + country);
    if (!modifier.empty())
        keys.push_back(lang + modifier);
    keys.push_back(lang);
    return keys;
}

// The `applications` directories of the XDG base directories, most important first.
std::vector<std::filesystem::path> applicationDirectories() {
    std::vector<std::filesystem::path> directories;
    std::string dataHome = environment("XDG_DATA_HOME");
    // With neither XDG_DATA_HOME nor HOME set, there is no per-user directory and the list starts
    // with the system ones.
    if (dataHome.empty() && !environment("HOME").empty()) {
        dataHome = environment("HOME") + "/.local/share";
    }
    if (!dataHome.empty()) {
        directories.emplace_back(std::filesystem::path(dataHome) / "applications");
    }
    std::string dataDirs = environment("XDG_DATA_DIRS");
    if (dataDirs.empty()) {
        dataDirs = "/usr/local/share:/usr/share";
    }
    // Empty parts are skipped: "/a::/b" yields /a and /b. After the last part, end is the string's
    // size, so start moves one past it and the loop stops.
    for (size_t start = 0; start <= dataDirs.size();) {
        const size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
        if (end > start) {
            directories.emplace_back(std::filesystem::path(dataDirs.substr(start, end - start)) /
                                     "applications");
        }
        start = end + 1;
    }
    return directories;
}

// A desktop entry's string value: \s, \n, \t, \r and \\ are escapes.
std::string unescape(std::string_view value) {
    std::string result;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            result += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's':
            result += ' ';
            break;
        case 'n':
            result += '\n';
            break;
        case 't':
            result += '\t';
            break;
        case 'r':
            result += '\r';
            break;
        // Covers the escaped backslash, and also unknown escapes, which lose their backslash and
        // keep the character after it.
        default:
            result += value[i];
            break;
        }
    }
    return result;
}

struct DesktopEntry {
    std::string name; // localized for the process's locale, or the plain Name
    std::string startupWMClass;
    bool hidden = false; // "deleted": also hides entries of the same id further down the path
};

// Reads the [Desktop Entry] group of one file; nothing when it is not an application entry with a
// name (or cannot be read).
std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& file,
                                             const std::vector<std::string>& locales) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    DesktopEntry entry;
    std::string type;
    std::string plainName;
    // Starting one past the last index lets any listed locale win the first time. With the keys
    // de_AT and de, Name[de] sets this to 1 and a later Name[de_AT] replaces it with 0; in the
    // other order Name[de] is ignored. The result doesn't depend on the order of lines in the
    // file.
    size_t bestLocale = locales.size(); // index into `locales` of the Name[...] taken so far
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        // Files with CRLF line ends keep the carriage return after getline; left in place, it
        // would make the group header comparison fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Other groups, such as those for desktop actions, have Name keys of their own, which
            // must not replace the application's name.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        size_t valueStart = equals + 1;
        while (valueStart < line.size() && line[valueStart] == ' ')
            ++valueStart;
        const std::string value = unescape(std::string_view(line).substr(valueStart));
        if (key == "Type") {
            type = value;
        } else if (key == "Name") {
            plainName = value;
        } else if (key.rfind("Name[", 0) == 0 && key.back() == ']') {
            // Drops the five characters of "Name[" and the closing bracket: "Name[de]" has 8
            // characters, so 2 are taken from position 5, giving "de".
            const std::string locale = key.substr(5, key.size() - 6);
            const auto found = std::find(locales.begin(), locales.end(), locale);
            const auto index = static_cast<size_t>(found - locales.begin());
            if (found != locales.end() && index < bestLocale && !value.empty()) {
                bestLocale = index;
                entry.name = value;
            }
        } else if (key == "StartupWMClass") {
            entry.startupWMClass = value;
        } else if (key == "Hidden") {
            entry.hidden = value == "true";
        }
    }
    // Returned before the checks on type and name, since an entry that only marks a deletion may
    // have neither. The index needs it to block the same id in later directories.
    if (entry.hidden) {
        return entry;
    }
    if (type != "Application" || plainName.empty()) {
        return std::nullopt;
    }
    if (entry.name.empty()) {
        entry.name = plainName;
    }
    return entry;
}

// Every application entry of the data directories by desktop-file id (the path under `applications`
// with '/' as '-'); an id found in a more important directory wins.
class DesktopEntryIndex {
public:
    // Relies on the directories being ordered most important first: both maps keep the first entry
    // stored under a key.
    void build(const std::vector<std::filesystem::path>& directories) {
        m_byId.clear();
        m_byWMClass.clear();
        const std::vector<std::string> locales = localeKeys();
        for (const auto& directory : directories) {
            std::error_code error;
            std::filesystem::recursive_directory_iterator it(directory, error), end;
            // A directory that is missing or fails while being walked ends only its own scan. The
            // error code is fresh for the next directory, and entries already read stay in the
            // index.
            for (; !error && it != end; it.increment(error)) {
                const auto& path = it->path();
                if (path.extension() != ".desktop" || !it->is_regular_file(error)) {
                    continue;
                }
                // The id keeps its extension: "tools/editor.desktop" becomes
                // "tools-editor.desktop". nameForId appends ".desktop" for that reason.
                std::string id = path.lexically_relative(directory).string();
                std::replace(id.begin(), id.end(), '/', '-');
                // Hidden entries count here as well, so a deletion in the user's directory also
                // keeps the system's entry out of the class map. A file that gave no entry doesn't
                // claim its id, and a later directory can still supply it.
                if (m_byId.count(id)) {
                    continue;
                }
                if (auto entry = readDesktopEntry(path, locales)) {
                    m_byId.emplace(id, *entry);
                    if (!entry->hidden && !entry->startupWMClass.empty()) {
                        m_byWMClass.emplace(entry->startupWMClass, entry->name);
                    }
                }
            }
        }
    }

    std::optional<std::string> nameForId(const std::string& id) const {
        const auto found = m_byId.find(id + ".desktop");
        // A hidden entry is in the map only to hold its id, and is reported as not found.
        if (found == m_byId.end() || found->second.hidden) {
            return std::nullopt;
        }
        return found->second.name;
    }

    // The comparison is exact, including case.
    std::optional<std::string> nameForWMClass(const std::string& wmClass) const {
        const auto found = m_byWMClass.find(wmClass);
        return found == m_byWMClass.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::map<std::string, DesktopEntry> m_byId;
    std::map<std::string, std::string> m_byWMClass; // the first entry naming each class
};

// The last modification times of the directories: a new or removed entry changes them.
std::vector<std::filesystem::file_time_type>
directoryStamps(const std::vector<std::filesystem::path>& directories) {
    std::vector<std::filesystem::file_time_type> stamps;
    for (const auto& directory : directories) {
        std::error_code error;
        // On failure this overload returns the minimum time instead of throwing. A missing
        // directory thus has a steady stamp, and one created later shows up as a change.
        stamps.push_back(std::filesystem::last_write_time(directory, error));
    }
    return stamps;
}

} // namespace

// The members below are used with the mutex held; applicationName and describe don't lock it
// themselves and expect the caller to have done so.
struct FrontmostApplicationX11::Impl {
    std::mutex mutex;
    Display* display = nullptr;

    // Worked out once at construction, so later changes to the XDG variables have no effect on
    // this object.
    std::vector<std::filesystem::path> directories = applicationDirectories();
    // Empty until the first build, which is how the first lookup is told apart from one where
    // nothing changed.
    std::optional<std::vector<std::filesystem::file_time_type>> indexedStamps;
    DesktopEntryIndex index;
    std::map<std::string, std::string> names; // lookup key -> name, for the current index

    // The name the user knows the application by: its desktop entry's localized Name, found by the GTK
    // application id, by StartupWMClass, or by the WM_CLASS as desktop-file id; the class otherwise.
    // The index is read once and again only when an applications directory changed.
    std::string applicationName(const std::optional<std::string>& gtkId, const std::string& instance,
                                const std::string& wmClass) {
        // The stamps are taken on every lookup, before the cache is consulted, so a cached name
        // can't outlive the index it came from.
        auto stamps = directoryStamps(directories);
        if (!indexedStamps || *indexedStamps != stamps) {
            index.build(directories);
            indexedStamps = std::move(stamps);
            names.clear();
        }
        // The line breaks keep the three parts apart; simply joined, instance "ab" with class "c"
        // would share a key with instance "a" and class "bc".
        const std::string key = gtkId.value_or("") + '\n' + instance + '\n' + wmClass;
        if (const auto cached = names.find(key); cached != names.end()) {
            return cached->second;
        }
        std::optional<std::string> name;
        if (gtkId) {
            name = index.nameForId(*gtkId);
        }
        // Each step runs only while no name is found, so the order of the lookups is their
        // priority, and the class goes before the instance in both loops.
        for (const std::string& hint : {wmClass, instance}) {
            if (!name && !hint.empty()) {
                name = index.nameForWMClass(hint);
            }
        }
        // Desktop-file ids are often lower case where the class is not: "Editor" finds
        // editor.desktop on the second try.
        for (const std::string& hint : {wmClass, lowercase(wmClass), instance, lowercase(instance)}) {
            if (!name && !hint.empty()) {
                name = index.nameForId(hint);
            }
        }
        // The fallback to the class is cached too, so an application without a desktop entry isn't
        // searched for again until the index is rebuilt.
        return names.emplace(key, name.value_or(wmClass)).first->second;
    }

    // The application of a client window: its pid, WM_CLASS's class and the name the user knows.
    RunningApplication describe(Window window) {
        RunningApplication application;
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        if (auto pid = cardinalProperty(display, window, pidAtom, XA_CARDINAL)) {
            application.processIdentifier = static_cast<int32_t>(*pid);
        }
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            // Both strings are copied before Xlib's buffers are freed.
            const std::string instance = hint.res_name ? hint.res_name : "";
            const std::string wmClass = hint.res_class ? hint.res_class : "";
            XFree(hint.res_name);
            XFree(hint.res_class);
            // Without a class, the identifier and name stay unset; runningApplications leaves such
            // windows out, while frontmostApplication still returns what was read.
            if (!wmClass.empty()) {
                application.bundleIdentifier = wmClass;
                application.localizedName =
                    applicationName(utf8Property(display, window, "_GTK_APPLICATION_ID"), instance, wmClass);
            }
        }
        return application;
    }
};

FrontmostApplicationX11::FrontmostApplicationX11()
    : d(std::make_unique<Impl>()) {
    prepareXlib();
    // The null argument selects the display named by the DISPLAY variable. If the connection
    // fails, the pointer is null and both queries test for it.
    d->display = XOpenDisplay(nullptr);
}

FrontmostApplicationX11::~FrontmostApplicationX11() {
    if (d->display) {
        XCloseDisplay(d->display);
    }
}

std::optional<RunningApplication> FrontmostApplicationX11::frontmostApplication() {
    std::lock_guard lock(d->mutex);
    Display* display = d->display;
    if (!display) {
        return std::nullopt;
    }
    // A window can vanish between the query and the reads; those reads then simply fail.
    const Window root = DefaultRootWindow(display);
    Window window = None;
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    // A property that is present but holds 0 means that no window is active. It is taken at its
    // word, and the input focus is asked only when the property can't be read.
    if (auto active = cardinalProperty(display, root, activeAtom, XA_WINDOW)) {
        window = static_cast<Window>(*active);
    } else {
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
        // PointerRoot is a special value and not a window id, and the root belongs to no
        // application.
        if (window == PointerRoot || window == root) {
            window = None;
        }
    }
    std::optional<RunningApplication> result;
    if (window != None) {
        window = clientWindow(display, window);
    }
    if (window != None) {
        result = d->describe(window);
    }
    // Waits until the server has handled the requests, so that errors from a vanished window
    // arrive before the lock is released. False leaves queued events in place.
    XSync(display, False);
    return result;
}

std::vector<RunningApplication> FrontmostApplicationX11::runningApplications() {
    std::lock_guard lock(d->mutex);
    Display* display = d->display;
    if (!display) {
        return {};
    }
    const Window root = DefaultRootWindow(display);
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<Window> windows;
    // The length is in 32-bit units, one for each window id, so at most 4096 windows are read.
    if (XGetWindowProperty(display, root, clientList, 0, 4096, False, XA_WINDOW, &actualType, &format, &count,
                           &remaining, &data) == Success &&
        data && actualType == XA_WINDOW && format == 32) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        windows.assign(ids, ids + count);
    }
    if (data) {
        XFree(data);
    }
    // Keyed by class so that several windows of one application become one result. The first
    // window in the server's list supplies the process id, as emplace ignores later ones.
    std::map<std::string, RunningApplication> byIdentifier;
    for (const Window window : windows) {
        RunningApplication application = d->describe(static_cast<Window>(window));
        if (application.bundleIdentifier) {
            byIdentifier.emplace(*application.bundleIdentifier, std::move(application));
        }
    }
    XSync(display, False);
    std::vector<RunningApplication> applications;
    for (auto& [identifier, application] : byIdentifier) {
        applications.push_back(std::move(application));
    }
    // Sorted by name without regard to ASCII case, replacing the map's order by class.
    // Applications with equal names have no fixed order between them.
    std::sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
        return lowercase(a.localizedName.value_or("")) < lowercase(b.localizedName.value_or(""));
    });
    return applications;
}

} // namespace quillet::platform
