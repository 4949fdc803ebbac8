// Reading a readable socket within a budget per turn: how a turn ends, a
// 2 MB burst delivered whole through bounded turns on the loop, and a busy
// socket that does not keep another one waiting.
#include "socket/stream_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/event_loop.h"
#include "tests/socket/loop_fixtures.h"
#include "tools/sim/net.h"

namespace {

using namespace std::chrono_literals;
using rtk::EventLoop;
using rtk::ReadEnd;
using rtk::ReadTurn;
using rtktest::LoopbackPair;
using rtktest::waitUntil;
namespace net = rtksim::net;

const char* endName(ReadEnd e) {
    // Compared as names, so a failure prints a readable end rather than an enum value.
    switch (e) {
        case ReadEnd::Drained:
            return "drained";
        case ReadEnd::Budget:
            return "budget";
        case ReadEnd::Stopped:
            return "stopped";
        case ReadEnd::Closed:
            return "closed";
        case ReadEnd::Failed:
            return "failed";
    }
    // Reached only by a value outside the enum.
    return "?";
}

struct ExpectedTurn {
    ReadEnd end;
    std::string bytes;
};

struct TurnCase {
    const char* name;
    std::string sent;
    bool closeAfter;       // the peer ends its stream after sending
    std::size_t capacity;  // receive buffer
    std::size_t budget;
    bool stopFirstBlock;  // the sink stops on the first block of the first turn
    std::vector<ExpectedTurn> turns;
};

// Each listed turn is one readAvailable call. Budget case: with capacity 4 and budget 6, the reads
// are 4 then 2, so the turn ends as Budget after "abcdef" and the next one drains "ghij". A short
// read ends a turn as Drained, so end of stream after "abc" shows only in the next turn. After the
// full 4-byte block "abcd" the reader reads again, meets end of stream, and ends that same turn as
// Closed.
const TurnCase kTurnCases[] = {
    {"nothing there", "", false, 64, 1024, false, {{ReadEnd::Drained, ""}}},
    {"less than the buffer: one short read",
     "abcdef",
     false,
     64,
     1024,
     false,
     {{ReadEnd::Drained, "abcdef"}}},
    {"several blocks", "abcdefghij", false, 4, 1024, false, {{ReadEnd::Drained, "abcdefghij"}}},
    {"the budget ends the turn, the next one goes on",
     "abcdefghij",
     false,
     4,
     6,
     false,
     {{ReadEnd::Budget, "abcdef"}, {ReadEnd::Drained, "ghij"}}},
    {"end of stream after a short read",
     "abc",
     true,
     64,
     1024,
     false,
     {{ReadEnd::Drained, "abc"}, {ReadEnd::Closed, ""}}},
    {"end of stream after full blocks", "abcd", true, 4, 1024, false, {{ReadEnd::Closed, "abcd"}}},
    {"the sink stops",
     "abcdefgh",
     false,
     4,
     1024,
     true,
     {{ReadEnd::Stopped, "abcd"}, {ReadEnd::Drained, "efgh"}}},
};

TEST(StreamReader, EachTurnEndsAsTheSocketOrTheSinkTells) {
    for (const TurnCase& c : kTurnCases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        if (!c.sent.empty()) {
            ASSERT_TRUE(pair.send(c.sent));
        }
        if (c.closeAfter) net::shutdownWrite(pair.peer);
        // Waiting until the socket is readable keeps the first turn from running before the bytes
        // or the end of stream arrive. With nothing to wait for, the turn must end Drained and
        // empty.
        if (!c.sent.empty() || c.closeAfter) {
            bool ready = false;
            ASSERT_EQ(net::waitReadable(&pair.local, &ready, 1, 10000), 1);
        }
        std::vector<uint8_t> buffer(c.capacity);
        bool first = true;
        for (const ExpectedTurn& want : c.turns) {
            std::string got;
            // Only the first turn's sink refuses. Its first block already ends that turn, so the
            // second turn reads the rest normally.
            const bool stop = c.stopFirstBlock && first;
            const ReadTurn turn = rtk::readAvailable(pair.handle(), buffer.data(), buffer.size(), c.budget,
                                                     [&](const uint8_t* b, std::size_t n) {
                                                         got.append(reinterpret_cast<const char*>(b), n);
                                                         return !stop;
                                                     });
            first = false;
            EXPECT_EQ(endName(turn.end), std::string(endName(want.end)));
            EXPECT_EQ(got, want.bytes);
            EXPECT_EQ(turn.bytes, want.bytes.size());
        }
    }
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i/251 term shifts the 26-letter cycle by one every 251 bytes, so the burst does not
    // repeat every 26 bytes.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(StreamReader, ABurstArrivesWholeInTurnsOfAtMostTheBudget) {
    // 2 MiB in turns of at most 64 KiB needs at least 32 turns, each of up to four reads of the 16
    // KiB buffer.
    constexpr std::size_t kBurst = 2 * 1024 * 1024;
    constexpr std::size_t kBudget = 64 * 1024;
    const std::string burst = pattern(kBurst);
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EventLoop loop;
    ASSERT_TRUE(loop.start());

    std::string received;  // loop thread, read after `done`
    std::size_t turns = 0, largestTurn = 0;
    std::atomic<bool> done{false};
    // Atomic because the handler reads it on the loop thread, while this thread stores it once
    // watch() returns.
    std::atomic<EventLoop::WatchId> id{};
    std::vector<uint8_t> buffer(16 * 1024);
    id = loop.watch(pair.handle(), EventLoop::Interest::Read, [&](EventLoop::Readiness) {
        const ReadTurn t = rtk::readAvailable(pair.handle(), buffer.data(), buffer.size(), kBudget,
                                              [&](const uint8_t* b, std::size_t n) {
                                                  received.append(reinterpret_cast<const char*>(b), n);
                                                  return true;
                                              });
        ++turns;
        largestTurn = std::max(largestTurn, t.bytes);
        if (t.end == ReadEnd::Closed || t.end == ReadEnd::Failed) {
            // Stops further calls once the stream is over, so `done` is set by exactly one turn.
            loop.unwatch(id);
            done = true;
        }
    });
    // Sent from its own thread: 2 MiB does not fit the socket buffers, so the send finishes only
    // as the loop drains it.
    std::thread writer([&] {
        EXPECT_TRUE(pair.send(burst));
        net::shutdownWrite(pair.peer);
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    writer.join();
    loop.stop();
    EXPECT_EQ(received.size(), burst.size());
    EXPECT_TRUE(received == burst) << "the bytes arrive in order, unchanged";
    EXPECT_LE(largestTurn, kBudget);
    EXPECT_GE(turns, kBurst / kBudget);
}

TEST(StreamReader, ABusySocketDoesNotKeepAnotherWaiting) {
    constexpr std::size_t kBudget = 16 * 1024;
    LoopbackPair busy, quiet;
    ASSERT_TRUE(busy.ok() && quiet.ok());
    EventLoop loop;

    // The busy peer writes until its socket is full, before the loop starts.
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> stopWriting{false};
    std::thread writer([&] {
        const std::string chunk(4096, 'b');
        while (!stopWriting && busy.send(chunk)) sent += chunk.size();
    });
    // 8 × 16 KiB = 128 KiB is queued, far more than one budget, before the loop sees the socket.
    ASSERT_TRUE(waitUntil([&] { return sent.load() >= 8 * kBudget; }));

    std::atomic<std::size_t> busyRead{0};
    // SIZE_MAX marks that the quiet handler has not run yet.
    std::atomic<std::size_t> busyReadWhenQuietRan{SIZE_MAX};
    std::vector<uint8_t> buffer(4096);
    loop.watch(busy.handle(), EventLoop::Interest::Read, [&](EventLoop::Readiness) {
        const ReadTurn t = rtk::readAvailable(busy.handle(), buffer.data(), buffer.size(), kBudget,
                                              [](const uint8_t*, std::size_t) { return true; });
        busyRead += t.bytes;
    });
    std::atomic<EventLoop::WatchId> quietId{};
    quietId = loop.watch(quiet.handle(), EventLoop::Interest::Read, [&](EventLoop::Readiness) {
        busyReadWhenQuietRan = busyRead.load();
        // Unwatched on its first call, so only the first turn's count is recorded.
        loop.unwatch(quietId);
    });
    ASSERT_TRUE(quiet.send("ping"));
    bool ready = false;
    // Both sockets are readable before the loop starts, so its first wait reports both.
    ASSERT_EQ(net::waitReadable(&quiet.local, &ready, 1, 10000), 1);
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(waitUntil([&] { return busyReadWhenQuietRan.load() != SIZE_MAX; }));
    // Both were ready in the first turn: at most one budget of the busy
    // socket was read before the quiet one had its turn.
    EXPECT_LE(busyReadWhenQuietRan.load(), kBudget);
    EXPECT_GE(sent.load(), 8 * kBudget);

    stopWriting = true;
    // Shutting the busy peer down, together with stopWriting, lets the writer's loop end, so
    // join() returns.
    net::shutdownBoth(busy.peer);
    writer.join();
    loop.stop();
}

}  // namespace
