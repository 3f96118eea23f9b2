// Simulated Zigbee devices behind the coordinator, by family.
//
// Every device has what any Zigbee device shows an interviewer (addresses, logical
// type, manufacturer code, capability, endpoints and clusters, the Basic cluster's
// model identifier), what it holds from the gateway's configuration requests
// (bindings, groups, ZCL scenes) and the typed state of its family.
//
// A family is one row (SimFamily) in a file of its own under families/, which registers
// it (SimFamilyRegistration) under its product type ("switch3", "plug", "water",
// "siren", "generic", "stranger", ...): adding a family adds a file and touches nothing
// shared. A row gives the family's interview profile (a fresh device), reads the
// family's state from a configuration object, answers attribute values that live in
// that state, and gives its request rows (its own handlers or the kit's, SimCommands.hpp)
// with the tables the kit's handlers read: private opcodes, command effects, writable
// attributes and, for families with relays or a private status, those. Requests no
// row takes get the behaviour every device shares (SimDeviceRequests.cpp). A family
// without typed state keeps its values as the device's attributes (HeldState), which
// the kit's handlers change and report.
//
// Configuration members of a device object (every one optional; the family's profile
// fills what is left out):
//   "product_type", "ieee", "short_addr", "model_id" (text), "logical_type" (1 router,
//   2 end device), "mfg_code", "capability", "power_source", "announce" (false: joins
//   without announcing itself), "child" (false: not a direct child of the coordinator),
//   "report_delay_ms" (how long after a command its report follows, default 50),
//   "endpoints" (replaces the profile's; each may carry "attributes"), and the members
//   of the family's state (see the family's file under families/).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <cjson/cJSON.h>

#include "SimGateways.hpp"
#include "SimHeld.hpp"
#include "SimZcl.hpp"

