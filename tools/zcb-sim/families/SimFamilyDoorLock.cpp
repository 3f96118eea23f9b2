// "doorlock", the battery door lock (sleepy end device, model ZVDL1701): endpoint 1
// serving 0000 0001 FCC0. It talks through the private cluster:
//
//   0x10 open      data [00 ff ff Y Y M D w h m s 00*6 n password]  answered [open_status]
//   0x25 remote    data [v]                                         answered [00 v]
//   0x15 key list  data [08 ff ff start_hi start_lo]                answered
//                  [00 08 ff ff start_hi start_lo m (type role id_hi id_lo)*m]
//
// Its values are held attributes (0xFCC0, sim-only ids beside the real 0x0025):
//   0x0025 remote opening 0|1       0x00F1 keys it holds (default 11: pages of 8 + 3)
//   0x00F0 opcode of every answer   0x00F2 status of an open answer (default 0)
//          (0: the request's own)
// so a configuration object or a test sets them like any attribute. Its answers can be
// refused or withheld with the device's private-answer rules (SimPrivate.hpp).
//
// What it sends by itself: its status [00 ff ff remote battery/2], the time request
// (0x23, expecting the 9-byte answer), lock opened (0x30) with its clock off by a
// given number of seconds, key added (0x32) and deleted (0x33), alarms (0x3F).
#include <ctime>

#include "SimCommands.hpp"
#include "ZcbSim.hpp"
#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kAttrRemoteOpen    = 0x0025;
constexpr uint16_t kAttrAnswerOpcode  = 0x00F0;
constexpr uint16_t kAttrKeyCount      = 0x00F1;
constexpr uint16_t kAttrOpenStatus    = 0x00F2;
constexpr uint8_t  kOpcodeOpen        = 0x10;
constexpr uint8_t  kOpcodeUsers       = 0x15;
constexpr uint8_t  kOpcodeTimeRequest = 0x23;
constexpr uint8_t  kOpcodeRemoteOpen  = 0x25;
constexpr uint8_t  kOpcodeOpened      = 0x30;
constexpr uint8_t  kOpcodeKeyAdded    = 0x32;
constexpr uint8_t  kOpcodeKeyDeleted  = 0x33;
constexpr uint8_t  kOpcodeAlarm       = 0x3F;
constexpr uint8_t  kPageKeys          = 8;
constexpr uint8_t  kBatteryHalf       = 0x50; // 80 %

uint8_t HeldByte(const SimDevice &device, uint16_t attribute, uint8_t fallback)
{
    for (const SimAttribute &a : device.attributes)
    {
        if (a.cluster == priv::kCluster && a.attribute == attribute && !a.value.empty())
            return a.value.back();
    }
    return fallback;
}

void SetHeldByte(SimDevice &device, uint16_t attribute, uint8_t value)
{
    for (SimAttribute &a : device.attributes)
    {
        if (a.cluster == priv::kCluster && a.attribute == attribute)
        {
            a.value = {value};
            return;
        }
    }
    device.attributes.push_back(Value(1, priv::kCluster, attribute, zcl::kTypeUint8, value, 1));
}

void Make(SimDevice &d)
{
    Profile(d, "doorlock", "ZVDL1701", kEndDevice, kCapSleepy, kPowerBattery);
    d.endpoints  = {Ep(1, 0x000A, {0x0000, 0x0001, priv::kCluster})};
    d.state      = HeldState{};
    d.attributes = {Value(1, priv::kCluster, kAttrRemoteOpen, zcl::kTypeUint8, 1, 1),
                    Value(1, priv::kCluster, kAttrKeyCount, zcl::kTypeUint8, 11, 1)};
}

void Open(ZcbSim &, const SimDevice &device, uint8_t, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    reply = {HeldByte(device, kAttrOpenStatus, priv::kAccepted)};
}

void RemoteOpen(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
                std::vector<uint8_t> &reply)
{
    if (data.size() != 1 || data[0] > 1)
    {
        reply = {priv::kRefused};
        return;
    }
    sim.UpdateDevice(device.ieee, [&](SimDevice &d) { SetHeldByte(d, kAttrRemoteOpen, data[0]); });
    reply = {priv::kAccepted, data[0]};
}

