// The on-disk durability backend on real temporary directories: layout and
// permission bits, topic names, sample-file names, limits, KEEP_LAST pruning,
// a restarted writer, unregister markers and cleanup, the safety of the tree
// (the root's owner and mode, symbolic links, foreign owners, temporary
// files), replay beside concurrent stores, and stores that stop half way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dcps/services/on_disk_durability.hpp"
#include "foundation/hash.hpp"

namespace kaldrin::dcps {
namespace {

namespace fs = std::filesystem;
using qos::DurabilityServiceQosPolicy;
using qos::HistoryKind;
using Bytes = std::vector<std::uint8_t>;

// Makes a fresh private directory for one test with mkdtemp and deletes it recursively when the
// test ends, so every test works on a real, empty tree that nothing else uses.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing six X characters in place, so the template must be a
        // writable buffer; std::string::data() gives one.
        std::string tmpl = (fs::temp_directory_path() / "kaldrin-ondisk-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // during stack unwinding would end the program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Only the first and the last byte are set, so different `first` values give different instance
// directories, and the last byte makes each hex name end in "ab". For example, key(1) gives "01",
// then 28 zeros, then "ab".
cdr::KeyHash key(std::uint8_t first) {
    cdr::KeyHash k{};
    k[0] = first;
    k[15] = 0xab;
    return k;
}

std::string hex(const cdr::KeyHash& k) { return foundation::to_hex(k); }

// The default payload is {instance, low byte of seq, 0x5a}. Instance 1 with seq 2 gives {1, 2,
// 0x5a}, which LeftoverTemporaryFilesAreNeverReplayed reads back from 2.bin. The seq byte wraps
// modulo 256.
DurabilitySample sample(std::string topic, std::uint8_t instance, std::uint64_t seq, Bytes payload = {}) {
    if (payload.empty()) payload = {instance, static_cast<std::uint8_t>(seq), 0x5a};
    return DurabilitySample{std::move(topic), std::move(payload), WallClockTime::now(), key(instance), seq};
}

// Sets only the depth and leaves the history kind at its default; the pruning tests show that this
// default keeps the newest `depth` samples.
DurabilityServiceQosPolicy keep_last(std::int32_t depth) {
    DurabilityServiceQosPolicy p;
    p.history_depth = depth;
    return p;
}

DurabilityServiceQosPolicy keep_all() {
    DurabilityServiceQosPolicy p;
    p.history_kind = HistoryKind::KeepAll;
    return p;
}

// A failed create is reported as a non-fatal expectation with the error text and yields nullptr,
// so callers that go on to use the pointer assert on it first.
std::shared_ptr<OnDiskDurabilityBackend> backend(const fs::path& root, const DurabilityServiceQosPolicy& p) {
    auto b = OnDiskDurabilityBackend::create(root, p);
    EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
    return b ? *b : nullptr;
}

// Sorted, so comparisons with expected lists do not depend on directory order. A missing directory
// gives an empty list, because the error_code overload leaves the iterator at its end.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& p) {
    const Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Uses lstat so a symbolic link reports its own mode, not its target's. The 07777 mask keeps
// permission, setuid, setgid and sticky bits and drops the file-type bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Returns the sequence numbers in replay order. A failed replay is recorded as a non-fatal failure
// and gives an empty list.
std::vector<std::uint64_t> sequences(OnDiskDurabilityBackend& b, std::string_view topic) {
    auto r = b.replay_for_topic(topic);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    std::vector<std::uint64_t> out;
    if (r) {
        for (const auto& s : *r) out.push_back(s.sequence);
    }
    return out;
}

// Maps success to "ok", so one table string can express either success or the exact error message.
std::string error_text(const DdsResult<void>& r) { return r ? std::string("ok") : std::string(r.error().text()); }

// Runs with a known file-creation mask and restores the previous one.
class Umask {
public:
    // umask returns the mask it replaces; it is saved here and put back in the destructor.
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(OnDiskDurability, LayoutAndPermissionBits) {
    Umask mask(0);  // what the backend asks for shows unreduced
    TempDir tmp;
    // Both parents "a" and "b" are missing, so create must make the whole chain, and each level is
    // checked for 0700, not only the root.
    const fs::path root = tmp.path() / "a" / "b" / "root";
    auto b = backend(root, keep_last(5));
    ASSERT_TRUE(b);
    for (const auto& d : {tmp.path() / "a", tmp.path() / "a" / "b", root}) EXPECT_EQ(mode_of(d), 0700u) << d;

    // A sample lands at root/<topic>/<32 hex digits of the key>/<sequence>.bin and holds exactly
    // the payload bytes.
    ASSERT_TRUE(b->store(sample("Square", 1, 1, {1, 2, 3})));
    ASSERT_TRUE(b->store(sample("Square", 1, 2, {4})));
    const fs::path inst = root / "Square" / hex(key(1));
    EXPECT_EQ(b->instance_dir("Square", key(1)), inst);
    EXPECT_EQ(hex(key(1)), "010000000000000000000000000000ab");
    EXPECT_EQ(names_in(root), std::vector<std::string>{"Square"});
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{"1.bin", "2.bin"}));
    EXPECT_EQ(read_file(inst / "1.bin"), (Bytes{1, 2, 3}));
    EXPECT_EQ(read_file(inst / "2.bin"), (Bytes{4}));
    EXPECT_EQ(mode_of(root / "Square"), 0700u);
    EXPECT_EQ(mode_of(inst), 0700u);
    // Under umask 0 the sample file shows 0666, while every directory shows 0700.
    EXPECT_EQ(mode_of(inst / "1.bin"), 0666u);

    // The marker stores nanoseconds since the epoch in decimal: 1700000000 s × 10^9 + 123 ns =
    // 1700000000000000123.
    ASSERT_TRUE(b->unregister_instance("Square", key(1), WallClockTime{1700000000, 123}));
    EXPECT_EQ(read_text(inst / ".unregistered"), "1700000000000000123");
    // A second unregister overwrites the marker. A negative seconds value is written as "0".
    ASSERT_TRUE(b->unregister_instance("Square", key(1), WallClockTime{-5, 7}));
    EXPECT_EQ(read_text(inst / ".unregistered"), "0");
    // Nothing but the samples and the marker: no temporary file stays behind.
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{".unregistered", "1.bin", "2.bin"}));
}

