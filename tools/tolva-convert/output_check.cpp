/*
 * Finds out before a job starts whether its output can be written, and how much room there is.
 * CheckOutput first judges what already stands at the path, then the folder, then the length of
 * the name, and last creates a real file there as a trial. Existing devices and pipes leave early,
 * since no new file is made for them. The filesystem queries take an error code, so a failed query
 * counts as a plain no instead of throwing.
 */
#include "output_check.h"
#include "tolva/kit/shown_name.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tolva_convert {

bool CheckOutput(const std::string& output, const std::string& input, bool overwrite,
                 std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path path(output);
    if (fs::is_directory(path, ignored)) {
        *error = tolva_kit::QuotedName(output) + " is a folder";
        return false;
    }
    // A dangling symlink is an output that exists too: it is replaced only with -y.
    if (fs::exists(fs::symlink_status(path, ignored))) {
        // Compares the files themselves, not the path texts, so another spelling, a symlink or a
        // hard link to the input is caught. It comes before the overwrite test because -y must not
        // permit this.
        if (fs::equivalent(path, fs::path(input), ignored)) {
            *error = "the output would overwrite the input";
            return false;
        }
        if (!overwrite) {
            *error = tolva_kit::QuotedName(output) + " exists; add -y to overwrite it";
            return false;
        }
        if (!fs::is_regular_file(path, ignored)) {  // a device or a pipe: written in place
            if (access(output.c_str(), W_OK) != 0) {
                *error =
                    "cannot write " + tolva_kit::QuotedName(output) + ": " + std::strerror(errno);
                return false;
            }
            return true;
        }
    }
    // A symlink output is replaced as a link, so its own folder is the one written to.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ignored)) {
        *error = "the folder " + tolva_kit::QuotedName(folder.string()) + " does not exist";
        return false;
    }
    // pathconf gives -1 when there is no limit or it cannot be told; the length check is then left
    // out. The length is in bytes, so an accented letter in UTF-8 counts as two or more.
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t name = path.filename().string().size();
    if (longest > 0 && name > static_cast<size_t>(longest)) {
        *error = "the output's file name is too long (" + std::to_string(name) +
                 " bytes; the folder takes " + std::to_string(longest) + " at most)";
        return false;
    }
    // mkstemp replaces the six X with a unique ending, so the trial cannot hit an existing file;
    // it is removed again at once.
    std::string probe = (folder / ".tolva-convert-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        *error = "cannot write into " + tolva_kit::QuotedName(folder.string()) + ": " +
                 std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool IsPipe(const std::string& output) {
    std::error_code ignored;
    return std::filesystem::is_fifo(output, ignored) || std::filesystem::is_socket(output, ignored);
}

std::optional<uint64_t> FreeBytes(const std::string& output) {
    const std::filesystem::path path(output);
    struct statvfs disk {};
    // The output may not exist yet, in which case its folder is asked instead.
    if (statvfs(output.c_str(), &disk) != 0 && statvfs(path.parent_path().c_str(), &disk) != 0) {
        return std::nullopt;
    }
    return uint64_t{disk.f_bavail} * disk.f_frsize;
}

}  // namespace tolva_convert