void Users(ZcbSim &, const SimDevice &device, uint8_t, std::span<const uint8_t> data, std::vector<uint8_t> &reply)
{
    if (data.size() != 5)
    {
        reply = {priv::kRefused};
        return;
    }
    const unsigned start = static_cast<unsigned>(data[3] << 8 | data[4]);
    const unsigned keys  = HeldByte(device, kAttrKeyCount, 0);
    const unsigned count = start >= keys ? 0 : std::min<unsigned>(kPageKeys, keys - start);
    reply = {priv::kAccepted, data[0], data[1], data[2], data[3], data[4], static_cast<uint8_t>(count)};
    for (unsigned i = start; i < start + count; ++i)
    {
        const unsigned id = i + 1;
        reply.insert(reply.end(), {static_cast<uint8_t>(1 + i % 3), static_cast<uint8_t>(i % 2),
                                   static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    }
}

constexpr SimOodRow kPrivate[] = {
    {kOpcodeOpen, Open},
    {kOpcodeRemoteOpen, RemoteOpen},
    {kOpcodeUsers, Users},
};

// The lock's private requests; with an answer opcode held, every answer names that
// opcode instead of the request's (a lock answering another request).
bool LockCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    const uint8_t other = HeldByte(device, kAttrAnswerOpcode, 0);
    if (other == 0 || sim.AnswersWithheldFor(request.msg_id))
        return PrivateCommand(sim, device, request);
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    uint32_t      id         = 0;
    uint8_t       channel    = 0;
    reader.U16(short_addr);
    reader.U32(id);
    reader.U8(channel);
    if (!reader.ok())
        return true;
    const uint8_t data[] = {priv::kAccepted, 0x00};
    sim.Answer(request, kZcbMsg_uOodCmdAck,
               [&](SimWriter &w) { w.U16(device.short_addr).U8(channel).U8(other).Bytes(data, sizeof data); });
    return true;
}

constexpr SimCommand kCommands[] = {
    {kZcbMsg_dOodCmdReq, LockCommand},
};

std::vector<uint8_t> Status(const SimDevice &device)
{
    return {0x00, 0xFF, 0xFF, HeldByte(device, kAttrRemoteOpen, 0), kBatteryHalf};
}

std::string Describe(const SimDevice &device)
{
    return "remote opening " + std::to_string(HeldByte(device, kAttrRemoteOpen, 0)) + ", " +
           std::to_string(HeldByte(device, kAttrKeyCount, 0)) + " keys";
}

constexpr SimFamily kFamily =
    PrivateFamily("doorlock", "door lock (sleepy end device)", 90, Make, kCommands, kPrivate, Status, Describe);

const SimFamilyRegistration kRegistered{kFamily};

bool IsLock(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    return sim.FindDeviceByIeee(ieee, device) && device.product_type == "doorlock";
}

} // namespace

int32_t SendLockTimeRequest(ZcbSim &sim, uint64_t ieee)
{
    return IsLock(sim, ieee) ? SendPrivateMessage(sim, ieee, kOpcodeTimeRequest, {}) : -201;
}

int32_t SendLockOpened(ZcbSim &sim, uint64_t ieee, uint16_t key, uint8_t role, uint8_t type, int32_t skew_s)
{
    if (!IsLock(sim, ieee))
        return -201;
    const time_t when = static_cast<time_t>(static_cast<int64_t>(kClock_WallMs() / 1000) + skew_s);
    struct tm    t{};
    localtime_r(&when, &t);
    const int year = t.tm_year + 1900;
    return SendPrivateMessage(sim, ieee, kOpcodeOpened,
                              {type, role, static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key), kBatteryHalf,
                               static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year),
                               static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_mday),
                               static_cast<uint8_t>(t.tm_wday), static_cast<uint8_t>(t.tm_hour),
                               static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_sec)});
}

int32_t SendLockKeyAdded(ZcbSim &sim, uint64_t ieee, uint16_t key, uint8_t role, uint8_t type)
{
    if (!IsLock(sim, ieee))
        return -201;
    return SendPrivateMessage(sim, ieee, kOpcodeKeyAdded,
                              {type, role, static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
}

int32_t SendLockKeyDeleted(ZcbSim &sim, uint64_t ieee, uint16_t key, uint8_t role)
{
    if (!IsLock(sim, ieee))
        return -201;
    return SendPrivateMessage(sim, ieee, kOpcodeKeyDeleted,
                              {0x00, 0x01, role, static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
}

int32_t SendLockAlarm(ZcbSim &sim, uint64_t ieee, uint8_t kind, uint8_t value)
{
    return IsLock(sim, ieee) ? SendPrivateMessage(sim, ieee, kOpcodeAlarm, {0x00, kind, value}) : -201;
}

} // namespace zcbsim
