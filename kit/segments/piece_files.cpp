#include "piece_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "tolva/kit/publish.h"
#include "tolva/kit/segments.h"
#include "tolva/kit/shown_name.h"

namespace tolva_kit {

namespace {

constexpr std::string_view kFreshSuffix = ".tmp";
constexpr std::string_view kSlurmJob = "Slurm job ";

std::string NotePath(const std::string& piecePath) {
    return piecePath + ".first";
}

std::string LockPath(const std::string& piecePath) {
    return piecePath + ".lock";
}

// What a piece's note says of it.
struct Note {
    int64_t firstFrame = 0;
    uint64_t bytes = 0;
    uint64_t checksum = 0;
};

// FNV-1a over the file's bytes; nullopt when it cannot be read.
std::optional<uint64_t> ChecksumOf(const std::string& path, uint64_t* bytes) {
    constexpr uint64_t kBasis = 14695981039346656037ull;
    constexpr uint64_t kPrime = 1099511628211ull;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    uint64_t hash = kBasis;
    *bytes = 0;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < got; ++i) {
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * kPrime;
        }
        *bytes += got;
    }
    return in.bad() ? std::nullopt : std::optional<uint64_t>(hash);
}

std::optional<Note> ReadNote(const std::string& piecePath) {
    std::ifstream in(NotePath(piecePath));
    Note note;
    std::string first;
    std::string bytes;
    std::string checksum;
    if (!(in >> first >> note.firstFrame >> bytes >> note.bytes >> checksum >> std::hex >>
          note.checksum) ||
        first != "first" || bytes != "bytes" || checksum != "checksum") {
        return std::nullopt;
    }
    return note;
}

// The note matches the piece beside it: written by the run whose piece is there.
bool Matches(const std::string& piecePath, const Note& note) {
    uint64_t bytes = 0;
    const std::optional<uint64_t> checksum = ChecksumOf(piecePath, &bytes);
    return checksum && note.bytes > 0 && bytes == note.bytes && *checksum == note.checksum;
}

// Who holds a lock: this host and process, and the Slurm task where there is one.
std::string RunIdentity() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string text = "process " + std::to_string(getpid()) + " on " + host;
    const char* array = std::getenv("SLURM_ARRAY_JOB_ID");
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    const char* job = std::getenv("SLURM_JOB_ID");
    if (array != nullptr && task != nullptr) {
        text += ", " + std::string(kSlurmJob) + array + "_" + task;
    } else if (job != nullptr) {
        text += ", " + std::string(kSlurmJob) + job;
    }
    return text;
}

std::string HolderOf(int fd) {
    char text[512] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : "another run";
}

}  // namespace

std::string PiecePath(const std::string& output, size_t index) {
    const std::filesystem::path path(output);
    return (path.parent_path() / ("." + path.stem().string() + ".part" + std::to_string(index) +
                                  path.extension().string()))
        .string();
}

std::unique_ptr<PieceLock> PieceLock::Take(const std::string& output, size_t index,
                                           std::string* error) {
    const std::string path = LockPath(PiecePath(output, index));
    // The holder removes the file as it lets go: a lock taken on a file no longer under the
    // name is taken again on the one that is.
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            *error = "cannot write " + QuotedName(path) + ": " + std::strerror(errno);
            return nullptr;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const std::string holder = HolderOf(fd);
            close(fd);
            const size_t slurm = holder.find(kSlurmJob);
            *error = "piece " + std::to_string(index) + " of " + ShownName(output) +
                     " is being converted by another run (" + holder + "): wait for it to end" +
                     (slurm != std::string::npos
                          ? ", or cancel it: scancel " + holder.substr(slurm + kSlurmJob.size())
                          : std::string());
            return nullptr;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            const std::string identity = RunIdentity();
            // Only the name of the holder would be missing: the lock holds all the same.
            if (ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t written =
                    pwrite(fd, identity.data(), identity.size(), 0);
            }
            return std::unique_ptr<PieceLock>(new PieceLock(path, fd));
        }
        close(fd);
    }
}

PieceLock::~PieceLock() {
    unlink(m_strPath.c_str());
    close(m_fd);
}