// Each pair is a topic and its expected directory name. Slashes, backslashes, colons and spaces
// become underscores. A name that is only "." or "..", or empty, becomes underscores, so it can
// never mean the current or the parent directory. "..x" and "..." are left as they are. Non-ASCII
// bytes are replaced as the expected strings show.
TEST(OnDiskDurability, SanitizeTopic) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Square", "Square"},
        {"a/b", "a_b"},
        {"rt/chatter-1.x_y", "rt_chatter-1.x_y"},
        {".", "_"},
        {"..", "__"},
        {"..x", "..x"},
        {"...", "..."},
        {"", "_"},
        {"x y", "x_y"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr__e"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "__"},
        {"\xf0\x9f\x98\x80!", "__"},
        {"a\\b:c", "a_b_c"},
    };
    for (const auto& [topic, dir] : cases) EXPECT_EQ(OnDiskDurabilityBackend::sanitize_topic(topic), dir) << topic;
}

// "a/b" and "a_b" both sanitize to "a_b", so they share one directory. Replay of either name
// returns both samples, each labelled with the topic that was asked for.
TEST(OnDiskDurability, TopicsSharingADirectory) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    ASSERT_TRUE(b->store(sample("a/b", 1, 1)));
    ASSERT_TRUE(b->store(sample("a_b", 2, 2)));
    for (const char* topic : {"a/b", "a_b"}) {
        auto r = b->replay_for_topic(topic);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 2u) << topic;
        for (const auto& s : *r) EXPECT_EQ(s.topic, topic);
    }
    // The empty name has a directory of its own below the root.
    ASSERT_TRUE(b->store(sample("", 3, 1)));
    // The empty topic sanitizes to "_", as in SanitizeTopic.
    EXPECT_TRUE(fs::is_directory(tmp.path() / "_" / hex(key(3))));
    EXPECT_EQ(sequences(*b, ""), (std::vector<std::uint64_t>{1}));
    // A topic with no directory replays successfully and returns nothing, because `sequences`
    // asserts success.
    EXPECT_TRUE(sequences(*b, "no such topic").empty());
}

// Stores instance 9 with sequences 1, 3 and 10, and instance 2 with sequence 2, out of order, to
// fix how replay sorts.
TEST(OnDiskDurability, ReplayOrderContentAndTimestamps) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    ASSERT_TRUE(b->store(sample("T", 9, 1, {9, 1})));
    ASSERT_TRUE(b->store(sample("T", 2, 2, {2, 2})));
    ASSERT_TRUE(b->store(sample("T", 9, 3, {9, 3})));
    ASSERT_TRUE(b->store(sample("T", 9, 10, {9, 10})));
    const fs::path f = b->instance_dir("T", key(9)) / "10.bin";
    const timespec times[2] = {{1600000000, 5}, {1600000001, 250}};
    // The first timespec is the access time and the second is the modification time; replay must
    // report the second one, nanoseconds included.
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

    auto r = b->replay_for_topic("T");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 4u);
    // Instance directory "02…ab" comes before "09…ab". Inside an instance, 10 follows 3 even
    // though "10.bin" sorts before "3.bin" as a string.
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{2, 1, 3, 10}));  // numeric, not by name
    EXPECT_EQ((*r)[0].key_hash, key(2));
    EXPECT_EQ((*r)[0].payload, (Bytes{2, 2}));
    EXPECT_EQ((*r)[3].payload, (Bytes{9, 10}));
    EXPECT_EQ((*r)[3].timestamp, (WallClockTime{1600000001, 250}));
    EXPECT_EQ((*r)[3].topic, "T");
}

// Each file holds its own name as content, so the replayed payloads show which files were
// accepted. Three names parse to 7, so three samples share that sequence. Their order is not
// fixed, hence the sort.
TEST(OnDiskDurability, SampleFileNames) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    const fs::path inst = tmp.path() / "T" / hex(key(1));
    fs::create_directories(inst);
    // "18446744073709551616" is one above UINT64_MAX and must be rejected rather than wrapped.
    for (const char* n : {"007.bin", "+7.bin", "7.bin", "x.bin", ".bin", "7.BIN", "7.bin.tmp", "-7.bin", "7",
                          "18446744073709551616.bin"}) {
        write_file(inst / n, n);
    }
    // Directories that are not 32 hexadecimal digits are no instances.
    fs::create_directories(tmp.path() / "T" / "not-a-key");
    // This directory holds a valid-looking 1.bin, but its name is not a key, so replay must ignore
    // it.
    write_file(tmp.path() / "T" / "not-a-key" / "1.bin", "x");
    auto r = b->replay_for_topic("T");
    ASSERT_TRUE(r);
    std::vector<std::string> contents;
    for (const auto& s : *r) {
        EXPECT_EQ(s.sequence, 7u);
        contents.emplace_back(s.payload.begin(), s.payload.end());
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"+7.bin", "007.bin", "7.bin"}));

    struct Case {
        const char* name;
        std::optional<std::uint64_t> number;
    };
    // Accepted forms are digits with leading zeros or one '+', up to UINT64_MAX, followed by
    // exactly lowercase ".bin". Empty digits, a second sign, a space, another suffix or overflow
    // all give no number.
    const Case cases[] = {{"0.bin", 0},    {"007.bin", 7},
                          {"+7.bin", 7},   {"18446744073709551615.bin", UINT64_MAX},
                          {".bin", {}},    {"x.bin", {}},
                          {"7.BIN", {}},   {"7.bin.tmp", {}},
                          {"++7.bin", {}}, {"18446744073709551616.bin", {}},
                          {"7 .bin", {}},  {".unregistered", {}}};
    for (const auto& c : cases) EXPECT_EQ(sample_file_number(c.name), c.number) << c.name;
}

