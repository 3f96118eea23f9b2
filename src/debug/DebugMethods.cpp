// Debug methods and the upload post: see DebugMethods.hpp.
#include "debug/DebugMethods.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "debug/DebugService.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/TextUtils.hpp"
#include "identity/GatewayIdentity.hpp"
#include "identity/GatewayPosts.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Attributes.hpp"

namespace {

// AddNodeList counts the rows of this table before loading the devices.
constexpr const char *kDeviceTable        = "z3_logic_devices";
// Every raw frame must open with this text, so kZ3DBGS_CheckRawFrame lets only downstream tags
// through.
constexpr const char *kDownstreamTagHead  = "<zvsper-d";
// RecordId accepts ids of at most this many characters.
constexpr size_t      kRecordIdMax        = 23; // scene and group ids as stored
// This is the capacity of the stack array that MulticAbstracts hands to the database.
constexpr int32_t     kMulticAbstractMax  = 64;
// A broadcast cluster command is sent to this address.
constexpr uint16_t    kBroadcastAll       = 0xFFFF;
// A payload of this many characters or fewer is accepted without a CRC check.
constexpr size_t      kShortPayloadNoCrc  = 4; // "<zvsper-dG1SetReq>{1}" carries no CRC
// A longer payload must end in this many hex digits of CRC.
constexpr size_t      kCrcDigits          = 4;

// These are the values of the "deliveryMode" param. ClusterCmd refuses anything above
// kDeliverGroup.
enum DeliveryMode : uint8_t
{
    kDeliverUnicast   = 0,
    kDeliverBroadcast = 1,
    kDeliverGroup     = 2,
};

// ---- reply data ----

bool AddString(cJSON *object, const char *key, const std::string &text)
{
    // Both helpers answer false when cJSON could not add the member. The callers turn that into
    // kZ3ErrNoMemory.
    return cJSON_AddStringToObject(object, key, text.c_str()) != nullptr;
}

bool AddNumber(cJSON *object, const char *key, double value)
{
    return cJSON_AddNumberToObject(object, key, value) != nullptr;
}

std::string Format(const char *format, unsigned value)
{
    // The buffer holds any "%04x", "%02x", "%08x" or "%u" text of one unsigned value; snprintf
    // would truncate anything longer.
    char text[24];
    snprintf(text, sizeof text, format, value);
    return text;
}

std::string DeviceCodeText(uint64_t ieee)
{
    // The result is sixteen upper-case hex digits, zero-padded, and the buffer keeps one byte for
    // the terminator. Example: ieee 0x00124B0001ABCDEF gives "00124B0001ABCDEF".
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee));
    return text;
}

// "%d.%d.%d" of 0 and the two nibbles of a version byte.
std::string ByteVersionText(uint8_t version) { return kZ3GWSS_FirmwareVersionText(version); }

// ---- params ----

// A member the method reads: its key and the name its absence is logged under.
struct ParamKey
{
    const char *key;
    const char *logged_as;
};

// Looks every member up in order (case-sensitively). Each missing or null one is logged
// and the rest are still looked at; present ones are copied into `echo` when given. -302
// when one was missing, -3 when an echo could not be made, else 0.
int32_t Gather(const cJSON *params, std::initializer_list<ParamKey> keys, const cJSON **found, cJSON *echo)
{
    // found needs one slot per key. A missing key leaves nullptr in its slot, and the later keys
    // are still looked up.
    bool   missing = false;
    bool   no_room = false;
    size_t i       = 0;
    for (const ParamKey &k : keys)
    {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(params, k.key);
        // A member whose value is JSON null counts as absent.
        if (item == nullptr || cJSON_IsNull(item))
        {
            Z3LOG(9, "Json item(%s) isn`t exist!!\r\n", k.logged_as);
            missing = true;
            item    = nullptr;
        }
        else if (echo != nullptr)
        {
            // The echo gets a deep copy, so the reply data owns it apart from params. A copy that
            // could not be attached is freed here.
            cJSON *copy = cJSON_Duplicate(item, 1);
            if (copy == nullptr || !cJSON_AddItemToObject(echo, k.key, copy))
            {
                cJSON_Delete(copy);
                no_room = true;
            }
        }
        found[i++] = item;
    }
    // When a member is missing and an echo also failed, the answer is kZ3ErrJson.
    if (missing)
        return kZ3ErrJson;
    return no_room ? kZ3ErrNoMemory : 0;
}

