// The debug methods: maintenance requests in the ordinary envelope whose msgtype begins
// with "/extend/", from the debugger (or the CCU), and the upload post that mirrors
// coprocessor traffic to the debugger.
//
// The target is the gateway when info.productCode is "gateway_2", else the listed device
// whose IEEE address is info.deviceCode. Methods (payload.method):
//
//   gateway  "extend.service.snap.get"            identity, network and every stored device row
//            "extend.service.msgtts.downraw"      {"msg"}: one raw frame to the coprocessor
//            "extend.service.getSceneAbstract"    stored scene ids
//            "extend.service.getSceneRecord"      {"sceneId"}: its actions
//            "extend.service.getMultiCAbstract"   stored multi-control group ids
//            "extend.service.getMultiCRecord"     {"multicId"}: its members
//   device   "extend.service.snap.get"            the device's record and state
//            "extend.service.attr.get"            {"endpoint","server","cluster","attribute"}
//            "extend.service.attr.set"            ... and {"value_type","value"}
//            "extend.service.cluster.cmd"         {"endpoint","server","cluster","cmdId",
//                                                  "deliveryMode","groupId","payload"}
// A method not listed for its target is answered with empty data (result 0). Params are
// texts (decimal, or hex digits), matched case-sensitively. They come from any host of
// the LAN: a missing member is -302 (code 999) and one that is malformed, too long or of
// the wrong type or size for its attribute -201 (code 202), both before any Zigbee
// traffic. Device requests wait up to 2000 ms for the coprocessor's answer, except
// broadcast and group cluster commands, which nobody answers: they are queued and
// answered 200 at once.
#pragma once

#include <cstdint>
#include <string_view>

#include <cjson/cJSON.h>

#include "ccu/Envelope.hpp"
#include "runtime/Result.hpp"

constexpr int32_t kDbgDeviceWaitMs       = 2000;
constexpr size_t  kDbgAttrValueMaxBytes  = 255; // hex text of a written value
constexpr size_t  kDbgClusterPayloadMax  = 384; // bytes of a cluster command payload
constexpr const char *kDbgUploadTopic    = "/extend/event/msgtts/upraw";
constexpr const char *kDbgUploadMethod   = "extend.event.msgtts.upraw";

// Runs the extend method of the message; fills `data`. 0 or a negative code (the reply
// code follows the usual mapping: 0 -> 200, -201 -> 202, -202 -> 201, else 999).
int32_t kZ3DBGS_ExtendDispatch(const ThingMessage &message, cJSON *data);

// Posts the text as "extend.event.msgtts.upraw" {"msg": text} for the gateway, now, on
// both channels. -201 no text; empty when no debugger is attached (nothing posted); else
// the post's result. Called by the message driver with every raw burst while ext_ZcbTTSMode is on,
// and by the Zigbee dispatcher with the private-cluster frames ("tag{payload}").
Z3SendResult kZ3DBGS_UploadPost(const char *text);

// Checks a raw frame for "extend.service.msgtts.downraw": one whole frame the gateway
// could send, "<zvsper-d...>{payload}" with a catalogue tag, printable characters only,
// at most 1023 characters, and a payload of 1 to 4 characters (no CRC) or one ending in
// its CRC-16/MODBUS as four hex digits. 0; -201 too long, malformed or a wrong CRC; -303
// not a catalogue tag of a frame to the coprocessor.
int32_t kZ3DBGS_CheckRawFrame(std::string_view frame);
