// What the thing model fuzz targets share: the check that stops a run, a device of a
// product, the text of a record a handler handed on, and an OOD message of the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <cjson/cJSON.h>

#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelTable.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace fuzzkit {

inline void Require(bool holds)
{
    if (!holds)
        abort();
}

// A listed device of the product, its cache empty.
inline LogicDevice Device(const char *type, uint32_t pid, uint16_t short_addr)
{
    LogicDevice d;
    d.ieee_addr  = 0x00158D0000A1B2C3ULL;
    d.short_addr = short_addr;
    d.product_id = pid;
    snprintf(d.strPtype, sizeof d.strPtype, "%s", type);
    d.prop.reset(cJSON_CreateObject());
    return d;
}

// A record handed on as "ep/cluster/attribute=byte,byte,...": its value must be
// well-formed for its type and fit the record.
inline std::string RecordText(const AttrRecord &r)
{
    const size_t size = kZSS_AttrValueSize(r.type, std::span<const uint8_t>(r.value));
    Require(size > 0 && size <= sizeof r.value);
    std::string line =
        std::to_string(r.ep) + "/" + std::to_string(r.cluster_id) + "/" + std::to_string(r.attribute_id) + "=";
    for (size_t k = 0; k < size; ++k)
        line += std::to_string(r.value[k]) + ",";
    return line;
}

// An OOD message of the input, [opcode, channel, count bytes and data as they came]
// (the opcode byte picks the status, `second_opcode` or itself), given to `slot`;
// `absent` fills what did not come. The handler may only succeed or fail.
inline void RunOodSlot(TmOodMsgFn slot, const LogicDevice &device, std::span<const uint8_t> in, uint8_t absent,
                       uint8_t second_opcode)
{
    OodMessage message;
    message.opcode  = in[0] % 3 == 0 ? kOodOpcodeStatus : in[0] % 3 == 1 ? second_opcode : in[0];
    message.channel = in[1];
    memset(message.data, absent, sizeof message.data);
    const size_t n = std::min(in.size() - 2, kOodDataSize);
    memcpy(message.data, in.data() + 2, n);
    message.data_len = static_cast<uint8_t>(n);
    LogicDevice   copy  = device;
    AttrBatch     batch = kZSS_NewBatch(device.short_addr);
    OodMessage    reply;
    const int32_t ret = slot(&copy, &batch, &message, &reply);
    Require(ret == 0 || ret < 0);
}

// The kind a run keeps to, from the environment variable `name` ("0" up to one below
// `kinds`), so each kind can get a run of its own; -1 (the input picks) otherwise.
inline int KindFromEnv(const char *name, int kinds)
{
    const char *kind = getenv(name);
    if (kind != nullptr && kind[0] >= '0' && kind[0] < '0' + kinds && kind[1] == '\0')
        return kind[0] - '0';
    return -1;
}

} // namespace fuzzkit
