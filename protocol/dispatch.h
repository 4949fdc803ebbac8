// The dispatch: a decoded reply becomes exactly one call of one handler, a
// verified sentence the calls of its sentence handlers. The tables that say
// which are in dispatch_table.cpp.
//
// A reply's handler arguments are copied out of the model while the codec
// holds the model lock (captureReport) and handed to the handler after the
// lock is released (deliverReport), so a handler may encode the next command
// and host code never runs under an internal lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/decoder.h"
#include "protocol/handler_table.h"
#include "protocol/nmea.h"
#include "protocol/param_model.h"

namespace rtk {

// Handler arguments copied out of the model. Only the part of the reply kind
// being dispatched is written and read.
struct Report {
    ReplyKind kind = ReplyKind::None;
    struct {
        const char* name;
        int32_t value;
    } ack;
    struct {
        uint32_t workMode, linkMedium;
        char serialNumber[10];
        uint8_t flag;
        uint32_t byte13, byte14, byte16;
        char date[100];
        double byte27, byte28;
    } mainframe;
    struct {
        char address[32];
        uint32_t port;
        char user[32];
        char password[32];
        char mountPoint[96];
        uint32_t option;
    } caster;
    struct {
        double latitude, longitude, value3, value4, value5;
        uint32_t setting1, setting2, setting3, setting4;
    } location;
    char stationNumber[10];
    struct {
        int32_t param1, param2;
    } staticParams;
    struct {
        char fileName[10];
        uint32_t byte8, value;
        char dateTime[100];
    } staticFile;
    struct {
        char text[10240];
        uint32_t length;
        int32_t count;
    } fileList;
    int32_t netState;
    struct {
        uint64_t value1, value2;
    } storage;
};

// Copies the arguments of the handler of `kind` from the model (and, for a
// status byte, from `frame`, the whole frame from its first "$"). False when
// the kind has no handler (ReplyKind::None).
bool captureReport(ReplyKind kind, const ParamModel& m, const uint8_t* frame, Report& out);

// Calls the handler of out.kind with what captureReport copied.
void deliverReport(const HandlerTable& h, const Report& report);

// Parses one verified sentence of `kind` (from "$" through CR LF) and calls
// the handlers of its slots: GGA, then raw GGA; GSA; GST.
void dispatchSentence(const HandlerTable& h, SentenceKind kind, const char* sentence, std::size_t length);

}  // namespace rtk
