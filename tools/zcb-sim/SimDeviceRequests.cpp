// What every simulated device does: see SimDeviceRequests.hpp.
#include "SimDeviceRequests.hpp"

#include <algorithm>

#include "SimSceneBehaviour.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

// Caps how many 16-bit entries ReadAttributes and MatchDescriptor accept from one list in a
// request, since the ids are read into fixed arrays of this size.
constexpr size_t  kMaxListed       = 64; // attribute ids or clusters one request may list
// Capacity of the fixed buffers that hold byte arrays read from a request: a scene's name and
// extension bytes, and a cluster command's payload.
constexpr size_t  kMaxBytes        = 192;

// Linear search, which is enough for the short cluster and attribute lists an endpoint holds.
bool Has(const std::vector<uint16_t> &list, uint16_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Writes the high byte first, so 0x0006 becomes 00 06; every 16-bit id built here is laid out this
// way.
void PutU16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// A cluster list as the descriptor answers carry it: a byte array of two bytes per id,
// whose own count is the only count.
std::vector<uint8_t> ClusterBytes(const std::vector<uint16_t> &items)
{
    std::vector<uint8_t> out;
    for (uint16_t item : items)
        PutU16(out, item);
    return out;
}

// The returned writer holds a reference to `bytes`, so it must run while that vector still exists;
// each caller here builds it and calls it at once inside its own writer.
FieldWriter BytesField(const std::vector<uint8_t> &bytes)
{
    return [&bytes](SimWriter &w) { w.Bytes(bytes.data(), bytes.size()); };
}

// A read record for an attribute the device lacks: the id followed by the unsupported-attribute
// status, with no type or value bytes.
void AppendMissing(std::vector<uint8_t> &out, uint16_t attribute)
{
    PutU16(out, attribute);
    out.push_back(kSimStatusUnsupAttribute);
}

// ---- the requests ----

void ReadAttributes(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    // Layout: target short address, endpoint, cluster, direction, manufacturer code, then an array
    // of attribute ids. Only the first kMaxListed ids fit.
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0, cluster = 0, mfg = 0;
    uint8_t       ep = 0, direction = 0;
    uint16_t      ids[kMaxListed];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.U8(ep);
    reader.U16(cluster);
    reader.U8(direction);
    reader.U16(mfg);
    reader.U16Array(ids, kMaxListed, count);
    if (!reader.ok())
        return; // a malformed request reaches no device
    // Endpoint 0 asks whichever endpoint serves the cluster.
    uint8_t answer_ep = ep;
    // Resolution example: with endpoints 1 (Basic only) and 2 (On/Off), a read of On/Off on
    // endpoint 0 answers from endpoint 2. If no endpoint serves the cluster, the first endpoint
    // answers, and endpoint 1 is used when the device has none.
    if (ep == 0)
    {
        answer_ep = device.endpoints.empty() ? 1 : device.endpoints.front().id;
        for (const SimEndpoint &e : device.endpoints)
        {
            if (Has(e.in_clusters, cluster))
            {
                answer_ep = e.id;
                break;
            }
        }
    }
    // One record per requested id, in request order, so one answer can mix values with unsupported
    // entries.
    std::vector<uint8_t> records;
    for (size_t i = 0; i < count; ++i)
    {
        SimAttribute value;
        if (FindAttribute(device, answer_ep, cluster, ids[i], value))
            AppendRecord(records, value, true);
        else
            AppendMissing(records, ids[i]);
    }
    // The device's answer rule or a link-wide status can replace the success status here; see
    // AnswerStatus.
    uint8_t status = AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess);
    if (status != kSimStatusSuccess)
        records.clear(); // a refused read carries no values
    sim.Answer(
        request, kZcbMsg_uReadAttrAck,
        [&](SimWriter &w) {
            // The answer names the resolved endpoint, not the 0 that was asked, and always sets
            // the from-server direction.
            w.U16(device.short_addr).U8(answer_ep).U16(cluster).U8(kDirectionFromServer).U16(mfg);
            w.Bytes(records.data(), records.size());
        },
        status);
}