// Reads texts of the params; the first malformed one is logged and latched.
class ParamReader
{
public:
    bool ok() const { return ok_; }

    // Decimal text of 1 to 3 digits, 0..255.
    uint8_t Dec8(const cJSON *item, const char *key)
    {
        std::string_view text = Text(item, key);
        unsigned         value = 0;
        // Examples: "255" gives 255. "256" is refused for its value, "0255" for its length and
        // "2a" for its character; a refused text answers 0.
        bool             good  = !text.empty() && text.size() <= 3;
        for (char c : text)
        {
            good  = good && c >= '0' && c <= '9';
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return static_cast<uint8_t>(Check(good && value <= 0xFF, key) ? value : 0);
    }

    // 1 to `digits` hex digits.
    uint64_t Hex(const cJSON *item, const char *key, size_t digits)
    {
        uint64_t value = 0;
        // digits is the most hex digits accepted: cluster and attribute allow 4, cmdId and
        // value_type allow 2.
        bool     good  = kUtilsParseHex(Text(item, key), digits, value);
        return Check(good, key) ? value : 0;
    }

    // Two hex digits per byte, at most `max_bytes` bytes (none is allowed).
    std::vector<uint8_t> Bytes(const cJSON *item, const char *key, size_t max_bytes)
    {
        std::string_view     text = Text(item, key);
        std::vector<uint8_t> bytes;
        // An empty text passes and gives no bytes. An odd length, or more than max_bytes bytes, is
        // refused before any parsing. Example: "0a1f" gives {0x0a, 0x1f}.
        bool                 good = text.size() % 2 == 0 && text.size() / 2 <= max_bytes;
        for (size_t i = 0; good && i < text.size(); i += 2)
        {
            uint64_t byte = 0;
            good          = kUtilsParseHex(text.substr(i, 2), 2, byte);
            bytes.push_back(static_cast<uint8_t>(byte));
        }
        // A refused text never hands back the bytes parsed before the bad pair.
        if (!Check(good, key))
            bytes.clear();
        return bytes;
    }

    // A text member (its value is refused otherwise).
    std::string_view Text(const cJSON *item, const char *key)
    {
        // A non-text item is refused and reads as an empty view. This includes the nullptr that
        // Gather leaves for a missing key.
        if (!cJSON_IsString(item) || item->valuestring == nullptr)
        {
            Check(false, key);
            return {};
        }
        // The view points into the item's own string, so it is valid only while params lives.
        return item->valuestring;
    }

    bool Check(bool good, const char *key)
    {
        // Only the first failure is logged, and ok_ stays false from then on. Callers can
        // therefore read every member and test ok() once.
        if (!good && ok_)
        {
            Z3LOG(9, "Json item(%s) is invalid!!\r\n", key);
            ok_ = false;
        }
        // Check answers good itself, so a call can sit inside a condition.
        return good;
    }

private:
    bool ok_ = true;
};

// ---- gateway methods ----

int32_t AddNodeList(cJSON *data)
{
    // The array is attached before anything else, so the reply has "node_list" even when there are
    // no device rows.
    cJSON *list = cJSON_AddArrayToObject(data, "node_list");
    if (list == nullptr)
        return kZ3ErrNoMemory;
    int32_t rows = 0;
    int32_t rc   = kZDB_CountRows(kDeviceTable, &rows);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "device rows cannot be counted(%d)!!\r\n", rc);
        return rc;
    }
    if (rows <= 0)
        return kZ3Ok;
    // The array is sized from the row count. count then goes into the load as its capacity and
    // comes back as the number of rows read.
    std::unique_ptr<LogicDevice[]> devices(new (std::nothrow) LogicDevice[static_cast<size_t>(rows)]);
    if (!devices)
    {
        Z3LOG(9, "malloc err!!\r\n");
        return kZ3Ok;
    }
    int32_t count = rows;
    rc            = kZDB_LoadDevices(kZdbAllDevices, devices.get(), &count);
    if (rc != kZ3Ok)
        return rc;
    for (int32_t i = 0; i < count; ++i)
    {
        const LogicDevice &d    = devices[static_cast<size_t>(i)];
        cJSON             *node = cJSON_CreateObject();
        // A node is attached before it is filled, so if a later add fails the node is already
        // owned by data. Only a node that could not be attached is freed here.
        if (node == nullptr || !cJSON_AddItemToArray(list, node))
        {
            cJSON_Delete(node);
            return kZ3ErrNoMemory;
        }
        if (!AddString(node, "ieeeAddr", DeviceCodeText(d.ieee_addr)) ||
            !AddString(node, "shortAddr", Format("%04x", d.short_addr)) ||
            !AddString(node, "productClassify", Format("%04x", d.classify)) ||
            !AddString(node, "modelId", d.model_id) || !AddNumber(node, "productId", d.product_id))
            return kZ3ErrNoMemory;
    }
    return kZ3Ok;
}

