// DcpsRuntime::start: port mapping, sockets, announced locators, the
// participant record, registration and the threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/inproc.hpp"
#include "dcps/runtime/layered_transport.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/tick_thread.hpp"
#include "dcps/runtime/type_consistency.hpp"
#include "transport/tcp/tcp_transport.hpp"

namespace kaldrin::dcps {

namespace {

using foundation::Duration;
using rtps::Locator;
using rtps::LocatorKind;
using transport::UdpTransport;
using transport::UdpTransportConfig;

// Participant indices tried for the metatraffic port, 0 through 119, before start falls back to an
// ephemeral port; the loop also stops early at the first index whose port would exceed 65535.
constexpr std::uint32_t METATRAFFIC_INDICES = 120;

// --- thread start failures injected by tests ------------------------------------

std::mutex g_spawn_failure_mutex;
// Thread names that spawn refuses. Only the testing hooks below fill and empty it, and every
// access holds g_spawn_failure_mutex because starts may run on several threads.
std::set<std::string> g_spawn_failures;

// True when a test has asked for threads of this exact name to fail. Each numbered extra receive
// thread is matched by its full name, so each one must be listed separately.
bool spawn_refused(const std::string& name) {
    std::lock_guard lock(g_spawn_failure_mutex);
    return g_spawn_failures.contains(name);
}

// Starts a named thread; nothing when the system (or a test) refuses it.
std::optional<foundation::NamedThread> spawn(std::string name, std::function<void()> body) {
    // A refused name gives the same nullopt as a real start failure, so start's undo path can be
    // run without exhausting the system.
    if (spawn_refused(name)) return std::nullopt;
    try {
        // A std::system_error thrown by the thread start becomes nullopt instead of escaping
        // start.
        return foundation::NamedThread(std::move(name), std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool is_unspecified(const foundation::Ipv4Address& a) { return a == foundation::Ipv4Address{}; }

// The outbound IPv4 address of the host: the local address of a UDP socket
// connected to 192.0.2.1 port 7 (connecting a UDP socket sends nothing).
std::optional<foundation::Ipv4Address> probe_outbound_ipv4() {
    // SOCK_CLOEXEC keeps the probe descriptor from being inherited by a program started with exec
    // while the probe is open.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<foundation::Ipv4Address> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(7);
    probe.sin_addr.s_addr = htonl(0xC0000201u);  // 192.0.2.1
    // Binding the all-zero address with port zero lets the kernel pick the port; the source
    // address is only fixed once connect chooses a route.
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    if (rc == 0) {
        // connect is retried while a signal interrupts it; any other failure leaves rc nonzero and
        // the result empty.
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // The kernel's chosen source address is kept only if it is IPv4 and not all zero;
        // otherwise the caller falls back further.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
            local.sin_addr.s_addr != 0) {
            foundation::Ipv4Address a;
            std::memcpy(a.data(), &local.sin_addr.s_addr, 4);
            out = a;
        }
    }
    ::close(fd);
    // The descriptor is closed on every path after socket succeeded; out stays empty when bind,
    // connect or getsockname fails.
    return out;
}

// Converts a lease to wire seconds plus a fraction in units of 2^-32 s, clamping seconds to
// 0x7FFFFFFF. Example: 500,000,000 ns gives (500,000,000 << 32) / 1,000,000,000 = 2,147,483,648,
// which is half of 2^32.
rtps::records::Duration lease_on_wire(Duration lease) {
    rtps::records::Duration d;
    d.seconds = static_cast<std::int32_t>(std::min<std::uint64_t>(lease.secs, 0x7FFFFFFF));
    // The shift is done in 64 bits. Nanoseconds below one second are under 2^30, so the shifted
    // value stays under 2^62 and cannot overflow before the division.
    d.fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(lease.nanos) << 32) / 1'000'000'000ull);
    return d;
}

// Fills the SPDP participant record. The GUID pairs the prefix with the participant entity id, the
// unicast locators are the announced ones, and the multicast locator is the SPDP group on the
// domain's multicast port.
rtps::records::ParticipantBuiltinTopicData build_participant_record(
    std::int32_t domain_id, const rtps::GuidPrefix& prefix, const RuntimeConfig& config, const Locator& user_locator,
    const Locator& metatraffic_locator, std::uint16_t spdp_port) {
    rtps::records::ParticipantBuiltinTopicData p;
    p.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    p.protocol_version = rtps::PROTOCOLVERSION_2_5;
    p.vendor_id = rtps::VENDORID_KALDRIN;
    p.domain_id = static_cast<std::uint32_t>(domain_id);
    p.default_unicast_locator = user_locator;
    p.metatraffic_unicast_locator = metatraffic_locator;
    p.metatraffic_multicast_locator = Locator::with_ipv4(LocatorKind::UdpV4, config.spdp_multicast_group, spdp_port);
    p.lease_duration = lease_on_wire(config.lease_duration);
    // The secure flag only chooses which builtin endpoint set is advertised; no other field
    // depends on it.
    p.builtin_endpoint_set = config.secure_builtin_endpoints ? BUILTIN_ENDPOINT_SET_SECURE : BUILTIN_ENDPOINT_SET;
    p.user_data = config.user_data;
    return p;
}

// Moves an rvalue into a new shared object, so the runtime can hold transports as shared owners.
template <class T>
std::shared_ptr<T> share(T&& value) {
    return std::make_shared<T>(std::move(value));
}

// Each UDP receive socket gets RECEIVE_TIMEOUT, so a blocked receive returns after that time. A
// failure to set it becomes a transport error carrying the given label.
DdsResult<std::shared_ptr<UdpTransport>> with_receive_timeout(UdpTransport t, std::string_view error_label) {
    auto timed = UdpTransport::with_timeout(std::move(t), RECEIVE_TIMEOUT);
    if (!timed) return std::unexpected(DdsError::transport_error(error_label));
    return share(std::move(*timed));
}

}  // namespace

namespace testing {
// Test hook: every later spawn with this name fails until clear_thread_spawn_failure runs.
void fail_thread_spawn(const std::string& name) {
    std::lock_guard lock(g_spawn_failure_mutex);
    g_spawn_failures.insert(name);
}
// Test hook: removes every refusal set by fail_thread_spawn.
void clear_thread_spawn_failure() {
    std::lock_guard lock(g_spawn_failure_mutex);
    g_spawn_failures.clear();
}
}  // namespace testing

// --- port mapping, locators -------------------------------------------------------

std::optional<DomainPorts> domain_ports(std::int32_t domain_id) noexcept {
    // The SPDP multicast port is 7400 + 250 × domain. Domain 0 gives 7400 and domain 1 gives 7650.
    // Domain 232 gives 65400, the last that fits; 233 gives 65650 and returns nullopt, as does
    // domain -30 or below. The 64-bit arithmetic keeps large ids from wrapping.
    const std::int64_t port = 7400 + 250 * static_cast<std::int64_t>(domain_id);
    if (port < 0 || port > 65535) return std::nullopt;
    return DomainPorts{static_cast<std::uint16_t>(port), domain_id};
}

std::optional<std::uint16_t> DomainPorts::metatraffic_unicast(std::uint32_t participant_index) const noexcept {
    // Metatraffic port = 7410 + 250 × domain + 2 × index. Domain 0, index 3 gives 7416. In domain
    // 232, index 62 gives 65534 and index 63 gives 65536, which returns nullopt.
    const std::int64_t port = 7410 + 250 * static_cast<std::int64_t>(domain_id) + 2 * std::int64_t{participant_index};
    if (port < 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Turns a wildcard bound address into one that peers can reach. All-zero IPv6 becomes ::1.
// All-zero IPv4 becomes the configured interface, else the probed outbound address, else
// 127.0.0.1. Other kinds and specific addresses come back unchanged, and the port is always kept.
Locator announce_locator(const Locator& bound, const foundation::Ipv4Address& interface) {
    const bool v6 = bound.kind == LocatorKind::UdpV6 || bound.kind == LocatorKind::Tcpv6;
    const bool v4 = bound.kind == LocatorKind::UdpV4 || bound.kind == LocatorKind::Tcpv4;
    if (v6 && bound.address == std::array<std::uint8_t, 16>{}) {
        Locator l = bound;
        // Setting the last byte of the all-zero address gives the IPv6 loopback ::1.
        l.address[15] = 1;
        return l;
    }
    if (v4 && bound.ipv4() == std::array<std::uint8_t, 4>{}) {
        if (!is_unspecified(interface)) return Locator::with_ipv4(bound.kind, interface, bound.port);
        if (const auto out = probe_outbound_ipv4()) return Locator::with_ipv4(bound.kind, *out, bound.port);
        return Locator::with_ipv4(bound.kind, {127, 0, 0, 1}, bound.port);
    }
    return bound;
}

// A non-zero wlp_assert_period is used as given; otherwise the period is one third of the lease
// duration.
Duration liveliness_pulse_period(const RuntimeConfig& config) noexcept {
    if (config.wlp_assert_period != Duration::zero()) return config.wlp_assert_period;
    const auto& lease = config.lease_duration;
    // Seconds divided by three, the remainder carried into the nanoseconds.
    const std::uint64_t rem_secs = lease.secs % 3;
    // Example: a 10 s lease gives 10 / 3 = 3 s with 1 s left over, and (1,000,000,000 + 0) / 3 =
    // 333,333,333 ns, so the result is 3.333333333 s. The carried remainder is at most 2 s.
    const std::uint64_t nanos = (rem_secs * Duration::NANOS_PER_SEC + lease.nanos) / 3;
    return Duration::from_parts(lease.secs / 3, nanos);
}

// Binds one user transport of the given kind on an ephemeral port. UDP kinds get a receive timeout
// and no accept loop. TCP kinds return an accept loop for start to run on its own thread. IPv6
// kinds always bind the unspecified address and ignore interface.
DdsResult<SelectedUserTransport> select_user_transport(UserTransportKind kind,
                                                       const foundation::Ipv4Address& interface) {
    switch (kind) {
        case UserTransportKind::UdpV4: {
            auto t = UdpTransport::bind_v4_with_config(interface, 0, UdpTransportConfig::from_env());
            if (!t) return std::unexpected(DdsError::transport_error("user unicast bind (UDPv4)"));
            auto timed = with_receive_timeout(std::move(*t), "user unicast set_timeout (UDPv4)");
            if (!timed) return std::unexpected(timed.error());
            return SelectedUserTransport{std::move(*timed), {}};
        }
        case UserTransportKind::UdpV6: {
            auto t = UdpTransport::bind_v6_with_config(foundation::Ipv6Address{}, 0, UdpTransportConfig::from_env());
            if (!t) return std::unexpected(DdsError::transport_error("user unicast bind (UDPv6)"));
            auto timed = with_receive_timeout(std::move(*t), "user unicast set_timeout (UDPv6)");
            if (!timed) return std::unexpected(timed.error());
            return SelectedUserTransport{std::move(*timed), {}};
        }
        case UserTransportKind::TcpV4:
        case UserTransportKind::TcpV6: {
            // The TCP transport bounds its own waits (1 s): no socket timeout.
            const bool v4 = kind == UserTransportKind::TcpV4;
            auto t = v4 ? transport::TcpTransport::bind_v4(interface, 0)
                        : transport::TcpTransport::bind_v6(foundation::Ipv6Address{}, 0);
            if (!t) {
                return std::unexpected(
                    DdsError::transport_error(v4 ? "user unicast bind (TCPv4)" : "user unicast bind (TCPv6)"));
            }
            std::shared_ptr<transport::TcpTransport> tcp = std::move(*t);
            // The accept loop holds its own shared pointer to the TCP transport, so the transport
            // stays alive for as long as the loop does.
            return SelectedUserTransport{tcp, [tcp](const std::atomic<bool>& stop) { tcp->accept_loop(stop); }};
        }
    }
    // Reached only for a value outside the enumerators; it reports the UDPv4 bind label.
    return std::unexpected(DdsError::transport_error("user unicast bind (UDPv4)"));
}

// --- start -----------------------------------------------------------------------

struct DcpsRuntime::Parts {
    // Carries every socket start opened, plus the record, config and locators derived from them,
    // into the private constructor in one move. An early return in start destroys it, which
    // releases what was opened.
    std::shared_ptr<UdpTransport> spdp_multicast;
    std::shared_ptr<UdpTransport> metatraffic;
    std::shared_ptr<transport::Transport> user_unicast;
    std::shared_ptr<LayeredUserTransport> layered_user;
    std::shared_ptr<UdpTransport> mc_tx;
    rtps::records::ParticipantBuiltinTopicData participant_data;
    RuntimeConfig config;
    std::int32_t domain_id = 0;
    rtps::GuidPrefix guid_prefix;
    Locator user_locator;
    Locator metatraffic_locator;
    std::unique_ptr<LivelinessEndpoint> wlp;
};

// Builds the shared state from Parts. The SPDP beacon starts from the participant record, tables
// and stacks start empty or keyed to this prefix, and started_at is taken now. No thread starts
// here; start launches them after registration.
DcpsRuntime::DcpsRuntime(Parts&& p)
    : spdp_multicast(std::move(p.spdp_multicast)),
      metatraffic(std::move(p.metatraffic)),
      user_unicast(std::move(p.user_unicast)),
      layered_user(std::move(p.layered_user)),
      mc_tx(std::move(p.mc_tx)),
      spdp_beacon(discovery::SpdpBeacon{p.participant_data, 1, rtps::VENDORID_KALDRIN}),
      participant_data(std::move(p.participant_data)),
      participants_cache(std::make_shared<foundation::Guarded<discovery::DiscoveredParticipantsCache>>()),
      sedp(std::make_shared<foundation::Guarded<discovery::SedpStack>>(std::in_place, p.guid_prefix,
                                                                       rtps::VENDORID_KALDRIN)),
      type_lookup_server(std::make_shared<foundation::Guarded<discovery::TypeLookupServer>>(
          std::in_place, types::TypeRegistry{}, discovery::TYPE_LOOKUP_PAGE_SIZE, local_standard_type_objects())),
      type_lookup_client(std::make_shared<foundation::Guarded<discovery::TypeLookupClient>>()),
      type_lookup_writers(std::make_shared<foundation::Guarded<discovery::TypeLookupWriters>>(
          std::in_place, p.guid_prefix, rtps::VENDORID_KALDRIN)),
      type_lookup_readers(std::make_shared<foundation::Guarded<discovery::TypeLookupReaders>>(
          std::in_place, p.guid_prefix, rtps::VENDORID_KALDRIN)),
      peer_types(std::make_shared<foundation::Guarded<PeerTypes>>(std::in_place, p.guid_prefix)),
      writer_slots(std::make_shared<WriterSlotMap>()),
      shm_locators(std::make_shared<foundation::RwGuarded<std::map<rtps::EntityId, std::vector<std::uint8_t>>>>()),
      reader_slots(std::make_shared<ReaderSlotMap>()),
      routes(std::make_shared<foundation::RwGuarded<std::map<rtps::EntityId, std::vector<rtps::EntityId>>>>()),
      config(std::move(p.config)),
      wlp(std::make_shared<foundation::Guarded<std::unique_ptr<LivelinessEndpoint>>>(std::move(p.wlp))),
      stop_flag(std::make_shared<std::atomic<bool>>(false)),
      match_event(std::make_shared<RuntimeEvent>()),
      ack_event(std::make_shared<RuntimeEvent>()),
      domain_id(p.domain_id),
      guid_prefix(p.guid_prefix),
      started_at(std::chrono::steady_clock::now()),
      user_locator(p.user_locator),
      metatraffic_locator(p.metatraffic_locator) {}

namespace {

// Everything a start that failed after its threads began must undo: stop and
// join them, and leave the in-process registry.
void abandon_start(const std::shared_ptr<DcpsRuntime>& rt, std::vector<foundation::NamedThread>& started,
                   const std::optional<SchedulerHandle<TickEvent>>& scheduler) {
    // Order matters here. The stop flag is raised and the layered transport and scheduler are
    // woken first, so every started thread can see the stop and return before the joins.
    // Unregistering comes last, once none of this runtime's threads are running.
    rt->stop_flag->store(true);
    if (rt->layered_user) rt->layered_user->request_stop();
    if (scheduler) (void)scheduler->shutdown();
    for (auto& t : started) t.join();
    started.clear();
    inproc::unregister(rt.get());
}

}  // namespace

// Sockets and derived data come first, then the object, registration and threads. A failure before
// the object exists returns with nothing to undo. A failure after the first thread starts goes
// through abandon_start.
DdsResult<std::shared_ptr<DcpsRuntime>> DcpsRuntime::start(std::int32_t domain_id, const rtps::GuidPrefix& guid_prefix,
                                                           RuntimeConfig config) {
    // 1. Initial peers from the environment.
    config.initial_peers = config.expand_initial_peers(domain_id);
    // 2. Domain.
    const auto ports = domain_ports(domain_id);
    // Domains whose SPDP port would fall outside 0..65535 are rejected before any socket is
    // opened.
    if (!ports) return std::unexpected(DdsError::bad_parameter("domain_id too large for SPDP port mapping"));
    const auto interface = config.interface;

    Parts parts;
    // 3. SPDP multicast socket.
    {
        auto mc = UdpTransport::bind_multicast_v4(config.spdp_multicast_group, ports->spdp_multicast, interface);
        if (!mc) return std::unexpected(DdsError::transport_error("spdp multicast bind"));
        auto timed = with_receive_timeout(std::move(*mc), "spdp multicast set_timeout");
        if (!timed) return std::unexpected(timed.error());
        parts.spdp_multicast = std::move(*timed);
    }
    // 4. Metatraffic socket: the first free well-known port, else ephemeral.
    {
        // Tries the well-known port for each index in order and keeps the first bind that
        // succeeds. A second participant on the same host therefore lands on the next index's
        // port.
        std::optional<UdpTransport> meta;
        for (std::uint32_t i = 0; i < METATRAFFIC_INDICES && !meta; ++i) {
            const auto port = ports->metatraffic_unicast(i);
            if (!port) break;
            auto t = UdpTransport::bind_v4_with_config(interface, *port, UdpTransportConfig::from_env());
            if (t) meta.emplace(std::move(*t));
        }
        // If every index is taken or out of range, an ephemeral port keeps start going; peers
        // learn that port from the announced locator.
        if (!meta) {
            auto t = UdpTransport::bind_v4_with_config(interface, 0, UdpTransportConfig::from_env());
            if (!t) return std::unexpected(DdsError::transport_error("spdp unicast bind"));
            meta.emplace(std::move(*t));
        }
        auto timed = with_receive_timeout(std::move(*meta), "spdp unicast set_timeout");
        if (!timed) return std::unexpected(timed.error());
        parts.metatraffic = std::move(*timed);
    }
    // 5. User transport: one of the resolved kind, or a layered transport
    // over one per listed kind, in list order. Every TCP transport gets an
    // accept thread, so each listener of a layered transport is served.
    std::vector<std::function<void(const std::atomic<bool>&)>> accept_loops;
    // An empty list uses the single kind the config resolves. Otherwise every listed kind must
    // bind, and the layered transport built over them becomes the user transport.
    if (config.user_transports.empty()) {
        auto selected = select_user_transport(config.resolve_user_transport(), interface);
        if (!selected) return std::unexpected(selected.error());
        parts.user_unicast = std::move(selected->transport);
        if (selected->accept_loop) accept_loops.push_back(std::move(selected->accept_loop));
    } else {
        std::vector<std::shared_ptr<transport::Transport>> legs;
        for (const auto kind : config.user_transports) {
            // A kind that cannot be bound ends start; the legs bound so far
            // are released.
            auto selected = select_user_transport(kind, interface);
            if (!selected) return std::unexpected(selected.error());
            legs.push_back(std::move(selected->transport));
            if (selected->accept_loop) accept_loops.push_back(std::move(selected->accept_loop));
        }
        // The layered transport is stored twice: as layered_user for stop requests and as
        // user_unicast, the generic transport the receive loop and locator use.
        parts.layered_user = std::make_shared<LayeredUserTransport>(std::move(legs));
        parts.user_unicast = parts.layered_user;
    }
    // 6. Multicast send socket.
    {
        // A separate socket on an ephemeral port for multicast sends. No receive timeout is set,
        // and no receive thread below reads from it.
        auto tx = UdpTransport::bind_v4(interface, 0);
        if (!tx) return std::unexpected(DdsError::transport_error("spdp mc-tx bind"));
        parts.mc_tx = share(std::move(*tx));
    }
    // 8. Announced locators.
    parts.user_locator = announce_locator(parts.user_unicast->local_locator(), interface);
    // Locators are derived after binding because only then is each ephemeral port known.
    parts.metatraffic_locator = announce_locator(parts.metatraffic->local_locator(), interface);
    // 9. Participant record.
    parts.participant_data = build_participant_record(domain_id, guid_prefix, config, parts.user_locator,
                                                      parts.metatraffic_locator, ports->spdp_multicast);
    // 11. Liveliness endpoint.
    parts.wlp = make_liveliness_endpoint(guid_prefix, rtps::VENDORID_KALDRIN, liveliness_pulse_period(config));
    // config is moved in last because every step above still reads it.
    parts.config = std::move(config);
    parts.domain_id = domain_id;
    parts.guid_prefix = guid_prefix;

    // 7, 10, 12, 13. The stop flag, SEDP stack and the empty fields come with
    // the shared object.
    std::shared_ptr<DcpsRuntime> rt(new DcpsRuntime(std::move(parts)));

    // 14. Visible to the other runtimes of the process, and aware of them,
    // before any thread runs.
    inproc::register_runtime(rt, static_cast<std::uint32_t>(domain_id), rt->config.spdp_multicast_group);
    inproc_pull_from_peers(rt);

    // 15, 16. Threads, in order. A thread that cannot start undoes the start.
    std::vector<foundation::NamedThread> started;
    std::optional<SchedulerHandle<TickEvent>> scheduler_for_abort;
    // Every thread-start failure returns through here. It undoes what has started so far and
    // reports precondition_not_met with the reason.
    const auto fail = [&](std::string_view reason) -> DdsResult<std::shared_ptr<DcpsRuntime>> {
        abandon_start(rt, started, scheduler_for_abort);
        return std::unexpected(DdsError::precondition_not_met(reason));
    };
    // Each thread captures its own copies of the shared stop flag and runtime pointer, so both
    // stay valid until the thread is joined.
    const auto stop = rt->stop_flag;

    if (auto t = spawn(THREAD_RECV_SPDP_MC, [rt, stop] { recv_spdp_multicast_loop(rt, stop); })) {
        started.push_back(std::move(*t));
    } else {
        return fail("spawn kald-recv-spdp-mc thread");
    }
    if (auto t = spawn(THREAD_RECV_META, [rt, stop] { recv_metatraffic_loop(rt, stop); })) {
        started.push_back(std::move(*t));
    } else {
        return fail("spawn kald-recv-meta thread");
    }
    if (auto t =
            spawn(THREAD_RECV_USER, [rt, stop, user = rt->user_unicast] { recv_user_data_loop(rt, user, stop); })) {
        started.push_back(std::move(*t));
    } else {
        return fail("spawn kald-recv-user thread");
    }
    for (auto& accept_loop : accept_loops) {
        // The accept loop is moved into its thread and reads the flag through the copied shared
        // pointer, which keeps the flag alive for the loop's whole life.
        if (auto t = spawn(THREAD_TCP_ACCEPT, [stop, loop = std::move(accept_loop)] { loop(*stop); })) {
            started.push_back(std::move(*t));
        } else {
            return fail("spawn kald-tcp-accept thread");
        }
    }
    {
        // The extra receive sockets reuse the user transport's port on the IPv4 wildcard. A port
        // value above 65535 falls back to 0.
        auto user_port = rt->user_unicast->local_locator().port;
        if (user_port > 65535) user_port = 0;
        // Numbered from 1, so two extra sockets run under the extra prefix plus 1 and plus 2. A
        // socket that fails to bind ends the loop quietly with fewer sockets, but a timeout
        // failure aborts the whole start.
        for (std::uint64_t n = 1; n <= rt->config.extra_user_recv_sockets; ++n) {
            auto sock = UdpTransport::bind_v4_reuse(foundation::Ipv4Address{}, static_cast<std::uint16_t>(user_port));
            if (!sock) break;
            auto timed = UdpTransport::with_timeout(std::move(*sock), RECEIVE_TIMEOUT);
            if (!timed) {
                abandon_start(rt, started, scheduler_for_abort);
                return std::unexpected(DdsError::transport_error("extra-recv set_timeout failed"));
            }
            std::shared_ptr<transport::Transport> extra = share(std::move(*timed));
            if (auto t = spawn(THREAD_RECV_USER_EXTRA_PREFIX + std::to_string(n),
                               [rt, stop, extra] { recv_user_data_loop(rt, extra, stop); })) {
                started.push_back(std::move(*t));
            } else {
                return fail("spawn kald-recv-user-N thread");
            }
        }
    }
    // no_tick_thread starts no tick thread at all; otherwise scheduler_tick chooses the
    // event-driven scheduler over the fixed-sleep loop.
    if (!rt->config.no_tick_thread) {
        if (rt->config.scheduler_tick) {
            auto [scheduler, handle] = Scheduler<TickEvent>::create();
            // The handle goes to two places. The abort path gets it so abandon_start can shut the
            // scheduler down, and the runtime gets it so raise_tick_wake can raise events. The
            // scheduler itself is owned by its thread through a shared pointer.
            scheduler_for_abort = handle;
            if (auto slot = rt->scheduler_handle.lock()) **slot = handle;
            auto owned = std::make_shared<Scheduler<TickEvent>>(std::move(scheduler));
            if (auto t =
                    spawn(THREAD_TICK_SCHED, [rt, owned, handle] { run_scheduler_tick_thread(rt, *owned, handle); })) {
                started.push_back(std::move(*t));
            } else {
                return fail("spawn kald-tick-sched thread");
            }
        } else {
            if (auto t = spawn(THREAD_TICK, [rt] { run_fixed_sleep_tick_thread(rt); })) {
                started.push_back(std::move(*t));
            } else {
                return fail("spawn kald-tick thread");
            }
        }
    }
    // 17. Hand the threads to the runtime for joining at shutdown.
    {
        auto guard = rt->handles.lock();
        // Giving the list to the runtime lets shutdown join these threads. A poisoned lock aborts
        // instead, because otherwise nothing would join them.
        if (!guard) return fail("runtime handles mutex poisoned");
        **guard = std::move(started);
    }
    // The threads hold their own references to the runtime, so dropping the returned pointer alone
    // does not destroy it while they run.
    return rt;
}

}  // namespace kaldrin::dcps
