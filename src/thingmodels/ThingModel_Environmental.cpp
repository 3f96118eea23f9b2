// Environment sensors: see ThingModel_Environmental.hpp. Private messages speak for
// endpoint 1.
#include "thingmodels/ThingModel_Environmental.hpp"

#include <bit>
#include <cmath>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel              = "Environmental";
constexpr uint16_t    kClusterPower       = 0x0001;
constexpr uint16_t    kAttrBatteryVoltage = 0x0020;
constexpr uint16_t    kAttrBatteryPercent = 0x0021;
constexpr uint16_t    kClusterIlluminance = 0x0400;
constexpr uint16_t    kClusterTemperature = 0x0402;
constexpr uint16_t    kClusterHumidity    = 0x0405;
constexpr uint16_t    kClusterCo2         = 0x040D;
constexpr uint16_t    kClusterPm25        = 0x042A;
constexpr uint16_t    kClusterHcho        = 0x042B;
constexpr uint16_t    kClusterTvoc        = 0xFE01;
constexpr uint16_t    kAttrMeasured       = 0x0000;
constexpr uint16_t    kAttrLevel          = 0x0001;
constexpr uint8_t     kZclSingle          = 0x39;
constexpr uint8_t     kOpcodeLevel        = 0x01;
constexpr double      kConcentrationLimit = 65535;

// Half percent; a byte above 200 is no percentage, as the zone sensors' is not.
bool BatteryHalfPercent(const AttrRecord &record, double &value)
{
    // A byte above 200 is refused because the byte counts half percents, so 200 is already 100 %;
    // for example 150 gives 75.0.
    if (record.value[0] > 200)
        return false;
    value = record.value[0] * 0.5;
    return true;
}

bool Humidity(const AttrRecord &record, double &value)
{
    // Succeeds only when the record reads as a uint16 and is not 0xFFFF, the humidity "no value";
    // callers must ignore `value` on false.
    return kTM_ValueU16(record, value) && value != 0xFFFF;
}

// Each row maps one cluster attribute to a property and the converter that reads it. The
// no-disturb row is the shared one, fed by the mode that air-quality sensors append in their
// status messages.
constexpr TmAttrRow kAttrs[] = {
    {kClusterPower, kAttrBatteryPercent, "Battery", BatteryHalfPercent, 1, false, {}},
    {kClusterIlluminance, kAttrMeasured, "Illuminance", kTM_ValueIlluminance, 1, false, {}},
    {kClusterTemperature, kAttrMeasured, "Temperature", kTM_ValueS16, 100, false, {}, false, {}, {-1, 100}},
    {kClusterHumidity, kAttrMeasured, "Humidity", Humidity, 100, false, {}, false, {}, {-1, 100}},
    {kClusterCo2, kAttrMeasured, "CO2", kTM_ValueConcentration, 1, false, {}},
    {kClusterPm25, kAttrMeasured, "PM2.5", kTM_ValueConcentration, 1, false, {}},
    {kClusterHcho, kAttrMeasured, "HCHO", kTM_ValueConcentration, 1000, false, {}},
    {kClusterTvoc, kAttrMeasured, "Pollution", kTM_ValueConcentration, 1000, false, {}},
    {kPrivateCluster, kAttrLevel, "IlluminanceLevel", kTM_ValueByte, 1, false, {}},
    kTM_NoDisturbAttrRow,
};

// ---- slot 3 ----

// The status bytes as they arrived.
struct Status
{
    TmReader reader;
    explicit Status(const OodMessage &message) : reader(TmReader::Of(message)) {}
    // 0xFF in a single status byte means no value. `out` is written even then, so it may only be
    // used when this returns true.
    bool Byte(size_t i, uint8_t &out) const { return reader.At(i, out) && out != 0xFF; }
    // A 16-bit value most significant first at i, i+1; both bytes 0xFF is no value.
    bool Word(size_t i, uint16_t &out) const
    {
        uint8_t hi = 0, lo = 0;
        // Both bytes must have arrived. For example 0x09 then 0xC4 give 2500, while 0xFF 0xFF is
        // refused.
        if (!reader.At(i, hi) || !reader.At(i + 1, lo) || (hi == 0xFF && lo == 0xFF))
            return false;
        out = static_cast<uint16_t>(hi << 8 | lo);
        return true;
    }
};