int32_t GatewaySnap(const cJSON *, cJSON *data)
{
    const Z3NetInfo net = kZ3GWSS_NetRecord();
    // The coordinator's model id and hardware version byte are the two words of its
    // local information that nothing else reads.
    bool ok = AddString(data, "ieeeAddr", kZ3GWSS_DeviceCode()) && AddString(data, "nodeId", "0000") &&
              AddString(data, "panId", Format("%04x", net.pan_id)) &&
              AddString(data, "channel", Format("%u", net.channel)) &&
              AddString(data, "modelId", Format("%08x", net.aux_word)) &&
              AddString(data, "softVer", ByteVersionText(net.zcb_version)) &&
              AddString(data, "hardVer", ByteVersionText(net.aux_byte)) && AddString(data, "gatewayVer", "0.0.0") &&
              AddNumber(data, "ext_ZcbTTSMode", kZ3GWSS_ZcbTtsMode());
    // The node list is built only when every gateway member was added, because && stops at the
    // first failed add.
    return ok ? AddNodeList(data) : kZ3ErrNoMemory;
}

int32_t DownRaw(const cJSON *params, cJSON *)
{
    const cJSON *found[1];
    int32_t      rc = Gather(params, {{"msg", "msg"}}, found, nullptr);
    if (rc != kZ3Ok)
        return rc;
    ParamReader      reader;
    std::string_view frame = reader.Text(found[0], "msg");
    if (!reader.ok())
        return kZ3ErrInvalidArg;
    // The frame is checked before it reaches the coprocessor driver. A frame refused by any check
    // is answered kZ3ErrInvalidArg.
    rc = kZ3DBGS_CheckRawFrame(frame);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "raw frame refused(%d): %s\r\n", rc, kUtilsEscapeText(frame, 64).c_str());
        return kZ3ErrInvalidArg;
    }
    // The copy gives kZZcbDri_MsgPost a NUL-terminated text.
    const std::string text(frame);
    return kZZcbDri_MsgPost(text.c_str());
}

int32_t SceneAbstracts(const cJSON *, cJSON *data)
{
    std::unique_ptr<SceneAbstract[]> abstracts(new (std::nothrow) SceneAbstract[kZdbAbstractMax]);
    cJSON                           *records = cJSON_AddArrayToObject(data, "records");
    if (!abstracts || records == nullptr)
    {
        Z3LOG(9, "malloc err!!\r\n");
        return kZ3ErrNoMemory;
    }
    // count goes in as the array's capacity and comes back as the number of abstracts loaded.
    int32_t count = kZdbAbstractMax;
    int32_t rc    = kZDB_LoadSceneAbstracts(abstracts.get(), &count);
    if (rc != kZ3Ok)
        return rc;
    for (int32_t i = 0; i < count; ++i)
    {
        // A string that could not be created or added is answered kZ3ErrNoMemory.
        if (!cJSON_AddItemToArray(records, cJSON_CreateString(abstracts[static_cast<size_t>(i)].scene_id)))
            return kZ3ErrNoMemory;
    }
    return kZ3Ok;
}

