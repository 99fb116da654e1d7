#include "dcps/services/on_disk_durability.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "foundation/hash.hpp"
#include "foundation/utf8.hpp"

namespace kaldrin::dcps {

namespace {

constexpr std::string_view CANNOT_CREATE_ROOT = "durability backend: cannot create root";
constexpr std::string_view MKDIR_FAILED = "durability backend: mkdir failed";
constexpr std::string_view READDIR_FAILED = "durability backend: readdir failed";
constexpr std::string_view WRITE_FAILED = "durability backend: write failed";
constexpr std::string_view READ_FAILED = "durability backend: read failed";
constexpr std::string_view MARKER_WRITE_FAILED = "durability backend: marker write failed";
constexpr std::string_view SYMLINK_REFUSED = "durability backend: symlinked directory refused";
constexpr std::string_view FOREIGN_REFUSED = "durability backend: directory owned by another user refused";
constexpr std::string_view NOT_WRITABLE = "durability backend: directory not writable";
constexpr std::string_view ROOT_FOREIGN_REFUSED = "durability backend: root owned by another user refused";
constexpr std::string_view ROOT_OPEN_REFUSED = "durability backend: root writable by other users refused";
constexpr std::string_view MAX_SAMPLES = "durability backend: max_samples reached";
constexpr std::string_view MAX_INSTANCES = "durability backend: max_instances reached";
constexpr std::string_view MAX_SAMPLES_PER_INSTANCE = "durability backend: max_samples_per_instance reached";

constexpr std::string_view MARKER = ".unregistered";
constexpr std::string_view BIN = ".bin";
constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0666;

bool reached(std::uint64_t count, std::int32_t limit) {
    return count >= static_cast<std::uint64_t>(static_cast<std::int64_t>(limit));
}

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports whether the close succeeded (a delayed write error
    // shows up here).
    bool close_checked() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

enum class DirStatus { Ok, Missing, Symlink, Foreign, NotDirectory, Error, RootForeign, RootOpen };

// Opens the directory `name` inside `parent` without following a symbolic
// link, and checks that it belongs to this process's user.
DirStatus open_dir_at(int parent, const std::string& name, Fd& out) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return DirStatus::Missing;
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return DirStatus::Symlink;
            if (!S_ISDIR(st.st_mode)) return DirStatus::NotDirectory;
        }
        return DirStatus::Error;
    }
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return DirStatus::Error;
    if (st.st_uid != ::geteuid()) return DirStatus::Foreign;
    out = std::move(owned);
    return DirStatus::Ok;
}

// As open_dir_at, creating the directory (mode 0700) when it is missing.
DirStatus ensure_dir_at(int parent, const std::string& name, Fd& out) {
    DirStatus s = open_dir_at(parent, name, out);
    if (s != DirStatus::Missing) return s;
    if (::mkdirat(parent, name.c_str(), DIR_MODE) != 0 && errno != EEXIST) return DirStatus::Error;
    return open_dir_at(parent, name, out);
}

// The store's error for a directory it cannot use.
DdsError refusal(DirStatus s) {
    switch (s) {
        case DirStatus::Symlink: return DdsError::precondition_not_met(SYMLINK_REFUSED);
        case DirStatus::Foreign: return DdsError::precondition_not_met(FOREIGN_REFUSED);
        case DirStatus::RootForeign: return DdsError::precondition_not_met(ROOT_FOREIGN_REFUSED);
        case DirStatus::RootOpen: return DdsError::precondition_not_met(ROOT_OPEN_REFUSED);
        default: return DdsError::precondition_not_met(MKDIR_FAILED);
    }
}

bool is_refused(DirStatus s) {
    return s == DirStatus::Symlink || s == DirStatus::Foreign || s == DirStatus::RootForeign ||
           s == DirStatus::RootOpen;
}

struct Entry {
    std::string name;
    unsigned char type;  // DT_* (DT_UNKNOWN when the file system does not say)
};

// The entries of a directory, "." and ".." left out; nothing when it cannot
// be listed.
std::optional<std::vector<Entry>> list_dir(int dirfd) {
    const int dup_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup_fd < 0) return std::nullopt;
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
        ::close(dup_fd);
        return std::nullopt;
    }
    std::vector<Entry> out;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") out.push_back(Entry{std::string(n), e->d_type});
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(d);
    if (failed) return std::nullopt;
    return out;
}

