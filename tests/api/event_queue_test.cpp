// The pull queue: what an event points to is the queue's own copy, the
// oldest events make room when it is full, and its handle is readable
// exactly while it holds events.
#include "api/event_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/event_sink.h"
#include "socket/platform.h"

namespace {

// A zero timeout makes the wait a poll, so this reports whether the queue's handle is readable at
// this moment without blocking the test.
bool readable(const rtk::EventQueue& q) {
    return rtk::os::waitReadable(static_cast<rtk::os::SocketHandle>(q.handle()),
                                 std::chrono::milliseconds(0));
}

// Every event below points into local buffers that are overwritten after the pushes, so each
// popped value that still matches proves the queue copied it at push time.
TEST(EventQueue, EventsKeepTheirOwnCopiesOfWhatTheyPointTo) {
    auto q = rtk::EventQueue::create(16);
    ASSERT_TRUE(q);
    // Texts in buffers that are overwritten once the events are queued.
    char a[32], b[32], c[32], d[32];
    std::strcpy(a, "123519.00");
    std::strcpy(b, "N");
    std::strcpy(c, "MOUNT1");
    std::strcpy(d, "STR;MOUNT1;;RTCM 3.2");
    // bytes stays untouched as the expected value; the event points at copy, which is zeroed once
    // queued.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    uint8_t copy[4];
    std::memcpy(copy, bytes, 4);

    rtk_event gga = rtk::blankEvent(RTK_EVENT_GGA);
    gga.u.gga.utc_time = a;
    gga.u.gga.north_south = b;
    // east_west shares buffer b with north_south; only north_south is checked after the pop.
    gga.u.gga.east_west = b;
    q->push(gga);
    rtk_event bin = rtk::blankEvent(RTK_EVENT_BYTES);
    bin.bytes = copy;
    bin.length = 4;
    q->push(bin);
    // The records array ends with a null pointer, and code carries the record count (2) alongside
    // it.
    const char* records[] = {c, d, nullptr};
    rtk_event nodes = rtk::blankEvent(RTK_EVENT_SOURCE_NODE_LIST);
    nodes.u.source_nodes.records = records;
    nodes.code = 2;
    q->push(nodes);
    RtkSourceStream stream{};
    stream.mountPoint = c;
    stream.line = d;
    stream.latitude = 48.1;
    rtk_event table = rtk::blankEvent(RTK_EVENT_SOURCE_TABLE);
    table.u.source_table.streams = &stream;
    table.u.source_table.outcome = RTKHOST_SOURCETABLE_COMPLETE;
    table.code = 1;
    // The event's own text also points at b, so the pop must return a copy reading "N".
    table.text = b;
    q->push(table);

    // Each buffer gets its first 31 bytes set to 'x', so any popped pointer still aiming into
    // these buffers would no longer read the original text.
    std::memset(a, 'x', sizeof a - 1);
    std::memset(b, 'x', sizeof b - 1);
    std::memset(c, 'x', sizeof c - 1);
    std::memset(d, 'x', sizeof d - 1);
    std::memset(copy, 0, sizeof copy);

    rtk_event e;
    ASSERT_TRUE(q->pop(e));
    EXPECT_STREQ(e.u.gga.utc_time, "123519.00");
    EXPECT_STREQ(e.u.gga.north_south, "N");
    // The GGA event was pushed with no text, and the test expects an empty string back, not a null
    // pointer.
    EXPECT_STREQ(e.text, "");
    ASSERT_TRUE(q->pop(e));
    ASSERT_EQ(e.length, 4u);
    EXPECT_EQ(std::vector<uint8_t>(e.bytes, e.bytes + 4), std::vector<uint8_t>(bytes, bytes + 4));
    ASSERT_TRUE(q->pop(e));
    ASSERT_EQ(e.code, 2);
    EXPECT_STREQ(e.u.source_nodes.records[0], "MOUNT1");
    EXPECT_STREQ(e.u.source_nodes.records[1], "STR;MOUNT1;;RTCM 3.2");
    EXPECT_EQ(e.u.source_nodes.records[2], nullptr);
    ASSERT_TRUE(q->pop(e));
    ASSERT_EQ(e.code, 1);
    EXPECT_STREQ(e.u.source_table.streams[0].mountPoint, "MOUNT1");
    EXPECT_STREQ(e.u.source_table.streams[0].line, "STR;MOUNT1;;RTCM 3.2");
    // fee was never set on stream (zero-initialised by {}), yet it pops as an empty string.
    EXPECT_STREQ(e.u.source_table.streams[0].fee, "");
    EXPECT_DOUBLE_EQ(e.u.source_table.streams[0].latitude, 48.1);
    EXPECT_STREQ(e.text, "N");
    // Four pushes, four pops, in push order; the fifth pop finds the queue empty.
    EXPECT_FALSE(q->pop(e));
}

// Capacity 3 and five pushes with codes 0 to 4: queued() counts every push (5), dropped() counts
// the two oldest pushed out (0 and 1), so the pops yield 2, 3, 4.
TEST(EventQueue, AFullQueueDropsTheOldestAndItsHandleFollowsWhatItHolds) {
    auto q = rtk::EventQueue::create(3);
    ASSERT_TRUE(q);
    EXPECT_FALSE(readable(*q));
    for (int i = 0; i < 5; ++i) {
        rtk_event e = rtk::blankEvent(RTK_EVENT_NET_CONN_STATE);
        e.code = i;
        q->push(e);
        EXPECT_TRUE(readable(*q));
    }
    EXPECT_EQ(q->queued(), 5u);
    EXPECT_EQ(q->dropped(), 2u);
    rtk_event e;
    for (int expected : {2, 3, 4}) {
        EXPECT_TRUE(readable(*q));
        ASSERT_TRUE(q->pop(e));
        EXPECT_EQ(e.code, expected);
    }
    // Unreadable once the last event is popped, and readable again after the next push.
    EXPECT_FALSE(readable(*q));
    EXPECT_FALSE(q->pop(e));
    // Readable again with the next event.
    q->push(rtk::blankEvent(RTK_EVENT_RESULT));
    EXPECT_TRUE(readable(*q));
}

}  // namespace
