#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <QByteArray>

namespace quillet::test {

// An Ed25519 key pair made for one test, standing in for the release key.
struct TestKey {
    QByteArray publicKey;
    QByteArray secretKey;

    static TestKey make();
    QByteArray sign(const QByteArray& data) const;
};

std::string readText(const std::filesystem::path& path);
QByteArray readBytes(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text, bool executable = false);

// A portable folder of build `build` at `folder`: AppRun, bin/quillet, build-info, a "payload" file
// that says which build it is, and the manifest of all of them.
void writePortableFolder(const std::filesystem::path& folder, std::uint64_t build);

// Writes the manifest of what `folder` holds now, as scripts/package does.
void writeManifest(const std::filesystem::path& folder);

// `tar -czf archive -C parent <members...>` plus any extra arguments before the members; the archive's
// bytes.
QByteArray makeArchive(const std::filesystem::path& archive, const std::filesystem::path& parent,
                       const std::vector<std::string>& members, const std::vector<std::string>& extra = {});

// One appcast <item> in the form release feeds use.
struct FeedItem {
    std::string build;
    std::string shortVersion;
    std::string url;
    std::string length;
    std::string signature; // base64
    std::string notes;
    std::string notesLink;
};
std::string feedItemXml(const FeedItem& item);
std::string feedXml(const std::vector<std::string>& items);

} // namespace quillet::test
