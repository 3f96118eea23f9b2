// Properties of the envelope intake, checked by the intake fuzz target and by the
// normal test suite over the kept corpus (tests/ccu/test_ThingIntake.cpp).
//
// Any text, as a bare envelope or behind a wire topic:
//   - the result is 0 or a clean refusal (-302, -301, -3), the same both ways;
//   - a refusal queues nothing; an accepted text queues exactly one message;
//   - every text field of the message is terminated within its size, params is an
//     object or none, is_request is 0 or 1 and the source is the one given;
//   - a message kept to be refused (malformed) is a request with its msgtype and
//     msgId and nothing of its body;
//   - a reply built for the message prints and parses back as an envelope.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ccu/Envelope.hpp"
#include "ccu/ThingIntake.hpp"
#include "runtime/Log.hpp"

namespace intakefuzz {

inline void QuietLog() { kLogSetThreshold(12); }

template <size_t N> bool Terminated(const char (&field)[N]) { return memchr(field, '\0', N) != nullptr; }

inline std::string CheckOne(std::string_view text, bool wire, int32_t &result)
{
    kZ3CCUS_IntakeReset();
    const int32_t source = wire ? kSourceDebugger : kSourceCcu;
    std::string   framed = wire ? "00124B0012345678|" + std::string(text) : std::string(text);
    result               = wire ? kZ3CCUS_IntakeWire(framed, source) : kZ3CCUS_Intake(framed, source);
    if (result != 0 && result != -302 && result != -301 && result != -3)
        return "unexpected result " + std::to_string(result);
    if (result != 0)
        return kZ3CCUS_IncomingCount() == 0 ? "" : "a refused text was queued";
    if (kZ3CCUS_IncomingCount() != 1)
        return "an accepted text did not queue exactly one message";
    ThingMessage m;
    if (kZ3CCUS_PopThingMessage(m) != 0)
        return "queued message cannot be taken";
    if (!Terminated(m.msgtype) || !Terminated(m.productCode) || !Terminated(m.deviceCode) || !Terminated(m.msgId) ||
        !Terminated(m.version) || !Terminated(m.method) || !Terminated(m.time))
        return "a text field is not terminated";
    if (m.params && !cJSON_IsObject(m.params.get()))
        return "params is not an object";
    if (m.is_request != 0 && m.is_request != 1)
        return "is_request out of range";
    if (m.source != source)
        return "source lost";
    if (m.malformed && (m.is_request != 1 || m.msgtype[0] == '\0' || m.msgId[0] == '\0' || m.params ||
                        m.method[0] != '\0' || m.version[0] != '\0' || m.time[0] != '\0' || m.code != 0))
        return "a malformed message keeps more or less than its header";
    JsonPtr     reply = kZ3CCUS_BuildReply(m, m.params.get(), kZ3CCUS_ReplyCodeOf(0));
    std::string printed = kZ3CCUS_PrintEnvelope(reply.get());
    ThingMessage back;
    if (printed.empty() || kZ3CCUS_ParseEnvelope(printed, source, back) != 0)
        return "the reply to an accepted message does not parse back";
    if (strcmp(back.msgId, m.msgId) != 0 || back.is_request != 0)
        return "the reply does not echo the request";
    return "";
}

// Empty when every property holds, else what broke.
inline std::string CheckIntake(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    int32_t          bare = 0, framed = 0;
    std::string      failure = CheckOne(text, false, bare);
    if (failure.empty())
        failure = CheckOne(text, true, framed);
    if (failure.empty() && bare != framed)
        failure = "bare and framed texts got different results";
    kZ3CCUS_IntakeReset();
    return failure;
}

} // namespace intakefuzz
