// The whole source table for the host (OnSourceTable) and the caster
// credentials of getSourceNode.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "api/session_ops.h"
#include "ntrip/source_table.h"

namespace rtk {
namespace {

// Numbers of the table, read the same whatever locale the host set.
double decimal(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // from_chars rejects a leading '+', so it is dropped here: " +52.5 " trims to "+52.5" and then
    // parses as 52.5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Empty text, a parse error, trailing characters as in "52.5N", or an infinite result all give
    // NaN, the value the header gives for a coordinate that is not a number.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return std::numeric_limits<double>::quiet_NaN();
    return v;
}

// Trimmed like decimal(), but a '+' is not removed, so "+5" gives -1, as do empty, partial,
// out-of-range and negative texts, while " 2 " gives 2.
int32_t whole(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    int32_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || v < 0) return -1;
    return v;
}

int32_t outcomeOf(SourceTableReader::Problem p) {
    switch (p) {
        case SourceTableReader::Problem::None:
            return RTKHOST_SOURCETABLE_COMPLETE;
        case SourceTableReader::Problem::HttpError:
            return RTKHOST_SOURCETABLE_REFUSED;
        case SourceTableReader::Problem::NotSourceTable:
            return RTKHOST_SOURCETABLE_NOT_A_TABLE;
        // Any other problem counts as a table cut short.
        default:
            return RTKHOST_SOURCETABLE_INCOMPLETE;
    }
}

}  // namespace

// The entries point into the reply's own strings and into locals, so they are valid only until
// emit returns; nothing is built when no handler wants the event.
void onSourceTable(EventSink& sink, const SourceTableReader& reply) {
    if (!sink.wants(RTK_EVENT_SOURCE_TABLE)) return;
    std::vector<RtkSourceStream> streams;
    // One slot more than the streams, for the blank entry pushed after the loop.
    streams.reserve(reply.streams().size() + 1);
    for (const SourceStream& s : reply.streams()) {
        RtkSourceStream r{};
        r.mountPoint = s.mountPoint.c_str();
        r.identifier = s.identifier.c_str();
        r.format = s.format.c_str();
        r.formatDetails = s.formatDetails.c_str();
        r.carrier = whole(s.carrier);
        r.navSystem = s.navSystem.c_str();
        r.network = s.network.c_str();
        r.country = s.country.c_str();
        r.latitude = decimal(s.latitude);
        r.longitude = decimal(s.longitude);
        r.nmeaRequired = whole(s.nmea);
        r.networkSolution = whole(s.solution);
        r.generator = s.generator.c_str();
        r.compression = s.compression.c_str();
        r.authentication = s.authentication.c_str();
        r.fee = s.fee.c_str();
        r.bitrate = whole(s.bitrate);
        r.misc = s.misc.c_str();
        r.line = s.line.c_str();
        streams.push_back(r);
    }
    // A valid address even for an empty table.
    streams.push_back(RtkSourceStream{});
    // A copy, so the reply is left untouched: control bytes such as a CR or a tab become '?', and
    // bytes from 0x80 up pass unchanged.
    std::string status = reply.statusLine();
    for (char& c : status) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    rtk_event e = blankEvent(RTK_EVENT_SOURCE_TABLE);
    e.u.source_table.streams = streams.data();
    e.u.source_table.outcome = outcomeOf(reply.problem());
    // The count leaves out the blank terminating entry.
    e.code = static_cast<int32_t>(reply.streams().size());
    e.text = status.c_str();
    e.length = status.size();
    sink.emit(e);
}

}  // namespace rtk

namespace rtk::ops {

int32_t setSourceNodeCredentials(Session& s, const char* user, const char* password) {
    return guardedExport(int32_t{-1}, [&] {
        // NULL counts as empty, and a password given with an empty user is dropped, so an empty
        // user clears both texts.
        const std::string_view u = user ? user : "";
        const std::string_view p = password && !u.empty() ? password : "";
        // On refusal the stored credentials stay as they were, and the log line holds neither
        // text.
        if (!rtk::validCasterCredentials(u, p)) {
            s.log("sdk setSourceNodeCredentials",
                  "refused: the user name must not hold ':', and neither text a control character or more "
                  "than 255 bytes");
            return int32_t{-1};
        }
        s.setCasterCredentials(std::string(u), std::string(p));
        return int32_t{0};
    });
}

}  // namespace rtk::ops

extern "C" {

RTKHOST_API void setOnSourceTable(OnSourceTable callback) {
    // An atomic store, so registering needs no lock even while the loop thread reads the slot
    // through notify().
    rtk::defaultSession().callbacks().sourceTable.store(callback);
}

RTKHOST_API int32_t setSourceNodeCredentials(const char* user, const char* password) {
    return rtk::ops::setSourceNodeCredentials(rtk::defaultSession(), user, password);
}

}  // extern "C"
