// Curtain ("curtain" and "actuator"): curtain panels driving one or two motor channels
// (On/Off for the direction, OnTime for the travel time), and motorised curtains that
// go to a lift percentage and keep limit points and a running direction of their own.
//
// Properties: "OperationMode" (0 closing, 1 opening, 2 stopped), "TripTime" (full
// travel in seconds), both named "OperationMode_<ep>" / "TripTime_<ep>" on products
// outside kTM_Pid_CurtainPlain; "Position" (0-100 %), "RouteState" (1: limit points
// set), "WorkMode" (1: running reversed), "NoDisturbMode".
//
// The service, the OOD handling and the scene actions come in two variants: the motor
// variant for kTM_Pid_CurtainMotor, the panel variant for every other product.
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the curtains ----

// Motorised curtains: position, limit points and reversing.
constexpr auto kTM_Pid_CurtainMotor = std::to_array<uint32_t>({10811, 10812});
// One channel: "OperationMode" and "TripTime" without endpoint suffix (the motors
// among them).
constexpr auto kTM_Pid_CurtainPlain = std::to_array<uint32_t>(
    {10801, 10802, 10803, 10804, 10805, 10806, 10807, 10808, 10809, 10810, 10811, 10812});

// The travel a panel takes: TripTime is written in tenths of a second into 16 bits.
constexpr uint32_t kTM_CurtainTripTimeMax = 6553;

// The motor's two private requests (OOD channel 1, no data, 2000 ms). The answer's first
// data byte is the motor's status. 0 when it took the request; -909 (limit points) or
// -304 (reverse) when it refused; -906 an answer without that byte or that cannot be
// read; -302 an answer about another device or opcode; the driver's error (-2 no answer
// in time) or the queueing error.
int32_t kTM_CurtainSetLimit(const LogicDevice &device);
int32_t kTM_CurtainReverse(const LogicDevice &device);

int32_t kTM_AttrUpdate_Curtain(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_Curtain(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                            PendingReply *pending);
int32_t kTM_OodMsg_Curtain(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_Curtain(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                const char *valueText, SceneExtField *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_Curtain = {kTM_AttrUpdate_Curtain, kTM_Service_Curtain, kTM_OodMsg_Curtain, nullptr,
                                      kTM_SceneAction_Curtain};