void AppendWord(AttrBatch &batch, uint16_t cluster, uint16_t attribute, uint8_t type, uint16_t value)
{
    // The result is dropped, so one failed append does not stop the fields after it; all status
    // values go on endpoint 1.
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, cluster, attribute, type, value));
}

void AppendByte(AttrBatch &batch, uint16_t cluster, uint16_t attribute, uint8_t value)
{
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, cluster, attribute, kZclUint8, value));
}

// Temperature sits in bytes 1 and 2 and is appended as kZclInt16, so the same 16 bits read as
// signed. Humidity sits in bytes 3 and 4, and byte 0 is not read here.
void TemperatureHumidity(const Status &s, AttrBatch &batch)
{
    uint16_t word = 0;
    if (s.Word(1, word))
        AppendWord(batch, kClusterTemperature, kAttrMeasured, kZclInt16, word);
    if (s.Word(3, word))
        AppendWord(batch, kClusterHumidity, kAttrMeasured, kZclUint16, word);
}

void Lux(const Status &s, AttrBatch &batch)
{
    uint16_t lux = 0;
    // Bytes 5 and 6 carry plain lux. They are turned into the MeasuredValue form so that
    // kTM_ValueIlluminance turns them back; for example 100 lux becomes 20001 and reads again as
    // 100.
    if (s.Word(5, lux))
        AppendWord(batch, kClusterIlluminance, kAttrMeasured, kZclUint16, kTM_LuxToMeasured(lux));
}

// A 16-bit concentration as the float record the sensors' attribute is.
void Concentration(const Status &s, size_t at, uint16_t cluster, const char *format, AttrBatch &batch)
{
    uint16_t word = 0;
    if (!s.Word(at, word))
        return;
    // The integer becomes an IEEE single sent most significant byte first. For example 35 becomes
    // 35.0f, 0x420C0000, bytes 42 0C 00 00, which is also what the log line shows.
    const float    single = static_cast<float>(word);
    const uint32_t bits   = std::bit_cast<uint32_t>(single);
    const uint8_t  b[4]   = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                             static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    Z3LOG(2, format, static_cast<double>(single), b[0], b[1], b[2], b[3]);
    kZ3IgnoreResult(kZSS_AttrAppend(batch, 1, cluster, kAttrMeasured, kZclSingle, b));
}

void LevelStatus(const Status &s, AttrBatch &batch)
{
    // The level sensor's bytes 5 and 6 are appended as they came, without kTM_LuxToMeasured,
    // unlike the lux sensor's.
    TemperatureHumidity(s, batch);
    uint16_t word = 0;
    if (s.Word(5, word))
        AppendWord(batch, kClusterIlluminance, kAttrMeasured, kZclUint16, word);
    uint8_t byte = 0;
    if (s.Byte(7, byte))
        AppendByte(batch, kPrivateCluster, kAttrLevel, byte);
    // Bytes 8 and 9 are divided by 100 to fit a uint8 attribute. For example 3000 gives 30, and a
    // word of 25600 or more is skipped rather than wrapped.
    if (s.Word(8, word) && word / 100 <= 0xFF)
        AppendByte(batch, kClusterPower, kAttrBatteryVoltage, static_cast<uint8_t>(word / 100));
    // The raw byte goes in; the table's BatteryHalfPercent halves it when the attribute is read
    // back.
    if (s.Byte(10, byte))
        AppendByte(batch, kClusterPower, kAttrBatteryPercent, byte);
}

void AirQualityStatus(const Status &s, AttrBatch &batch)
{
    TemperatureHumidity(s, batch);
    Lux(s, batch);
    // The concentrations are taken from their offsets: PM2.5 at 7, CO2 at 13, HCHO at 15 and TVOC
    // at 23. Any one missing or reading 0xFFFF is skipped alone.
    Concentration(s, 7, kClusterPm25, "pm2.5 float(%f), HEX(%02x)(%02x)(%02x)(%02x)\n", batch);
    Concentration(s, 13, kClusterCo2, "co2 float(%f), HEX(%02x)(%02x)(%02x)(%02x)\n", batch);
    Concentration(s, 15, kClusterHcho, "HCHO float(%f), HEX1(%02x)(%02x)(%02x)(%02x)\n", batch);
    Concentration(s, 23, kClusterTvoc, "TVOC float(%f), HEX1(%02x)(%02x)(%02x)(%02x)\n", batch);
    // The mode is byte 17; byte 18 tells whether the sensor has one.
    uint8_t mode = 0, present = 0;
    // The mode is appended only when byte 18 is 0 or 1 and byte 17 is 0 or 1.
    if (s.reader.At(18, present) && present <= 1 && s.reader.At(17, mode) && mode <= 1)
        AppendByte(batch, kPrivateCluster, kPrivateAttrNoDisturb, mode);
}