TEST(OnDiskDurability, KeepLastPruning) {
    TempDir tmp;
    // Depth 2 with three stores: 1.bin is pruned once 3.bin is in place.
    auto b = backend(tmp.path(), keep_last(2));
    for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(b->store(sample("T", 1, seq)));
    const fs::path inst = b->instance_dir("T", key(1));
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{"2.bin", "3.bin"}));

    // Foreign names are neither pruned nor replayed; numbers are compared as
    // numbers.
    auto one = backend(tmp.path(), keep_last(1));
    write_file(inst / "x.bin", "x");
    write_file(inst / "7.bin.tmp", "t");
    // Storing 10 prunes 2.bin and 3.bin. A string comparison would rank "10" below "2" and prune
    // the new file instead.
    ASSERT_TRUE(one->store(sample("T", 1, 10)));
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{"10.bin", "7.bin.tmp", "x.bin"}));
    ASSERT_TRUE(one->store(sample("T", 1, 11)));
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{"11.bin", "7.bin.tmp", "x.bin"}));
}

// An earlier run left 3.bin, 4.bin and 5.bin (depth 3). A writer of a new
// process numbers its samples from 1 again: its samples must neither replace
// the old files by name nor be pruned as the oldest.
TEST(OnDiskDurability, RestartedWriterContinuesAfterStoredNumbers) {
    TempDir tmp;
    {
        // This backend is destroyed at the end of the block, as a process that ends would be. It
        // leaves 3.bin, 4.bin and 5.bin behind.
        auto earlier = backend(tmp.path(), keep_last(3));
        for (std::uint64_t seq = 1; seq <= 5; ++seq)
            ASSERT_TRUE(earlier->store(sample("T", 1, seq, {0xee, Bytes::value_type(seq)})));
    }
    const fs::path inst = tmp.path() / "T" / hex(key(1));
    ASSERT_EQ(names_in(inst), (std::vector<std::string>{"3.bin", "4.bin", "5.bin"}));

    auto later = backend(tmp.path(), keep_last(3));
    // The new writer's sequences 1 and 2 are stored after the old 5. Depth 3 then prunes 3 and 4,
    // keeping old 5 and the two new samples in that order.
    ASSERT_TRUE(later->store(sample("T", 1, 1, {0x11})));
    ASSERT_TRUE(later->store(sample("T", 1, 2, {0x22})));
    auto r = later->replay_for_topic("T");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].payload, (Bytes{0xee, 5}));
    EXPECT_EQ((*r)[1].payload, (Bytes{0x11}));
    EXPECT_EQ((*r)[2].payload, (Bytes{0x22}));
    // A third new sample pushes out the last file of the earlier run.
    ASSERT_TRUE(later->store(sample("T", 1, 3, {0x33})));
    r = later->replay_for_topic("T");
    ASSERT_TRUE(r);
    std::vector<Bytes> payloads;
    for (const auto& s : *r) payloads.push_back(s.payload);
    EXPECT_EQ(payloads, (std::vector<Bytes>{{0x11}, {0x22}, {0x33}}));

    // KEEP_ALL: nothing of the earlier run is replaced.
    auto all = backend(tmp.path(), keep_all());
    ASSERT_TRUE(all->store(sample("U", 1, 1, {1})));
    ASSERT_TRUE(all->store(sample("U", 1, 2, {2})));
    auto again = backend(tmp.path(), keep_all());
    // Under KEEP_ALL the repeated sequence 1 is added as a new sample after {1} and {2}; it
    // replaces neither.
    ASSERT_TRUE(again->store(sample("U", 1, 1, {3})));
    std::vector<Bytes> kept;
    const auto replayed = again->replay_for_topic("U");
    ASSERT_TRUE(replayed);
    for (const auto& s : *replayed) kept.push_back(s.payload);
    EXPECT_EQ(kept, (std::vector<Bytes>{{1}, {2}, {3}}));
    // A writer whose numbers lie above the stored ones keeps them.
    ASSERT_TRUE(again->store(sample("U", 1, 40, {4})));
    EXPECT_TRUE(fs::exists(again->instance_dir("U", key(1)) / "40.bin"));
}

