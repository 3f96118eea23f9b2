// The gateway's CCU link in LAN mode, run as its own process inside the network
// namespace the discovery test creates: it searches by broadcast, binds to the CCU
// that answers, announces itself and posts its properties, then reports the binding.
//
//   ccu_discovery_child DB_PATH BOUND_MS
// Prints "BOUND <id> <address> <port>" and exits 0 once bound and the property post
// has gone out; exits 1 when that does not happen within BOUND_MS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ccu/CcuLink.hpp"
#include "devices/Database.hpp"
#include "runtime/Log.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/DelayedPosts.hpp"
#include "station/StationWiring.hpp"

namespace {

Z3NetInfo Record()
{
    Z3NetInfo record{};
    record.ieee_addr   = 0x00124B0001C0FFEEULL;
    record.zcb_version = 0x21;
    return record;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    kLogSetThreshold(1);

    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    kZ3GWSS_IdentitySetOptions(options, 3);
    NetIface iface{};
    snprintf(iface.ifname, sizeof iface.ifname, "veth");
    snprintf(iface.mac_text, sizeof iface.mac_text, "0a1b2c3d4e5f");
    kZ3GWSS_SetNetIface(iface);
    kZ3GWSS_BindNetworkRecord(Record);
    kZ3GWSS_BuildVersion();
    kZ3GWSS_InstallGatewayPosts();
    if (kZDB_Init(argv[1], 0) != 0)
        return 2;
    if (kZ3CCUS_Init(false) != 0)
        return 2;

    // Plays the module loop for the delayed posts until the property post has left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(atoi(argv[2]));
    int  sent     = 0;
    bool done     = false;
    while (!done && std::chrono::steady_clock::now() < deadline)
    {
        sent += kZ3GWSS_DelayedPostTick();
        done = kZ3GWSS_CcuBinding().ccu_id[0] != '\0' && sent > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CcuBinding b = kZ3GWSS_CcuBinding();
    if (done)
        printf("BOUND %s %s %d\n", b.ccu_id, b.address, b.port);
    kZ3CCUS_Deinit();
    kZDB_Deinit();
    return done ? 0 : 1;
}