// The id named by `key` (logged as "endpoint" when missing): a text of 1 to 23
// characters. -302 missing, -201 malformed.
int32_t RecordId(const cJSON *params, const char *key, std::string &id)
{
    const cJSON *found[1];
    // Whatever key is asked for, a missing one is logged as "endpoint".
    int32_t      rc = Gather(params, {{key, "endpoint"}}, found, nullptr);
    if (rc != kZ3Ok)
        return rc;
    ParamReader      reader;
    std::string_view text = reader.Text(found[0], key);
    // An id must be 1 to 23 characters. An empty id, or one of 24, is refused with
    // kZ3ErrInvalidArg.
    if (!reader.Check(!text.empty() && text.size() <= kRecordIdMax, key))
        return kZ3ErrInvalidArg;
    id = std::string(text);
    return kZ3Ok;
}

int32_t SceneRecordDump(const cJSON *params, cJSON *data)
{
    std::string id;
    int32_t     rc = RecordId(params, "sceneId", id);
    if (rc != kZ3Ok)
        return rc;
    std::unique_ptr<SceneRecord> record(new (std::nothrow) SceneRecord);
    if (!record)
    {
        Z3LOG(9, "malloc err!!\r\n");
        return kZ3ErrNoMemory;
    }
    rc = kZDB_LoadScene(id.c_str(), record.get());
    if (rc != kZ3Ok)
        return rc;
    // A loaded record with an empty scene_id means the store holds no such scene.
    if (record->scene_id[0] == '\0')
    {
        Z3LOG(9, "scene(%s) isn`t exist!!\r\n", kUtilsEscapeText(id).c_str());
        return kZ3ErrNotFound;
    }
    cJSON *actions = nullptr;
    if (!AddString(data, "sceneId", record->scene_id) ||
        (actions = cJSON_AddArrayToObject(data, "actions")) == nullptr)
        return kZ3ErrNoMemory;
    for (const SceneAction &a : record->actions)
    {
        // The action list ends at the first slot whose ieee address is 0. Slots after it are not
        // read.
        if (a.ieee_addr == 0)
            break;
        cJSON *action = cJSON_CreateObject();
        if (action == nullptr || !cJSON_AddItemToArray(actions, action))
        {
            cJSON_Delete(action);
            return kZ3ErrNoMemory;
        }
        if (!AddString(action, "deviceCode", DeviceCodeText(a.ieee_addr)) || !AddNumber(action, "epNum", a.endpoint) ||
            !AddString(action, "propertyName", a.propertyName) ||
            !AddString(action, "propertyValue", a.propertyValue) || !AddNumber(action, "delay", a.delay_s))
            return kZ3ErrNoMemory;
    }
    return kZ3Ok;
}

int32_t MulticAbstracts(const cJSON *, cJSON *data)
{
    MulticAbstract abstracts[kMulticAbstractMax];
    cJSON         *records = cJSON_AddArrayToObject(data, "records");
    if (records == nullptr)
        return kZ3ErrNoMemory;
    // count passes the stack array's 64 places in and comes back as the number of abstracts read.
    int32_t count = kMulticAbstractMax;
    int32_t rc    = kZDB_LoadMulticAbstracts(abstracts, &count);
    if (rc != kZ3Ok)
        return rc;
    for (int32_t i = 0; i < count; ++i)
    {
        if (!cJSON_AddItemToArray(records, cJSON_CreateString(abstracts[i].multic_id)))
            return kZ3ErrNoMemory;
    }
    return kZ3Ok;
}

