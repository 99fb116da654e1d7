#pragma once
// OnDiskDurabilityBackend: the durability backend of a PERSISTENT writer.
// Every sample is a file of its own under a root directory shared by every
// PERSISTENT writer of every process that uses the same root:
//
//   root/T/K/N.bin         the body of one stored sample
//   root/T/K/.unregistered the unregister time, decimal nanoseconds since the UNIX epoch
//
// T is the topic name after sanitize_topic, K the key hash as 32 lower-case
// hexadecimal digits, N a decimal sample number. Files outlive the writer and
// the process: a PERSISTENT writer created later replays every sample file of
// its topic, whoever wrote it.
//
//   auto b = OnDiskDurabilityBackend::create(durability_root_from_env(), qos.durability_service);
//   if (b) (*b)->store(sample);
//
// The tree is kept private and safe to use:
// - directories are created with mode 0700;
// - the root must belong to this user and must not be writable by group or
//   others unless its sticky bit is set; it may be a symbolic link, and the
//   directory it leads to is held to that rule (checked on the opened
//   directory at every operation, so a root swapped in later is refused too);
// - a topic or instance directory that is a symbolic link or belongs to
//   another user is refused, never followed (stores fail with a clear error,
//   scans skip it); symbolic links and non-regular files among the sample
//   files are never read;
// - a sample file is written under a temporary name and renamed into place,
//   so a crash never leaves a half-written sample, and a leftover temporary
//   file is never replayed;
// - KEEP_LAST prunes only after the new file is in place: a store that stops
//   half way leaves the last `depth` samples of the instance, never fewer;
// - N is the writer's sample number, or one above the highest number already
//   stored for the instance when that is larger: a writer restarted in a new
//   process (its numbers start at 1 again) never overwrites or prunes the
//   samples it writes now;
// - a store that only replaces an older sample of the same instance under
//   KEEP_LAST is never refused for lack of room;
// - the empty topic name is stored as "_".
//
// The backend holds no cache: every operation works on the file system
// directly. Stores of one instance take the instance directory's lock
// (exclusive) from listing its files to pruning, and replay takes it shared
// while it lists and reads them, so a replay sees each instance between two
// stores. Other operations interleave at the level of single file-system
// calls (the topic-wide limit checks and the write are not atomic together).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dcps/services/durability_backend.hpp"
#include "foundation/env.hpp"
#include "qos/policies.hpp"

namespace kaldrin::dcps {

class OnDiskDurabilityBackend final : public DurabilityBackend {
public:
    // Creates the root and its missing parents (mode 0700) and checks the
    // root. Fails with PreconditionNotMet "durability backend: cannot create
    // root", "durability backend: root owned by another user refused" or
    // "durability backend: root writable by other users refused".
    static DdsResult<std::shared_ptr<OnDiskDurabilityBackend>> create(std::filesystem::path root,
                                                                      const qos::DurabilityServiceQosPolicy& policy);

    // The directory name of a topic: ASCII letters, digits, "-", "." and "_"
    // stay, every other character (whatever its length in bytes) becomes one
    // "_"; "." and ".." become "_" and "__", and the empty name "_", so the
    // topic directory is always a child of the root.
    static std::string sanitize_topic(std::string_view topic);

    // root/sanitize_topic(topic)/K.
    std::filesystem::path instance_dir(std::string_view topic, const cdr::KeyHash& key_hash) const;

    const std::filesystem::path& root() const noexcept { return root_; }
    const qos::DurabilityServiceQosPolicy& policy() const noexcept { return policy_; }

    // Makes the topic's directory ready for stores: the root and the topic
    // directory exist (created with mode 0700 when missing), the topic
    // directory is no symbolic link, belongs to this user and is writable.
    // Errors: PreconditionNotMet "durability backend: mkdir failed", the
    // refusals of the tree, "durability backend: directory not writable".
    DdsResult<void> prepare_topic(std::string_view topic) const;

    // In order: the samples limit (every entry but ".unregistered" in the
    // topic's instance directories counts), the instances limit, creation of
    // the instance directory, KEEP_ALL's per-instance limit, the file, then
    // KEEP_LAST's pruning of the smallest numbers. Errors: OutOfResources
    // with the in-memory backend's texts; PreconditionNotMet "durability
    // backend: mkdir failed", "durability backend: readdir failed",
    // "durability backend: write failed", or a refusal of the tree.
    DdsResult<void> store(DurabilitySample sample) override;
    // Every sample file of the topic (a topic without directory gives an
    // empty list); `timestamp` is the file's modification time. A sample file
    // that is gone by the time it is read, or that is no regular file, is
    // skipped; one that cannot be read fails with "durability backend: read
    // failed".
    DdsResult<std::vector<DurabilitySample>> replay_for_topic(std::string_view topic) override;
    // Writes the marker when the instance directory exists. Fails with
    // "durability backend: marker write failed".
    DdsResult<void> unregister_instance(std::string_view topic, const cdr::KeyHash& key_hash,
                                        WallClockTime time) override;
    // Removes every instance directory (of every topic) whose marker time
    // plus the cleanup delay is at or before `now`; topic directories stay.
    // A marker that is not a decimal number is ignored.
    DdsResult<std::uint64_t> cleanup(WallClockTime now) override;

private:
    OnDiskDurabilityBackend(std::filesystem::path root, const qos::DurabilityServiceQosPolicy& policy)
        : root_(std::move(root)), policy_(policy) {}

    const std::filesystem::path root_;
    const qos::DurabilityServiceQosPolicy policy_;
};

// The number of a sample file name: an optional "+" and decimal digits that
// fit 64 bits, followed by ".bin" ("007.bin" and "+7.bin" are 7); nothing for
// any other name (".bin", "x.bin", "7.BIN", "7.bin.tmp", ".unregistered").
std::optional<std::uint64_t> sample_file_number(std::string_view name) noexcept;

// The root of PERSISTENT durability: KALDRIN_DURABILITY_DIR when it is set
// (used unchanged, even empty), otherwise the temporary directory (TMPDIR when
// set and not empty, else /tmp) joined with "kaldrin-durability".
std::filesystem::path durability_root_from_env(const foundation::EnvLookup& env = foundation::process_env);

}  // namespace kaldrin::dcps
