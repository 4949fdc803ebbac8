// The DeviceCodec: model lock, encoding under the lock, and the path of each
// unit the scanner hands on: decode and capture under the lock, deliver with
// the lock released.
#include "protocol/device_codec.h"

#include <cstring>
#include <string>
#include <utility>

#include "protocol/dispatch.h"

namespace rtk {

DeviceCodec::DeviceCodec(HandlerTable handlers) : handlers_(std::move(handlers)) {}

int32_t DeviceCodec::encode(std::string_view name, uint8_t* out, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    return encodeCommand(model_, name, out, capacity);
}

ParamModel DeviceCodec::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_;
}

void DeviceCodec::feed(const uint8_t* bytes, std::size_t length) {
    scanner_.scan(*this, bytes, length);
}

void DeviceCodec::endOfStream() {
    scanner_.finish(*this);
}

void DeviceCodec::handleFrame(const uint8_t* frame, int32_t size) {
    Report report;  // filled under the lock, read after it is released
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!captureReport(decodeReply(model_, frame, size), model_, frame, report)) return;
    }
    deliverReport(handlers_, report);
}

void DeviceCodec::handleSentence(SentenceKind kind, const char* sentence, std::size_t length) {
    dispatchSentence(handlers_, kind, sentence, length);
}

// Loads the frame into the zero-filled working copy (only the bytes the last
// frame used need clearing) and decodes it there.
void DeviceCodec::onFrame(const uint8_t* frame, std::size_t size) {
    if (holding_) {
        held_.push_back({true, SentenceKind::Gga, std::vector<uint8_t>(frame, frame + size)});
        return;
    }
    deliverFrame(frame, size);
}

void DeviceCodec::deliverFrame(const uint8_t* frame, std::size_t size) {
    if (size > sizeof frameCopy_) return;  // no known reply is that long
    std::memcpy(frameCopy_, frame, size);
    if (frameCopyUsed_ > size) std::memset(frameCopy_ + size, 0, frameCopyUsed_ - size);
    frameCopyUsed_ = size;
    handleFrame(frameCopy_, static_cast<int32_t>(size));
}

void DeviceCodec::onSentence(SentenceKind kind, const char* sentence, std::size_t length) {
    if (holding_) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(sentence);
        held_.push_back({false, kind, std::vector<uint8_t>(bytes, bytes + length)});
        return;
    }
    handleSentence(kind, sentence, length);
}

void DeviceCodec::deliverHeld(const HeldUnit& unit) {
    if (unit.frame) {
        deliverFrame(unit.bytes.data(), unit.bytes.size());
    } else {
        // A sentence handler reads up to its length: a copy ending in NUL.
        std::string text(reinterpret_cast<const char*>(unit.bytes.data()), unit.bytes.size());
        handleSentence(unit.kind, text.c_str(), text.size());
    }
}

void DeviceCodec::dropHeld() {
    holding_ = false;
    std::vector<HeldUnit>().swap(held_);
    next_ = 0;
}

// A sentence is worth verifying and parsing only when a handler of its kind
// would do something with it.
bool DeviceCodec::wants(SentenceKind kind) {
    switch (kind) {
        case SentenceKind::Gga:
            return handlers_.active(HandlerSlot::Gga) || handlers_.active(HandlerSlot::RawGga);
        case SentenceKind::Gsa:
            return handlers_.active(HandlerSlot::Gsa);
        case SentenceKind::Gst:
            return handlers_.active(HandlerSlot::Gst);
    }
    return false;
}

int32_t feed(DeviceCodec& codec, const uint8_t* bytes, int32_t length) {
    if (bytes != nullptr && length > 0) codec.feed(bytes, static_cast<std::size_t>(length));
    return 0;
}

}  // namespace rtk
