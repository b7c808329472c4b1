/*
 * Keeps a list of root folders in canonical form and decides whether a path lies in one of them.
 * Add fills the list; Resolve follows a path's links, tests the result with Inside and hands back
 * the resolved form; List resolves a folder the same way and then tests each entry on its own. The
 * comparison is one of plain text, so it holds only while both sides are canonical.
 */
#include "media_folders.h"

#include <algorithm>
#include <filesystem>

namespace tolva_web {

namespace fs = std::filesystem;

bool MediaFolders::Add(const std::string& folder, std::string* error) {
    std::error_code failed;
    const fs::path resolved = fs::canonical(folder, failed);
    if (failed || !fs::is_directory(resolved, failed)) {
        *error = "the media folder '" + folder + "' is not a folder";
        return false;
    }
    m_roots.push_back(resolved.string());
    return true;
}

// The character after the root must be a slash, or a neighbour with the same beginning would
// match: for the root /srv/media, /srv/media2/a agrees in 10 characters but has '2' at index 10. A
// root that ends in a slash, such as "/", has already matched its separator.
bool MediaFolders::Inside(const std::string& resolved) const {
    return std::any_of(m_roots.begin(), m_roots.end(), [&](const std::string& root) {
        return resolved == root ||
               (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                (root.back() == '/' || resolved[root.size()] == '/'));
    });
}

std::optional<std::string> MediaFolders::Resolve(const std::string& path, bool wantFolder,
                                                 std::string* error) const {
    const fs::path given(path);
    if (!given.is_absolute()) {
        *error = "'" + path + "' is not an absolute path";
        return std::nullopt;
    }
    for (const fs::path& part : given) {
        if (part == "..") {
            *error = "'" + path + "' holds '..'";
            return std::nullopt;
        }
    }
    std::error_code failed;
    const fs::path resolved = fs::canonical(given, failed);
    if (failed) {
        *error = "'" + path + "' does not exist";
        return std::nullopt;
    }
    // This is tested after the links are followed, since a link inside a root may point anywhere.
    if (!Inside(resolved.string())) {
        *error = "'" + path + "' is outside the media folders";
        return std::nullopt;
    }
    if (wantFolder ? !fs::is_directory(resolved, failed) : !fs::is_regular_file(resolved, failed)) {
        *error = "'" + path + "' is not a " + (wantFolder ? "folder" : "file");
        return std::nullopt;
    }
    return resolved.string();
}

std::optional<std::vector<FolderEntry>> MediaFolders::List(const std::string& folder,
                                                           std::string* error) const {
    const std::optional<std::string> resolved = Resolve(folder, true, error);
    if (!resolved) {
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator(*resolved, failed)) {
        const std::string name = entry.path().filename().string();
        const fs::path target = fs::canonical(entry.path(), failed);
        // A link whose target is gone sets failed and is skipped like a hidden entry. The hidden
        // test looks at the link's own name, the Inside test at its target.
        if (name.empty() || name[0] == '.' || failed || !Inside(target.string())) {
            continue;
        }
        FolderEntry item;
        item.name = name;
        item.path = target.string();
        item.folder = fs::is_directory(target, failed);
        // Sockets, pipes and devices are neither folder nor file and are left out.
        if (!item.folder && !fs::is_regular_file(target, failed)) {
            continue;
        }
        item.bytes = item.folder ? 0 : fs::file_size(target, failed);
        entries.push_back(std::move(item));
    }
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        // Names compare byte by byte, so "B" comes before "a" within its group.
        return a.folder != b.folder ? a.folder : a.name < b.name;
    });
    return entries;
}

}  // namespace tolva_web
