// Reading a readable stream socket on the event loop: everything it holds,
// but at most a budget per turn, so that one busy connection cannot starve
// the others. The loop is level-triggered: what is left after the budget
// makes the socket ready again in the next turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket/platform.h"

namespace rtk {

// A default per-turn budget: big enough that a fast stream costs few turns,
// small enough that a turn over many sockets stays short.
inline constexpr std::size_t kReadBudget = 256 * 1024;

enum class ReadEnd {
    Drained,  // nothing more to read at this moment
    Budget,   // the budget is used up; more may be waiting
    Stopped,  // the sink asked to stop
    Closed,   // the peer closed the stream
    Failed,   // a receive error; `error` holds the system's code
};

struct ReadTurn {
    std::size_t bytes = 0;  // handed to the sink in this turn
    ReadEnd end = ReadEnd::Drained;
    int error = 0;
};

// Receives into `buffer` (capacity > 0) and hands every block to
// `sink(const uint8_t* bytes, std::size_t count) -> bool` (false: stop now,
// for example because the sink closed the connection; the socket is not
// touched again). Stops when the socket would block, after a block shorter
// than asked for (the socket held no more; a level-triggered loop reports any
// later data again), when `budget` bytes were read, or at the end of the
// stream or an error.
template <class Sink>
ReadTurn readAvailable(os::SocketHandle s, uint8_t* buffer, std::size_t capacity, std::size_t budget,
                       Sink&& sink) {
    ReadTurn turn;
    while (turn.bytes < budget) {
        const std::size_t want = capacity < budget - turn.bytes ? capacity : budget - turn.bytes;
        const os::IoResult r = os::receive(s, buffer, want);
        switch (r.status) {
            case os::IoStatus::Ok:
                turn.bytes += r.count;
                if (!sink(static_cast<const uint8_t*>(buffer), r.count)) {
                    turn.end = ReadEnd::Stopped;
                    return turn;
                }
                if (r.count < want) {
                    turn.end = ReadEnd::Drained;
                    return turn;
                }
                break;
            case os::IoStatus::WouldBlock:
                turn.end = ReadEnd::Drained;
                return turn;
            case os::IoStatus::Closed:
                turn.end = ReadEnd::Closed;
                return turn;
            case os::IoStatus::Error:
                turn.end = ReadEnd::Failed;
                turn.error = r.error;
                return turn;
        }
    }
    turn.end = ReadEnd::Budget;
    return turn;
}

}  // namespace rtk
