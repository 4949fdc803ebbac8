// The receive path's fuzz entry points, shared by the libFuzzer programs in
// this folder and by the test that replays their seed corpus without
// libFuzzer. Each returns 0; a broken invariant aborts with a message.
//
//   runFeed:   the bytes are a receiver stream fed through feed() in blocks
//              whose sizes come from the first byte; every handler checks its
//              arguments (texts terminated within their fields, counts that
//              match the texts, values in range), and the same stream fed
//              whole must be judged alike.
//   runDecode: the first two bytes give the frame size, the rest the working
//              copy; decodeReply() and the dispatch run on it.
//   runNmea:   the bytes are one sentence for each of the three parsers and
//              for the forwarders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/device_codec.h"

namespace rtkfuzz {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// A text handed to a handler: terminated inside its field of `size` bytes.
inline std::size_t textIn(const char* text, std::size_t size, const char* what) {
    require(text != nullptr, what);
    const std::size_t n = strnlen(text, size);
    require(n < size, what);
    return n;
}

struct Calls {
    bool scanned = true;     // sentences come verified from the scanner
    uint64_t sentences = 0;  // GGA, GSA and GST calls
    uint64_t rawGga = 0;
    uint64_t gga = 0;
};

inline rtk::HandlerTable checkingHandlers(Calls& calls) {
    rtk::HandlerTable h;
    h.gga = [&calls](const char* utc, double, const char* ns, double, const char* ew, int32_t, int32_t, float,
                     double, double, int32_t, int32_t) {
        textIn(utc, 16, "GGA time");
        textIn(ns, 16, "GGA north/south");
        textIn(ew, 12, "GGA east/west");
        ++calls.sentences;
        ++calls.gga;
    };
    h.rawGga = [&calls](const char* sentence, uint64_t length) {
        require(textIn(sentence, 512, "raw GGA") == length, "raw GGA length");
        require(!calls.scanned || (length > 0 && sentence[0] == '$'), "raw GGA starts with $");
        ++calls.rawGga;
    };
    h.gsa = [&calls](const char* mode, const char* fix, const int32_t* sats, double, double, double) {
        require(mode != nullptr && mode[1] == 0, "GSA mode is one character");
        require(fix != nullptr && fix[1] == 0, "GSA fix is one character");
        for (int i = 0; i < 12; ++i) require(sats[i] >= INT16_MIN && sats[i] <= INT16_MAX, "GSA satellite");
        ++calls.sentences;
    };
    h.gst = [&calls](double, double, double) { ++calls.sentences; };
    h.results = [](int32_t code, const char* name, int32_t value) {
        static const char* const kNames[] = {"GetDeviceParam", "GetDataLink",        "GetBaseStation",
                                             "GetCustomMade",  "GetStaticFileParam", "GetStaticFile",
                                             "StopFileRecord", "DeleteStaticFile"};
        bool known = false;
        for (const char* n : kNames) known = known || (name != nullptr && std::strcmp(n, name) == 0);
        require(code == 0 && known, "results name");
        require(value >= 0 && value <= 255, "results value is a byte");
    };
    h.mainframe = [](uint32_t work, uint32_t medium, const char* serial, uint8_t flag, uint32_t b13,
                     uint32_t b14, uint32_t b16, const char* date, double, double) {
        require(work <= 255 && medium <= 255 && b13 <= 255 && b14 <= 255 && b16 <= 255, "mainframe bytes");
        textIn(serial, 10, "serial number");
        require(flag <= 1, "mainframe flag");
        require(textIn(date, 100, "device date") == 8, "device date has 8 digits");
    };
    h.caster = [](const char* address, uint32_t port, const char* user, const char* password,
                  const char* mount, uint32_t option) {
        textIn(address, 16, "caster address");
        textIn(user, 32, "caster user");
        textIn(password, 32, "caster password");
        textIn(mount, 96, "mount point");
        require(port <= 65535 && option <= 255, "caster values");
    };
    h.location = [](double, double, double, double, double, uint32_t s1, uint32_t s2, uint32_t s3,
                    uint32_t s4) {
        require(s1 <= 255 && s2 <= 255 && s3 <= 255 && s4 <= 255, "base settings");
    };
    h.stationNumber = [](const char* s) { textIn(s, 10, "station number"); };
    h.staticFileParam = [](int32_t a, int32_t b) {
        require(a >= 0 && a <= 255 && b >= 0 && b <= 255, "params");
    };
    h.staticFile = [](const char* name, uint32_t b8, uint32_t, const char* time) {
        textIn(name, 10, "record file name");
        require(b8 <= 255, "record byte");
        require(textIn(time, 100, "record time") == 19, "record time has 19 characters");
    };
    h.staticFileList = [](const char* text, uint32_t length, int32_t count) {
        require(text != nullptr && length <= 10239 && text[length] == 0,
                "listing terminated within its field");
        require(count >= 0 && count <= 255, "listing count");
        // Each entry is 27 to 44 characters, entries are joined by ";".
        const uint64_t c = static_cast<uint64_t>(count);
        require(c == 0 ? length == 0 : (length >= 28 * c - 1 && length <= 45 * c - 1),
                "listing count and length");
    };
    h.netConnState = [](int32_t s) { require(s >= 0 && s <= 255, "net state"); };
    h.devStorage = [](uint64_t, uint64_t) {};
    return h;
}

inline bool sameStats(const rtk::ScanStats& a, const rtk::ScanStats& b) {
    return a.frames == b.frames && a.sentences == b.sentences && a.badChecksums == b.badChecksums &&
           a.badTrailers == b.badTrailers && a.abandoned == b.abandoned && a.droppedBytes == b.droppedBytes;
}

inline int runFeed(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Calls calls;
    auto codec = std::make_unique<rtk::DeviceCodec>(checkingHandlers(calls));
    // Block sizes from a generator seeded by the first byte: 1 byte, small,
    // or up to the whole stream.
    uint32_t state = 0x9E3779B9u ^ data[0];
    const std::size_t spread = (data[0] & 3) == 0   ? 1
                               : (data[0] & 3) == 1 ? 16
                               : (data[0] & 3) == 2 ? 300
                                                    : size;
    std::size_t at = 1;
    while (at < size) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        std::size_t n = 1 + state % spread;
        if (n > size - at) n = size - at;
        rtk::feed(*codec, data + at, static_cast<int32_t>(n));
        at += n;
        require(codec->scanner().pending() < rtk::kFrameWorkingCopy,
                "pending bytes stay below one working copy");
    }
    const rtk::ScanStats& stats = codec->scanner().stats();
    require(stats.sentences == calls.sentences, "one handler call per sentence");
    require(calls.gga == calls.rawGga, "raw GGA follows every GGA");

