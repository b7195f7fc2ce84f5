#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace qel {

namespace {

constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

// Opens a regular file for reading and takes its size. O_NONBLOCK keeps a FIFO from stalling
// the open; it changes nothing for reads of regular files. Returns -1 with `failure` set.
int open_regular_file(const char* path, uint64_t& size, EFileResult& failure) {
    failure = EFileResult::OpenFailed;
    if (path == nullptr) return -1;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size < 0) {
        failure = EFileResult::IOError;
    } else if (!S_ISREG(status.st_mode)) {
        failure = EFileResult::OpenFailed;  // Linux opens directories; they are no files to read
    } else {
        size = uint64_t(status.st_size);
        return fd;
    }
    ::close(fd);
    return -1;
}

// Reads until `size` bytes arrived, the file ended or a read failed; returns the count read.
uint64_t read_fully(int fd, void* destination, uint64_t size) {
    auto* p = static_cast<uint8_t*>(destination);
    uint64_t done = 0;
    while (done < size) {
        uint64_t want = size - done;
        if (want > (uint64_t(1) << 30)) want = uint64_t(1) << 30;
        ssize_t n = ::read(fd, p + done, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += uint64_t(n);
    }
    return done;
}

// Writes every byte to `fd`; false with errno set when a write fails.
bool write_all(int fd, const void* data, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += uint64_t(n);
    }
    return true;
}

EFileResult write_whole_file(const char* path, const void* data, uint64_t size) {
    if (path == nullptr) return EFileResult::OpenFailed;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return EFileResult::OpenFailed;
    bool written = write_all(fd, data, size);
    // close reports write errors the file system deferred (a full disk on a network mount).
    if (::close(fd) != 0) written = false;
    return written ? EFileResult::Success : EFileResult::IOError;
}

// Creates a file that did not exist beside `target`, named after it, and returns its
// descriptor, or -1 with errno set. The mode is the one a plain create gives (0666 less the
// umask).
int create_file_beside(const std::string& target, std::string& aside) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u", long(::getpid()), counter.fetch_add(1));
        aside = target + suffix;
        int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        // EEXIST: a leftover of an earlier process that had the same id; try the next name.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool stat_mode(const char* path, mode_t& mode) {
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0) return false;
    mode = status.st_mode;
    return true;
}

}  // namespace

const char* file_result_reason(EFileResult result) {
    switch (result) {
        case EFileResult::Success: return "";
        case EFileResult::OpenFailed: return "the file does not exist or cannot be opened";
        case EFileResult::OutOfMemory: return "not enough memory to read it";
        case EFileResult::EmptyFile: return "the file is empty";
        case EFileResult::IOError: return "the file cannot be read whole";
    }
    return "the file cannot be read";
}

EFileResult read_file_to_buffer(const char* path, DataBuffer& out, Allocator& allocator) {
    uint64_t size = 0;
    EFileResult failure;
    int fd = open_regular_file(path, size, failure);
    if (fd < 0) return failure;
    EFileResult result = EFileResult::Success;
    void* block = nullptr;
    if (size == 0) {
        result = EFileResult::EmptyFile;
    } else if (size > kMaxFileSize) {
        result = EFileResult::IOError;  // DataBuffer sizes are 32-bit
    } else if ((block = allocator.allocate(size, 8)) == nullptr) {
        result = EFileResult::OutOfMemory;
    } else if (read_fully(fd, block, size) != size) {
        allocator.deallocate(block);
        result = EFileResult::IOError;
    } else {
        out.size = uint32_t(size);
        out.data = block;
    }
    ::close(fd);
    return result;
}

EFileResult read_file_start(const char* path, void* out, uint32_t capacity, uint32_t* read) {
    *read = 0;
    uint64_t size = 0;
    EFileResult failure;
    int fd = open_regular_file(path, size, failure);
    if (fd < 0) return failure;
    const uint64_t wanted = size < capacity ? size : capacity;
    EFileResult result = EFileResult::Success;
    if (size == 0) {
        result = EFileResult::EmptyFile;
    } else if (read_fully(fd, out, wanted) != wanted) {
        result = EFileResult::IOError;
    } else {
        *read = uint32_t(wanted);
    }
    ::close(fd);
    return result;
}