TEST(OnDiskDurability, Limits) {
    struct Store {
        const char* topic;
        std::uint8_t instance;
        const char* result;
    };
    struct Case {
        const char* what;
        DurabilityServiceQosPolicy policy;
        std::vector<Store> stores;
    };
    // Fills in the three limits on a copy of the base policy; a negative value means no limit, as
    // the last case shows.
    auto with = [](DurabilityServiceQosPolicy p, std::int32_t max_samples, std::int32_t max_instances,
                   std::int32_t per_instance) {
        p.max_samples = max_samples;
        p.max_instances = max_instances;
        p.max_samples_per_instance = per_instance;
        return p;
    };
    const char* ok = "ok";
    const char* samples = "durability backend: max_samples reached";
    const char* instances = "durability backend: max_instances reached";
    const char* per_instance = "durability backend: max_samples_per_instance reached";
    const Case cases[] = {
        {"replacing needs no room",
         with(keep_last(1), 1, -1, -1),
         {{"T", 1, ok}, {"T", 1, ok}, {"T", 1, ok}, {"T", 2, samples}}},
        {"max_samples counts the topic's own files only",
         with(keep_all(), 2, -1, -1),
         {{"T", 1, ok}, {"T", 2, ok}, {"T", 1, samples}, {"U", 1, ok}, {"U", 1, ok}, {"U", 1, samples}}},
        {"max_samples 0", with(keep_last(1), 0, -1, -1), {{"T", 1, samples}}},
        {"max_instances",
         with(keep_last(2), -1, 2, -1),
         {{"T", 1, ok}, {"T", 2, ok}, {"T", 2, ok}, {"T", 3, instances}, {"U", 3, ok}}},
        {"KEEP_ALL per instance",
         with(keep_all(), -1, -1, 2),
         {{"T", 1, ok}, {"T", 1, ok}, {"T", 1, per_instance}, {"T", 2, ok}}},
        {"negative limits", with(keep_all(), -7, -7, -7), {{"T", 1, ok}, {"T", 1, ok}, {"T", 2, ok}}},
    };
    // Each case gets a fresh tree. `seq` rises across a case's stores so no two stores share a
    // number.
    for (const auto& c : cases) {
        TempDir tmp;
        auto b = backend(tmp.path(), c.policy);
        std::uint64_t seq = 0;
        for (const auto& s : c.stores) {
            auto r = b->store(sample(s.topic, s.instance, ++seq));
            EXPECT_EQ(error_text(r), s.result) << c.what << ", store " << seq;
        }
    }
}

TEST(OnDiskDurability, ForeignNamesCountTowardsLimits) {
    TempDir tmp;
    auto p = keep_all();
    p.max_samples_per_instance = 3;
    // Limits count every file in the instance directory except the marker. x.bin and 7.BIN plus
    // the first sample reach 3, so the second store is refused.
    auto b = backend(tmp.path(), p);
    const fs::path inst = tmp.path() / "T" / hex(key(1));
    fs::create_directories(inst);
    write_file(inst / "x.bin", "");
    write_file(inst / "7.BIN", "");
    write_file(inst / ".unregistered", "1");  // the marker does not count
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    EXPECT_EQ(error_text(b->store(sample("T", 1, 2))), "durability backend: max_samples_per_instance reached");

    auto q = keep_last(1);
    q.max_samples = 3;
    auto c = backend(tmp.path(), q);
    // x.bin, 7.BIN and 1.bin fill the topic; replacing 1.bin is still fine.
    ASSERT_TRUE(c->store(sample("T", 1, 5)));
    // A new instance would add a fourth file to a topic already holding three.
    EXPECT_EQ(error_text(c->store(sample("T", 2, 6))), "durability backend: max_samples reached");
}

TEST(OnDiskDurability, UnregisterAndCleanup) {
    TempDir tmp;
    auto p = keep_all();
    // With a 1.5 s delay, an instance unregistered at 100.6 s becomes due at 102.1 s.
    p.service_cleanup_delay = qos::qos_duration_from_millis(1500);
    auto b = backend(tmp.path(), p);
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    ASSERT_TRUE(b->store(sample("T", 2, 2)));
    ASSERT_TRUE(b->store(sample("U", 1, 3)));
    // An instance without directory: success, nothing created.
    ASSERT_TRUE(b->unregister_instance("T", key(7), WallClockTime{100, 0}));
    // A topic with no directory also succeeds and creates none.
    ASSERT_TRUE(b->unregister_instance("V", key(1), WallClockTime{100, 0}));
    EXPECT_FALSE(fs::exists(tmp.path() / "T" / hex(key(7))));
    EXPECT_FALSE(fs::exists(tmp.path() / "V"));

    ASSERT_TRUE(b->unregister_instance("T", key(1), WallClockTime{100, 600'000'000}));
    ASSERT_TRUE(b->unregister_instance("U", key(1), WallClockTime{200, 0}));
    // Samples of an unregistered instance are still replayed; a store keeps the marker.
    ASSERT_TRUE(b->store(sample("T", 1, 4)));
    EXPECT_TRUE(fs::exists(b->instance_dir("T", key(1)) / ".unregistered"));
    // Instance key(1), with samples 1 and 4, replays before key(2), even with its marker in place.
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{1, 4, 2}));

    EXPECT_EQ(b->cleanup(WallClockTime{102, 99'999'999}).value(), 0u);
    // 102 s + 99 999 999 ns is one nanosecond early. The deadline 102.1 s itself counts as due,
    // and cleanup returns how many instance directories it removed.
    EXPECT_EQ(b->cleanup(WallClockTime{102, 100'000'000}).value(), 1u);
    EXPECT_FALSE(fs::exists(b->instance_dir("T", key(1))));
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{2}));
    // U's instance, unregistered at 200 s, is due at 201.5 s.
    EXPECT_EQ(b->cleanup(WallClockTime{300, 0}).value(), 1u);
    // Topic directories stay, even empty.
    EXPECT_TRUE(fs::is_directory(tmp.path() / "U"));
    EXPECT_TRUE(names_in(tmp.path() / "U").empty());
    // No markers remain, so even a far-future time removes nothing.
    EXPECT_EQ(b->cleanup(WallClockTime{1'000'000'000'000, 0}).value(), 0u);
}

