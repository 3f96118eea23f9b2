// Gateway identity and configuration file: see GatewayIdentity.hpp.
#include "identity/GatewayIdentity.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"

namespace {

// Holds every identity value and setting behind one mutex; `source` alone is an atomic, so
// kZ3GWSS_NetRecord can read it and call the source without holding this lock.
struct IdentityState
{
    std::mutex     mutex;
    GatewayOptions options{};
    int32_t        station_mode  = 0;
    int32_t        debug_flag    = 0;
    NetIface       iface{};
    bool           version_built = false;
    int32_t        scene_support = 0;
    char           gateway_name[kGatewayNameSize]{};
    int32_t        white_list       = 0;
    int32_t        online_detection = 0;
    int32_t        tts_mode         = 0;
    CcuBinding     ccu{};

    // Null until kZ3GWSS_BindNetworkRecord stores a source, and set back to null by
    // kZ3GWSS_IdentityReset; while it is null the coordinator record reads as all zeros.
    std::atomic<NetRecordSourceFn> source{nullptr};
};

IdentityState gId;

// Copies at most N - 1 characters and always writes the terminator, so longer text is cut without
// notice. With N = 4, "abcdef" becomes "abc", and empty text gives an empty string.
template <size_t N> void CopyCut(char (&field)[N], std::string_view text)
{
    size_t n = std::min(text.size(), N - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Both the id and the address must match the co-located values; a binding that matches only one of
// them does not count.
bool CoLocatedPair(const CcuBinding &b)
{
    return strcmp(b.ccu_id, kCoLocatedCcuId) == 0 && strcmp(b.address, kCoLocatedCcuAddress) == 0;
}

// Writes the whole text or fails; a short write is retried from where it stopped.
bool WriteAll(int fd, const char *text, size_t length)
{
    while (length > 0)
    {
        // write may take fewer bytes than asked, so the loop moves past what was written. An
        // interrupted call is retried, and any other error fails at once, leaving a partly written
        // file for the caller to remove.
        ssize_t n = write(fd, text, length);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// ---- derived texts ----

std::string kZ3GWSS_DeviceCodeOf(uint64_t ieee_addr)
{
    // An IEEE address of zero gives an empty text rather than sixteen zeros.
    if (ieee_addr == 0)
        return {};
    char text[17];
    // Sixteen upper-case hex digits, zero-padded, plus the terminator fill the 17 bytes:
    // 0x00124B0001020304 gives "00124B0001020304".
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee_addr));
    return text;
}

std::string kZ3GWSS_IeeeMacTextOf(uint64_t ieee_addr)
{
    if (ieee_addr == 0)
        return {};
    uint8_t b[8];
    // Most significant byte first, so i = 0 shifts by 56. The same address gives
    // "00:12:4B:00:01:02:03:04", which is 23 characters plus the terminator in 24 bytes.
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(ieee_addr >> (56 - 8 * i));
    char text[24];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
             b[7]);
    return text;
}

void kZ3GWSS_BuildVersionText(uint8_t zcb_version, char *out, size_t capacity)
{
    if (out == nullptr || capacity == 0)
        return;
    // The middle number is always 0, and the other two are the high and low nibbles of
    // zcb_version, so 0x23 gives "<kServiceVersion>_0.2.3". snprintf cuts the text to fit
    // `capacity`.
    snprintf(out, capacity, "%s_%d.%d.%d", kServiceVersion, 0, zcb_version >> 4, zcb_version & 0x0F);
}

std::string kZ3GWSS_VersionTextOf(uint8_t zcb_version)
{
    char text[kVersionTextSize];
    kZ3GWSS_BuildVersionText(zcb_version, text, sizeof text);
    return text;
}

std::string kZ3GWSS_FirmwareVersionText(uint16_t version)
{
    char text[16];
    // Bits 12 to 15 are dropped, so 0x0123 and 0x1123 both give "1.2.3".
    snprintf(text, sizeof text, "%d.%d.%d", (version >> 8) & 0x0F, (version >> 4) & 0x0F, version & 0x0F);
    return text;
}

// ---- lifecycle ----

void kZ3GWSS_IdentityReset()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    // The network-record source is cleared along with everything else, so it must be bound again
    // after a reset.
    kZ3GWSS_DefaultOptions(gId.options);
    gId.station_mode     = 0;
    gId.debug_flag       = 0;
    gId.iface            = NetIface{};
    gId.version_built    = false;
    gId.scene_support    = 0;
    CopyCut(gId.gateway_name, kDefaultGatewayName);
    gId.white_list       = 0;
    gId.online_detection = 0;
    gId.tts_mode         = 0;
    gId.ccu              = CcuBinding{};
    gId.source.store(nullptr);
}

void kZ3GWSS_IdentitySetOptions(const GatewayOptions &options, int32_t station_mode)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    gId.options      = options;
    gId.station_mode = station_mode;
    // ccu_ip may fill its array with no terminator, so strnlen bounds it. Only the binding's
    // address follows the options; its id and port are kept.
    CopyCut(gId.ccu.address, std::string_view(options.ccu_ip, strnlen(options.ccu_ip, sizeof options.ccu_ip)));
}

