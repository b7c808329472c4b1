// Files that appear whole or not at all: a fresh name beside the target, synced, renamed.
#include "tolva/kit/publish.h"
#include "tolva/kit/shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace tolva_kit {

namespace fs = std::filesystem;

namespace {

// CreateFreshFile makes names with this length and alphabet, and RemoveFreshFiles recognises them
// by the same two constants.
constexpr size_t kUniqueLength = 6;
constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A bare file name has an empty parent path, which the system calls would not accept as a folder.
fs::path FolderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// ".NAME." with NAME cut so that the fresh name fits the folder's longest name.
std::string FreshPrefix(const fs::path& target, std::string_view suffix) {
    long longest = pathconf(FolderOf(target).c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on an error and also when there is no fixed limit; the usual constant
    // serves for both.
    if (longest <= 0) {
        longest = NAME_MAX;
    }
    // The two dots, the random letters and the suffix. With a limit of 255 and a suffix of 5,
    // around is 13, and a name of 250 bytes is cut to 242: 242 + 13 = 255.
    const size_t around = 2 + kUniqueLength + suffix.size();
    std::string name = target.filename().string();
    if (name.size() + around > static_cast<size_t>(longest)) {
        name.resize(static_cast<size_t>(longest) > around ? static_cast<size_t>(longest) - around
                                                          : 0);
    }
    return "." + name + ".";
}

// flags is 0 for a file and O_DIRECTORY for a folder. A descriptor opened for reading is enough
// for fsync.
bool SyncPath(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Where the file system has no RENAME_NOREPLACE: a link fails on a name that exists.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // These three codes mean that the flag or the call is not supported. Others, EEXIST among
    // them, are real answers, and errno is left for PublishFile to report.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return false;
    }
    if (link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // After the link both names stand for the same file, so removing the fresh one completes the
    // move.
    unlink(from.c_str());
    return true;
}

}  // namespace

// Renaming onto a device, pipe or socket would replace the node with a plain file instead of
// sending data to it. lstat looks at the name itself, so a symlink to a device gives false, and so
// does a missing target.
bool WrittenInPlace(const std::string& target) {
    struct stat info {};
    return lstat(target.c_str(), &info) == 0 && (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
                                                 S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

// Returns the path of an empty, closed file that now exists and belongs to the caller, or an empty
// string with error set. The target "/v/out.mp4" with the suffix ".part" gives a name like
// "/v/.out.mp4.aB3xY9.part".
std::string CreateFreshFile(const std::string& target, std::string_view suffix,
                            std::string* error) {
    constexpr int kTries = 100;
    const fs::path path(target);
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
    const std::string prefix = (FolderOf(path) / FreshPrefix(path, suffix)).string();
    int problem = EEXIST;
    // Starting from EEXIST gets the loop going. Another try is made when the name was taken; a
    // different error, such as a missing folder, would not go away and ends it at once.
    for (int i = 0; i < kTries && problem == EEXIST; ++i) {
        std::string name = prefix;
        for (size_t k = 0; k < kUniqueLength; ++k) {
            name += kLetters[pick(random)];
        }
        name += suffix;
        // Not mkstemp: its files are private (0600), and an output is made under the umask.
        const int fd =
            open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            // The file is closed but stays in place to hold the name. O_EXCL ensures that this
            // call made it.
            close(fd);
            return name;
        }
        problem = errno;
    }
    *error =
        "cannot write into " + QuotedName(FolderOf(path).string()) + ": " + std::strerror(problem);
    return {};
}

// On failure the fresh file is left where it is and the caller has to remove it, as PublishText
// does. With replace false, a target that appeared in the meantime is kept and reported.
bool PublishFile(const std::string& fresh, const std::string& target, bool replace,
                 std::string* error) {
    // The data on disk before the name: a crash of the machine after the rename must not leave
    // a complete name over incomplete data.
    if (!SyncPath(fresh, 0)) {
        *error = "cannot write " + QuotedName(target) + ": " + std::strerror(errno);
        return false;
    }
    // rename never follows a symlink at its destination: a link is replaced as a link.
    const bool renamed =
        replace ? std::rename(fresh.c_str(), target.c_str()) == 0 : RenameNoReplace(fresh, target);
    if (!renamed) {
        *error = errno == EEXIST ? QuotedName(target) + " exists (made while the job ran)"
                                 : "cannot rename the finished output to " + QuotedName(target) +
                                       ": " + std::strerror(errno);
        return false;
    }
    // Puts the new name itself on disk. The result is ignored because the rename has already
    // happened and the output is in place.
    SyncPath(FolderOf(fs::path(target)).string(), O_DIRECTORY);
    return true;
}

bool PublishText(const std::string& target, std::string_view text, std::string_view suffix,
                 bool replace, std::string* error) {
    const std::string fresh = CreateFreshFile(target, suffix, error);
    if (fresh.empty()) {
        return false;
    }
    bool written = false;
    // Opened without O_CREAT: the file that CreateFreshFile made must still be there.
    if (const int fd = open(fresh.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        // A short write counts as a failure and is not continued.
        written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // close stands on the left so that it runs even after a failed write. Its own result
        // counts too, since some file systems report a write error there.
        written = close(fd) == 0 && written;
    }
    if (!written) {
        *error = "cannot write " + QuotedName(fresh) + ": " + std::strerror(errno);
    }
    // PublishFile runs just when the text was written in full. On either failure the fresh file is
    // removed, and error already says why.
    if (!written || !PublishFile(fresh, target, replace, error)) {
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

// Clears what interrupted runs left for this target and suffix. It cannot tell a leftover from a
// file in use, so it must not run while another job is writing to the same target. A folder that
// cannot be opened is passed over.
void RemoveFreshFiles(const std::string& target, std::string_view suffix) {
    const fs::path path(target);
    const std::string prefix = FreshPrefix(path, suffix);
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(FolderOf(path), ignored)) {
        const std::string name = entry.path().filename().string();
        // The exact length keeps other targets apart: for the target "a", the fresh file of "a.b"
        // starts with ".a." too, but is two characters longer.
        if (name.size() != prefix.size() + kUniqueLength + suffix.size() ||
            !name.starts_with(prefix) || !name.ends_with(suffix)) {
            continue;
        }
        const std::string_view unique = std::string_view(name).substr(prefix.size(), kUniqueLength);
        // The middle part must consist of letters and digits from kLetters, or the file was not
        // named by CreateFreshFile and stays.
        if (unique.find_first_not_of(kLetters) == std::string_view::npos) {
            fs::remove(entry.path(), ignored);
        }
    }
}

}  // namespace tolva_kit