TEST(OnDiskDurability, MarkerContents) {
    struct Case {
        const char* content;
        bool removed;
    };
    const Case cases[] = {
        {"100000000000\n", true},
        {"  +100000000000 \t", true},
        {"100000000000", true},
        {"abc", false},
        {"-1", false},
        {"1.5", false},
        {"", false},
        {"99999999999999999999999999999999999999999", false},
    };
    // Each case writes a marker by hand and cleans up at 100 s. "100000000000" ns is exactly 100
    // s, so a marker that parses is due with the default delay. Surrounding whitespace and one '+'
    // are accepted. Anything else leaves the instance in place.
    for (const auto& c : cases) {
        TempDir tmp;
        auto b = backend(tmp.path(), keep_all());
        ASSERT_TRUE(b->store(sample("T", 1, 1)));
        write_file(b->instance_dir("T", key(1)) / ".unregistered", c.content);
        EXPECT_EQ(b->cleanup(WallClockTime{100, 0}).value(), c.removed ? 1u : 0u) << '"' << c.content << '"';
        EXPECT_EQ(fs::exists(b->instance_dir("T", key(1))), !c.removed) << '"' << c.content << '"';
    }
    // A marker above 2^64 ns is taken modulo 2^64.
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    write_file(b->instance_dir("T", key(1)) / ".unregistered", "18446744073709551617");  // 2^64 + 1
    // 2^64 + 1 wraps to 1 ns, which equals the cleanup time of 0 s 1 ns, so the instance is due.
    EXPECT_EQ(b->cleanup(WallClockTime{0, 1}).value(), 1u);
}

TEST(OnDiskDurability, RootThatCannotBeCreated) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    // A path below a regular file, the regular file itself, and the empty path all give the same
    // precondition error.
    for (const fs::path& root : {tmp.path() / "file" / "root", tmp.path() / "file", fs::path()}) {
        auto b = OnDiskDurabilityBackend::create(root, keep_all());
        ASSERT_FALSE(b) << root;
        EXPECT_EQ(b.error(), DdsError::precondition_not_met("durability backend: cannot create root"));
    }
    // A root that is removed later comes back at the next store.
    auto b = backend(tmp.path() / "r", keep_all());
    // The backend does not depend on the root staying in place; store recreates it.
    fs::remove_all(tmp.path() / "r");
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{1}));
}

TEST(OnDiskDurability, LeftoverTemporaryFilesAreNeverReplayed) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    const fs::path inst = b->instance_dir("T", key(1));
    // What a writer killed between write and rename leaves behind.
    write_file(inst / ".2.bin.4242.0.tmp", "half a sam");
    // Both leftovers start with a dot and end in ".tmp", so neither parses as a sample number.
    write_file(inst / "..unregistered.4242.1.tmp", "1");
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{1}));
    // The leftover named after 2.bin does not stop the real 2.bin from being written with the
    // default payload {1, 2, 0x5a}.
    ASSERT_TRUE(b->store(sample("T", 1, 2)));
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(read_file(inst / "2.bin"), (Bytes{1, 2, 0x5a}));
    // Cleanup takes them with the instance.
    ASSERT_TRUE(b->unregister_instance("T", key(1), WallClockTime{1, 0}));
    // Removing the instance also removes the leftover temporary files inside it.
    EXPECT_EQ(b->cleanup(WallClockTime{2, 0}).value(), 1u);
    EXPECT_FALSE(fs::exists(inst));
}

// Writers of two backends store into one instance at once: every sample
// keeps a file of its own.
TEST(OnDiskDurability, ConcurrentWritersLoseNothing) {
    TempDir tmp;
    auto a = backend(tmp.path(), keep_all());
    auto b = backend(tmp.path(), keep_all());
    // Both writers use sequences 1 to 150 in the same instance, so every number collides. The
    // first payload byte tags the writer, so the count shows that no file replaced another.
    auto run = [](std::shared_ptr<OnDiskDurabilityBackend> be, std::uint8_t tag) {
        for (std::uint64_t seq = 1; seq <= 150; ++seq) {
            auto r = be->store(sample("T", 1, seq, {tag}));
            EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        }
    };
    std::thread ta(run, a, 0xa);
    std::thread tb(run, b, 0xb);
    ta.join();
    tb.join();
    auto r = a->replay_for_topic("T");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 300u);
    std::map<std::uint8_t, int> per_writer;
    for (const auto& s : *r) ++per_writer[s.payload.at(0)];
    EXPECT_EQ(per_writer[0xa], 150);
    EXPECT_EQ(per_writer[0xb], 150);
}

TEST(OnDiskDurability, SymlinkedDirectoriesAreRefused) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    auto b = backend(root, keep_all());

    // A topic directory that is a link.
    fs::create_directory_symlink(elsewhere, root / "T");
    const char* symlink_refused = "durability backend: symlinked directory refused";
    // The topic directory itself is a link. The store is refused, and nothing is written into the
    // link's target.
    EXPECT_EQ(error_text(b->store(sample("T", 1, 1))), symlink_refused);
    EXPECT_TRUE(names_in(elsewhere).empty());
    auto r = b->replay_for_topic("T");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), symlink_refused);
    EXPECT_EQ(error_text(b->unregister_instance("T", key(1), WallClockTime{1, 0})), symlink_refused);

    // An instance directory that is a link: refused by store, skipped by
    // replay and cleanup; nothing behind the link is read or removed.
    ASSERT_TRUE(b->store(sample("U", 1, 1)));
    fs::create_directories(elsewhere / "inst");
    write_file(elsewhere / "inst" / "5.bin", "secret");
    // A marker of "0" would be due at any cleanup time if cleanup followed the link.
    write_file(elsewhere / "inst" / ".unregistered", "0");
    fs::create_directory_symlink(elsewhere / "inst", root / "U" / hex(key(2)));
    EXPECT_EQ(error_text(b->store(sample("U", 2, 2))), symlink_refused);
    EXPECT_EQ(sequences(*b, "U"), (std::vector<std::uint64_t>{1}));
    // Cleanup neither follows nor removes the linked instance, so the planted files remain.
    EXPECT_EQ(b->cleanup(WallClockTime{1000, 0}).value(), 0u);
    EXPECT_TRUE(fs::exists(elsewhere / "inst" / "5.bin"));
    EXPECT_EQ(names_in(elsewhere / "inst"), (std::vector<std::string>{".unregistered", "5.bin"}));

    // A sample file that is a link, and a file that is not a regular file,
    // are never read.
    const fs::path inst = b->instance_dir("U", key(1));
    // A link named 9.bin pointing at the planted file, and a FIFO named 10.bin, both parse as
    // sample names. Replay must still return only the real sample 1.
    fs::create_symlink(elsewhere / "inst" / "5.bin", inst / "9.bin");
    ASSERT_EQ(::mkfifo((inst / "10.bin").c_str(), 0600), 0);
    auto u = b->replay_for_topic("U");
    ASSERT_TRUE(u) << u.error().to_string();
    ASSERT_EQ(u->size(), 1u);
    EXPECT_EQ((*u)[0].sequence, 1u);
}

