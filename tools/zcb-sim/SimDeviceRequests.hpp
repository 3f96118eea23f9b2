// What every simulated device does, whatever its family: the frames of joining,
// announcing and leaving, and the answers to the requests the gateway addresses to a
// device (attribute reads, match descriptor, bindings, groups, ZCL scenes, leave).
//
// A request reaches the device named by its first field (the short address); its
// family's handler table goes first (SimCommands.hpp), then the behaviour here. An
// answer carries the status of the device's rule for the request, else the
// simulator's status switch for it, else the device's own judgement:
//
//   bind          0; 0x82 no such source endpoint; 0x8C table full (16)
//   unbind        0; 0x88 no such binding
//   group add     0; 0x8A already a member; 0x89 table full (16)
//   group remove  0; 0x8B not a member
//   scene add     0 (a scene with the same ids is replaced); 0x89 table full (16)
//   scene remove  0; 0x8B no such scene
//   leave         0, then the leave notification; the device is forgotten
//
// The device keeps a change only when it answered a plain 0 about the endpoint asked.
// A read answered with another status carries no values.
//
// Frames (fields after the status of an answer):
//   "<zvsper-uJoinedNotify>"      short:IEEE:0000:1
//   "<zvsper-uActiveEpsAck>"      00:short:[endpoints]
//   "<zvsper-uSimpleDespAck>"     00:short:ep:profile:device id:[servers]:[clients]
//                                 (one per endpoint but green power 242)
//   "<zvsper-uNodeDespAck>"       00:short:logical type:manufacturer code
//   "<zvsper-uDevAnnounceNotify>" short:IEEE:capability
//   "<zvsper-uReadAttrAck>"       00:short:ep:cluster:01:mfg:[records id,status,type,value]
//   "<zvsper-uAttrReport>"        short:ep:cluster:01:mfg:[records id,type,value]:zcl seq
//   "<zvsper-uMatchDespAck>"      00:short:[endpoints that match]
// A list in brackets is one byte array: its "%04x" count, then its bytes (one per
// endpoint, two per cluster id, most significant first); no second count inside.
//   "<zvsper-uBindAck>"/"<zvsper-uUnBindAck>"             status:short
//   "<zvsper-uGroupsAddAck>"/"<zvsper-uGroupsRemoveAck>"  status:short:ep:group
//   "<zvsper-uSceneAddAck>"/"<zvsper-uSceneRemoveAck>"    status:short:ep:group:scene
//   "<zvsper-uLeaveAck>"          status:short:IEEE
//   "<zvsper-uLeavedNotify>"      short:IEEE:0000
// A string attribute's value is written with its length byte first.
#pragma once

#include <cstdint>
#include <vector>

#include "SimDevices.hpp"

namespace zcbsim {

// Installs the request handlers of the devices.
void InstallDeviceRequests(ZcbSim &sim);

// The join notification, active endpoints, simple descriptors, node descriptor and,
// when the device announces itself, the device announce.
void SendJoinSequence(ZcbSim &sim, const SimDevice &device);
void SendAnnounce(ZcbSim &sim, const SimDevice &device);
void SendLeaveNotify(ZcbSim &sim, const SimDevice &device);

// Appends one attribute record: read-answer form (id, status 00, type, value) or
// report form (id, type, value). (A read of an attribute the device lacks is answered
// with the id and 0x86.)
void AppendRecord(std::vector<uint8_t> &out, const SimAttribute &attribute, bool read_form);
// An attribute report of the device from one endpoint and cluster, with the device's
// next ZCL transaction number, written `delay_ms` from now; the device keeps it among
// its last reports (SimReport).
void SendAttrReport(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster,
                    const std::vector<SimAttribute> &records, uint32_t delay_ms = 0);
// The report frame itself, with the given transaction number.
void SendReportFrame(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster,
                     const std::vector<uint8_t> &records, uint8_t zcl_seq, uint32_t delay_ms = 0);

// The value of an attribute: configured values first, then the family's state (on any
// endpoint the device has: a family answers for the clusters it serves, manufacturer
// clusters included, which descriptors do not list), then the Basic cluster's model
// identifier (0x0005) and power source (0x0007) where the endpoint serves Basic.
bool FindAttribute(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out);

// A "<zvsper-dClusterCmdReq>" as a device reads it: short, ep, cluster, 16-bit 0, 8-bit
// 0, 8-bit 1, command, payload (bytes, at most 192), delivery mode.
struct SimClusterRequest
{
    uint16_t             short_addr = 0;
    uint8_t              ep         = 0;
    uint16_t             cluster    = 0;
    uint8_t              command    = 0;
    std::vector<uint8_t> payload;
};
// False for a request that cannot be read (it reaches no device).
bool ReadClusterRequest(const ReceivedFrame &request, SimClusterRequest &out);

// The status the device answers `request` with (see above).
uint8_t AnswerStatus(const ZcbSim &sim, const SimDevice &device, uint32_t request_id, uint8_t own);

} // namespace zcbsim