void MatchDescriptor(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    // Layout: short address, profile, an array of input (server) clusters, then an array of output
    // (client) clusters.
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0, profile = 0;
    uint16_t      in[kMaxListed], out[kMaxListed];
    size_t        in_count = 0, out_count = 0;
    reader.U16(short_addr);
    reader.U16(profile);
    reader.U16Array(in, kMaxListed, in_count);
    reader.U16Array(out, kMaxListed, out_count);
    if (!reader.ok())
        return;
    std::vector<uint16_t> matches;
    for (const SimEndpoint &e : device.endpoints)
    {
        // A requested profile of 0xFFFF matches an endpoint of any profile.
        if (e.profile != profile && profile != 0xFFFF)
            continue;
        // An endpoint matches when any listed input cluster is among its servers or any listed
        // output cluster is among its clients. Example: input list {0x0006} matches an endpoint
        // whose in_clusters hold 0x0006, even if nothing in the output list matches.
        bool match = false;
        for (size_t i = 0; i < in_count; ++i)
            match = match || Has(e.in_clusters, in[i]);
        for (size_t i = 0; i < out_count; ++i)
            match = match || Has(e.out_clusters, out[i]);
        if (match)
            matches.push_back(e.id);
    }
    std::vector<uint8_t> list; // one byte per matching endpoint
    for (uint16_t ep : matches)
        list.push_back(static_cast<uint8_t>(ep));
    // The match list is sent even when the status is not success.
    uint8_t status = AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess);
    sim.Answer(
        request, kZcbMsg_uMatchDespAck,
        [&](SimWriter &w) {
            w.U16(device.short_addr);
            BytesField(list)(w);
        },
        status);
}

void Binding(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request, bool unbind)
{
    // Layout: short address, source endpoint, destination endpoint, source IEEE, destination IEEE,
    // cluster. Only the source IEEE stays outside the stored binding.
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    SimBinding    binding;
    uint64_t      src_ieee = 0;
    reader.U16(short_addr);
    reader.U8(binding.src_ep);
    reader.U8(binding.dst_ep);
    reader.U64(src_ieee);
    reader.U64(binding.dst_ieee);
    reader.U16(binding.cluster);
    if (!reader.ok())
        return;
    // Bindings compare as whole entries, so a binding that differs only in its destination
    // endpoint counts as a separate binding.
    const bool held = std::find(device.bindings.begin(), device.bindings.end(), binding) != device.bindings.end();
    uint8_t    own  = kSimStatusSuccess;
    // Check order for bind: a wrong source IEEE, source endpoint 0 or an endpoint the device lacks
    // gives invalid-endpoint before the table-full test. Re-binding a held entry never counts as
    // full.
    if (unbind)
        own = held ? kSimStatusSuccess : kSimStatusNoEntry;
    else if (src_ieee != device.ieee || binding.src_ep == 0 || FindEndpoint(device, binding.src_ep) == nullptr)
        own = kSimStatusInvalidEp;
    else if (!held && device.bindings.size() >= kSimMaxBindings)
        own = kSimStatusTableFull;
    // The table changes only when the device's own verdict and the final status are both success,
    // so an overridden status can refuse a change but never forces one the device would reject.
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, own);
    if (status == kSimStatusSuccess && own == kSimStatusSuccess)
    {
        // Erasing first keeps a repeated bind from adding a second copy; the entry moves to the
        // end of the list.
        sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
            std::erase(d.bindings, binding);
            if (!unbind)
                d.bindings.push_back(binding);
        });
    }
    sim.Answer(request, unbind ? kSimMsg_uUnBindAck : kSimMsg_uBindAck,
               [&](SimWriter &w) { w.U16(device.short_addr); }, status);
}

