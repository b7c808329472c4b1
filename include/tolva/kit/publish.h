// Tolva host kit: files that appear whole or not at all.
//
// A file is written under a fresh name beside its target, made with O_EXCL (so that nothing
// placed there beforehand, a symlink included, is written through), synced, and renamed to the
// target only once whole. The rename replaces a file of the target's name only when asked to:
// an output that another process made meanwhile stays. A target that is a symlink is replaced
// as a link, never written through. Devices, pipes and sockets are written in place.
#pragma once

#include <string>
#include <string_view>

namespace tolva_kit {

// Whether target is a device, a pipe or a socket (not followed through a symlink): written in
// place, as there is nothing to rename onto it.
bool WrittenInPlace(const std::string& target);

// A new, empty file in target's folder, ".NAME.XXXXXX" + suffix (NAME cut short where the whole
// would pass the folder's longest name), made under the umask as any other file. Empty text
// with *error when none can be made.
std::string CreateFreshFile(const std::string& target, std::string_view suffix, std::string* error);

// Syncs fresh and renames it to target, replacing a file of that name only with replace, then
// syncs the folder. False with *error; fresh is left for the caller to remove.
bool PublishFile(const std::string& fresh, const std::string& target, bool replace,
                 std::string* error);

// text as target, through a fresh file of suffix; nothing is left behind on failure.
bool PublishText(const std::string& target, std::string_view text, std::string_view suffix,
                 bool replace, std::string* error);

// Removes the fresh files of target that runs killed half way left: every ".NAME.XXXXXX" +
// suffix.
void RemoveFreshFiles(const std::string& target, std::string_view suffix);

}  // namespace tolva_kit