void PieceLock::Abandon() const {
    unlink(m_strPath.c_str());
}

bool PieceComplete(const std::string& output, size_t index) {
    const std::string piece = PiecePath(output, index);
    const std::optional<Note> note = ReadNote(piece);
    return note && Matches(piece, *note);
}

std::string FreshPieceFile(const std::string& piecePath, std::string* error) {
    return CreateFreshFile(piecePath, kFreshSuffix, error);
}

bool PublishPiece(const std::string& fresh, const std::string& piecePath, int64_t firstFrame,
                  std::string* error) {
    uint64_t bytes = 0;
    const std::optional<uint64_t> checksum = ChecksumOf(fresh, &bytes);
    if (!checksum || bytes == 0) {
        *error = "the piece " + piecePath + " is empty or cannot be read";
        std::filesystem::remove(fresh);
        return false;
    }
    // The piece is this run's (its lock): what an earlier run left under its name goes.
    std::ostringstream note;
    note << "first " << firstFrame << "\nbytes " << bytes << "\nchecksum " << std::hex << *checksum
         << "\n";
    if (!PublishFile(fresh, piecePath, true, error)) {
        std::filesystem::remove(fresh);
        return false;
    }
    // The note last: a missing note marks a piece to run again.
    if (!PublishText(NotePath(piecePath), note.str(), kFreshSuffix, true, error)) {
        RemovePieceFiles(piecePath);
        return false;
    }
    return true;
}

void NameTarget(std::string* error, const std::string& fresh, const std::string& target) {
    const std::string to = ShownName(target);
    // A muxer's line holds the name as it is, the kit's lines shown.
    for (const std::string& from : {ShownName(fresh), fresh}) {
        for (size_t at = from.empty() ? std::string::npos : error->find(from);
             at != std::string::npos; at = error->find(from, at)) {
            error->replace(at, from.size(), to);
            at += to.size();
        }
    }
}

void RemovePieceFiles(const std::string& piecePath) {
    std::error_code ignored;
    std::filesystem::remove(NotePath(piecePath), ignored);
    std::filesystem::remove(piecePath, ignored);
    RemoveFreshFiles(piecePath, kFreshSuffix);
    RemoveFreshFiles(NotePath(piecePath), kFreshSuffix);
}

bool JoinPieceFiles(const std::string& output, size_t count, uint32_t container, bool replace,
                    std::string* error) {
    // Every piece held while it is read: a run that is still writing one is waited for by
    // refusing, not joined half way.
    std::vector<std::unique_ptr<PieceLock>> locks;
    std::vector<std::string> pieces;
    std::vector<int64_t> firstFrames;
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<PieceLock> lock = PieceLock::Take(output, i, error);
        if (lock == nullptr) {
            return false;
        }
        locks.push_back(std::move(lock));
        pieces.push_back(PiecePath(output, i));
        const std::optional<Note> note = ReadNote(pieces.back());
        if (!note) {
            *error = "piece " + std::to_string(i) + " of " + ShownName(output) + " is not complete";
            return false;
        }
        if (!Matches(pieces.back(), *note)) {
            *error = "piece " + std::to_string(i) + " of " + ShownName(output) +
                     " does not match its note (written over by another run?): run its task "
                     "again";
            return false;
        }
        firstFrames.push_back(note->firstFrame);
    }
    // Joined under a fresh name and renamed once whole: a join task killed half way leaves no
    // partial file under the output's name, and its pieces for the next run.
    const std::string joining = CreateFreshFile(output, kJoiningSuffix, error);
    if (joining.empty()) {
        return false;
    }
    std::error_code ignored;
    if (!JoinPieces(pieces, firstFrames, false, container, joining, error)) {
        NameTarget(error, joining, output);
        std::filesystem::remove(joining, ignored);
        return false;
    }
    if (!PublishFile(joining, output, replace, error)) {
        std::filesystem::remove(joining, ignored);
        return false;
    }
    RemoveFreshFiles(output, kJoiningSuffix);
    for (const std::string& piece : pieces) {
        RemovePieceFiles(piece);
    }
    return true;
}

}  // namespace tolva_kit