void Bind(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request) { Binding(sim, device, request, false); }
void Unbind(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request) { Binding(sim, device, request, true); }

// Groups and scenes: the head every request starts with, and the answer naming the
// endpoint the rule says.
struct Membership
{
    // Filled from the request head; scene stays 0 for group requests.
    uint16_t short_addr = 0;
    uint8_t  ep         = 0;
    uint16_t group      = 0;
    uint8_t  scene      = 0;
};

void AnswerMembership(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request, uint32_t answer_id,
                      const Membership &m, bool with_scene, uint8_t own, const std::function<void(SimDevice &)> &apply)
{
    // The rule may answer with another endpoint than the one asked. The stored state changes only
    // when the answered endpoint equals the requested one and both statuses are success.
    const SimAnswerRule rule   = RuleOf(device, request.msg_id);
    const uint8_t       status = AnswerStatus(sim, device, request.msg_id, own);
    const uint8_t       ep     = rule.endpoint.value_or(m.ep);
    if (status == kSimStatusSuccess && own == kSimStatusSuccess && ep == m.ep)
        sim.UpdateDevice(device.ieee, apply);
    sim.Answer(
        request, answer_id,
        [&](SimWriter &w) {
            w.U16(device.short_addr).U8(ep).U16(m.group);
            if (with_scene)
                w.U8(m.scene);
        },
        status);
}

void GroupRequest(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request, bool add)
{
    PayloadReader reader(request.payload);
    Membership    m;
    reader.U16(m.short_addr);
    reader.U8(m.ep);
    reader.U16(m.group);
    if (!reader.ok())
        return;
    // Groups are kept per endpoint, so the same group id on two endpoints gives two entries.
    const SimGroup group{m.ep, m.group};
    const bool     member = std::find(device.groups.begin(), device.groups.end(), group) != device.groups.end();
    uint8_t        own    = kSimStatusSuccess;
    // Invalid endpoint is checked first; for add, duplicate comes before no-room, and the room
    // limit counts groups over all endpoints.
    if (FindEndpoint(device, m.ep) == nullptr)
        own = kSimStatusInvalidEp;
    else if (add)
        own = member ? kSimStatusDuplicate : device.groups.size() >= kSimMaxGroups ? kSimStatusNoRoom : kSimStatusSuccess;
    else
        own = member ? kSimStatusSuccess : kSimStatusNotFound;
    AnswerMembership(sim, device, request, add ? kSimMsg_uGroupsAddAck : kSimMsg_uGroupsRemoveAck, m, false, own,
                     [&](SimDevice &d) {
                         std::erase(d.groups, group);
                         if (add)
                             d.groups.push_back(group);
                     });
}

void GroupAdd(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    GroupRequest(sim, device, request, true);
}
void GroupRemove(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    GroupRequest(sim, device, request, false);
}

void SceneRequest(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request, bool add)
{
    // Add carries transition time, name and extension bytes after the scene id; remove ends after
    // the scene id, so its extension stays empty.
    PayloadReader reader(request.payload);
    Membership    m;
    uint16_t      transition = 0;
    uint8_t       name[kMaxBytes], ext[kMaxBytes];
    size_t        name_count = 0, ext_count = 0;
    reader.U16(m.short_addr);
    reader.U8(m.ep);
    reader.U16(m.group);
    reader.U8(m.scene);
    if (add)
    {
        reader.U16(transition);
        reader.Bytes(name, sizeof name, name_count);
        reader.Bytes(ext, sizeof ext, ext_count);
    }
    if (!reader.ok())
        return;
    // A scene is identified by endpoint, group and scene id together.
    auto same = [&](const SimScene &s) { return s.ep == m.ep && s.group == m.group && s.scene == m.scene; };
    const bool held = std::any_of(device.scenes.begin(), device.scenes.end(), same);
    uint8_t    own  = kSimStatusSuccess;
    // Adding a scene that is already held replaces it and is never refused for lack of room; only
    // a new scene needs a free slot under kSimMaxScenes.
    if (FindEndpoint(device, m.ep) == nullptr)
        own = kSimStatusInvalidEp;
    else if (add)
        own = !held && device.scenes.size() >= kSimMaxScenes ? kSimStatusNoRoom : kSimStatusSuccess;
    else
        own = held ? kSimStatusSuccess : kSimStatusNotFound;
    // Only the extension bytes are kept with the scene.
    SimScene scene{m.ep, m.group, m.scene, std::vector<uint8_t>(ext, ext + ext_count)};
    AnswerMembership(sim, device, request, add ? kSimMsg_uSceneAddAck : kSimMsg_uSceneRemoveAck, m, true, own,
                     [&](SimDevice &d) {
                         std::erase_if(d.scenes, same);
                         if (add)
                             d.scenes.push_back(scene);
                     });
}

