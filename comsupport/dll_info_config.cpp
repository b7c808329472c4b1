/*
 * Loads the description file and answers which library files serve a FourCC, through a
 * reference-counted COM-style object. LoadConfig reads the file and has ParseDescription fill
 * m_description. Both lookup methods go through Answer, which builds a list on the first request,
 * stores it in m_answers and records its address in m_cache under section and FourCC. A new load
 * empties the description and the cache, but leaves m_answers alone, so arrays handed out earlier
 * are not freed by it.
 */
#include "comsupport/dll_info_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "tolva/text.h"
#include "tolva/tolva_log.h"

namespace comsupport {

namespace {

// Reads a regular file of at most kMaxDescriptionBytes. False with a reason otherwise.
bool ReadDescriptionFile(const std::string& path, std::string& text, std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the
    // regular-file test below then refuses it. fstat works on the descriptor, so type and size
    // belong to the file actually opened.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (fstat(fd, &info) != 0) {
        error = std::string("cannot read the file: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > kMaxDescriptionBytes) {
        error = "the file is larger than " + std::to_string(kMaxDescriptionBytes) + " bytes";
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        ok = true;
        // A read may deliver less than asked, so the loop goes on until the size seen by fstat is
        // reached. Bytes appended meanwhile are not read, and an early end of file is an error.
        while (done < text.size()) {
            const ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = n < 0 ? std::string("cannot read the file: ") + std::strerror(errno)
                              : "the file shrank while it was read";
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

// Never throws, so the failure paths of the reader's entries may call it: a reason that
// cannot be converted is left out.
void LogRejected(const char16_t* path, std::string_view reason) noexcept {
    std::u16string why;
    try {
        why = tolva::ToUtf16(std::string(reason));
    } catch (...) {
    }
    WriteLog(
        u"COMSupport LoadConfig: description file %ls rejected: %ls; no plug-ins are listed \n",
        path, why.c_str());
}

}  // namespace

HRESULT DllInfoConfig::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDllInfoConfig)) {
        *object = static_cast<IDllInfoConfig*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t DllInfoConfig::AddRef() {
    return m_refs.fetch_add(1) + 1;
}

uint32_t DllInfoConfig::Release() {
    // fetch_sub returns the count before the decrement. The result is kept in a local because no
    // member may be touched after the delete.
    const uint32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT DllInfoConfig::LoadConfig(const char16_t* path, int32_t /*mode*/) {
    // Cleared before any check, so a failed load, even one with a null path, leaves an empty
    // description and not the previous one.
    m_description = Description{};
    m_cache.clear();
    if (path == nullptr) {
        WriteLog(
            u"COMSupport LoadConfig: no description file path given; no plug-ins are listed \n");
        return E_POINTER;
    }
    try {
        std::string text;
        std::string error;
        if (!ReadDescriptionFile(tolva::ToUtf8(path), text, error) ||
            !ParseDescription(text, m_description, error)) {
            LogRejected(path, error);
            return E_FAIL;
        }
    } catch (const std::bad_alloc&) {
        m_description = Description{};
        LogRejected(path, "out of memory");
        return E_FAIL;
    } catch (...) {
        m_description = Description{};
        LogRejected(path, "unexpected error");
        return E_FAIL;
    }
    return S_OK;
}

// Null with a count of 0 stands for no match and for a failure alike. The returned array belongs
// to this object, so callers must not free it.
DllInfoEntry* DllInfoConfig::Answer(Section section, uint32_t fourcc, size_t limit,
                                    int32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    std::vector<DllInfoEntry>* answer = nullptr;
    try {
        auto cached = m_cache.find({section, fourcc});
        // Empty lists are cached too, so a repeated miss skips the scan.
        if (cached != m_cache.end()) {
            answer = cached->second;
        } else {
            std::vector<DllInfoEntry> entries;
            const auto& rows =
                section == Section::kEncoders ? m_description.encoders : m_description.muxers;
            for (const LibraryRow& row : rows) {
                // With a limit of 1 the first matching library in document order wins; SIZE_MAX
                // lets every match in.
                if (entries.size() == limit) {
                    break;
                }
                for (uint32_t served : row.fourccs) {
                    if (served == fourcc) {
                        // Value initialisation zeroes the name field, and the copy below leaves
                        // out the terminator because those zeros supply it.
                        DllInfoEntry entry{};
                        entry.dwFourcc = fourcc;
                        // The parser bounds names to 259 characters: the terminator fits.
                        std::memcpy(entry.szFileName, row.file.data(),
                                    row.file.size() * sizeof(char16_t));
                        entries.push_back(entry);
                        break;
                    }
                }
            }
            // The cache holds the list's address, so m_answers must be a container that does not
            // move its elements as it grows.
            answer = &m_answers.emplace_back(std::move(entries));
            m_cache[{section, fourcc}] = answer;
        }
    } catch (...) {
        return nullptr;
    }
    // data() on an empty vector need not be null, so the miss is turned into null explicitly.
    if (answer->empty()) {
        return nullptr;
    }
    if (count != nullptr) {
        *count = static_cast<int32_t>(answer->size());
    }
    return answer->data();
}

DllInfoEntry* DllInfoConfig::GetEncoderDllNames(uint32_t fourcc, int32_t* count) {
    return Answer(Section::kEncoders, fourcc, SIZE_MAX, count);
}

DllInfoEntry* DllInfoConfig::GetFileMuxDllNames(uint32_t fourcc, int32_t* count) {
    return Answer(Section::kMuxers, fourcc, 1, count);
}

}  // namespace comsupport
