// The media folders the page may read from and write into. Every path the page sends is
// resolved (symbolic links followed) and must lie inside one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolva_web {

struct FolderEntry {
    std::string name;
    std::string path;  // resolved
    bool folder = false;
    uint64_t bytes = 0;
};

class MediaFolders {
  public:
    // false with *error set when folder is not an existing folder.
    bool Add(const std::string& folder, std::string* error);
    const std::vector<std::string>& Roots() const { return m_roots; }

    // The resolved path of an existing file (or folder, with wantFolder) inside a media
    // folder; nullopt with *error set: not absolute, a ".." part, missing, of the other kind,
    // or outside every media folder (also through a symbolic link).
    std::optional<std::string> Resolve(const std::string& path, bool wantFolder,
                                       std::string* error) const;
    // A folder's entries, folders first, by name; hidden ones and links that leave the media
    // folders are left out.
    std::optional<std::vector<FolderEntry>> List(const std::string& folder,
                                                 std::string* error) const;

  private:
    bool Inside(const std::string& resolved) const;
    std::vector<std::string> m_roots;  // resolved
};

}  // namespace tolva_web