void SceneAdd(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    SceneRequest(sim, device, request, true);
}
void SceneRemove(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    SceneRequest(sim, device, request, false);
}

void Leave(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    // The answer goes out before the device is removed, and the leave notification follows it; a
    // refused leave leaves the device in place and sends no notification.
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess);
    sim.Answer(
        request, kZcbMsg_uLeaveAck, [&](SimWriter &w) { w.U16(device.short_addr).U64(device.ieee); }, status);
    if (status != kSimStatusSuccess)
        return;
    sim.RemoveDevice(device.ieee);
    SendLeaveNotify(sim, device);
}

using CommonFn = void (*)(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);

struct DeviceRequestRow
{
    // Each row becomes one handler installed by InstallDeviceRequests.
    uint32_t request_id;
    CommonFn common; // null: only a family handler answers it
};

// Rows with no common function answer only through a family handler that accepts the request.
constexpr DeviceRequestRow kDeviceRequests[] = {
    {kZcbMsg_dReadAttrReq, ReadAttributes},
    {kZcbMsg_dWriteAttrReq, nullptr},
    {kZcbMsg_dClusterCmdReq, nullptr},
    {kZcbMsg_dOodCmdReq, nullptr},
    {kZcbMsg_dTTSPackage, nullptr},
    {kSimMsg_dMatchDespReq, MatchDescriptor},
    {kSimMsg_dBindReq, Bind},
    {kSimMsg_dUnBindReq, Unbind},
    {kSimMsg_dGroupsAddReq, GroupAdd},
    {kSimMsg_dGroupsRemoveReq, GroupRemove},
    {kSimMsg_dSceneAddReq, SceneAdd},
    {kSimMsg_dSceneRemoveReq, SceneRemove},
    {kSimMsg_dSceneRecallReq, nullptr},
    {kZcbMsg_dLeaveReq, Leave},
};

// A request reaches the device its first field names (no device, no answer).
void DeviceRequest(ZcbSim &sim, const ReceivedFrame &request, CommonFn common)
{
    // The short address is read again in each common handler's own parse; here it only selects the
    // device.
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    SimDevice     device;
    if (!reader.U16(short_addr) || !sim.FindDevice(short_addr, device))
        return;
    // A silent rule stops the request before any family handler or common handler sees it.
    if (RuleOf(device, request.msg_id).silent)
        return;
    if (const SimFamily *family = FindFamily(device.product_type); family != nullptr)
    {
        // Family commands are tried in list order; the first whose handler returns true ends the
        // request, and the common handler runs only when none accepts it.
        for (const SimCommand &command : family->commands)
        {
            if (command.request_id == request.msg_id && command.handle(sim, device, request))
                return;
        }
    }
    if (common != nullptr)
        common(sim, device, request);
}

} // namespace