int read_file_to_bytes(const char* path, Vector<uint8_t>& out, bool terminate) {
    uint64_t size = 0;
    EFileResult failure;
    int fd = open_regular_file(path, size, failure);
    if (fd < 0) return 1;
    const uint64_t total = size + (terminate ? 1u : 0u);
    // Grow ahead of the resize: a vector that cannot hold the file stays as it was.
    if (total <= kMaxFileSize && out.capacity() < total) out.grow(uint32_t(total));
    if (total > kMaxFileSize || out.capacity() < total) {
        ::close(fd);
        return 1;
    }
    out.resize(uint32_t(total));
    uint64_t got = size > 0 ? read_fully(fd, out.data(), size) : 0;
    ::close(fd);
    if (got < total) std::memset(out.data() + got, 0, total - got);
    return 0;
}

int read_text_file(const char* path, Vector<uint8_t>& out) { return read_file_to_bytes(path, out, true); }

EFileResult write_file_from_bytes(const char* path, const Vector<uint8_t>& bytes) {
    return write_whole_file(path, bytes.data(), bytes.size());
}

EFileResult write_file_from_buffer(const char* path, const DataBuffer& buffer) {
    return write_whole_file(path, buffer.data, buffer.size);
}

EFileResult replace_file(const char* path, const void* data, uint64_t size) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return EFileResult::OpenFailed;
    }
    // Through a symbolic link, the file it names is replaced and the link stays.
    std::string target(path);
    struct stat status;
    if (::lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
        if (char* resolved = ::realpath(path, nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }

    bool exists = false;
    if (::stat(target.c_str(), &status) == 0) {
        // A rename would put a file in place of a directory entry of another kind (as root, even a
        // device node): only regular files are replaced.
        if (!S_ISREG(status.st_mode)) {
            errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
            return EFileResult::OpenFailed;
        }
        // The file's own write permission decides, as it would for a write in place; the rename
        // alone only needs the directory's.
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) return EFileResult::OpenFailed;
        ::close(probe);
        exists = true;
    } else if (errno != ENOENT) {
        return EFileResult::OpenFailed;
    }

    std::string aside;
    int fd = create_file_beside(target, aside);
    if (fd < 0) return EFileResult::OpenFailed;
    if (exists) (void)::fchmod(fd, status.st_mode & 07777);  // best effort: some file systems refuse modes
    // Flushed before the rename: after a crash the name holds the old bytes or all the new ones.
    bool ok = write_all(fd, data, size) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(aside.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok) return EFileResult::Success;
    ::unlink(aside.c_str());
    errno = error;
    return EFileResult::IOError;
}

bool file_exists(const char* path) {
    mode_t mode;
    return stat_mode(path, mode);
}

bool is_directory(const char* path) {
    mode_t mode;
    return stat_mode(path, mode) && S_ISDIR(mode);
}

bool is_file(const char* path) {
    mode_t mode;
    return stat_mode(path, mode) && S_ISREG(mode);
}

bool list_files_with_extension(const char* directory, Vector<String>& out, const char* extension) {
    namespace fs = std::filesystem;
    if (!is_directory(directory)) return false;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, error);
    const fs::recursive_directory_iterator end;
    while (!error && it != end) {
        std::error_code statusError;
        if (it->is_regular_file(statusError) &&
            (extension == nullptr || it->path().extension().native() == extension)) {
            uint32_t index = out.size();
            out.resize(index + 1);
            if (out.size() != index + 1) return false;  // out of memory, reported by the vector
            out[index].assign(it->path().c_str());
        }
        it.increment(error);
    }
    return !error;
}

}  // namespace qel