TEST(OnDiskDurability, ForeignOwnedDirectoriesAreRefused) {
    // Giving a directory to another uid needs privilege, so the test is skipped when not run as
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    // Any uid other than the test's own serves.
    const uid_t other = 54321;
    const char* foreign_refused = "durability backend: directory owned by another user refused";

    fs::create_directories(tmp.path() / "T");
    ASSERT_EQ(::chown((tmp.path() / "T").c_str(), other, other), 0);
    EXPECT_EQ(error_text(b->store(sample("T", 1, 1))), foreign_refused);
    // Nothing was created inside the foreign topic directory.
    EXPECT_TRUE(names_in(tmp.path() / "T").empty());
    auto r = b->replay_for_topic("T");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), foreign_refused);

    ASSERT_TRUE(b->store(sample("U", 1, 1)));
    const fs::path inst = tmp.path() / "U" / hex(key(2));
    fs::create_directories(inst);
    // A planted sample and a due marker sit in a foreign-owned instance. Store and unregister
    // refuse it, replay skips it, and cleanup leaves it.
    write_file(inst / "3.bin", "planted");
    write_file(inst / ".unregistered", "0");
    ASSERT_EQ(::chown(inst.c_str(), other, other), 0);
    EXPECT_EQ(error_text(b->store(sample("U", 2, 2))), foreign_refused);
    EXPECT_EQ(error_text(b->unregister_instance("U", key(2), WallClockTime{1, 0})), foreign_refused);
    EXPECT_EQ(sequences(*b, "U"), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(b->cleanup(WallClockTime{1000, 0}).value(), 0u);
    EXPECT_TRUE(fs::exists(inst / "3.bin"));
}

// A Unix socket bound at `path`; closed (the file stays) when it goes.
class BoundSocket {
public:
    // bind creates the socket file at `path`. The path plus its terminating NUL must fit in
    // sun_path, hence the >= check.
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path.string();
        if (fd_ < 0 || p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket");
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    }
    // Closing the descriptor does not unlink the socket file; TempDir removes it with the tree.
    ~BoundSocket() { ::close(fd_); }

private:
    int fd_;
};

// Sockets, FIFOs and directories named like sample files are no samples:
// replay skips them and returns the stored ones.
TEST(OnDiskDurability, ReplaySkipsWhatIsNoRegularFile) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_all());
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    ASSERT_TRUE(b->store(sample("T", 2, 2)));
    const fs::path inst = b->instance_dir("T", key(1));
    // 5.bin is a socket, 6.bin is a FIFO and 7.bin is a directory; all three parse as sample
    // numbers, yet replay returns only 1 and 2.
    BoundSocket socket(inst / "5.bin");
    ASSERT_EQ(::mkfifo((inst / "6.bin").c_str(), 0600), 0);
    fs::create_directory(inst / "7.bin");
    ASSERT_TRUE(fs::is_socket(inst / "5.bin"));
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{1, 2}));
}

// A store holds the instance's lock from listing its files to pruning;
// replay waits for it and then sees the instance as the store left it.
TEST(OnDiskDurability, ReplayWaitsForAStoreInProgress) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_last(2));
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    ASSERT_TRUE(b->store(sample("T", 1, 2)));
    const fs::path inst = b->instance_dir("T", key(1));
    // flock locks belong to the open file description, so this separate open conflicts with the
    // backend's own lock even within one process.
    const int lock_fd = ::open(inst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);  // as a store of another process
    auto replay = std::async(std::launch::async, [&] { return sequences(*b, "T"); });
    // A timeout is the expected result here: replay must still be blocked after 300 ms.
    EXPECT_EQ(replay.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "replay went on while a store held the instance";
    // What the store does meanwhile: the new file in place, the oldest pruned.
    write_file(inst / "3.bin", "three");
    fs::remove(inst / "1.bin");
    ::close(lock_fd);
    EXPECT_EQ(replay.get(), (std::vector<std::uint64_t>{2, 3}));
}