void InstallDeviceRequests(ZcbSim &sim)
{
    for (const DeviceRequestRow &row : kDeviceRequests)
    {
        // Copied into the lambda so that each installed handler keeps its own row's function.
        CommonFn common = row.common;
        sim.SetHandler(row.request_id,
                       [common](ZcbSim &s, const ReceivedFrame &request) { DeviceRequest(s, request, common); });
    }
    InstallSceneBehaviour(sim);
}

bool ReadClusterRequest(const ReceivedFrame &request, SimClusterRequest &out)
{
    // Layout: short address, endpoint, cluster, a 16-bit and an 8-bit field, a cluster-specific
    // flag byte, command id, then the payload byte array. The three fields between cluster and
    // command are read and dropped.
    PayloadReader reader(request.payload);
    uint16_t      zero16 = 0;
    uint8_t       zero8 = 0, specific = 0;
    uint8_t       payload[kMaxBytes];
    size_t        count = 0;
    reader.U16(out.short_addr);
    reader.U8(out.ep);
    reader.U16(out.cluster);
    reader.U16(zero16);
    reader.U8(zero8);
    reader.U8(specific);
    reader.U8(out.command);
    reader.Bytes(payload, sizeof payload, count);
    out.payload.assign(payload, payload + count);
    return reader.ok();
}

// Precedence: the device's answer rule status, then the status set for this request id across the
// link, then the device's own verdict. Example: own 0x8B with no rule and no link status gives
// 0x8B; a rule with status 0x00 gives 0x00.
uint8_t AnswerStatus(const ZcbSim &sim, const SimDevice &device, uint32_t request_id, uint8_t own)
{
    if (std::optional<uint8_t> status = RuleOf(device, request_id).status)
        return *status;
    return sim.AnswerStatusFor(request_id).value_or(own);
}

// ---- frames of the device's own ----

void SendJoinSequence(ZcbSim &sim, const SimDevice &device)
{
    // Frame order: joined notification, active endpoints, one simple descriptor per endpoint, node
    // descriptor, then the announcement if the device has one. The joined notification carries
    // parent 0 and a decimal 1.
    sim.SendFrame(kZcbMsg_uJoinedNotify,
                  [&](SimWriter &w) { w.U16(device.short_addr).U64(device.ieee).U16(0).Dec(1); });
    std::vector<uint8_t> endpoints;
    for (const SimEndpoint &e : device.endpoints)
        endpoints.push_back(e.id);
    sim.SendFrame(kZcbMsg_uActiveEpsAck, [&](SimWriter &w) {
        w.U8(kSimStatusSuccess).U16(device.short_addr);
        BytesField(endpoints)(w); // one byte per endpoint
    });
    for (const SimEndpoint &e : device.endpoints)
    {
        // The Green Power endpoint is listed among the active endpoints but gets no simple
        // descriptor.
        if (e.id == kGreenPowerEp)
            continue;
        const std::vector<uint8_t> servers = ClusterBytes(e.in_clusters);
        const std::vector<uint8_t> clients = ClusterBytes(e.out_clusters);
        sim.SendFrame(kZcbMsg_uSimpleDespAck, [&](SimWriter &w) {
            w.U8(kSimStatusSuccess).U16(device.short_addr).U8(e.id).U16(e.profile).U16(e.device_id);
            BytesField(servers)(w);
            BytesField(clients)(w);
        });
    }
    sim.SendFrame(kZcbMsg_uNodeDespAck, [&](SimWriter &w) {
        w.U8(kSimStatusSuccess).U16(device.short_addr).U8(device.logical_type).U16(device.mfg_code);
    });
    if (device.announce)
        SendAnnounce(sim, device);
}

void SendAnnounce(ZcbSim &sim, const SimDevice &device)
{
    sim.SendFrame(kZcbMsg_uDevAnnounceNotify,
                  [&](SimWriter &w) { w.U16(device.short_addr).U64(device.ieee).U8(device.capability); });
}

void SendLeaveNotify(ZcbSim &sim, const SimDevice &device)
{
    // The parent field names the coordinator.
    sim.SendFrame(kZcbMsg_uLeavedNotify, [&](SimWriter &w) { w.U16(device.short_addr).U64(device.ieee).U16(0); });
}