GatewayOptions kZ3GWSS_IdentityOptions()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.options;
}

int32_t kZ3GWSS_StationMode()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.station_mode;
}

bool kZ3GWSS_IsCoLocatedMode()
{
    // Station modes 0 and 2 count as co-located, and every other mode does not.
    int32_t mode = kZ3GWSS_StationMode();
    return mode == 0 || mode == 2;
}

void kZ3GWSS_SetDebugFlag(int32_t debug_enable)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    gId.debug_flag = debug_enable;
}

int32_t kZ3GWSS_DebugFlag()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.debug_flag;
}

// ---- coordinator record ----

void kZ3GWSS_BindNetworkRecord(NetRecordSourceFn source) { gId.source.store(source); }

Z3NetInfo kZ3GWSS_NetRecord()
{
    // Read outside the identity lock: the source takes its owner's lock.
    NetRecordSourceFn source = gId.source.load();
    // With no bound source the record is all zeros, so kZ3GWSS_IeeeAddr is 0 and
    // kZ3GWSS_DeviceCode is empty.
    if (source == nullptr)
    {
        Z3NetInfo none;
        memset(&none, 0, sizeof none);
        return none;
    }
    return source();
}

uint64_t kZ3GWSS_IeeeAddr() { return kZ3GWSS_NetRecord().ieee_addr; }

std::string kZ3GWSS_DeviceCode() { return kZ3GWSS_DeviceCodeOf(kZ3GWSS_IeeeAddr()); }

std::string kZ3GWSS_IeeeMacText() { return kZ3GWSS_IeeeMacTextOf(kZ3GWSS_IeeeAddr()); }

void kZ3GWSS_BuildVersion()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    // Building the version also turns on scene support; until this runs, kZ3GWSS_VersionText is
    // empty and kZ3GWSS_SceneSupport is 0.
    gId.version_built = true;
    gId.scene_support = 1;
}

std::string kZ3GWSS_VersionText()
{
    {
        std::lock_guard<std::mutex> lock(gId.mutex);
        // The identity lock is released at the end of this block, before kZ3GWSS_NetRecord calls
        // the source, which takes its owner's lock.
        if (!gId.version_built)
            return {};
    }
    return kZ3GWSS_VersionTextOf(kZ3GWSS_NetRecord().zcb_version);
}

int32_t kZ3GWSS_SceneSupport()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.scene_support;
}

// ---- network interface ----

void kZ3GWSS_SetNetIface(const NetIface &iface)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    gId.iface = iface;
}

NetIface kZ3GWSS_NetIface()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.iface;
}

std::string kZ3GWSS_MacText() { return kZ3GWSS_NetIface().mac_text; }

std::string kZ3GWSS_IpAddressText()
{
    // In co-located mode the fixed address is returned and the interface is never queried.
    if (kZ3GWSS_IsCoLocatedMode())
        return kCoLocatedCcuAddress;
    NetIface iface = kZ3GWSS_NetIface();
    // The query's text lives in a per-thread buffer: copied at once.
    return std::string(kUtilsGetLinkIP(iface.ifname));
}

// ---- gateway name and service settings ----

std::string kZ3GWSS_GatewayName()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.gateway_name;
}

void kZ3GWSS_SetGatewayName(std::string_view name)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    // A name longer than kGatewayNameSize - 1 characters is cut to fit.
    CopyCut(gId.gateway_name, name);
}

int32_t kZ3GWSS_WhiteListState()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.white_list;
}

void kZ3GWSS_SetWhiteListState(int32_t state)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    gId.white_list = state;
}

int32_t kZ3GWSS_OnlineDetectionState()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.online_detection;
}

void kZ3GWSS_SetOnlineDetectionState(int32_t state)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    gId.online_detection = state;
}

int32_t kZ3GWSS_ZcbTtsMode()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.tts_mode;
}

void kZ3GWSS_SetZcbTtsMode(int32_t mode)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    gId.tts_mode = mode;
}

// ---- CCU binding ----

CcuBinding kZ3GWSS_CcuBinding()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return gId.ccu;
}

void kZ3GWSS_SetCcuBinding(std::string_view ccu_id, std::string_view address, int32_t port)
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    CopyCut(gId.ccu.ccu_id, ccu_id);
    CopyCut(gId.ccu.address, address);
    // kZ3GWSS_SetCoLocatedCcu sets only the id and the address, so the port stored here stays in
    // place.
    gId.ccu.port = port;
}

void kZ3GWSS_SetCoLocatedCcu()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    CopyCut(gId.ccu.ccu_id, kCoLocatedCcuId);
    CopyCut(gId.ccu.address, kCoLocatedCcuAddress);
}

bool kZ3GWSS_IsCoLocatedBinding()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    return CoLocatedPair(gId.ccu);
}