int32_t MulticRecordDump(const cJSON *params, cJSON *data)
{
    std::string id;
    int32_t     rc = RecordId(params, "multicId", id);
    if (rc != kZ3Ok)
        return rc;
    MulticRecord record;
    rc = kZDB_LoadMultic(id.c_str(), &record);
    if (rc != kZ3Ok)
        return rc;
    // An empty multic_id after the load means the store holds no such record.
    if (record.multic_id[0] == '\0')
    {
        Z3LOG(9, "multi-control(%s) isn`t exist!!\r\n", kUtilsEscapeText(id).c_str());
        return kZ3ErrNotFound;
    }
    cJSON *actions = nullptr;
    if (!AddString(data, "multicId", record.multic_id) ||
        (actions = cJSON_AddArrayToObject(data, "actions")) == nullptr)
        return kZ3ErrNoMemory;
    for (const MulticMember &m : record.members)
    {
        // The member list ends at the first slot whose ieee address is 0.
        if (m.ieee_addr == 0)
            break;
        cJSON *action = cJSON_CreateObject();
        if (action == nullptr || !cJSON_AddItemToArray(actions, action))
        {
            cJSON_Delete(action);
            return kZ3ErrNoMemory;
        }
        if (!AddString(action, "deviceCode", DeviceCodeText(m.ieee_addr)) || !AddNumber(action, "epNum", m.endpoint))
            return kZ3ErrNoMemory;
    }
    return kZ3Ok;
}

// ---- device methods ----

int32_t DeviceSnap(const DeviceEntry &d, const cJSON *, cJSON *data)
{
    // parentAddr, powerVoltage and powerPercentage are fixed values, not read from the device. Bit
    // 0 of status_flags alone decides "online".
    bool ok = AddString(data, "ieeeAddr", DeviceCodeText(d.ieee_addr)) &&
              AddString(data, "shortAddr", Format("%04x", d.short_addr)) && AddString(data, "parentAddr", "ffff") &&
              AddString(data, "productClassify", Format("%04x", d.classify)) && AddString(data, "modelId", d.model_id) &&
              AddNumber(data, "productId", d.product_id) && AddString(data, "devType", Format("%02x", d.device_type)) &&
              AddString(data, "mfgCode", Format("%04x", d.mfg_code)) && AddNumber(data, "powerSource", d.power_source) &&
              AddNumber(data, "powerVoltage", 0) && AddNumber(data, "powerPercentage", 0) &&
              AddString(data, "softVer", kZ3GWSS_FirmwareVersionText(d.soft_ver)) &&
              AddString(data, "hardVer", kZ3GWSS_FirmwareVersionText(d.hard_ver)) &&
              AddString(data, "status", (d.status_flags & 0x01) != 0 ? "online" : "offline");
    return ok ? 0 : kZ3ErrNoMemory;
}

// The first four members every attribute method names.
struct AttrTarget
{
    // ep and server arrive as decimal texts, cluster and attribute as up to four hex digits.
    uint8_t  ep        = 0;
    uint8_t  server    = 0;
    uint16_t cluster   = 0;
    uint16_t attribute = 0;
};

// found must hold the members in this order: endpoint, server, cluster, attribute. A failure
// latches in reader, and the caller tests reader afterwards.
AttrTarget ReadTarget(ParamReader &reader, const cJSON *const *found)
{
    AttrTarget t;
    t.ep        = reader.Dec8(found[0], "endpoint");
    t.server    = reader.Dec8(found[1], "server");
    t.cluster   = static_cast<uint16_t>(reader.Hex(found[2], "cluster", 4));
    t.attribute = static_cast<uint16_t>(reader.Hex(found[3], "attribute", 4));
    return t;
}