// With read_form a success status follows the id, as read answers need; reports leave it out.
// Octet and character strings get a length byte. Example: char string "abc" gives id, type, 03 and
// the three bytes. Values longer than 254 bytes are cut to 254.
void AppendRecord(std::vector<uint8_t> &out, const SimAttribute &attribute, bool read_form)
{
    PutU16(out, attribute.attribute);
    if (read_form)
        out.push_back(kSimStatusSuccess);
    out.push_back(attribute.type);
    if (attribute.type == kTypeOctetString || attribute.type == kTypeCharString)
        out.push_back(static_cast<uint8_t>(std::min<size_t>(attribute.value.size(), 254)));
    out.insert(out.end(), attribute.value.begin(),
               attribute.value.begin() + static_cast<long>(std::min<size_t>(attribute.value.size(), 254)));
}

void SendAttrReport(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster,
                    const std::vector<SimAttribute> &records, uint32_t delay_ms)
{
    std::vector<uint8_t> bytes;
    for (const SimAttribute &record : records)
        AppendRecord(bytes, record, false);
    // The device's own ZCL counter is taken and advanced, so each report gets the next transaction
    // number, wrapping after 255.
    uint8_t zcl_seq = 0;
    sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
        zcl_seq       = d.zcl_seq++;
        d.reports.push_back(SimReport{ep, cluster, bytes, zcl_seq});
        // Only the newest kSimReportsKept reports stay; the oldest is dropped first.
        if (d.reports.size() > kSimReportsKept)
            d.reports.erase(d.reports.begin());
    });
    // The report frame goes out before the bindings are followed.
    SendReportFrame(sim, device, ep, cluster, bytes, zcl_seq, delay_ms);
    FollowBindings(sim, device, ep, cluster, records);
}

void SendReportFrame(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster,
                     const std::vector<uint8_t> &records, uint8_t zcl_seq, uint32_t delay_ms)
{
    // Manufacturer-specific clusters travel with the manufacturer's code.
    const uint16_t mfg = cluster >= 0xFC00 ? device.mfg_code : 0;
    sim.SendFrame(
        kZcbMsg_uAttrReport,
        [&](SimWriter &w) {
            w.U16(device.short_addr).U8(ep).U16(cluster).U8(kDirectionFromServer).U16(mfg);
            w.Bytes(records.data(), records.size());
            w.U8(zcl_seq);
        },
        -1, delay_ms);
}

// Lookup order: attributes stored on the device, which are found even when the endpoint is
// missing; then the family's reader; then the Basic cluster defaults, which need the endpoint to
// serve Basic.
bool FindAttribute(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    for (const SimAttribute &a : device.attributes)
    {
        if (a.ep == ep && a.cluster == cluster && a.attribute == attribute)
        {
            out = a;
            return true;
        }
    }
    const SimEndpoint *endpoint = FindEndpoint(device, ep);
    if (endpoint == nullptr)
        return false;
    const SimFamily *family = FindFamily(device.product_type);
    if (family != nullptr && family->read_attribute != nullptr &&
        family->read_attribute(device, ep, cluster, attribute, out))
        return true;
    if (cluster != kClusterBasic || !Has(endpoint->in_clusters, cluster))
        return false;
    // An empty model id is reported as unsupported rather than as an empty string.
    if (attribute == kAttrModelId && !device.model_id.empty())
    {
        out = SimAttribute{ep, cluster, attribute, kTypeCharString,
                           std::vector<uint8_t>(device.model_id.begin(), device.model_id.end())};
        return true;
    }
    if (attribute == kAttrPowerSource)
    {
        out = SimAttribute{ep, cluster, attribute, kTypeEnum8, {device.power_source}};
        return true;
    }
    return false;
}

} // namespace zcbsim