int32_t StatusMessage(TmOodContext &context)
{
    const uint32_t pid = context.device.product_id;
    const Status   s(context.message);
    // The status layout is chosen by product id. An id in no list returns 0 without touching the
    // batch and without the status-done step.
    if (kTM_PidIn(kTM_Pid_EnvLevelSensor, pid))
        LevelStatus(s, context.batch);
    else if (kTM_PidIn(kTM_Pid_EnvLuxSensor, pid))
    {
        TemperatureHumidity(s, context.batch);
        Lux(s, context.batch);
    }
    else if (kTM_PidIn(kTM_Pid_EnvAirQuality, pid))
        AirQualityStatus(s, context.batch);
    else
        return kZ3Ok;
    return kTM_OodStatusDone(&context.device, &context.batch);
}

// The level sensor's own message: the level alone, no snapshot.
int32_t LevelMessage(TmOodContext &context)
{
    if (!kTM_PidIn(kTM_Pid_EnvLevelSensor, context.device.product_id))
        return kZ3Ok;
    uint8_t level = 0;
    if (Status(context.message).Byte(0, level))
        AppendByte(context.batch, kPrivateCluster, kAttrLevel, level);
    // Only the level is fed; unlike StatusMessage, kTM_OodStatusDone is not called here.
    return kTM_FeedAttributes(context.batch);
}

constexpr TmOodHandler kOod[] = {
    {kOodOpcodeStatus, StatusMessage},
    {kOpcodeLevel, LevelMessage},
};

} // namespace

bool kTM_ValueConcentration(const AttrRecord &record, double &value)
{
    double v = 0;
    if (record.type == kZclUint16)
    {
        // A uint16 record is read as its integer value, and any other type goes through the float
        // converter.
        if (!kTM_ValueU16(record, v))
            return false;
    }
    else if (!kTM_ValueFloat(record, v))
        return false;
    // Not finite is refused by the float's converter; a negative or huge value is no
    // concentration and would not fit the integer the CCU expects.
    if (!(v >= 0 && v < kConcentrationLimit))
        return false;
    value = v;
    return true;
}

bool kTM_ValueIlluminance(const AttrRecord &record, double &value)
{
    double raw = 0;
    if (!kTM_ValueU16(record, raw) || raw == 0xFFFF)
        return false;
    // The inverse of kTM_LuxToMeasured. For example raw 20001 gives 10^2 = 100 lux, raw 1 gives 1
    // lux and raw 0 stays 0.
    value = raw == 0 ? 0 : std::trunc(std::pow(10.0, (raw - 1) / 10000.0));
    return true;
}

uint16_t kTM_LuxToMeasured(uint16_t lux)
{
    if (lux == 0)
        return 0;
    // For example 1 lux gives 1, 100 lux gives 20001 and 65535 lux gives 48166, which still fits
    // the uint16.
    return static_cast<uint16_t>(std::trunc(1 + 10000 * std::log10(static_cast<double>(lux))));
}

int32_t kTM_AttrUpdate_Environmental(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_Environmental(LogicDevice *device, const char *method, const cJSON *, cJSON *replyData,
                                  PendingReply *)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    return kZ3Ok; // a sensor takes no setting
}

int32_t kTM_OodMsg_Environmental(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_Environmental(LogicDevice *, const char *propertyName, uint8_t, const char *,
                                      SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    // Endpoint 1 and cluster 0xFFFF are always written, whatever property is named.
    out->endpoint   = 1;
    out->cluster_id = 0xFFFF; // a sensor holds no scene
    return kZ3Ok;
}