int32_t AttrGet(const DeviceEntry &device, const cJSON *params, cJSON *data)
{
    const cJSON *found[4];
    int32_t      rc = Gather(params, {{"endpoint", "endpoint"}, {"server", "server"}, {"cluster", "cluster"},
                                      {"attribute", "attribute"}},
                             found, nullptr);
    if (rc != kZ3Ok)
        return rc;
    ParamReader reader;
    AttrTarget  t = ReadTarget(reader, found);
    if (!reader.ok())
        return kZ3ErrInvalidArg;

    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    // One attribute is read, waiting up to kDbgDeviceWaitMs. The batch is then searched for the id
    // that was asked for.
    rc = kZSS_ReadAttrs(device.short_addr, t.ep, t.server, t.cluster, &t.attribute, 1, &batch, kDbgDeviceWaitMs);
    const AttrRecord *record = nullptr;
    for (uint8_t i = 0; rc == kZ3Ok && i < batch.entry_count; ++i)
    {
        if (batch.entries[i].attribute_id == t.attribute)
        {
            record = &batch.entries[i];
            break;
        }
    }
    if (rc == kZ3Ok && record == nullptr)
        rc = kZ3ErrNotFound; // answered without the attribute asked for
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "global read err(%d)\r\n", rc);
        return rc;
    }

    std::string type, value;
    // A nonzero status leaves value_type and value as empty texts. The status itself is still
    // answered.
    if (record->status == 0)
    {
        // The size is capped at the record's value buffer. Each byte becomes two hex characters,
        // and the hex buffer keeps one more for the terminator.
        const size_t size = std::min(kZSS_AttrValueSize(record->type, std::span<const uint8_t>(record->value)),
                                     sizeof record->value);
        char         hex[sizeof record->value * 2 + 1] = {};
        kUtilsBytesToHex(record->value, size, hex, sizeof hex);
        type  = Format("%02x", record->type);
        value = hex;
    }
    bool ok = AddString(data, "endpoint", Format("%u", t.ep)) && AddString(data, "server", Format("%u", t.server)) &&
              AddString(data, "cluster", Format("%04x", t.cluster)) &&
              AddString(data, "attribute", Format("%04x", t.attribute)) &&
              AddString(data, "status", Format("%02x", record->status)) && AddString(data, "value_type", type) &&
              AddString(data, "value", value);
    return ok ? 0 : kZ3ErrNoMemory;
}

int32_t AttrSet(const DeviceEntry &device, const cJSON *params, cJSON *data)
{
    const cJSON *found[6];
    int32_t      rc = Gather(params, {{"endpoint", "endpoint"}, {"server", "server"}, {"cluster", "cluster"},
                                      {"attribute", "attribute"}, {"value_type", "value_type"}, {"value", "value"}},
                             found, data);
    if (rc != kZ3Ok)
        return rc;
    ParamReader          reader;
    AttrTarget           t     = ReadTarget(reader, found);
    const uint8_t        type  = static_cast<uint8_t>(reader.Hex(found[4], "value_type", 2));
    std::vector<uint8_t> value = reader.Bytes(found[5], "value", kDbgAttrValueMaxBytes);
    if (!reader.ok())
        return kZ3ErrInvalidArg;
    // The value must be exactly what its type holds (a string: its length byte and that
    // many characters), and fit an attribute record.
    const size_t size = kZSS_AttrValueSize(type, value);
    // A size of 0 means kZSS_AttrValueSize does not know the type. Example: three bytes given for
    // a type that holds two are refused. The kAttrValueMax bound also limits the memcpy below to
    // that many bytes.
    if (!reader.Check(size != 0 && size == value.size() && size <= kAttrValueMax, "value"))
        return kZ3ErrInvalidArg;

    ZssAttrValue plan;
    plan.attribute_id = t.attribute;
    plan.type         = type;
    memcpy(plan.value, value.data(), value.size());
    rc = kZSS_WriteAttr(device.short_addr, t.ep, t.server, t.cluster, plan, kDbgDeviceWaitMs, false, ZssConfirm{});
    if (rc != kZ3Ok)
        Z3LOG(9, "global write err(%d)\r\n", rc);
    return rc;
}

