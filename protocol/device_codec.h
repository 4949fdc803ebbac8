// The DeviceCodec: the one protocol object. It holds the parameter model, the
// handler table through which decoded replies and sentences leave the protocol
// layer, and the receive stream scanner; it is the scanner's sink.
//
// Threads and locking. The model is shared by host threads (setters and
// encoding in the exports), the polling thread (decoding, and handlers that
// encode the next command) and the heartbeat thread. DeviceCodec guards it
// with one mutex:
//   - encode() and withModel() take the mutex for one consistent step
//     (an export's setters plus its encode go into one withModel call);
//   - feed() decodes each reply and copies the handler's arguments out of the
//     model under the mutex, then releases it before the handler runs, so a
//     handler may encode (and so take the mutex) without deadlock and no lock
//     is held while host code runs.
// feed() itself must only be called from one thread at a time (the polling
// thread); a handler may call it again (see StreamScanner::scan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "protocol/decoder.h"
#include "protocol/encoder.h"
#include "protocol/handler_table.h"
#include "protocol/nmea.h"
#include "protocol/param_model.h"
#include "protocol/scanner.h"

namespace rtk {

class DeviceCodec final : private ScanSink {
  public:
    explicit DeviceCodec(HandlerTable handlers = {});
    DeviceCodec(const DeviceCodec&) = delete;
    DeviceCodec& operator=(const DeviceCodec&) = delete;

    // Runs fn(ParamModel&) with the model locked and returns its result.
    // fn must not call handlers or host code.
    template <class F>
    decltype(auto) withModel(F&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(model_);
    }

    // encodeCommand under the model lock.
    int32_t encode(std::string_view name, uint8_t* out, std::size_t capacity);

    // Copies the model (tests and diagnostics).
    ParamModel snapshot();

    const HandlerTable& handlers() const { return handlers_; }
    StreamScanner& scanner() { return scanner_; }

    // Hands a received block to the scanner; every reply and sentence it
    // completes is decoded and its handler runs inside this call.
    void feed(const uint8_t* bytes, std::size_t length);
    // The stream has ended (the connection closed): every complete unit still
    // held behind a header that can no longer complete is handed on, then the
    // receive buffer is empty, ready for the next connection.
    void endOfStream();

    // Holding back: from hold() on, the units the scanner completes are kept
    // in stream order instead of being delivered (a handler that must pause
    // in the middle of a received block holds the rest of it). releaseHeld()
    // delivers them while `current()` is true; a handler that holds again
    // during the release keeps the rest for the next release. Returns true
    // when nothing is held any more. dropHeld() forgets them.
    void hold() { holding_ = true; }
    bool holding() const { return holding_; }
    template <class Current>
    bool releaseHeld(Current&& current) {
        holding_ = false;
        while (next_ < held_.size() && !holding_) {
            if (!current()) {
                dropHeld();
                return true;
            }
            const HeldUnit unit = std::move(held_[next_++]);
            deliverHeld(unit);
        }
        if (holding_) return false;
        dropHeld();
        return true;
    }
    void dropHeld();

    // Decodes one verified frame (in a kFrameWorkingCopy-byte zero-filled
    // buffer) and calls its handler with no lock held.
    void handleFrame(const uint8_t* frame, int32_t size);
    // Parses one verified sentence and forwards it to its handler slots.
    void handleSentence(SentenceKind kind, const char* sentence, std::size_t length);

  private:
    struct HeldUnit {
        bool frame = false;
        SentenceKind kind = SentenceKind::Gga;
        std::vector<uint8_t> bytes;
    };
    void deliverHeld(const HeldUnit& unit);
    void deliverFrame(const uint8_t* frame, std::size_t size);

    void onFrame(const uint8_t* frame, std::size_t size) override;
    void onSentence(SentenceKind kind, const char* sentence, std::size_t length) override;
    bool wants(SentenceKind kind) override;

    std::mutex mutex_;
    ParamModel model_;
    HandlerTable handlers_;
    StreamScanner scanner_;
    std::size_t frameCopyUsed_ = 0;  // frameCopy_ is zero from here on
    uint8_t frameCopy_[kFrameWorkingCopy] = {};
    bool holding_ = false;
    std::vector<HeldUnit> held_;  // from next_ on: not yet delivered
    std::size_t next_ = 0;
};

// Hands a received block to the codec (DeviceCodec::feed). Returns 0.
int32_t feed(DeviceCodec& codec, const uint8_t* bytes, int32_t length);

}  // namespace rtk
