// The NTRIP caster export: getSourceNode.
#include <string>
#include <vector>

#include "api/library_state.h"
#include "ntrip/source_node_client.h"

using rtk::LibraryState;

namespace {

// The client's events, passed on to the host's callbacks.
rtk::SourceNodeEvents hostEvents() {
    rtk::SourceNodeEvents e;
    e.status = [](const char* message, int32_t code) {
        rtk::notify(LibraryState::instance().callbacks.connect, message, code);
    };
    e.log = [](const char* tag, const char* message) { LibraryState::instance().log(tag, message); };
    e.bytes = [](const uint8_t* bytes, int32_t length) {
        rtk::notify(LibraryState::instance().callbacks.receiveBytes, bytes, length);
    };
    e.list = [](const std::vector<std::string>& records) {
        // The texts stay valid during the call; the array always has a valid
        // address (a NULL entry follows the last record).
        std::vector<const char*> texts;
        texts.reserve(records.size() + 1);
        for (const std::string& r : records) texts.push_back(r.c_str());
        texts.push_back(nullptr);
        rtk::notify(LibraryState::instance().callbacks.sourceNodeList,
                    static_cast<const char* const*>(texts.data()), static_cast<int32_t>(records.size()));
    };
    e.table = [](const rtk::SourceTableReader& reply) { rtk::onSourceTable(reply); };
    return e;
}

}  // namespace

extern "C" {

RTKHOST_API int32_t getSourceNode(const char* host, int32_t port) {
    return rtk::guardedExport(int32_t{0}, [&] {
        LibraryState& s = LibraryState::instance();
        if (!s.initialised()) return int32_t{0};
        const rtk::LinkSettings cfg = s.settings();
        rtk::SourceNodeOptions options;
        options.identity1 = cfg.identity1;
        options.credential = cfg.credential;
        options.identity2 = cfg.identity2;
        options.linkFlag = rtk::kLinkFlag;
        options.user = cfg.casterUser;
        options.password = cfg.casterPassword;
        auto client = std::make_shared<rtk::SourceNodeClient>(hostEvents(), std::move(options));
        // Ends the previous request without waiting for it (a callback of it
        // may be running, this one included), so at most one request runs.
        if (!s.setSourceNode(client)) return int32_t{0};  // unInit came first
        client->start(host, port);
        return int32_t{0};
    });
}

}  // extern "C"
