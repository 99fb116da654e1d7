#pragma once
// The discovery metric set: ten process-wide metrics of the default
// registry, registered together once, by whichever call uses them first (the
// first SPDP announcement serialized or the first participant cached). Every
// metric carries the label domain_id "0", whatever the participant's domain.
//
//   discovery_metrics().spdp_announcements_sent->inc();
//   discovery_metrics().participants_known->set(cache.size());
//
// Those two change, and the counts of what discovery refuses (SPDP data of
// one participant about another, participants pushed out of a full cache);
// the others are registered with their help texts and stay at zero.
#include <memory>
#include <string_view>

#include "monitor/gauge.hpp"
#include "monitor/registry.hpp"

namespace kaldrin::discovery {

inline constexpr std::string_view METRIC_PARTICIPANTS_KNOWN = "dds_discovery_participants_known";
inline constexpr std::string_view METRIC_ENDPOINTS_KNOWN = "dds_discovery_endpoints_known";
inline constexpr std::string_view METRIC_SPDP_ANNOUNCEMENTS_SENT = "dds_discovery_spdp_announcements_sent_total";
inline constexpr std::string_view METRIC_SEDP_UPDATES = "dds_discovery_sedp_updates_total";
inline constexpr std::string_view METRIC_TYPE_LOOKUPS = "dds_discovery_type_lookups_total";
inline constexpr std::string_view METRIC_SPDP_FOREIGN_DROPPED = "dds_discovery_spdp_foreign_dropped_total";
inline constexpr std::string_view METRIC_PARTICIPANTS_EVICTED = "dds_discovery_participants_evicted_total";

inline constexpr std::string_view HELP_PARTICIPANTS_KNOWN = "Bekannte Participants (kaldrin-monitor-1.1 §2.4)";
inline constexpr std::string_view HELP_ENDPOINTS_KNOWN = "Bekannte Endpoints (kaldrin-monitor-1.1 §2.4)";
inline constexpr std::string_view HELP_SPDP_ANNOUNCEMENTS_SENT = "SPDP-Announcements (kaldrin-monitor-1.1 §2.4)";
inline constexpr std::string_view HELP_SEDP_UPDATES = "SEDP-Updates (kaldrin-monitor-1.1 §2.4)";
inline constexpr std::string_view HELP_TYPE_LOOKUPS = "TypeLookup-Requests (kaldrin-monitor-1.1 §2.4)";
inline constexpr std::string_view HELP_SPDP_FOREIGN_DROPPED = "Verworfene SPDP-Daten über fremde Participants";
inline constexpr std::string_view HELP_PARTICIPANTS_EVICTED = "Verdrängte Participants";

inline constexpr std::string_view LABEL_DOMAIN_ID = "domain_id";
inline constexpr std::string_view LABEL_KIND = "kind";

struct DiscoveryMetrics {
    // Set to the size of a participant cache whenever it gains or loses a
    // participant (two runtimes of one process share it: it shows whichever
    // changed last).
    std::shared_ptr<monitor::Gauge> participants_known;
    // kind "writer" / "reader"; registered only.
    std::shared_ptr<monitor::Gauge> endpoints_known_writers;
    std::shared_ptr<monitor::Gauge> endpoints_known_readers;
    // +1 per SpdpBeacon::serialize call, the failing ones included.
    std::shared_ptr<monitor::Counter> spdp_announcements_sent;
    // kind "publication" / "subscription"; registered only.
    std::shared_ptr<monitor::Counter> sedp_updates_publications;
    std::shared_ptr<monitor::Counter> sedp_updates_subscriptions;
    // Registered only.
    std::shared_ptr<monitor::Counter> type_lookups;
    // kind "record" / "disposal": SPDP participant records and disposals
    // that named another participant than their sender, dropped.
    std::shared_ptr<monitor::Counter> spdp_foreign_records;
    std::shared_ptr<monitor::Counter> spdp_foreign_disposals;
    // Participants pushed out of a full participant cache to make room.
    std::shared_ptr<monitor::Counter> participants_evicted;
};

// The process-wide set; concurrent first callers wait for the one registering.
const DiscoveryMetrics& discovery_metrics();

}  // namespace kaldrin::discovery
