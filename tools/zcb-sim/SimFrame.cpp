// The simulator's frame encoder and reader: see SimFrame.hpp.
#include "SimFrame.hpp"

#include <cstdio>

namespace zcbsim {

namespace {

// Pairs a message id with its bracketed tag; kRows lists ids 0 to 72 in order, but the lookups
// below match by value and do not rely on that order.
struct Row
{
    uint32_t         id;
    std::string_view tag;
};

// The coprocessor's message catalogue, as the simulator knows it.
constexpr Row kRows[] = {
    {0, "<zvsper-dLinkAck>"},           {1, "<zvsper-uLinkAck>"},
    {2, "<zvsper-dNetworkUpReq>"},      {3, "<zvsper-uNetworkUpAck>"},
    {4, "<zvsper-dNetworkDownReq>"},    {5, "<zvsper-uNetworkDownAck>"},
    {6, "<zvsper-dPermitJoinOnReq>"},   {7, "<zvsper-uPermitJoinOnAck>"},
    {8, "<zvsper-dPermitJoinOffReq>"},  {9, "<zvsper-uPermitJoinOffAck>"},
    {10, "<zvsper-dLocalInfoReq>"},     {11, "<zvsper-uLocalInfoAck>"},
    {12, "<zvsper-dLocalInfoV2Req>"},   {13, "<zvsper-uLocalInfoV2Ack>"},
    {14, "<zvsper-dLeaveReq>"},         {15, "<zvsper-uLeaveAck>"},
    {16, "<zvsper-dClusterCmdReq>"},    {17, "<zvsper-uClusterCmdAck>"},
    {18, "<zvsper-dReadAttrReq>"},      {19, "<zvsper-uReadAttrAck>"},
    {20, "<zvsper-dWriteAttrReq>"},     {21, "<zvsper-uWriteAttrAck>"},
    {22, "<zvsper-dOodCmdReq>"},        {23, "<zvsper-uOodCmdAck>"},
    {24, "<zvsper-uOodCmdReq>"},        {25, "<zvsper-dOodCmdAck>"},
    {26, "<zvsper-dTTSPackage>"},       {27, "<zvsper-uTTSPackage>"},
    {28, "<zvsper-dChildRecordReq>"},   {29, "<zvsper-uChildRecordAck>"},
    {30, "<zvsper-dGroupsAddReq>"},     {31, "<zvsper-uGroupsAddAck>"},
    {32, "<zvsper-dGroupsRemoveReq>"},  {33, "<zvsper-uGroupsRemoveAck>"},
    {34, "<zvsper-dSceneAddReq>"},      {35, "<zvsper-uSceneAddAck>"},
    {36, "<zvsper-dSceneRemoveReq>"},   {37, "<zvsper-uSceneRemoveAck>"},
    {38, "<zvsper-dSceneRecallReq>"},   {39, "<zvsper-dOtaNotifyReq>"},
    {40, "<zvsper-uOtaNotifyAck>"},     {41, "<zvsper-uOtaStartNotify>"},
    {42, "<zvsper-uOtaBlockReq>"},      {43, "<zvsper-dOtaBlockAck>"},
    {44, "<zvsper-uOtaCompletedNotify>"}, {45, "<zvsper-dBindReq>"},
    {46, "<zvsper-uBindAck>"},          {47, "<zvsper-dUnBindReq>"},
    {48, "<zvsper-uUnBindAck>"},        {49, "<zvsper-dActiveEpsReq>"},
    {50, "<zvsper-uActiveEpsAck>"},     {51, "<zvsper-dSimpleDespReq>"},
    {52, "<zvsper-uSimpleDespAck>"},    {53, "<zvsper-dMatchDespReq>"},
    {54, "<zvsper-uMatchDespAck>"},     {55, "<zvsper-dNodeDespReq>"},
    {56, "<zvsper-uNodeDespAck>"},      {57, "<zvsper-dIeeeAddrReq>"},
    {58, "<zvsper-uIeeeAddrAck>"},      {59, "<zvsper-dIpAddrReq>"},
    {60, "<zvsper-uIpAddrAck>"},        {61, "<zvsper-uJoinedNotify>"},
    {62, "<zvsper-uDevAnnounceNotify>"}, {63, "<zvsper-uLeavedNotify>"},
    {64, "<zvsper-uClusterCmdNotify>"}, {65, "<zvsper-uAttrReport>"},
    {66, "<zvsper-uNwkStatusNotify>"},  {67, "<zvsper-dG1SetReq>"},
    {68, "<zvsper-uG1SetAck>"},         {69, "<zvsper-dZCSetReq>"},
    {70, "<zvsper-uZCSetAck>"},         {71, "<zvsper-dMFGCodeSetReq>"},
    {72, "<zvsper-uMFGCodeSetAck>"},
};

// Value of one hex digit in either case, or -1 otherwise.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly `text` as hex digits; false for any other character.
bool Hex(std::string_view text, uint32_t &out)
{
    // Digits shift in four bits at a time, so "1f" gives 0x1F; empty text returns false even
    // though out is set to 0.
    uint32_t value = 0;
    for (char c : text)
    {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    out = value;
    return !text.empty();
}

} // namespace

// Linear search; an id not in the table gives an empty view, which SimWriter treats as unknown.
std::string_view TagOf(uint32_t id)
{
    for (const Row &row : kRows)
    {
        if (row.id == id)
            return row.tag;
    }
    return {};
}

// Exact, case-sensitive match including the angle brackets; anything else yields kNoSuchRow.
uint32_t IdOf(std::string_view tag)
{
    for (const Row &row : kRows)
    {
        if (row.tag == tag)
            return row.id;
    }
    return kNoSuchRow;
}

// A reflected CRC-16 with polynomial 0xA001 and start value 0xFFFF, worked bit by bit with no
// final XOR; empty input returns 0xFFFF.
uint16_t Crc16(std::string_view bytes)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char byte : bytes)
    {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// An unknown id leaves tag_ empty, and Finish then returns an empty string whatever fields were
// added.
SimWriter::SimWriter(uint32_t id)
    : tag_(TagOf(id))
{
}

// Every field ends with ':', so the body is a run of colon-terminated fields; 24 bytes hold the
// widest output, 16 hex digits plus the terminator.
SimWriter &SimWriter::Field(const char *fmt, unsigned long long value)
{
    char text[24];
    snprintf(text, sizeof text, fmt, value);
    body_ += text;
    body_ += ':';
    return *this;
}

SimWriter &SimWriter::U8(uint8_t value) { return Field("%02llx", value); }
SimWriter &SimWriter::U16(uint16_t value) { return Field("%04llx", value); }
SimWriter &SimWriter::U32(uint32_t value) { return Field("%08llx", value); }
// Only the 64-bit field prints upper-case hex; the narrower ones print lower case.
SimWriter &SimWriter::U64(uint64_t value) { return Field("%016llX", value); }

SimWriter &SimWriter::Dec(int32_t value)
{
    body_ += std::to_string(value);
    body_ += ':';
    return *this;
}

SimWriter &SimWriter::Text(std::string_view text)
{
    body_ += text;
    body_ += ':';
    return *this;
}

// A four-hex-digit length, then two lower-case digits per byte, then one ':': {0xAB, 0x01} gives
// "0002ab01:".
SimWriter &SimWriter::Bytes(const uint8_t *bytes, size_t count)
{
    char text[8];
    snprintf(text, sizeof text, "%04zx", count);
    body_ += text;
    for (size_t i = 0; i < count; ++i)
    {
        snprintf(text, sizeof text, "%02x", bytes[i]);
        body_ += text;
    }
    body_ += ':';
    return *this;
}

// Being const, Finish lets one body be finished with several sequence numbers. The CRC covers the
// body and the "SS:" field but not the tag or braces: body "05:" with seq 0x10 becomes
// tag{05:10:CCCC}, where CCCC is Crc16("05:10:") in lower-case hex.
std::string SimWriter::Finish(uint8_t seq) const
{
    if (tag_.empty())
        return {};
    char tail[8];
    snprintf(tail, sizeof tail, "%02x:", seq);
    std::string covered = body_ + tail;
    snprintf(tail, sizeof tail, "%04x", Crc16(covered));
    return tag_ + "{" + covered + tail + "}";
}

// The frame starts as a failed read, with unknown id, no sequence and crc_ok false, and the early
// return hands that back for text lacking ">{" or the closing '}'.
SimReadFrame ReadFrame(std::string_view text)
{
    SimReadFrame frame{{}, kNoSuchRow, {}, -1, false};
    size_t       open = text.find(">{");
    if (open == std::string_view::npos || text.size() < open + 3 || text.back() != '}')
        return frame;
    // The tag keeps its '>' so IdOf can match it; an unknown tag still yields a tag and payload,
    // with id kNoSuchRow.
    frame.tag     = std::string(text.substr(0, open + 1));
    frame.id      = IdOf(frame.tag);
    frame.payload = std::string(text.substr(open + 2, text.size() - open - 3));
    std::string_view payload(frame.payload);
    size_t           k = payload.size();
    uint32_t         seq = 0;
    uint32_t         crc = 0;
    // "...:SS:CCCC": a frame that carries a sequence number carries a CRC over all
    // that comes before it.
    if (k >= 7 && payload[k - 5] == ':' && Hex(payload.substr(k - 7, 2), seq) && Hex(payload.substr(k - 4), crc))
    {
        // For payload "05:10:abcd", k is 10, ':' sits at 5, seq reads "10" and the CRC "abcd", and
        // the check runs over "05:10:", the same span Finish covered.
        frame.seq    = static_cast<int>(seq);
        frame.crc_ok = crc == Crc16(payload.substr(0, k - 4));
        return frame;
    }
    // Frames such as "{0}" carry neither sequence number nor CRC; anything that tries to
    // and fails is a bad frame.
    frame.seq    = -1;
    // A payload under seven characters, such as "0", cannot hold the trailer and counts as good; a
    // longer one without a valid trailer is marked bad.
    frame.crc_ok = k < 7;
    return frame;
}

} // namespace zcbsim