// One thread stores into an instance without pause (each store adds a file
// and prunes the oldest) while another replays: every replay succeeds and
// finds the instance whole, never empty, never with a file it listed gone.
TEST(OnDiskDurability, ReplayBesideStoresNeverFailsNorComesBackEmpty) {
    TempDir tmp;
    constexpr std::uint64_t DEPTH = 3;
    auto writer = backend(tmp.path(), keep_last(static_cast<std::int32_t>(DEPTH)));
    auto replayer = backend(tmp.path(), keep_last(static_cast<std::int32_t>(DEPTH)));
    for (std::uint64_t seq = 1; seq <= DEPTH; ++seq) ASSERT_TRUE(writer->store(sample("T", 1, seq, Bytes(64, 1))));
    std::atomic<bool> done{false};
    std::thread stores([&] {
        for (std::uint64_t seq = DEPTH + 1; seq <= 3000; ++seq) {
            // A failed store ends the loop early; the final check for 2998 to 3000 then fails.
            if (!writer->store(sample("T", 1, seq, Bytes(64, 1)))) break;
        }
        done = true;
    });
    int replays = 0, failed = 0, short_ones = 0;
    while (!done) {
        auto r = replayer->replay_for_topic("T");
        ++replays;
        if (!r) {
            ++failed;
        } else if (r->size() != DEPTH || (*r)[DEPTH - 1].sequence != (*r)[0].sequence + DEPTH - 1) {
            ++short_ones;
        }
    }
    stores.join();
    // More than 10 replays show that the loop really overlapped the stores.
    EXPECT_GT(replays, 10);
    EXPECT_EQ(failed, 0) << "of " << replays << " replays";
    EXPECT_EQ(short_ones, 0) << "of " << replays << " replays";
    EXPECT_EQ(sequences(*replayer, "T"), (std::vector<std::uint64_t>{2998, 2999, 3000}));
}

// Runs with a limit on the size of files this process writes: a larger
// write fails (EFBIG) where it would have been cut short by a crash.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so a write past the limit fails with EFBIG instead of killing the
    // process. Only the soft limit is lowered, so restoring it needs no privilege.
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// KEEP_LAST prunes after the new file is in place: a store that stops
// before its file is written (here its write fails) has pruned nothing, so
// the last `depth` acknowledged samples all stay.
TEST(OnDiskDurability, KeepLastStoreThatStopsHalfWayPrunesNothing) {
    TempDir tmp;
    auto b = backend(tmp.path(), keep_last(3));
    for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(b->store(sample("T", 1, seq)));
    const fs::path inst = b->instance_dir("T", key(1));
    {
        // 4096 bytes exceed the 64-byte limit. The limit ends with this block, before the retry.
        FileSizeLimit limit(64);
        EXPECT_EQ(error_text(b->store(sample("T", 1, 4, Bytes(4096, 4)))), "durability backend: write failed");
    }
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{"1.bin", "2.bin", "3.bin"}));
    // The same store succeeds once the limit is gone, and only then is 1.bin pruned.
    ASSERT_TRUE(b->store(sample("T", 1, 4, Bytes(4096, 4))));
    EXPECT_EQ(names_in(inst), (std::vector<std::string>{"2.bin", "3.bin", "4.bin"}));
    EXPECT_EQ(read_file(inst / "4.bin"), Bytes(4096, 4));
}

// A writer process killed at a random point of its stores: the instance
// directory still holds the last `depth` samples stored, and so every one
// of the last `depth` acknowledged samples that no later store displaced.
TEST(OnDiskDurability, KilledWriterKeepsItsLastAcknowledgedSamples) {
    constexpr std::uint64_t DEPTH = 20;
    // Each round forks a writer that inherits the backend and stores 8 KiB samples without end,
    // sending each sequence through the pipe once its store has returned.
    for (int round = 0; round < 8; ++round) {
        TempDir tmp;
        auto b = backend(tmp.path(), keep_last(static_cast<std::int32_t>(DEPTH)));
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            for (std::uint64_t seq = 1;; ++seq) {
                // _exit skips destructors and exit handlers, so the child never removes the
                // parent's TempDir. The distinct codes mark a failed store or a failed write.
                if (!b->store(sample("T", 1, seq, Bytes(8192, 7)))) ::_exit(2);
                if (::write(acks[1], &seq, sizeof seq) != sizeof seq) ::_exit(3);
            }
        }
        ::close(acks[1]);
        std::uint64_t acked = 0, seq = 0;
        // The kill point moves by 13 samples per round: 25 in round 0, 116 in round 7.
        const std::uint64_t kill_after = DEPTH + 5 + static_cast<std::uint64_t>(round) * 13;
        while (acked < kill_after && ::read(acks[0], &seq, sizeof seq) == sizeof seq) acked = seq;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        while (::read(acks[0], &seq, sizeof seq) == sizeof seq) acked = seq;
        ::close(acks[0]);
        // A normal exit means a store or a pipe write failed in the child.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
        ASSERT_GE(acked, kill_after);

        // The store in flight may have completed without its acknowledgement
        // reaching us: then its sample is the newest and the window moves up
        // by one. Either way no sample of the window may be missing.
        const auto stored = sequences(*b, "T");
        ASSERT_FALSE(stored.empty());
        const std::uint64_t newest = *std::max_element(stored.begin(), stored.end());
        EXPECT_TRUE(newest == acked || newest == acked + 1) << "round " << round << ": " << newest << " " << acked;
        // newest is at least kill_after, which is at least 25, and DEPTH is 20, so the window
        // start cannot underflow. In round 0 the window is at least 6..25.
        for (std::uint64_t n = newest - DEPTH + 1; n <= newest; ++n) {
            EXPECT_NE(std::find(stored.begin(), stored.end(), n), stored.end())
                << "round " << round << ": sample " << n << " of the last " << DEPTH << " stored (up to " << newest
                << ", " << acked << " acknowledged) is gone";
        }
    }
}

