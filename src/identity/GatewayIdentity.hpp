// The gateway's identity: the names, codes and addresses by which the gateway is known
// to the CCU and the debugger, the CCU it is bound to, the gateway service settings the
// CCU changes, and the configuration file written at start-up.
//
// Several threads read these fields while start-up, the CCU link, the request handler
// and the module loop write them, so the state sits behind one lock and every reader
// gets a copy. Texts that follow the coordinator (deviceCode, IEEE MAC text, version
// text) are derived from the coordinator's network record each time they are read:
// when the coprocessor was silent at start-up, the first local information that
// arrives later sets them, with nobody having to remember to rebuild them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/CommonUtils.hpp"
#include "runtime/Json.hpp"
#include "identity/GatewayOptions.hpp"
#include "zigbee/StandardSupport.hpp"

constexpr const char *kServiceVersion         = "0.1.8";
constexpr const char *kDefaultGatewayName     = "New_GW";
constexpr const char *kGatewayProductCode     = "gateway_2";
constexpr const char *kCoLocatedCcuId         = "CCU_000000000000";
constexpr const char *kCoLocatedCcuAddress    = "127.0.0.1";
constexpr size_t      kGatewayNameSize        = 256; // 255 characters
constexpr size_t      kCcuIdSize              = 32;
constexpr size_t      kCcuAddressSize         = 24;
constexpr size_t      kVersionTextSize        = 16;

// ---- derived texts (pure) ----

// "%016llX" of the address; empty for 0.
std::string kZ3GWSS_DeviceCodeOf(uint64_t ieee_addr);
// "%02X:...:%02X", most significant byte first; empty for 0.
std::string kZ3GWSS_IeeeMacTextOf(uint64_t ieee_addr);
// The one builder of the version text: "0.1.8_%d.%d.%d" of 0 and the two nibbles of
// the coprocessor version byte, cut to capacity - 1 (15 characters in the identity).
void        kZ3GWSS_BuildVersionText(uint8_t zcb_version, char *out, size_t capacity);
std::string kZ3GWSS_VersionTextOf(uint8_t zcb_version);
// A device's 16-bit firmware version as "%d.%d.%d" of bits 8-11, 4-7 and 0-3.
std::string kZ3GWSS_FirmwareVersionText(uint16_t version);

// ---- lifecycle ----

// Back to the fresh identity: name "New_GW", no options, mode 0, no interface, no
// network record bound, no version text, no CCU, service settings 0.
void kZ3GWSS_IdentityReset();
// Takes the start-up options copy (defaults already applied) and the station mode; the
// CCU address starts as the options' ccu_ip.
void kZ3GWSS_IdentitySetOptions(const GatewayOptions &options, int32_t station_mode);
GatewayOptions kZ3GWSS_IdentityOptions();
int32_t        kZ3GWSS_StationMode();
// Station modes 0 and 2: the CCU runs on this host.
bool kZ3GWSS_IsCoLocatedMode();
void    kZ3GWSS_SetDebugFlag(int32_t debug_enable);
int32_t kZ3GWSS_DebugFlag();

// ---- coordinator record ----

// Where the coordinator's network record is read (network management's copy in the
// daemon). Until bound, the record reads as all zeros.
using NetRecordSourceFn = Z3NetInfo (*)();
void      kZ3GWSS_BindNetworkRecord(NetRecordSourceFn source);
Z3NetInfo kZ3GWSS_NetRecord();
uint64_t  kZ3GWSS_IeeeAddr();
// The gateway deviceCode ("%016llX" of the coordinator's IEEE address, empty while 0).
std::string kZ3GWSS_DeviceCode();
// The colon-separated IEEE text (the gateway's "mac" property), empty while 0.
std::string kZ3GWSS_IeeeMacText();
// From now on the version text follows the coprocessor version of the record; empty
// before. Also sets the scene-support flag to 1.
void        kZ3GWSS_BuildVersion();
std::string kZ3GWSS_VersionText();
int32_t     kZ3GWSS_SceneSupport();

// ---- network interface ----

void     kZ3GWSS_SetNetIface(const NetIface &iface);
NetIface kZ3GWSS_NetIface();
// The interface's 12 lower-case hex digits, empty while unresolved.
std::string kZ3GWSS_MacText();
// "127.0.0.1" in the co-located modes, else the interface's IPv4 address ("0.0.0.0"
// when it has none).
std::string kZ3GWSS_IpAddressText();

// ---- gateway name and service settings ----

std::string kZ3GWSS_GatewayName();
// Stores at most 255 characters.
void    kZ3GWSS_SetGatewayName(std::string_view name);
int32_t kZ3GWSS_WhiteListState();
void    kZ3GWSS_SetWhiteListState(int32_t state);
int32_t kZ3GWSS_OnlineDetectionState();
void    kZ3GWSS_SetOnlineDetectionState(int32_t state);
int32_t kZ3GWSS_ZcbTtsMode();
void    kZ3GWSS_SetZcbTtsMode(int32_t mode);

// ---- CCU binding ----

struct CcuBinding
{
    char    ccu_id[kCcuIdSize];       // empty: not bound
    char    address[kCcuAddressSize]; // IPv4 text; empty: no CCU address
    int32_t port;                     // as the CCU announced it; only reported
};

CcuBinding kZ3GWSS_CcuBinding();
// Binds to the CCU (id cut to 31 characters, address to 23).
void kZ3GWSS_SetCcuBinding(std::string_view ccu_id, std::string_view address, int32_t port);
// The co-located pair "CCU_000000000000" at "127.0.0.1" (never dropped).
void kZ3GWSS_SetCoLocatedCcu();
bool kZ3GWSS_IsCoLocatedBinding();
// Clears the CCU id and address unless the binding is the co-located one. True when it
// cleared them.
bool kZ3GWSS_DropCcuBinding();

// ---- configuration file ----

// Writes the configuration summary to the options' gateway_config_path: written to a
// sibling file first and renamed over the old one, so readers never see a half file.
// 0; -101 when the file cannot be written; -3 when the document cannot be built (the
// previous file is then kept).
int32_t kZ3GWSS_WriteGatewayConfig();
// The document it writes (null without memory).
JsonPtr kZ3GWSS_GatewayConfigJson();