int32_t ClusterCmd(const DeviceEntry &device, const cJSON *params, cJSON *data)
{
    const cJSON *found[7];
    // All seven members are required, groupId included, even for unicast, which does not use it.
    int32_t      rc = Gather(params, {{"endpoint", "endpoint"}, {"server", "server"}, {"cluster", "cluster"},
                                      {"cmdId", "cmdId"}, {"deliveryMode", "deliveryMode"}, {"groupId", "groupId"},
                                      {"payload", "payload"}},
                             found, data);
    if (rc != kZ3Ok)
        return rc;
    ParamReader          reader;
    const uint8_t        ep      = reader.Dec8(found[0], "endpoint");
    kZ3IgnoreResult(reader.Dec8(found[1], "server")); // checked; the request frame has no direction
    const uint16_t       cluster = static_cast<uint16_t>(reader.Hex(found[2], "cluster", 4));
    const uint8_t        command = static_cast<uint8_t>(reader.Hex(found[3], "cmdId", 2));
    const uint8_t        mode    = static_cast<uint8_t>(reader.Hex(found[4], "deliveryMode", 2));
    const uint16_t       group   = static_cast<uint16_t>(reader.Hex(found[5], "groupId", 4));
    std::vector<uint8_t> payload = reader.Bytes(found[6], "payload", kDbgClusterPayloadMax);
    // The reader's ok is tested first, so a bad deliveryMode text is logged once and not again by
    // the range check.
    if (!reader.ok() || !reader.Check(mode <= kDeliverGroup, "deliveryMode"))
        return kZ3ErrInvalidArg;

    if (mode == kDeliverUnicast)
    {
        // Unicast waits up to kDbgDeviceWaitMs, with an answer buffer for the device's reply.
        char answer[kZcbDriAnswerSize] = {};
        return kZSS_ClusterCmd(device.short_addr, ep, cluster, command, payload, mode, answer, nullptr,
                               kDbgDeviceWaitMs, false);
    }
    // No device answers a broadcast or a group command for all of its receivers: the
    // coprocessor only queues it, so it is not waited for.
    const uint16_t destination = mode == kDeliverBroadcast ? kBroadcastAll : group;
    // Example: deliveryMode "01" sends to 0xFFFF and "02" sends to groupId. Both go out with no
    // answer buffer and a wait of 0.
    return kZSS_ClusterCmd(destination, ep, cluster, command, payload, mode, nullptr, nullptr, 0, false);
}

// ---- the method tables ----

struct GatewayMethod
{
    const char *method;
    int32_t (*run)(const cJSON *params, cJSON *data);
};

struct DeviceMethod
{
    const char *method;
    int32_t (*run)(const DeviceEntry &device, const cJSON *params, cJSON *data);
};

// The tables are searched in order by exact method name, and the first match runs.
constexpr GatewayMethod kGatewayMethods[] = {
    {"extend.service.snap.get", GatewaySnap},
    {"extend.service.msgtts.downraw", DownRaw},
    {"extend.service.getSceneAbstract", SceneAbstracts},
    {"extend.service.getSceneRecord", SceneRecordDump},
    {"extend.service.getMultiCAbstract", MulticAbstracts},
    {"extend.service.getMultiCRecord", MulticRecordDump},
};

// "extend.service.snap.get" appears in both tables; the productCode decides which one runs.
constexpr DeviceMethod kDeviceMethods[] = {
    {"extend.service.snap.get", DeviceSnap},
    {"extend.service.attr.get", AttrGet},
    {"extend.service.attr.set", AttrSet},
    {"extend.service.cluster.cmd", ClusterCmd},
};

} // namespace

int32_t kZ3DBGS_ExtendDispatch(const ThingMessage &message, cJSON *data)
{
    if (data == nullptr)
        return kZ3ErrMissingArg;
    const cJSON *params = message.params.get();
    // A productCode equal to kGatewayProductCode addresses the gateway itself. Any other
    // productCode names a device through deviceCode.
    if (strcmp(message.productCode, kGatewayProductCode) == 0)
    {
        for (const GatewayMethod &m : kGatewayMethods)
        {
            if (strcmp(message.method, m.method) == 0)
                return m.run(params, data);
        }
        Z3LOG(3, "extend method(%s) is not one of the gateway's\r\n", kUtilsEscapeText(message.method).c_str());
        // An unknown method is answered 0, with data left as it was.
        return kZ3Ok;
    }

    uint64_t    ieee = 0;
    DeviceEntry device;
    // deviceCode must parse as up to 16 hex digits, or kZ3ErrInvalidArg is answered before any
    // lookup. A code that matches no device answers with the lookup's own code.
    int32_t     rc = kUtilsParseHex(message.deviceCode, 16, ieee) ? kZDM_FindByIeee(ieee, &device) : kZ3ErrInvalidArg;
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "logic device isn`t exist!!\r\n");
        return rc;
    }
    for (const DeviceMethod &m : kDeviceMethods)
    {
        if (strcmp(message.method, m.method) == 0)
            return m.run(device, params, data);
    }
    Z3LOG(3, "extend method(%s) is not one of a device's\r\n", kUtilsEscapeText(message.method).c_str());
    return kZ3Ok;
}