namespace zcbsim {

class ZcbSim;
struct ReceivedFrame;

// Catalogue identifiers the gateway's codec does not name (the rows are shared, the
// tags are the simulator's own: SimFrame.cpp).
enum SimMsgId : uint32_t
{
    kSimMsg_dChildRecordReq   = 28,
    kSimMsg_uChildRecordAck   = 29,
    kSimMsg_dGroupsAddReq     = 30,
    kSimMsg_uGroupsAddAck     = 31,
    kSimMsg_dGroupsRemoveReq  = 32,
    kSimMsg_uGroupsRemoveAck  = 33,
    kSimMsg_dSceneAddReq      = 34,
    kSimMsg_uSceneAddAck      = 35,
    kSimMsg_dSceneRemoveReq   = 36,
    kSimMsg_uSceneRemoveAck   = 37,
    kSimMsg_dSceneRecallReq   = 38,
    kSimMsg_dBindReq          = 45,
    kSimMsg_uBindAck          = 46,
    kSimMsg_dUnBindReq        = 47,
    kSimMsg_uUnBindAck        = 48,
    kSimMsg_dMatchDespReq     = 53,
    kSimMsg_dIeeeAddrReq      = 57,
    kSimMsg_uIeeeAddrAck      = 58,
};

// ZCL and ZDO statuses the devices answer with.
constexpr uint8_t kSimStatusSuccess        = 0x00;
constexpr uint8_t kSimStatusNotFoundDevice = 0x81; // ZDO: no such device (child table, address)
constexpr uint8_t kSimStatusInvalidEp      = 0x82; // ZDO: no such endpoint
constexpr uint8_t kSimStatusNoEntry        = 0x88; // ZDO: no such binding
constexpr uint8_t kSimStatusTableFull      = 0x8C; // ZDO: binding table full
constexpr uint8_t kSimStatusMalformed      = 0x80; // ZCL: malformed command
constexpr uint8_t kSimStatusUnsupAttribute = 0x86; // ZCL
constexpr uint8_t kSimStatusNoRoom         = 0x89; // ZCL: insufficient space
constexpr uint8_t kSimStatusDuplicate      = 0x8A; // ZCL: already there
constexpr uint8_t kSimStatusNotFound       = 0x8B; // ZCL: not found

struct SimEndpoint
{
    uint8_t               id        = 1;
    uint16_t              profile   = 0x0104;
    uint16_t              device_id = 0;
    std::vector<uint16_t> in_clusters;  // server clusters
    std::vector<uint16_t> out_clusters; // client clusters
};

struct SimAttribute
{
    uint8_t              ep        = 1;
    uint16_t             cluster   = 0;
    uint16_t             attribute = 0;
    uint8_t              type      = 0; // ZCL data type
    std::vector<uint8_t> value;        // most significant byte first; a string without its length byte
};

// What a device holds from the gateway's requests.
struct SimBinding
{
    uint8_t  src_ep   = 0;
    uint16_t cluster  = 0;
    uint64_t dst_ieee = 0;
    uint8_t  dst_ep   = 0;
    bool     operator==(const SimBinding &) const = default;
};

struct SimGroup
{
    uint8_t  ep    = 0;
    uint16_t group = 0;
    bool     operator==(const SimGroup &) const = default;
};

struct SimScene
{
    uint8_t              ep    = 0;
    uint16_t             group = 0;
    uint8_t              scene = 0;
    std::vector<uint8_t> extension; // the extension field sets as received
};

// How a device answers one kind of request, instead of its own judgement. A device
// records a change only when the answer it gives is a plain success about the endpoint
// that was asked.
struct SimAnswerRule
{
    std::optional<uint8_t> status;   // the answer's status
    std::optional<uint8_t> endpoint; // groups and scenes: the answer names this endpoint
    bool                   silent = false; // no answer at all (the link acknowledgement still goes)
};

// How a device answers one private opcode (an OOD command or a TTS package), instead
// of the family's row for it. For a TTS package, "without fields" is a package without
// data, and the status is the answer package's one data byte.
struct SimPrivateAnswer
{
    enum Kind : uint8_t
    {
        kRow,      // the family's row answers (an opcode without a row is refused, [01])
        kStatus,   // the answer's data is [status] alone; the device changes nothing
        kNoFields, // the answer carries its status field and nothing after it
        kSilent,   // no answer at all
    };
    Kind    kind   = kRow;
    uint8_t status = 0;
};

// ---- family states ----

// "generic": a generic radio module that names its product only over the private
// cluster (answer of the identification package).
struct GenericState
{
    uint16_t private_pid = 0x0301;
    uint16_t soft_ver    = 0x123; // three digits
    uint16_t hard_ver    = 0x10;  // two digits
};

// "switch3": one On/Off state per gang, in endpoint order, the private no-disturb
// flag, and how many relays its private status report carries (3: [00 r1 r2 r3 flag],
// 4: [00 r1 r2 r3 r4 flag]; a relay the device lacks is 0xFF).
struct SwitchState
{
    std::vector<uint8_t> on_off       = {0, 0, 0};
    uint8_t              no_disturb   = 0;
    uint8_t              status_gangs = 3;
};

// "plug": On/Off, the metered energy (raw, uint48, 0.001 kWh), the active power (W),
// the private no-disturb flag and the last overload status it raised.
struct PlugState
{
    uint8_t  on_off     = 0;
    uint64_t energy     = 0;
    int16_t  power      = 0;
    uint8_t  no_disturb = 0;
    uint16_t overload   = 0;
};

// "water": the IAS zone.
struct WaterState
{
    uint8_t  zone_state  = 1; // enrolled
    uint16_t zone_type   = 0x002A;
    uint16_t zone_status = 0;
    uint8_t  zone_id     = 0x15;
};

// "siren": the start-warning commands it accepted.
struct SirenState
{
    uint32_t warnings      = 0;
    uint8_t  last_mode     = 0;
    uint16_t last_duration = 0;
    std::vector<uint8_t> last_payload; // the last start warning taken, byte for byte
};

// "stranger": a model identifier nobody knows.
struct StrangerState
{
};

// A family whose values all live in the device's attributes (SimDevice::attributes),
// which the kit's handlers read, change and report.
struct HeldState
{
};

using SimFamilyState =
    std::variant<GenericState, SwitchState, PlugState, WaterState, SirenState, StrangerState, HeldState,
                 GatewayState>;

// An attribute report a device sent, kept so that it can be sent again with the same
// ZCL transaction number (a duplicate, as a retry on the radio makes one).
struct SimReport
{
    uint8_t              ep      = 0;
    uint16_t             cluster = 0;
    std::vector<uint8_t> records; // report form
    uint8_t              zcl_seq = 0;
};

struct SimDevice
{
    uint64_t                 ieee         = 0;
    uint16_t                 short_addr   = 0;
    std::string              product_type = "generic";
    std::string              model_id;            // Basic 0x0005; empty: no such attribute
    uint8_t                  logical_type = 1;    // node descriptor: 1 router, 2 end device
    uint16_t                 mfg_code     = 0x1286;
    uint8_t                  capability   = 0x8E; // announce: 0x8E router, 0x80 sleepy end device
    uint8_t                  power_source = 1;    // Basic 0x0007: 1 mains, 3 battery
    bool                     announce     = true; // announces itself after joining
    bool                     child        = true; // a direct child of the coordinator
    std::vector<SimEndpoint> endpoints;
    std::vector<SimAttribute> attributes; // configured values, answered before any other
    SimFamilyState           state;

