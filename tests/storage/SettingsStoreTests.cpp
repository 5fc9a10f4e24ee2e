// The one settings file: its keys and format as users' files have them, the typed readers, and the
// privacy of the file (it holds the user's dictionary).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <QSettings>

#include "storage/SettingsStore.h"
#include "support/TestSupport.h"

namespace {

using quillet::SettingsStore;
using quillet::WordloomSettings;
using quillet::platform::LanguageModelSetting;
using quillet::platform::SpeechRecognizerChoice;
using quillet::test::TemporaryDirectory;
using Backend = LanguageModelSetting::Backend;
using Recognizer = SpeechRecognizerChoice::Backend;

// Returns permission bits alone, for folders as well as files, so one helper serves both privacy
// checks. After a failed stat the result is 0, which matches neither expected mode.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Replaces the whole content but creates no folders, so tests that write the file by hand create
// its parent first. The stream closes before the function returns, so a store opened next sees all
// of it.
void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets its own directory and therefore its own settings file. m_file is computed from
// m_directory, and members are initialised in the order they are declared, so the directory has to
// stay first. The "Quillet" folder is named here but not created.
class SettingsStoreTest : public ::testing::Test {
protected:
    TemporaryDirectory m_directory;
    const std::filesystem::path m_file = m_directory.path() / "Quillet" / "Quillet.conf";
};

TEST_F(SettingsStoreTest, ValuesOutliveTheStore) {
    WordloomSettings record({"en"});
    record.customInstructions = "です・ます調で";
    record.historyLimit = 42;
    {
        SettingsStore store(m_file);
        store.setSettings(record);
        store.setBool(SettingsStore::onboardingCompletedKey, true);
        store.setBool(SettingsStore::reregisterLoginItemAfterMoveKey, false);
        // The value starts with a zero byte and ends with one that is not valid UTF-8. The length
        // 7 is given because a string built from the literal alone would stop at the first byte
        // and be empty.
        store.setData("other", std::string("\0bytes\xff", 7));
        store.setData("gone", std::string("x"));
        // Storing no value over an existing one has to erase it, so that a later read gives
        // nothing and not an empty string.
        store.setData("gone", std::nullopt);
        store.setLanguageModelSetting(
            {Backend::ollama, "http://127.0.0.1:11434", "qwen2.5:3b", "gpu.lan", "", ""});
    }
    // The first store is gone by now, so the values come from what it left behind. The language
    // passed to settings() below differs from the record's on purpose: the stored record must win
    // over defaults made from it.
    SettingsStore store(m_file);
    EXPECT_EQ(store.settings({"ja-JP"}), record);
    EXPECT_TRUE(store.boolValue(SettingsStore::onboardingCompletedKey));
    EXPECT_FALSE(store.boolValue(SettingsStore::reregisterLoginItemAfterMoveKey));
    EXPECT_EQ(store.data("other"), std::string("\0bytes\xff", 7));
    EXPECT_EQ(store.data("gone"), std::nullopt);
    EXPECT_EQ(store.languageModelSetting(), (LanguageModelSetting{Backend::ollama, "http://127.0.0.1:11434",
                                                                  "qwen2.5:3b", "gpu.lan", "", ""}));

    store.remove(SettingsStore::onboardingCompletedKey);
    // The removal is read through a second store while the first is still alive, so it may not
    // wait for the first one to be destroyed.
    EXPECT_FALSE(SettingsStore(m_file).boolValue(SettingsStore::onboardingCompletedKey));
}

TEST_F(SettingsStoreTest, MissingOrUnreadableValuesGiveTheDefaults) {
    std::filesystem::create_directories(m_file.parent_path());
    // The record is not JSON, the flag is neither true nor false, and the recognizer map breaks
    // off in the middle of a list. Each reader has to fall back separately and not let one bad
    // value spoil the others.
    writeFile(m_file, "[General]\n"
                      "settings=not json at all\n"
                      "onboardingCompleted=maybe\n"
                      "flag=@ByteArray(true)\n"
                      "speechRecognizers=\"{\\\"ja_JP\\\": [\"\n");
    SettingsStore store(m_file);
    // Asking with two languages shows that the defaults are built from the argument on each call
    // and not remembered from the first.
    EXPECT_EQ(store.settings({"ja-JP"}), WordloomSettings({"ja-JP"}));
    EXPECT_EQ(store.settings({"en-US"}), WordloomSettings({"en-US"}));
    EXPECT_FALSE(store.boolValue(SettingsStore::onboardingCompletedKey));
    EXPECT_FALSE(store.boolValue("absent"));
    // With no readable choice, the embedded recognizer is used and the locale decides the model:
    // en_US gets "whisper-base-en" and ja_JP gets "whisper-base".
    for (const auto& [locale, asset] :
         {std::pair{"ja_JP", "whisper-base"}, std::pair{"en_US", "whisper-base-en"}}) {
        EXPECT_EQ(store.speechRecognizerChoice(locale).backend, Recognizer::embedded);
        EXPECT_EQ(store.speechRecognizerChoice(locale).assetId, asset);
    }
    EXPECT_EQ(store.languageModelSetting(), LanguageModelSetting{});
}

// A file as users write it by hand (the form the README shows) reads as they mean it.
TEST_F(SettingsStoreTest, ReadsTheFileUsersWrite) {
    std::filesystem::create_directories(m_file.parent_path());
    // The JSON sits inside a quoted INI value, so its quotes are escaped once for the INI format
    // and once more for C++. QSettings undoes the INI layer before the JSON is parsed.
    writeFile(m_file,
              "[General]\n"
              "speechRecognizers=\"{\\\"ja_JP\\\":{\\\"backend\\\":\\\"whisper-server\\\",\\\"url\\\":"
              "\\\"http://127.0.0.1:8081\\\"},\\\"en_US\\\":{\\\"backend\\\":\\\"openai\\\",\\\"url\\\":"
              "\\\"http://192.0.2.5:9000\\\",\\\"model\\\":\\\"small\\\"},\\\"fr_FR\\\":{\\\"backend\\\":"
              "\\\"bogus\\\"},\\\"de_DE\\\":{\\\"backend\\\":\\\"embedded\\\",\\\"asset\\\":"
              "\\\"whisper-small\\\"},\\\"it_IT\\\":{\\\"backend\\\":\\\"embedded\\\",\\\"asset\\\":"
              "\\\"whisper-small\\\",\\\"folder\\\":\\\"/models/mine\\\"}}\"\n"
              "\n"
              "[languageModel]\n"
              "backend=llama-server\n"
              "address=http://127.0.0.1:8080\n"
              "allowedHost=192.0.2.5\n");
    SettingsStore store(m_file);
    struct Case {
        const char* locale;
        SpeechRecognizerChoice expected;
    };
    // The allowed host is written once, in the languageModel group, yet every locale's choice
    // carries it, including es_ES, which the file does not mention at all.
    const Case cases[] = {
        {"ja_JP", {Recognizer::whisperServer, "http://127.0.0.1:8081", "", "192.0.2.5", {}, {}}},
        {"en_US", {Recognizer::openAiServer, "http://192.0.2.5:9000", "small", "192.0.2.5", {}, {}}},
        {"fr_FR", {Recognizer::none, "", "", "192.0.2.5", {}, {}}}, // an unknown backend keeps the default
        {"de_DE", {Recognizer::embedded, "", "", "192.0.2.5", "whisper-small", {}}},
        // The user's own folder wins over a catalogued model.
        {"it_IT", {Recognizer::embedded, "", "", "192.0.2.5", {}, "/models/mine"}},
        {"es_ES", {Recognizer::none, "", "", "192.0.2.5", {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // The fields are compared one at a time, so a failure names the field as well as the
        // locale.
        const SpeechRecognizerChoice choice = store.speechRecognizerChoice(c.locale);
        EXPECT_EQ(choice.backend, c.expected.backend);
        EXPECT_EQ(choice.serverUrl, c.expected.serverUrl);
        EXPECT_EQ(choice.model, c.expected.model);
        EXPECT_EQ(choice.allowedHost, c.expected.allowedHost);
        EXPECT_EQ(choice.assetId, c.expected.assetId);
        EXPECT_EQ(choice.modelFolder, c.expected.modelFolder);
    }
    EXPECT_EQ(store.languageModelSetting(),
              (LanguageModelSetting{Backend::llamaServer, "http://127.0.0.1:8080", "", "192.0.2.5", "", ""}));
}

TEST_F(SettingsStoreTest, ReadsItsOwnGroupOfTheApplicationSettings) {
    struct Case {
        const char* backend;
        Backend expected;
    };
    // Names are matched after trimming and without regard to case, as " Ollama " shows. An empty
    // value means the embedded model, while a name not known for language models, here "openai",
    // turns the feature off and does not pick a substitute.
    const Case cases[] = {
        {"llama-server", Backend::llamaServer},
        {"ollama", Backend::ollama},
        {" Ollama ", Backend::ollama},
        {"", Backend::embedded}, // nothing chosen: the model inside Quillet
        {"embedded", Backend::embedded},
        {"none", Backend::none},
        {"openai", Backend::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend);
        {
            // QSettings writes its changes out at the latest when it is destroyed, so this block
            // has to close before the store opens the file. Every round overwrites the same three
            // keys.
            QSettings settings(QString::fromStdString(m_file.string()), QSettings::IniFormat);
            settings.setValue("languageModel/backend", c.backend);
            settings.setValue("languageModel/address", " http://127.0.0.1:9 ");
            settings.setValue("languageModel/model", "qwen2.5:3b");
        }
        const LanguageModelSetting loaded = SettingsStore(m_file).languageModelSetting();
        EXPECT_EQ(loaded.backend, c.expected);
        // The spaces around the address are trimmed. Address and model are read whatever the
        // backend is, even when it comes out as none.
        EXPECT_EQ(loaded.address, "http://127.0.0.1:9");
        EXPECT_EQ(loaded.model, "qwen2.5:3b");
        EXPECT_EQ(loaded.allowedHost, "");
    }
}

// The record written is the one the application read before this store existed: raw JSON bytes under
// "settings" in [General].
TEST_F(SettingsStoreTest, KeepsTheRecordWhereEarlierVersionsKeptIt) {
    WordloomSettings record({"en"});
    record.customInstructions = "敬語で";
    SettingsStore(m_file).setSettings(record);
    // Reads the file without the store, to check the format and not just that the store
    // understands itself. In INI files QSettings keeps keys without a group under [General].
    const QSettings plain(QString::fromStdString(m_file.string()), QSettings::IniFormat);
    EXPECT_EQ(plain.value("settings").toByteArray().toStdString(), record.encoded().value());
}

TEST_F(SettingsStoreTest, TheFileIsPrivate) {
    struct Case {
        const char* name;
        bool existsBefore;
    };
    // The second case begins with a folder and a file that others can read, set by chmod so that
    // the umask has no say. Opening the store has to narrow both, not merely create new ones
    // privately.
    for (const Case c :
         {Case{"created by the store", false}, Case{"left open by an earlier version", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_file.parent_path());
        if (c.existsBefore) {
            std::filesystem::create_directories(m_file.parent_path());
            ::chmod(m_file.parent_path().c_str(), 0755);
            writeFile(m_file, "[General]\nonboardingCompleted=true\n");
            ::chmod(m_file.c_str(), 0644);
        }
        {
            SettingsStore store(m_file);
            // Checked before anything is written: the constructor alone must already have made the
            // folder and the file private.
            EXPECT_EQ(modeOf(m_file.parent_path()), 0700u);
            EXPECT_EQ(modeOf(m_file), 0600u);
            store.setSettings(WordloomSettings({"en"}));
            store.setBool(SettingsStore::onboardingCompletedKey, true);
            EXPECT_EQ(modeOf(m_file), 0600u) << "after a write";
        }
        // Checked once more after the store is destroyed, since closing the settings may write the
        // file a last time and a replaced file could come with other permissions.
        EXPECT_EQ(modeOf(m_file), 0600u);
        EXPECT_TRUE(SettingsStore(m_file).boolValue(SettingsStore::onboardingCompletedKey));
    }
}

// The paths come in no particular order, so callers look at the first one only after asserting
// that there is exactly one. The folder must exist, because the iterator throws otherwise.
std::vector<std::filesystem::path> keptAside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
            out.push_back(entry.path());
        }
    }
    return out;
}

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What is not a regular file at the settings path never blocks the start (a FIFO hung it): it is
// moved aside and the store works on a fresh file. Run in a child, which a hang would keep from
// ending.
TEST_F(SettingsStoreTest, WhatIsNotARegularFileIsMovedAsideWithoutBlocking) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"fifo", [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link to a fifo",
         [](auto& p) {
             // The FIFO is created beside the link, so it disappears with the folder when the next
             // case starts.
             ASSERT_EQ(mkfifo((p.parent_path() / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(p.parent_path() / "fifo", p);
         }},
        {"folder", [](auto& p) { std::filesystem::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_file.parent_path());
        std::filesystem::create_directories(m_file.parent_path());
        c.make(m_file);
        // Taken without following links: for the second case it is the link itself that must turn
        // up aside later, not the FIFO behind it.
        const auto before = std::filesystem::symlink_status(m_file).type();

        const pid_t child = fork();
        if (child == 0) {
            // A write followed by a read through a second store shows that the fresh file is
            // usable. The answer leaves as the exit status, and _exit keeps the child from running
            // the rest of the tests.
            SettingsStore store(m_file);
            store.setBool(SettingsStore::onboardingCompletedKey, true);
            _exit(SettingsStore(m_file).boolValue(SettingsStore::onboardingCompletedKey) ? 0 : 1);
        }
        int status = 0;
        bool ended = false;
        // Polls up to 600 times with 50 ms in between, about 30 seconds in all. With WNOHANG,
        // waitpid returns 0 while the child is still running, so the loop itself cannot block.
        for (int i = 0; i < 600 && !ended; ++i) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) {
                usleep(50'000);
            }
        }
        if (!ended) {
            // A child stuck in an open would never end by itself. It is killed first and then
            // reaped, so that the assertions below leave no process behind.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << "opening the store blocked";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the value was not kept";
        // The path itself must now be a regular file; a link that leads to one would not pass.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(m_file)));
        const auto aside = keptAside(m_file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), before);
    }
}

// A record that does not read in full (a hand edit with one trailing comma) gives what can be read,
// and the file is copied aside before the record is first rewritten; a record read in full is not.
TEST_F(SettingsStoreTest, ARecordNotReadInFullIsKeptAsideBeforeItIsRewritten) {
    // Every entry ends in a comma, including the fiftieth, so the list closes as ",]", which
    // strict JSON does not allow. The field after the list shows whether reading goes on past that
    // point.
    std::string record = "{\"dictionary\":[";
    for (int i = 0; i < 50; ++i) {
        record += "{\"spoken\":\"s" + std::to_string(i) + "\",\"replacement\":\"r\"},";
    }
    record += "],\"playSounds\":false}";
    std::filesystem::create_directories(m_file.parent_path());
    {
        // Written through QSettings so that the quotes are escaped as the format needs; only the
        // record inside is damaged. The block ends before the raw bytes are taken for comparison.
        QSettings direct(QString::fromStdString(m_file.string()), QSettings::IniFormat);
        direct.setValue("settings", QByteArray::fromStdString(record));
    }
    const std::string original = contentsOf(m_file);
    {
        SettingsStore store(m_file);
        WordloomSettings s = store.settings({"en"});
        EXPECT_EQ(s.dictionary.size(), 50u);
        EXPECT_FALSE(s.playSounds);
        EXPECT_TRUE(keptAside(m_file).empty()) << "reading alone changes nothing";
        s.customInstructions = "edited";
        // The first save copies the damaged file aside and then rewrites it. The second finds the
        // record already replaced and must not add another copy.
        store.setSettings(s);
        store.setSettings(s);
        const auto aside = keptAside(m_file);
        ASSERT_EQ(aside.size(), 1u);
        // The copy has to hold the file as it was before the first rewrite, byte for byte; one
        // made after the write would contain the edited record.
        EXPECT_EQ(contentsOf(aside[0]), original);
        EXPECT_EQ(modeOf(aside[0]), 0600u);
    }
    SettingsStore store(m_file);
    EXPECT_EQ(store.settings({"en"}).dictionary.size(), 50u);
    EXPECT_EQ(store.settings({"en"}).customInstructions, "edited");
    // This store has read a repaired record in full, so saving it again leaves the single earlier
    // copy alone.
    store.setSettings(store.settings({"en"}));
    EXPECT_EQ(keptAside(m_file).size(), 1u);
}

TEST_F(SettingsStoreTest, AWriteThatCannotBeKeptIsReported) {
    SettingsStore store(m_file);
    store.setBool(SettingsStore::onboardingCompletedKey, true);
    EXPECT_TRUE(store.lastWriteKept());
    // The folder is replaced by a file: nothing can be written there any more.
    std::filesystem::remove_all(m_file.parent_path());
    writeFile(m_file.parent_path(), "not a folder");
    // The setter returns nothing and does not throw, so a caller learns of the loss only by asking
    // lastWriteKept() afterwards.
    store.setSettings(WordloomSettings({"en"}));
    EXPECT_FALSE(store.lastWriteKept());
    std::filesystem::remove(m_file.parent_path());
    std::filesystem::create_directories(m_file.parent_path());
    // The same store object is used again once the folder is back, so it has to recover without
    // being reopened.
    store.setBool(SettingsStore::onboardingCompletedKey, false);
    EXPECT_TRUE(store.lastWriteKept()) << "a later write that is kept clears it";
}

} // namespace
