// The system under test on driven time: see SystemFixture.hpp.
#include "support/SystemFixture.hpp"

#include "ccu/CcuLink.hpp"
#include "ccu/ThingIntake.hpp"
#include "debug/DebugService.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Worker.hpp"
#include "screens/ScreenLink.hpp"
#include "scenes/LinkageTasks.hpp"
#include "station/ServiceStation.hpp"
#include "station/StationStartUp.hpp"
#include "station/StationWiring.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "zcb/ZcbAdapter.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/StandardSupport.hpp"

void kTest_ResetSystem()
{
    kZ3GWSS_StationReset();  // service station workers and hooks
    kZ3GWSS_ResetState();    // service station start-up state and the gateway identity
    kZ3CCUS_Deinit();        // CCU link (its workers stopped, channels closed)
    kZ3DBGS_Deinit();        // debug service (its workers stopped, debugger forgotten)
    KTM_VirtualDeviceDeinit(); // wall screen link (its workers stopped, sockets closed)
    kZ3CCUS_IntakeReset();   // thing messages received from the CCU
    kZ3GWSS_BuildersReset(); // delayed posts
    kZSM_Reset();            // scenes and multi-control (their workers stopped)
    kZDM_Stop();             // device manager (its workers stopped)
    kZDM_Reset();
    kTM_ResetHooks();        // the thing models' environment
    kZSS_Reset();         // network management and joining (their workers stopped)
    kZZcbDri_Reset();     // message driver (its workers stopped, the port closed)
    kZZcbA_Uart_Reset();  // serial adapter (the tty link back)
    kZZcbMsg_Reset();     // frame codec
    kZDB_Deinit();        // database
    kClock_Drive();       // clock
    // A start-up in a LAN station mode searches for a CCU: never onto the machine's
    // network from a test.
    kZ3CCUS_SetSearchDestination("127.0.0.1", kTestSearchPort);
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
    kZ3CCUS_SetSearchDestination(nullptr, kCcuDiscoverySearchPort);
    sim_.Stop();
    kClock_UseReal();
}

namespace {

// The driver's consumer is a plain function: the frames go to one list, cleared by
// every test's set-up.
std::vector<ZcbIncomingMsg> gSimFrames;

void CollectSimFrame(const ZcbIncomingMsg &msg) { gSimFrames.push_back(msg); }

} // namespace

void SimFramesFixture::SetUp()
{
    SystemFixture::SetUp();
    gSimFrames.clear();
    ASSERT_EQ(StartDriver(CollectSimFrame), 0);
}

std::string SimFramesFixture::Ask(uint32_t id, std::string fields)
{
    std::erase(fields, ' ');
    ZcbFrameBuf buf(1024);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(id, buf);
    kZZcbMsg_PutText(buf, fields, true);
    EXPECT_EQ(kZZcbMsg_Finish(id, buf, &seq), 0);
    char answer[kZcbDriAnswerSize] = {};
    if (kZZcbDri_MsgSend(buf.c_str(), seq, answer, 1000, false) != 0)
        return "";
    std::string payload(answer);
    return payload.size() >= 8 ? payload.substr(0, payload.size() - 8) : payload;
}

std::vector<std::string> SimFramesFixture::Frames(uint64_t ms)
{
    kWorker_RunFor(ms);
    std::vector<std::string> out;
    for (const ZcbIncomingMsg &msg : gSimFrames)
        out.push_back(Shown(msg));
    gSimFrames.clear();
    return out;
}

std::string SimFramesFixture::Shown(const ZcbIncomingMsg &msg)
{
    std::string payload(msg.payload);
    return std::string(kZZcbMsg_TagOf(msg.msg_id)) + "{" + payload.substr(0, payload.size() - 8) + "}";
}