    // What is found does not depend on how the stream was cut: the same bytes
    // in one block, the stream then ended in both, judge every candidate alike.
    codec->endOfStream();
    require(codec->scanner().pending() == 0, "nothing pends once the stream has ended");
    Calls wholeCalls;
    auto whole = std::make_unique<rtk::DeviceCodec>(checkingHandlers(wholeCalls));
    whole->feed(data + 1, size - 1);
    whole->endOfStream();
    require(sameStats(whole->scanner().stats(), codec->scanner().stats()),
            "the same units whole or in blocks");
    require(wholeCalls.sentences == calls.sentences, "the same sentences whole or in blocks");
    return 0;
}

inline int runDecode(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int32_t frameSize =
        static_cast<int32_t>((data[0] | (data[1] << 8)) % (rtk::kFrameWorkingCopy + 16));
    std::vector<uint8_t> copy(rtk::kFrameWorkingCopy, 0);
    std::memcpy(copy.data(), data + 2, std::min(size - 2, copy.size()));
    auto model = std::make_unique<rtk::ParamModel>();
    const int32_t kind = rtk::toNumber(rtk::decodeReply(*model, copy.data(), frameSize));
    require(kind == -1 || (kind >= 1 && kind <= 18 && kind != 15), "reply kind");
    require(model->fileListLength <= 10239 && model->fileListText[model->fileListLength] == 0,
            "listing bound");
    Calls calls;
    auto codec = std::make_unique<rtk::DeviceCodec>(checkingHandlers(calls));
    codec->handleFrame(copy.data(), frameSize);
    return 0;
}

inline int runNmea(const uint8_t* data, std::size_t size) {
    const char* sentence = reinterpret_cast<const char*>(data);
    rtk::GgaRecord gga;
    rtk::parseGGA(sentence, size, gga);
    require(
        strnlen(gga.utcTime, 16) < 16 && strnlen(gga.northSouth, 16) < 16 && strnlen(gga.eastWest, 12) < 12,
        "GGA texts within their fields");
    rtk::GsaRecord gsa;
    rtk::parseGSA(sentence, size, gsa);
    rtk::GstRecord gst;
    rtk::parseGST(sentence, size, gst);
    Calls calls;
    calls.scanned = false;
    auto codec = std::make_unique<rtk::DeviceCodec>(checkingHandlers(calls));
    for (rtk::SentenceKind kind : {rtk::SentenceKind::Gga, rtk::SentenceKind::Gsa, rtk::SentenceKind::Gst})
        codec->handleSentence(kind, sentence, size);
    return 0;
}

}  // namespace rtkfuzz
