#include "CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quillet {
namespace {

// The options QGuiApplication and QApplication read on X11 (QGuiApplication's documentation), with
// one dash or two; those that take a value take it as the next argument or after "=".
constexpr std::array<std::string_view, 14> kQtOptionsWithValue = {"platform",        "platformpluginpath",
                                                                  "platformtheme",   "plugin",
                                                                  "qwindowgeometry", "qwindowicon",
                                                                  "qwindowtitle",    "session",
                                                                  "display",         "style",
                                                                  "stylesheet",      "name",
                                                                  "title",           "geometry"};
constexpr std::array<std::string_view, 5> kQtFlags = {"reverse", "widgetcount", "sync", "nograb", "dograb"};

template <std::size_t N> bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    bool help = false;
    bool version = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            help = true;
            continue;
        }
        if (argument == "--version") {
            version = true;
            continue;
        }
        if (argument.size() < 2 || argument[0] != '-') {
            return {CommandLine::Action::usageError, "不明な引数です: " + argument};
        }
        std::string_view name(argument);
        name.remove_prefix(name.starts_with("--") ? 2 : 1);
        const std::size_t equals = name.find('=');
        const bool valueAttached = equals != std::string_view::npos;
        name = name.substr(0, equals);
        if (contains(kQtOptionsWithValue, name)) {
            if (!valueAttached && ++i >= arguments.size()) {
                return {CommandLine::Action::usageError, "オプション " + argument + " には値が必要です"};
            }
            continue;
        }
        if (!valueAttached && contains(kQtFlags, name)) {
            continue;
        }
        return {CommandLine::Action::usageError, "不明なオプションです: " + argument};
    }
    if (help) {
        return {CommandLine::Action::help, {}};
    }
    if (version) {
        return {CommandLine::Action::version, {}};
    }
    return {};
}

std::string commandLineUsage() {
    return "使い方: quillet [オプション]\n"
           "キーを押しながら話すと、入力中のアプリに文章が入ります。起動するとシステムトレイに常駐します。\n"
           "\n"
           "  -h, --help     この説明を表示して終了します\n"
           "      --version  バージョンとビルド番号を表示して終了します\n"
           "\n"
           "Qt のオプション (-platform、-style など) は Qt に渡されます。\n"
           "詳しくは man quillet を参照してください。\n";
}

} // namespace quillet
