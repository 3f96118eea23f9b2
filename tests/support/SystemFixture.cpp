// The system under test on driven time: see SystemFixture.hpp.
#include "support/SystemFixture.hpp"

#include "devices/Database.hpp"
#include "runtime/Clock.hpp"
#include "station/StationStartUp.hpp"
#include "station/StationWiring.hpp"
#include "zcb/ZcbAdapter.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/StandardSupport.hpp"

void kTest_ResetSystem()
{
    kZ3GWSS_ResetState(); // service station
    kZSS_Reset();         // network management (its workers stopped)
    kZZcbDri_Reset();     // message driver (its workers stopped, the port closed)
    kZZcbA_Uart_Reset();  // serial adapter (the tty link back)
    kZZcbMsg_Reset();     // frame codec
    kZDB_Deinit();        // database
    kClock_Drive();       // clock
}

int32_t kTest_StartDrivenLink(zcbsim::ZcbSim &sim, ZcbConsumerFn consumer)
{
    int32_t rc = sim.StartInProcess();
    if (rc != 0)
        return rc;
    return kZZcbDri_Init(zcbsim::kInProcessPort, consumer, true);
}

void SystemFixture::SetUp()
{
    kTest_ResetSystem();
    kZ3GWSS_InstallWiring();
}

void SystemFixture::TearDown()
{
    kTest_ResetSystem();
    sim_.Stop();
    kClock_UseReal();
}
