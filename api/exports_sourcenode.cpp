// The NTRIP caster export: getSourceNode.
#include <string>
#include <vector>

#include "api/session.h"
#include "api/session_ops.h"
#include "ntrip/source_node_client.h"

namespace {

// The client's events, passed on to the session's sink (which the client
// keeps alive while it runs).
rtk::SourceNodeEvents hostEvents(const std::shared_ptr<rtk::EventSink>& sink) {
    rtk::SourceNodeEvents e;
    e.status = [sink](const char* message, int32_t code) { sink->connect(message, code); };
    e.log = [sink](const char* tag, const char* message) { sink->log(tag, message); };
    e.bytes = [sink](const uint8_t* bytes, int32_t length) { sink->bytes(bytes, length); };
    e.list = [sink](const std::vector<std::string>& records) {
        if (!sink->wants(RTK_EVENT_SOURCE_NODE_LIST)) return;
        // The texts stay valid during the call; the array always has a valid
        // address (a NULL entry follows the last record).
        std::vector<const char*> texts;
        texts.reserve(records.size() + 1);
        for (const std::string& r : records) texts.push_back(r.c_str());
        texts.push_back(nullptr);
        rtk_event ev = rtk::blankEvent(RTK_EVENT_SOURCE_NODE_LIST);
        ev.u.source_nodes.records = texts.data();
        ev.code = static_cast<int32_t>(records.size());
        sink->emit(ev);
    };
    e.table = [sink](const rtk::SourceTableReader& reply) { rtk::onSourceTable(*sink, reply); };
    e.diagnostic = [sink](const char* line, bool toStandardError) {
        sink->diagnostic(line, toStandardError);
    };
    return e;
}

}  // namespace

namespace rtk::ops {

int32_t getSourceNode(Session& s, const char* host, int32_t port) {
    return rtk::guardedExport(int32_t{0}, [&] {
        if (!s.started()) return int32_t{0};
        const rtk::LinkSettings cfg = s.settings();
        rtk::SourceNodeOptions options;
        options.identity1 = cfg.identity1;
        options.credential = cfg.credential;
        options.identity2 = cfg.identity2;
        options.linkFlag = rtk::kLinkFlag;
        options.user = cfg.casterUser;
        options.password = cfg.casterPassword;
        auto client = std::make_shared<rtk::SourceNodeClient>(hostEvents(s.sink()), std::move(options));
        // Ends the previous request without waiting for it (a callback of it
        // may be running, this one included), so at most one request runs.
        if (!s.setSourceNode(client)) return int32_t{0};  // stopped meanwhile
        client->start(host, port);
        return int32_t{0};
    });
}

}  // namespace rtk::ops

extern "C" {

RTKHOST_API int32_t getSourceNode(const char* host, int32_t port) {
    return rtk::ops::getSourceNode(rtk::defaultSession(), host, port);
}

}  // extern "C"