Z3SendResult kZ3DBGS_UploadPost(const char *text)
{
    if (text == nullptr)
        return kZ3ErrInvalidArg;
    // With no debugger attached nothing is sent, and the result is empty rather than an error
    // code.
    if (!kZ3DBGS_DebuggerAttached())
    {
        Z3LOG(1, "no debugger attached: dropped %s\r\n", text);
        return std::nullopt;
    }
    // params is owned by JsonPtr, so it is freed on every return.
    JsonPtr params(cJSON_CreateObject());
    if (!params || cJSON_AddStringToObject(params.get(), "msg", text) == nullptr)
        return kZ3ErrNoMemory;
    const std::string code = kZ3GWSS_DeviceCode();
    // The post goes out at once, under the gateway's product code and device code, with the text
    // as "msg".
    return kGwPosts_Now(kDbgUploadTopic, kGatewayProductCode, code.c_str(), params.get(), kDbgUploadMethod);
}

int32_t kZ3DBGS_CheckRawFrame(std::string_view frame)
{
    // An empty frame, or one longer than kZcbMaxFrame, is refused before any parsing.
    if (frame.empty() || frame.size() > kZcbMaxFrame)
        return kZ3ErrInvalidArg;
    for (char c : frame)
    {
        // Only 0x21..0x7E pass. Space and control characters fail the first test, and bytes above
        // 0x7E fail one test or the other whether char is signed or not.
        if (c <= ' ' || c > '~')
            return kZ3ErrInvalidArg;
    }
    const uint32_t id = kZZcbMsg_IdOfFrame(frame);
    // The frame must be a known message and a downstream one. Failing either answers kZ3ErrTag.
    if (id == kZcbMsg_Invalid || frame.substr(0, strlen(kDownstreamTagHead)) != kDownstreamTagHead)
        return kZ3ErrTag;
    const size_t open = strlen(kZZcbMsg_TagOf(id));
    // open is the tag's length, so frame[open] is the character right after the tag. Example:
    // "<zvsper-dG1SetReq>{1}" has "{" there, ends in "}", and is exactly 3 characters longer than
    // its tag.
    if (frame.size() < open + 3 || frame[open] != '{' || frame.back() != '}')
        return kZ3ErrInvalidArg;
    const std::string_view payload = frame.substr(open + 1, frame.size() - open - 2);
    // The payload is the text between the braces, and no brace or angle bracket may appear inside
    // it.
    if (payload.find_first_of("{}<>") != std::string_view::npos)
        return kZ3ErrInvalidArg;
    // Example: payloads "1" and "ABCD" are accepted without a CRC.
    if (payload.size() <= kShortPayloadNoCrc)
        return kZ3Ok;
    // The CRC-16/MODBUS of every payload character before it, as the codec writes it.
    const size_t body    = payload.size() - kCrcDigits;
    uint64_t     written = 0;
    // A payload of 5 or 6 characters leaves fewer than 3 before the CRC and is refused. From 7
    // characters on, the last 4 must be hex.
    if (body < 3 || !kUtilsParseHex(payload.substr(body), kCrcDigits, written))
        return kZ3ErrInvalidArg;
    // The CRC covers only body, the characters before the 4 hex digits. A mismatch is answered
    // kZ3ErrInvalidArg.
    const uint16_t computed = kUtilsCrc16Modbus(reinterpret_cast<const uint8_t *>(payload.data()), body);
    return computed == written ? 0 : kZ3ErrInvalidArg;
}