bool kZ3GWSS_DropCcuBinding()
{
    std::lock_guard<std::mutex> lock(gId.mutex);
    // A co-located binding is kept and false is returned. Otherwise the id and address are
    // emptied, the port is kept, and the result is true.
    if (CoLocatedPair(gId.ccu))
        return false;
    gId.ccu.ccu_id[0]  = '\0';
    gId.ccu.address[0] = '\0';
    return true;
}

// ---- configuration file ----

JsonPtr kZ3GWSS_GatewayConfigJson()
{
    GatewayOptions o       = kZ3GWSS_IdentityOptions();
    NetIface       iface   = kZ3GWSS_NetIface();
    Z3NetInfo      net     = kZ3GWSS_NetRecord();
    std::string    name    = kZ3GWSS_GatewayName();
    std::string    version = kZ3GWSS_VersionText();

    // The MAC is 16 upper-case hex digits and the PAN id 4 lower-case hex digits; every
    // coordinator value is written as a string.
    char mac[17], channel[8], panid[8], power[8];
    snprintf(mac, sizeof mac, "%016llX", static_cast<unsigned long long>(net.ieee_addr));
    snprintf(channel, sizeof channel, "%d", net.channel);
    snprintf(panid, sizeof panid, "%04x", net.pan_id);
    snprintf(power, sizeof power, "%d", net.power);

    JsonPtr root(cJSON_CreateObject());
    if (!root)
        return nullptr;
    cJSON *coord = cJSON_CreateObject();
    if (coord == nullptr)
        return nullptr;
    cJSON_AddItemToObject(root.get(), "name", cJSON_CreateString(name.c_str()));
    cJSON_AddItemToObject(root.get(), "version", cJSON_CreateString(version.c_str()));
    cJSON_AddItemToObject(root.get(), "database", cJSON_CreateString(o.db_path));
    cJSON_AddItemToObject(root.get(), "device_capacity", cJSON_CreateNumber(o.device_capacity));
    cJSON_AddItemToObject(root.get(), "product_config_file", cJSON_CreateString(o.device_def_path));
    cJSON_AddItemToObject(root.get(), "thingmodel_path", cJSON_CreateString(o.thingmodel_path));
    cJSON_AddItemToObject(root.get(), "net_iface", cJSON_CreateString(iface.ifname));
    cJSON_AddItemToObject(root.get(), "uart_port", cJSON_CreateString(o.uart_port));
    // From here coord belongs to root, so it is freed along with the tree.
    cJSON_AddItemToObject(root.get(), "coord_info", coord);
    cJSON_AddItemToObject(coord, "mac", cJSON_CreateString(mac));
    cJSON_AddItemToObject(coord, "channel", cJSON_CreateString(channel));
    cJSON_AddItemToObject(coord, "panid", cJSON_CreateString(panid));
    cJSON_AddItemToObject(coord, "power", cJSON_CreateString(power));
    // A member that could not be created leaves the object short: refuse it whole.
    if (cJSON_GetArraySize(root.get()) != 9 || cJSON_GetArraySize(coord) != 4)
        return nullptr;
    return root;
}

int32_t kZ3GWSS_WriteGatewayConfig()
{
    GatewayOptions o = kZ3GWSS_IdentityOptions();
    // With no configured path nothing is written and the result is kZ3ErrOpen.
    if (o.gateway_config_path[0] == '\0')
        return kZ3ErrOpen;
    JsonPtr root = kZ3GWSS_GatewayConfigJson();
    if (!root)
        return kZ3ErrNoMemory;
    JsonText text(cJSON_Print(root.get()));
    if (!text)
        return kZ3ErrNoMemory;

    std::string path = o.gateway_config_path;
    // The temporary file sits beside the target, so the rename replaces the target in one step,
    // and readers see either the old file or the new one, never a partly written one.
    std::string temp = path + ".tmp";
    // Whatever sits at the temporary name (a file left by a crash, or a link planted
    // there) is removed, and the file is then made afresh: a link is never followed, so
    // the write cannot be redirected to another file.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT)
        Z3LOG(2, "stale gateway config file(%s) not removed: %s\r\n", temp.c_str(), strerror(errno));
    // O_EXCL makes the open fail if anything has appeared at the temporary name since the unlink.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        Z3LOG(2, "gateway config file(%s) cannot be opened: %s\r\n", temp.c_str(), strerror(errno));
        return kZ3ErrOpen;
    }
    // fsync runs before the rename, so the new contents are on disk before they take the target's
    // name.
    bool written = WriteAll(fd, text.get(), strlen(text.get())) && fsync(fd) == 0;
    // A failed close also counts as a failed write, because buffered data may not have reached the
    // file.
    if (close(fd) != 0)
        written = false;
    // On any failure the temporary file is removed and the existing configuration file is left as
    // it was.
    if (!written || rename(temp.c_str(), path.c_str()) != 0)
    {
        Z3LOG(2, "gateway config file(%s) cannot be written: %s\r\n", path.c_str(), strerror(errno));
        unlink(temp.c_str());
        return kZ3ErrOpen;
    }
    return kZ3Ok;
}
