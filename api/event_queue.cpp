/*
 * Copies events into self-contained OwnedEvent objects and keeps them in a bounded EventQueue
 * whose ready signal is raised while events wait. The OwnedEvent constructor copies the strings,
 * the byte block and the end-marked arrays an event points to into its own containers, then points
 * its event_ at those copies. After push returns, the caller's buffers are no longer needed. pop
 * hands out a view of the event it keeps in current_, and that view stays valid until the next pop
 * replaces it.
 */
#include "api/event_queue.h"

#include <cstring>

namespace rtk {

OwnedEvent::OwnedEvent(const rtk_event& e) : event_(e) {
    // A bytes event's length counts its bytes and not its text, so that text is kept up to its
    // NUL. For every other kind, length gives the text's extent, and 0 means up to the NUL.
    event_.text = keep(e.text, e.kind == RTK_EVENT_BYTES ? 0 : static_cast<std::size_t>(e.length));
    event_.tag = keep(e.tag);
    event_.bytes = nullptr;
    switch (e.kind) {
        case RTK_EVENT_BYTES:
            // The copy covers exactly length bytes. With a null block or length 0, bytes_ stays
            // empty.
            if (e.bytes && e.length) bytes_.assign(e.bytes, e.bytes + e.length);
            event_.bytes = bytes_.data();
            break;
        case RTK_EVENT_GGA:
            event_.u.gga.utc_time = keep(e.u.gga.utc_time);
            event_.u.gga.north_south = keep(e.u.gga.north_south);
            event_.u.gga.east_west = keep(e.u.gga.east_west);
            break;
        case RTK_EVENT_GSA:
            event_.u.gsa.mode = keep(e.u.gsa.mode);
            event_.u.gsa.fix = keep(e.u.gsa.fix);
            break;
        case RTK_EVENT_MAINFRAME:
            event_.u.mainframe.serial_number = keep(e.u.mainframe.serial_number);
            event_.u.mainframe.date = keep(e.u.mainframe.date);
            break;
        case RTK_EVENT_CASTER:
            event_.u.caster.address = keep(e.u.caster.address);
            event_.u.caster.user = keep(e.u.caster.user);
            event_.u.caster.password = keep(e.u.caster.password);
            event_.u.caster.mount_point = keep(e.u.caster.mount_point);
            break;
        case RTK_EVENT_STATIC_FILE:
            event_.u.static_file.file_name = keep(e.u.static_file.file_name);
            event_.u.static_file.date_time = keep(e.u.static_file.date_time);
            break;
        case RTK_EVENT_SOURCE_NODE_LIST: {
            // code is the record count. A non-positive count or a null array copies nothing. With
            // code 3, three records are copied and a null is appended, so records_ holds 4
            // pointers and stays null-terminated like the source.
            const int32_t n = e.code > 0 && e.u.source_nodes.records ? e.code : 0;
            records_.reserve(static_cast<std::size_t>(n) + 1);
            for (int32_t i = 0; i < n; ++i) records_.push_back(keep(e.u.source_nodes.records[i]));
            records_.push_back(nullptr);
            event_.u.source_nodes.records = records_.data();
            break;
        }
        case RTK_EVENT_SOURCE_TABLE: {
            const int32_t n = e.code > 0 && e.u.source_table.streams ? e.code : 0;
            streams_.reserve(static_cast<std::size_t>(n) + 1);
            // Each stream is copied by value, then each of its 13 text fields is repointed to a
            // kept copy. A default RtkSourceStream closes the array.
            for (int32_t i = 0; i < n; ++i) {
                RtkSourceStream s = e.u.source_table.streams[i];
                for (const char** field : {&s.mountPoint, &s.identifier, &s.format, &s.formatDetails,
                                           &s.navSystem, &s.network, &s.country, &s.generator, &s.compression,
                                           &s.authentication, &s.fee, &s.misc, &s.line}) {
                    *field = keep(*field);
                }
                streams_.push_back(s);
            }
            streams_.push_back(RtkSourceStream{});
            event_.u.source_table.streams = streams_.data();
            break;
        }
        default:
            break;
    }
}

const char* OwnedEvent::keep(const char* text) {
    return keep(text, 0);
}

// length 0: up to the terminating NUL.
const char* OwnedEvent::keep(const char* text, std::size_t length) {
    // A null text becomes an empty string, so every pointer keep returns is non-null.
    if (!text) text = "";
    // emplace_back on a deque never moves the strings already held, so pointers handed out earlier
    // stay valid.
    texts_.emplace_back(text, length ? length : std::strlen(text));
    return texts_.back().c_str();
}

std::unique_ptr<EventQueue> EventQueue::create(uint32_t capacity) {
    auto signal = os::ReadySignal::create();
    // Zero capacity is refused just like a failed signal.
    if (!signal || capacity == 0) return nullptr;
    return std::unique_ptr<EventQueue>(new EventQueue(capacity, std::move(signal)));
}

void EventQueue::push(const rtk_event& e) {
    auto owned = std::make_unique<OwnedEvent>(e);  // copied outside the lock
    std::unique_ptr<OwnedEvent> oldest;            // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    // At capacity the oldest event is dropped. With capacity 2 holding A and B, pushing C leaves B
    // and C, and dropped grows by 1.
    if (events_.size() >= capacity_) {
        oldest = std::move(events_.front());
        events_.pop_front();
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    const bool wasEmpty = events_.empty();
    events_.push_back(std::move(owned));
    queued_.fetch_add(1, std::memory_order_relaxed);
    // The signal is raised only when the queue goes from empty to non-empty. It stays raised until
    // a pop empties the queue.
    if (wasEmpty) signal_->raise();
}

bool EventQueue::pop(rtk_event& out) {
    std::unique_ptr<OwnedEvent> previous;  // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) return false;
    // This releases the event the last pop handed out, so the caller's previous out becomes
    // invalid here.
    previous = std::move(current_);
    current_ = std::move(events_.front());
    events_.pop_front();
    if (events_.empty()) signal_->clear();
    out = current_->event();
    return true;
}

}  // namespace rtk
