// The JSON envelope every CCU and debugger message uses, in both directions, and the
// record a received envelope becomes.
//
//   wire:      <topic> "|" <JSON text>           topic: the gateway deviceCode
//   envelope:  { "info":    { "msgtype", "productCode", "deviceCode" },
//                "payload": { "msgId", "version", "params", "time", "method" } }  post / request
//                "payload": { "msgId", "data", "code" }                           reply
//
// Envelopes from the peers are untrusted: parsing is bounded, a member of the wrong JSON
// type refuses the envelope instead of being read as zero or empty, and over-long texts
// are cut to their record fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/ThingMessage.hpp"
#include "runtime/Json.hpp"

constexpr const char *kEnvelopeVersion = "1.0";
constexpr uint32_t    kMsgIdModulus    = 2147483647;

// The process-wide message number: 1, 2, ... 2147483646, 0, 1, ... (each the previous
// plus one, modulo 2147483647). Safe from any thread.
uint32_t kZ3CCUS_NextMsgId();
// The next number handed out becomes (last + 1) modulo 2147483647 (reset and tests).
void kZ3CCUS_SetLastMsgId(uint32_t last);

// A post or request: info {msgtype = topic, productCode, deviceCode}; payload {the next
// msgId as "%012d", "1.0", a copy of params (an empty object for none), the wall time in
// milliseconds as "%lld", method}. Null without memory.
JsonPtr kZ3CCUS_BuildPost(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                          const char *method);
// The same post printed as kZ3CCUS_PrintEnvelope prints it, without copying params;
// empty without memory.
std::string kZ3CCUS_PrintPost(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                              const char *method);
// The reply to a request: info {request msgtype + "_reply", its productCode and
// deviceCode}; payload {its msgId, a copy of data (an empty object for none), code}.
JsonPtr kZ3CCUS_BuildReply(const ThingMessage &request, const cJSON *data, int32_t code);
// Handler result to reply code: 0 -> 200, -202 -> 201, -201 -> 202, anything else 999.
int32_t kZ3CCUS_ReplyCodeOf(int32_t result);
// The envelope in the formatted style; empty when it cannot be printed.
std::string kZ3CCUS_PrintEnvelope(const cJSON *envelope);

// Parses a received envelope into `out` (fields cleared first). Text after a NUL is
// ignored, as the receive paths treat messages as C texts.
//   0      both "info" and "payload" were objects and every member had its type
//   -201   a request whose header is readable (msgtype and msgId non-empty texts,
//          productCode and deviceCode texts or absent) but another member has the wrong
//          type ("params" not an object, "version", "method" or "time" not a text,
//          "code" not a number): `out` holds the header, `malformed` is set, so that
//          the request can be answered 202
//   -302   not JSON, JSON null, trailing garbage, a root that is not an object, or a
//          member of the wrong type otherwise ("info"/"payload" not objects, a header
//          member not a text, a reply or a request without msgtype or msgId)
//   -301   "info" or "payload" missing (or null)
// Absent or null inner members leave their field empty (0 for code, none for params).
int32_t kZ3CCUS_ParseEnvelope(std::string_view text, int32_t source, ThingMessage &out);

// Splits "<topic>|<json>" at the first "|"; false when there is none.
bool kZ3CCUS_SplitWire(std::string_view wire, std::string_view &topic, std::string_view &json);
// Copies text into a field of `size` bytes, keeping at most size - 1 bytes and never
// cutting a UTF-8 character in two; the result is NUL-terminated.
void kZ3CCUS_CopyField(char *field, size_t size, std::string_view text);