// The root must belong to this user, and no other user may add or replace
// entries in it (group or others write only with the sticky bit). A root
// that is a symbolic link is judged by the directory it leads to.
TEST(OnDiskDurability, RootOwnerAndMode) {
    const char* ok = "ok";
    const char* foreign = "durability backend: root owned by another user refused";
    const char* open = "durability backend: root writable by other users refused";
    const char* cannot = "durability backend: cannot create root";
    const uid_t other = 54321;
    // chmod after create gives the exact mode whatever the umask.
    auto dir = [](const fs::path& p, mode_t mode) {
        fs::create_directories(p);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
        return p;
    };
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& base)> root;
        const char* result;
        bool needs_root_user = false;
    };
    const std::vector<Case> cases = {
        {"missing, created", [](const fs::path& base) { return base / "new" / "root"; }, ok},
        {"own 0700", [&](const fs::path& base) { return dir(base / "r", 0700); }, ok},
        {"own 0755 (readable by others)", [&](const fs::path& base) { return dir(base / "r", 0755); }, ok},
        {"own 0770", [&](const fs::path& base) { return dir(base / "r", 0770); }, open},
        {"own 0702", [&](const fs::path& base) { return dir(base / "r", 0702); }, open},
        {"own 0777", [&](const fs::path& base) { return dir(base / "r", 0777); }, open},
        {"own 1777 (sticky)", [&](const fs::path& base) { return dir(base / "r", 01777); }, ok},
        {"foreign 0700",
         [&](const fs::path& base) {
             const fs::path p = dir(base / "r", 0700);
             EXPECT_EQ(::chown(p.c_str(), other, other), 0);
             return p;
         },
         foreign, true},
        {"link to own 0700",
         [&](const fs::path& base) {
             fs::create_directory_symlink(dir(base / "target", 0700), base / "link");
             return base / "link";
         },
         ok},
        {"link to own 0777",
         [&](const fs::path& base) {
             fs::create_directory_symlink(dir(base / "target", 0777), base / "link");
             return base / "link";
         },
         open},
        {"link to foreign",
         [&](const fs::path& base) {
             const fs::path p = dir(base / "target", 0700);
             EXPECT_EQ(::chown(p.c_str(), other, other), 0);
             fs::create_directory_symlink(p, base / "link");
             return base / "link";
         },
         foreign, true},
        {"dangling link (its target is not created)",
         [&](const fs::path& base) {
             fs::create_directory_symlink(base / "nowhere", base / "link");
             return base / "link";
         },
         cannot},
    };
    // Umask 0 makes a root the backend creates itself keep exactly the mode it asks for, and that
    // mode must pass the backend's own check.
    Umask mask(0);
    for (const auto& c : cases) {
        // Cases that chown to another user run only as root.
        if (c.needs_root_user && ::geteuid() != 0) continue;  // chown needs root
        TempDir tmp;
        const fs::path root = c.root(tmp.path());
        auto b = OnDiskDurabilityBackend::create(root, keep_all());
        EXPECT_EQ(b ? std::string(ok) : std::string(b.error().text()), c.result) << c.what;
        if (b) {
            ASSERT_TRUE((*b)->store(sample("T", 1, 1))) << c.what;
            EXPECT_EQ(sequences(**b, "T"), (std::vector<std::uint64_t>{1})) << c.what;
            // canonical resolves a linked root, so the instance directory is looked for in the
            // target.
            EXPECT_TRUE(fs::is_directory(fs::canonical(root) / "T" / hex(key(1)))) << c.what;
        } else {
            EXPECT_EQ(b.error().kind(), DdsError::Kind::PreconditionNotMet) << c.what;
            EXPECT_FALSE(fs::exists(fs::path(root) / "T")) << c.what;
            // A refused root leaves no topic directory, and a dangling link's target is not
            // created.
            EXPECT_FALSE(fs::exists(tmp.path() / "nowhere")) << c.what;
        }
    }
}

// The root is checked at every operation, on the directory it opens: a
// root opened to others after the backend was made is refused from then on.
TEST(OnDiskDurability, RootOpenedLaterIsRefused) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    auto b = backend(root, keep_all());
    ASSERT_TRUE(b->store(sample("T", 1, 1)));
    // The marker at 1 s would be due at the cleanup at 100 s below, so the refusal is what keeps
    // the instance.
    ASSERT_TRUE(b->unregister_instance("T", key(1), WallClockTime{1, 0}));
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    const char* open = "durability backend: root writable by other users refused";
    EXPECT_EQ(error_text(b->store(sample("T", 1, 2))), open);
    EXPECT_EQ(error_text(b->prepare_topic("U")), open);
    auto r = b->replay_for_topic("T");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), open);
    EXPECT_EQ(error_text(b->unregister_instance("T", key(1), WallClockTime{2, 0})), open);
    auto c = b->cleanup(WallClockTime{100, 0});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), open);
    // No refused operation changed the tree.
    EXPECT_EQ(names_in(root), std::vector<std::string>{"T"});
    EXPECT_EQ(names_in(root / "T" / hex(key(1))), (std::vector<std::string>{".unregistered", "1.bin"}));
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    // The check is made again at each call, so restoring 0700 makes the backend usable again.
    EXPECT_EQ(sequences(*b, "T"), (std::vector<std::uint64_t>{1}));
}

TEST(OnDiskDurability, RootFromEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        fs::path root;
    };
    const Case cases[] = {
        {{{"KALDRIN_DURABILITY_DIR", "/data/dds"}, {"TMPDIR", "/x"}}, "/data/dds"},
        {{{"KALDRIN_DURABILITY_DIR", ""}}, ""},
        {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/kaldrin-durability"},
        {{{"TMPDIR", ""}}, "/tmp/kaldrin-durability"},
        {{}, "/tmp/kaldrin-durability"},
    };
    for (const auto& c : cases) {
        // The lookup is injected, so the test never touches the process environment.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        // The dedicated variable wins over TMPDIR even when empty, giving an empty root that
        // create refuses. An empty or missing TMPDIR falls back to the default shown.
        EXPECT_EQ(durability_root_from_env(lookup), c.root);
    }
}

}  // namespace
}  // namespace kaldrin::dcps