bool is_subdir(int parent, const Entry& e) {
    if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
    struct stat st {};
    return ::fstatat(parent, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct SampleFile {
    std::uint64_t number;
    std::string name;
};

std::vector<SampleFile> sample_files_of(const std::vector<Entry>& entries) {
    std::vector<SampleFile> out;
    for (const auto& e : entries) {
        if (auto n = sample_file_number(e.name)) out.push_back(SampleFile{*n, e.name});
    }
    return out;
}

std::uint64_t count_non_marker(const std::vector<Entry>& entries) {
    return static_cast<std::uint64_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name != MARKER; }));
}

// Entries other than the marker in every instance directory of a topic;
// directories that cannot be used count as empty.
std::uint64_t count_topic_entries(int topic_fd) {
    std::uint64_t count = 0;
    auto entries = list_dir(topic_fd);
    if (!entries) return 0;
    for (const auto& e : *entries) {
        if (!is_subdir(topic_fd, e)) continue;
        Fd inst;
        if (open_dir_at(topic_fd, e.name, inst) != DirStatus::Ok) continue;
        if (auto inner = list_dir(inst.get())) count += count_non_marker(*inner);
    }
    return count;
}

std::uint64_t count_subdirs(int topic_fd) {
    auto entries = list_dir(topic_fd);
    if (!entries) return 0;
    return static_cast<std::uint64_t>(
        std::count_if(entries->begin(), entries->end(), [&](const Entry& e) { return is_subdir(topic_fd, e); }));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::atomic<std::uint64_t> g_temp_counter{0};

// A name of its own for a file being written: it starts with "." and ends
// with ".tmp", so no scan takes it for a sample file or the marker.
std::string temp_name_for(std::string_view final_name) {
    std::string name = ".";
    name += final_name;
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    name += ".tmp";
    return name;
}

// Writes a temporary file beside the target; returns its name, or nothing
// (and nothing is left behind) when it could not be written.
std::optional<std::string> write_temp(int dirfd, std::string_view final_name, std::span<const std::uint8_t> bytes) {
    std::string tmp = temp_name_for(final_name);
    Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (!fd.valid()) return std::nullopt;
    const bool ok = write_all(fd.get(), bytes);
    if (!fd.close_checked() || !ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return std::nullopt;
    }
    return tmp;
}

// Replaces `final_name` with `bytes` in one step: temporary file, then rename.
bool replace_file_at(int dirfd, const std::string& final_name, std::span<const std::uint8_t> bytes) {
    auto tmp = write_temp(dirfd, final_name, bytes);
    if (!tmp) return false;
    if (::renameat(dirfd, tmp->c_str(), dirfd, final_name.c_str()) != 0) {
        ::unlinkat(dirfd, tmp->c_str(), 0);
        return false;
    }
    return true;
}

std::string bin_name(std::uint64_t n) { return std::to_string(n) + std::string(BIN); }

// The highest sample number among the entries, if any.
std::optional<std::uint64_t> highest_number(const std::vector<SampleFile>& files) {
    std::optional<std::uint64_t> highest;
    for (const auto& f : files) highest = std::max(highest.value_or(0), f.number);
    return highest;
}

// Writes the sample as N.bin. When another writer took that name in the
// meantime, the sample goes above the highest number stored by then: a
// sample file is never replaced. The name the file got, or nothing when it
// cannot be written.
std::optional<std::string> write_sample_at(int dirfd, std::uint64_t n, std::span<const std::uint8_t> bytes) {
    auto tmp = write_temp(dirfd, bin_name(n), bytes);
    if (!tmp) return std::nullopt;
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string target = bin_name(n);
        if (::renameat2(dirfd, tmp->c_str(), dirfd, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EINVAL || errno == ENOSYS) {
            // The file system cannot refuse to replace: plain rename.
            if (::renameat(dirfd, tmp->c_str(), dirfd, target.c_str()) == 0) return target;
            break;
        }
        if (errno != EEXIST || n == std::numeric_limits<std::uint64_t>::max()) break;
        auto entries = list_dir(dirfd);
        if (!entries) break;
        const auto highest = highest_number(sample_files_of(*entries));
        n = std::max(n, highest.value_or(n)) + 1;
        if (n == 0) break;  // wrapped around
    }
    ::unlinkat(dirfd, tmp->c_str(), 0);
    return std::nullopt;
}

// Takes the lock of a directory (LOCK_EX or LOCK_SH), waiting for it. It
// goes with the descriptor. Where the file system has no such locks nothing
// is taken.
void lock_dir(int dirfd, int how) {
    while (::flock(dirfd, how) != 0 && errno == EINTR) {}
}

enum class ReadStatus { Ok, Skip, Fail };

struct FileContent {
    std::vector<std::uint8_t> bytes;
    WallClockTime mtime;
};

// Reads a regular file without following a symbolic link. A link or any
// other kind of file (socket, FIFO, device, directory) is skipped, never
// opened for reading data, and so is a file that is gone by the time it is
// opened (removed by another process after the directory was listed).
ReadStatus read_file_at(int dirfd, const std::string& name, FileContent& out) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? ReadStatus::Skip : ReadStatus::Fail;
    }
    if (!S_ISREG(st.st_mode)) return ReadStatus::Skip;
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Replaced by something else, or removed, since the look above.
        return errno == ELOOP || errno == ENOENT || errno == ENXIO ? ReadStatus::Skip : ReadStatus::Fail;
    }
    if (::fstat(fd.get(), &st) != 0) return ReadStatus::Fail;
    if (!S_ISREG(st.st_mode)) return ReadStatus::Skip;
    out.mtime = st.st_mtim.tv_sec < 0 ? WallClockTime{}
                                      : WallClockTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                      static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    out.bytes.clear();
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadStatus::Fail;
        }
        if (n == 0) break;
        out.bytes.insert(out.bytes.end(), chunk, chunk + n);
    }
    return ReadStatus::Ok;
}