    std::vector<SimBinding>              bindings;
    std::vector<SimGroup>                groups;
    std::vector<SimScene>                scenes;
    std::map<uint32_t, SimAnswerRule>    rules; // by request identifier
    std::map<uint8_t, SimPrivateAnswer>  private_answers; // by OOD opcode
    std::map<uint16_t, SimPrivateAnswer> tts_answers;     // by TTS opcode
    uint16_t                             tts_seq = 0; // sequence number of its next TTS package
    uint8_t                              zcl_seq = 0; // transaction numbers of its own frames
    uint32_t                             report_delay_ms = 50; // a command's report follows this late
    std::vector<SimReport>               reports; // the last kSimReportsKept sent, oldest first
    std::string                          json;        // the configuration object, unformatted
};

// Table capacities of every simulated device (a full table answers "no room").
constexpr size_t kSimMaxBindings = 16;
constexpr size_t kSimMaxGroups   = 16;
constexpr size_t kSimMaxScenes   = 16;
// Reports a device keeps for sending again.
constexpr size_t kSimReportsKept = 8;

// ---- families ----

// A family's own handling of one request addressed to one of its devices. `device` is a
// snapshot; changes go through ZcbSim::UpdateDevice. True when it answered (or chose
// not to); false hands the request to the behaviour every device shares.
using SimCommandFn = bool (*)(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);

struct SimCommand
{
    uint32_t     request_id;
    SimCommandFn handle;
};

// One private-cluster opcode a family answers (SimPrivate.hpp): fills `reply` (the
// answer's data, its first byte the device's status) and changes the device.
struct SimOodRow
{
    uint8_t opcode;
    void (*handle)(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
                   std::vector<uint8_t> &reply);
};

// One TTS opcode a family answers ("<zvsper-dTTSPackage>", SimPrivate.hpp): fills
// `reply` with the data of the package it answers with (same channel and opcode; left
// empty: no answer) and changes the device.
struct SimTtsRow
{
    uint16_t opcode;
    void (*handle)(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
                   std::vector<uint8_t> &reply);
};

// Every member but the names and `make` may be left out (null or empty: the family has
// none of it).
struct SimFamily
{
    std::string_view product_type;
    std::string_view summary;
    // Where the family stands in listings (the program's "families", error texts).
    int rank = 0;
    // The family's interview profile and fresh state (addresses left 0).
    void (*make)(SimDevice &device) = nullptr;
    // Reads the family's state members of a configuration object over `state`; false
    // when one is malformed.
    bool (*read_state)(const cJSON *object, SimFamilyState &state) = nullptr;
    // A value held in the family's state; false when the state has none.
    bool (*read_attribute)(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute,
                           SimAttribute &out) = nullptr;
    // The family's own request handlers, tried before the kit's.
    std::span<const SimCommand> commands = {};
    // The private opcodes it answers ("<zvsper-dOodCmdReq>"), and on which channels:
    // 1 up to `ood_channels`.
    std::span<const SimOodRow> ood = {};
    uint8_t                    ood_channels = 1;
    // The TTS opcodes it answers, on any channel.
    std::span<const SimTtsRow> tts = {};
    // Cluster commands over the device's held attributes, and the held attributes the
    // gateway may write (SimHeld.hpp: HeldCommand, WriteAttributes).
    std::span<const std::span<const SimEffect>> effects = {};
    std::span<const SimWritable>                writable = {};
    // The relay of an endpoint in the family's state, or null when the device has none
    // there (OnOffCommand, SimCommands.hpp).
    uint8_t *(*relay)(SimDevice &device, uint8_t ep) = nullptr;
    // The family's private status report (OOD opcode 0x00), its first byte 00.
    std::vector<uint8_t> (*private_status)(const SimDevice &device) = nullptr;
    // One line on the family's state for the program's "devices" listing.
    std::string (*describe)(const SimDevice &device) = nullptr;
};

// Registers a family for the life of the program: a family file holds one, at namespace
// scope, naming its row (which must outlive it). A second family with the same product
// type is not registered.
class SimFamilyRegistration
{
public:
    explicit SimFamilyRegistration(const SimFamily &family);
};

// Every registered family, by rank (then product type).
std::span<const SimFamily *const> Families();
// The family of a product type, or null when none simulates it.
const SimFamily *FindFamily(std::string_view product_type);

// Reads the members of a device object over `out` (whose product type and profile the
// caller set, see SimConfig's MakeDevice); false when a member is malformed.
bool ReadDevice(const cJSON *json, SimDevice &out);

// Hex members of the configuration: a text without prefix ("1A2B") or a JSON number.
// A missing member leaves `out` unchanged; false for any other kind.
bool ReadHexMember(const cJSON *item, uint64_t &out);
bool ReadIntMember(const cJSON *item, int64_t &out);
// The same for a member that must fit `max`.
bool ReadHexMember(const cJSON *item, uint64_t max, uint64_t &out);

// The answer rule of a device for a request (none: the default rule).
SimAnswerRule RuleOf(const SimDevice &device, uint32_t request_id);
// The endpoint of the device with this number, or null.
const SimEndpoint *FindEndpoint(const SimDevice &device, uint8_t ep);

} // namespace zcbsim