// Removes the directory `name` in `parent` with everything in it; symbolic
// links are removed, never followed.
bool remove_tree_at(int parent, const std::string& name, int depth = 0) {
    if (depth > 32) return false;
    Fd dir;
    if (open_dir_at(parent, name, dir) != DirStatus::Ok) return false;
    auto entries = list_dir(dir.get());
    if (!entries) return false;
    for (const auto& e : *entries) {
        if (is_subdir(dir.get(), e)) {
            if (!remove_tree_at(dir.get(), e.name, depth + 1)) return false;
        } else if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
    dir.reset();
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

std::optional<cdr::KeyHash> key_hash_from_hex(std::string_view name) {
    if (name.size() != 32) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    cdr::KeyHash k{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = nibble(name[2 * i]);
        const int lo = nibble(name[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return k;
}

std::string key_dir_name(const cdr::KeyHash& key_hash) { return foundation::to_hex(key_hash); }

// An optional "+" and decimal digits, at most 2^128 - 1.
std::optional<unsigned __int128> parse_u128(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    constexpr unsigned __int128 MAX = ~static_cast<unsigned __int128>(0);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string to_decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

// Creates a directory and its missing parents, each with mode 0700.
bool create_dirs(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (part == partial.root_path() || part.empty()) continue;
        if (::mkdir(partial.c_str(), DIR_MODE) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the root and checks, on the opened directory, that it belongs to
// this process's user and that no other user can add or replace entries in
// it: writable by group or others only with the sticky bit. The root may be
// a symbolic link; the directory it leads to is the one checked and used.
DirStatus open_root(const std::filesystem::path& root, Fd& out) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? DirStatus::Missing : DirStatus::Error;
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return DirStatus::Error;
    if (st.st_uid != ::geteuid()) return DirStatus::RootForeign;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return DirStatus::RootOpen;
    out = std::move(owned);
    return DirStatus::Ok;
}

// As open_root, creating the root and its missing parents (mode 0700) when
// it is missing.
DirStatus ensure_root(const std::filesystem::path& root, Fd& out) {
    if (root.empty()) return DirStatus::Error;
    const DirStatus s = open_root(root, out);
    if (s != DirStatus::Missing) return s;
    if (!create_dirs(root)) return DirStatus::Error;
    return open_root(root, out);
}

}  // namespace

std::optional<std::uint64_t> sample_file_number(std::string_view name) noexcept {
    if (name.size() <= BIN.size() || !name.ends_with(BIN)) return std::nullopt;
    return foundation::parse_env_u64(name.substr(0, name.size() - BIN.size()));
}

std::filesystem::path durability_root_from_env(const foundation::EnvLookup& env) {
    if (auto dir = env("KALDRIN_DURABILITY_DIR")) return std::filesystem::path(*dir);
    std::filesystem::path tmp = "/tmp";
    if (auto t = env("TMPDIR"); t && !t->empty()) tmp = *t;
    return tmp / "kaldrin-durability";
}

DdsResult<std::shared_ptr<OnDiskDurabilityBackend>> OnDiskDurabilityBackend::create(
    std::filesystem::path root, const qos::DurabilityServiceQosPolicy& policy) {
    Fd dir;
    const DirStatus s = ensure_root(root, dir);
    if (is_refused(s)) return std::unexpected(refusal(s));
    if (s != DirStatus::Ok) return std::unexpected(DdsError::precondition_not_met(CANNOT_CREATE_ROOT));
    return std::shared_ptr<OnDiskDurabilityBackend>(new OnDiskDurabilityBackend(std::move(root), policy));
}

std::string OnDiskDurabilityBackend::sanitize_topic(std::string_view topic) {
    std::string out;
    out.reserve(topic.size());
    for (std::size_t i = 0; i < topic.size();) {
        const unsigned char c = static_cast<unsigned char>(topic[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '.' || c == '_';
            out.push_back(keep ? static_cast<char>(c) : '_');
            ++i;
        } else {
            foundation::next_code_point(topic, i);
            out.push_back('_');
        }
    }
    if (out.empty() || out == ".") return "_";
    if (out == "..") return "__";
    return out;
}

std::filesystem::path OnDiskDurabilityBackend::instance_dir(std::string_view topic,
                                                            const cdr::KeyHash& key_hash) const {
    return root_ / sanitize_topic(topic) / key_dir_name(key_hash);
}

DdsResult<void> OnDiskDurabilityBackend::prepare_topic(std::string_view topic) const {
    Fd root;
    if (const DirStatus s = ensure_root(root_, root); s != DirStatus::Ok) return std::unexpected(refusal(s));
    Fd topic_dir;
    const DirStatus s = ensure_dir_at(root.get(), sanitize_topic(topic), topic_dir);
    if (s != DirStatus::Ok) return std::unexpected(refusal(s));
    if (::faccessat(topic_dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return std::unexpected(DdsError::precondition_not_met(NOT_WRITABLE));
    }
    return {};
}

DdsResult<void> OnDiskDurabilityBackend::store(DurabilitySample sample) {
    const std::string topic_name = sanitize_topic(sample.topic);
    const std::string key_name = key_dir_name(sample.key_hash);
    const bool keep_last = policy_.history_kind != qos::HistoryKind::KeepAll;
    const std::uint64_t depth = policy_.history_depth < 1 ? 1 : static_cast<std::uint64_t>(policy_.history_depth);

    Fd root;
    if (const DirStatus s = ensure_root(root_, root); s != DirStatus::Ok) return std::unexpected(refusal(s));

    Fd topic_dir;
    const DirStatus ts = open_dir_at(root.get(), topic_name, topic_dir);
    if (is_refused(ts)) return std::unexpected(refusal(ts));
    Fd inst_dir;
    DirStatus is = DirStatus::Missing;
    if (ts == DirStatus::Ok) {
        is = open_dir_at(topic_dir.get(), key_name, inst_dir);
        if (is_refused(is)) return std::unexpected(refusal(is));
    }

    // 1. Samples of the topic, unless this store only replaces an older
    // sample of its own instance.
    if (policy_.max_samples != qos::LENGTH_UNLIMITED &&
        reached(ts == DirStatus::Ok ? count_topic_entries(topic_dir.get()) : 0, policy_.max_samples)) {
        bool replaces = false;
        if (keep_last && is == DirStatus::Ok) {
            if (auto entries = list_dir(inst_dir.get())) replaces = sample_files_of(*entries).size() >= depth;
        }
        if (!replaces) return std::unexpected(DdsError::out_of_resources(MAX_SAMPLES));
    }
    // 2. Instances of the topic, when this one is new.
    if (policy_.max_instances != qos::LENGTH_UNLIMITED && is == DirStatus::Missing) {
        const std::uint64_t instances = ts == DirStatus::Ok ? count_subdirs(topic_dir.get()) : 0;
        if (reached(instances, policy_.max_instances)) {
            return std::unexpected(DdsError::out_of_resources(MAX_INSTANCES));
        }
    }
    // 3. The directories.
    if (ts != DirStatus::Ok) {
        const DirStatus s = ensure_dir_at(root.get(), topic_name, topic_dir);
        if (s != DirStatus::Ok) return std::unexpected(refusal(s));
    }
    if (is != DirStatus::Ok) {
        const DirStatus s = ensure_dir_at(topic_dir.get(), key_name, inst_dir);
        if (s != DirStatus::Ok) return std::unexpected(refusal(s));
    }
    // Stores of one instance (by backends of this or other processes) take
    // turns from here: each numbers its file after the files the previous
    // one left, so none races another for a number. The lock goes with the
    // directory's descriptor. Where the file system has no such locks the
    // numbering still holds (a taken name moves a file up), only contended.
    lock_dir(inst_dir.get(), LOCK_EX);
    auto entries = list_dir(inst_dir.get());
    if (!entries) return std::unexpected(DdsError::precondition_not_met(READDIR_FAILED));
    std::vector<SampleFile> files = sample_files_of(*entries);
    const std::optional<std::uint64_t> highest = highest_number(files);

    // 4. KEEP_ALL: entries of the instance.
    if (!keep_last && policy_.max_samples_per_instance != qos::LENGTH_UNLIMITED &&
        reached(count_non_marker(*entries), policy_.max_samples_per_instance)) {
        return std::unexpected(DdsError::out_of_resources(MAX_SAMPLES_PER_INSTANCE));
    }

    // 5. The file, numbered after everything already stored for the instance.
    std::uint64_t number = sample.sequence;
    if (highest && *highest != std::numeric_limits<std::uint64_t>::max()) number = std::max(number, *highest + 1);
    const auto written = write_sample_at(inst_dir.get(), number, sample.payload);
    if (!written) return std::unexpected(DdsError::precondition_not_met(WRITE_FAILED));

    // 6. KEEP_LAST: the smallest numbers make room, only now that the new
    // file is in place. A store that stops before (a crash, a failed write)
    // leaves the last `depth` samples stored, never fewer; one that stops
    // after the rename leaves one sample too many until the next store. The
    // new file is never pruned here.
    if (keep_last) {
        std::erase_if(files, [&](const SampleFile& f) { return f.name == *written; });
        std::sort(files.begin(), files.end(),
                  [](const SampleFile& a, const SampleFile& b) { return a.number < b.number; });
        std::size_t next = 0;
        while (files.size() - next >= depth) {
            ::unlinkat(inst_dir.get(), files[next].name.c_str(), 0);
            ++next;
        }
    }
    return {};
}

DdsResult<std::vector<DurabilitySample>> OnDiskDurabilityBackend::replay_for_topic(std::string_view topic) {
    std::vector<DurabilitySample> out;
    Fd root;
    if (const DirStatus s = open_root(root_, root); s != DirStatus::Ok) {
        if (is_refused(s)) return std::unexpected(refusal(s));
        return out;
    }
    Fd topic_dir;
    const DirStatus ts = open_dir_at(root.get(), sanitize_topic(topic), topic_dir);
    if (is_refused(ts)) return std::unexpected(refusal(ts));
    if (ts != DirStatus::Ok) return out;
    auto instances = list_dir(topic_dir.get());
    if (!instances) return out;
    FileContent content;
    for (const auto& inst : *instances) {
        const auto key_hash = key_hash_from_hex(inst.name);
        if (!key_hash) continue;
        Fd inst_dir;
        if (open_dir_at(topic_dir.get(), inst.name, inst_dir) != DirStatus::Ok) continue;
        // Stores of the instance hold its lock while they add and prune
        // files: under a shared lock the listing and the reads see the
        // instance between two stores. Released with the descriptor.
        lock_dir(inst_dir.get(), LOCK_SH);
        auto entries = list_dir(inst_dir.get());
        if (!entries) continue;
        for (const auto& f : sample_files_of(*entries)) {
            const ReadStatus rs = read_file_at(inst_dir.get(), f.name, content);
            if (rs == ReadStatus::Skip) continue;
            if (rs == ReadStatus::Fail) return std::unexpected(DdsError::precondition_not_met(READ_FAILED));
            out.push_back(
                DurabilitySample{std::string(topic), std::move(content.bytes), content.mtime, *key_hash, f.number});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const DurabilitySample& a, const DurabilitySample& b) {
        if (a.key_hash != b.key_hash) return a.key_hash < b.key_hash;
        return a.sequence < b.sequence;
    });
    return out;
}

DdsResult<void> OnDiskDurabilityBackend::unregister_instance(std::string_view topic, const cdr::KeyHash& key_hash,
                                                             WallClockTime time) {
    Fd root;
    if (const DirStatus s = open_root(root_, root); s != DirStatus::Ok) {
        if (is_refused(s)) return std::unexpected(refusal(s));
        return {};
    }
    Fd topic_dir;
    const DirStatus ts = open_dir_at(root.get(), sanitize_topic(topic), topic_dir);
    if (is_refused(ts)) return std::unexpected(refusal(ts));
    if (ts != DirStatus::Ok) return {};
    Fd inst_dir;
    const DirStatus is = open_dir_at(topic_dir.get(), key_dir_name(key_hash), inst_dir);
    if (is_refused(is)) return std::unexpected(refusal(is));
    if (is != DirStatus::Ok) return {};
    const unsigned __int128 nanos =
        time.seconds < 0 ? 0 : static_cast<unsigned __int128>(time.seconds) * 1'000'000'000u + time.nanoseconds;
    const std::string text = to_decimal(nanos);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (!replace_file_at(inst_dir.get(), std::string(MARKER), std::span<const std::uint8_t>(bytes, text.size()))) {
        return std::unexpected(DdsError::precondition_not_met(MARKER_WRITE_FAILED));
    }
    return {};
}

DdsResult<std::uint64_t> OnDiskDurabilityBackend::cleanup(WallClockTime now) {
    const CleanupDelay delay = cleanup_delay_of(policy_.service_cleanup_delay);
    std::uint64_t removed = 0;
    Fd root;
    if (const DirStatus s = open_root(root_, root); s != DirStatus::Ok) {
        if (is_refused(s)) return std::unexpected(refusal(s));
        return removed;
    }
    auto topics = list_dir(root.get());
    if (!topics) return removed;
    FileContent marker;
    for (const auto& t : *topics) {
        if (!is_subdir(root.get(), t)) continue;
        Fd topic_dir;
        if (open_dir_at(root.get(), t.name, topic_dir) != DirStatus::Ok) continue;
        auto instances = list_dir(topic_dir.get());
        if (!instances) continue;
        for (const auto& inst : *instances) {
            if (!is_subdir(topic_dir.get(), inst)) continue;
            Fd inst_dir;
            if (open_dir_at(topic_dir.get(), inst.name, inst_dir) != DirStatus::Ok) continue;
            if (read_file_at(inst_dir.get(), std::string(MARKER), marker) != ReadStatus::Ok) continue;
            const std::string_view text(reinterpret_cast<const char*>(marker.bytes.data()), marker.bytes.size());
            if (!foundation::is_valid_utf8(text)) continue;
            const auto nanos = parse_u128(foundation::trim_white_space(text));
            if (!nanos) continue;
            const auto since_epoch = static_cast<std::uint64_t>(*nanos);  // modulo 2^64
            const WallClockTime at{static_cast<std::int64_t>(since_epoch / 1'000'000'000u),
                                   static_cast<std::uint32_t>(since_epoch % 1'000'000'000u)};
            if (!expired(at, delay, now)) continue;
            inst_dir.reset();
            if (remove_tree_at(topic_dir.get(), inst.name)) ++removed;
        }
    }
    return removed;
}

}  // namespace kaldrin::dcps
