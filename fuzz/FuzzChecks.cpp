// Codec properties for the fuzz targets and the corpus replay: see FuzzChecks.hpp.
#include "FuzzChecks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Log.hpp"
#include "zcb/ZcbMsg.hpp"

namespace zcbfuzz {

namespace {

// Keeps only the first failure message and ignores later ones, so a report names the earliest
// broken property; passing an empty `what` into an empty `failure` leaves it empty, which lets
// callers forward a sub-run's failure unconditionally.
void Fail(std::string &failure, const std::string &what)
{
    if (failure.empty())
        failure = what;
}

// Reference digit value for the checks; any character that is not a hex digit counts as 0, so "1z"
// reads as 0x10.
int RefHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// No overflow check: past 16 digits the value wraps modulo 2^64, leaving the last 16 digits; "ff"
// gives 255.
uint64_t RefHex(std::string_view digits)
{
    uint64_t v = 0;
    for (char c : digits)
        v = v * 16 + static_cast<uint64_t>(RefHexDigit(c));
    return v;
}

} // namespace

// Dispatch hook installed by WatchedParse with a ParseRun as context; it checks each dispatched
// message, records it, and returns 1 for counted frames and 0 for uLinkAck, the same rule
// WatchedParse uses to recount the parser's result.
int WatchHook(const ZcbIncomingMsg &msg, void *context)
{
    auto       &run = *static_cast<ParseRun *>(context);
    const char *tag = kZZcbMsg_TagOf(msg.msg_id);
    // strnlen is bounded by the payload buffer, so a missing terminator shows as k ==
    // kZcbPayloadSize instead of a read past the buffer.
    size_t      k   = strnlen(msg.payload, kZcbPayloadSize);
    if (strcmp(tag, "null") == 0 || msg.msg_id == kZcbMsg_HexMsg)
        Fail(run.failure, "dispatched an id outside the frame catalogue: " + std::to_string(msg.msg_id));
    if (k >= kZcbPayloadSize)
    {
        Fail(run.failure, "payload not terminated");
        // Returns without recording the frame, so no later check builds a view over the
        // unterminated buffer.
        return 0;
    }
    std::string_view payload(msg.payload, k);
    if (k == 0)
        Fail(run.failure, "empty payload dispatched");
    // Five or six characters pass only when their first one or two have CRC 0 (the
    // received CRC reads as 0): no printable text does, "\xff\xff" does.
    if ((k == 5 || k == 6) && kUtilsCrc16Modbus(reinterpret_cast<const uint8_t *>(payload.data()), k - 4) != 0)
        Fail(run.failure, "payload of " + std::to_string(k) + " characters with a CRC dispatched");
    // The view holds six characters including the NUL; space, tab, CR, LF, '}' or NUL inside a
    // payload means the frame should have ended earlier.
    if (payload.find_first_of(std::string_view(" \t\r\n}\0", 6)) != std::string_view::npos)
        Fail(run.failure, "payload holds a frame end");
    // The dispatched frame must appear verbatim as tag, '{', payload, '}' within the input as cut
    // at its first NUL.
    std::string framed = std::string(tag) + "{" + std::string(payload) + "}";
    if (run.input.find(framed) == std::string_view::npos)
        Fail(run.failure, "dispatched frame not in the input: " + framed);
    // Payloads shorter than seven characters carry no sequence or CRC fields, so both fields must
    // read as 0.
    uint16_t want_seq = 0;
    uint16_t want_crc = 0;
    if (k >= 7)
    {
        // The last seven characters are two sequence digits, one character, then four CRC digits;
        // for "AB01:1a2b" (k = 9) the sequence is "01" = 1, the CRC "1a2b", and the CRC covers the
        // first five characters, sequence digits included.
        want_seq = static_cast<uint16_t>(RefHex(payload.substr(k - 7, 2)));
        want_crc = static_cast<uint16_t>(RefHex(payload.substr(k - 4)));
        uint16_t computed = kUtilsCrc16Modbus(reinterpret_cast<const uint8_t *>(payload.data()), k - 4);
        if (computed != want_crc)
            Fail(run.failure, "dispatched frame with a bad CRC: " + framed);
    }
    if (msg.seq != want_seq || msg.crc != want_crc)
        Fail(run.failure, "sequence or CRC field misread: " + framed);
    run.frames.push_back({msg.msg_id, std::string(payload), msg.seq, msg.crc});
    return msg.msg_id == kZcbMsg_uLinkAck ? 0 : 1;
}

int32_t WatchedParse(std::string_view text, std::vector<SeenFrame> &frames, std::string &failure)
{
    // Cutting at the first NUL gives the whole text when there is none, because npos is larger
    // than any size.
    ParseRun run{text.substr(0, std::min(text.size(), text.find('\0'))), {}, {}};
    // The hook points at a local ParseRun, so it is installed only around this one parse and
    // cleared right after; a later parse must not reach the dead run.
    kZZcbMsg_SetDispatch(WatchHook, &run);
    int32_t result = kZZcbMsg_Parse(text);
    kZZcbMsg_SetDispatch(nullptr, nullptr);
    // The hook's failure is merged first so it takes precedence over the count mismatch below.
    Fail(failure, run.failure);
    int32_t counted = 0;
    for (const SeenFrame &f : run.frames)
        counted += f.id == kZcbMsg_uLinkAck ? 0 : 1;
    if (result != counted)
        Fail(failure, "parse returned " + std::to_string(result) + " for " + std::to_string(counted) + " counted frames");
    // Appends rather than replaces, which lets CheckParse gather both halves' frames in one
    // vector.
    frames.insert(frames.end(), run.frames.begin(), run.frames.end());
    return result;
}

namespace {

// Decoder-side counterpart of ParseRun, filled by the two decode callbacks below.
struct DecodeRun
{
    std::string_view       input;
    std::vector<SeenFrame> frames;
    std::string            failure;
};

// Records frames without checks and returns the same counted/uncounted value as WatchHook, so the
// decoder's count and frame list can be compared with the parser's.
int DecodedFrame(const ZcbIncomingMsg &msg, void *context)
{
    auto &run = *static_cast<DecodeRun *>(context);
    run.frames.push_back({msg.msg_id, msg.payload, msg.seq, msg.crc});
    return msg.msg_id == kZcbMsg_uLinkAck ? 0 : 1;
}

// Every rejected piece stands in the input, and its reason holds.
void DecodedReject(const ZcbRejected &piece, void *context)
{
    auto       &run  = *static_cast<DecodeRun *>(context);
    std::string what = std::string(kZZcbMsg_RejectName(piece.kind)) + " piece ";
    // A rejected piece must be a view into the input itself, not a copy.
    if (piece.piece.data() < run.input.data() ||
        piece.piece.data() + piece.piece.size() > run.input.data() + run.input.size())
    {
        Fail(run.failure, what + "outside the input");
        return;
    }
    if (!piece.piece.starts_with("<zvsper"))
        Fail(run.failure, what + "does not start a frame");
    switch (piece.kind)
    {
    case ZcbReject::kTooLong:
        // A too-long piece is reported as exactly one character over kZcbMaxFrame.
        if (piece.piece.size() != kZcbMaxFrame + 1)
            Fail(run.failure, what + "of the wrong length");
        break;
    case ZcbReject::kBadCrc:
        if (piece.received_crc == piece.computed_crc)
            Fail(run.failure, what + "whose CRC holds");
        break;
    case ZcbReject::kUnknownTag: {
        // The tag is taken up to and including the '>' before "{"; with no ">{" the tag check is
        // skipped, and otherwise that tag must map to no catalogue entry.
        size_t close = piece.piece.find(">{");
        if (close != std::string_view::npos && strcmp(kZZcbMsg_TagOf(kZZcbMsg_IdOf(piece.piece.substr(0, close + 1))), "null") != 0)
            Fail(run.failure, what + "with a catalogue tag");
        break;
    }
    default:
        break;
    }
}

// The pure decoder against the named parser: the same frames, the same count.
void CheckDecoder(std::string_view text, std::string &failure)
{
    std::vector<SeenFrame> parsed;
    // Parser failures are already reported by CheckParse's own WatchedParse call, so this run's
    // are discarded.
    std::string            ignored;
    int32_t                parsed_count = WatchedParse(text, parsed, ignored);
    DecodeRun              run{text.substr(0, std::min(text.size(), text.find('\0'))), {}, {}};
    int32_t                decoded_count = kZZcbMsg_Decode(text, ZcbDecodeOutput{DecodedFrame, DecodedReject, &run});
    Fail(failure, run.failure);
    // Frames are compared one by one through SeenFrame equality, so order, id, payload, sequence
    // and CRC must all match.
    if (decoded_count != parsed_count || run.frames != parsed)
        Fail(failure, "the decoder and the parser disagree");
}

} // namespace

// Runs the watched parse, the decoder comparison, then a split property, collecting only the first
// failure across all three.
std::string CheckParse(const uint8_t *data, size_t size)
{
    std::string_view       text(reinterpret_cast<const char *>(data), size);
    std::string            failure;
    std::vector<SeenFrame> whole;
    WatchedParse(text, whole, failure);
    CheckDecoder(text, failure);

    // Only for input with no NUL, since a NUL would end the text and make the halves differ from
    // the joined text.
    if (size > 0 && text.find('\0') == std::string_view::npos)
    {
        // The first byte picks the cut in 0..size; for size 10 and data[0] = 23 the cut is 1.
        size_t                 cut = data[0] % (size + 1);
        std::string            joined = std::string(text.substr(0, cut)) + "\n" + std::string(text.substr(cut));
        std::vector<SeenFrame> halves;
        std::vector<SeenFrame> together;
        WatchedParse(text.substr(0, cut), halves, failure);
        WatchedParse(text.substr(cut), halves, failure);
        // Parsing the two halves separately must dispatch the same frames as the whole text with a
        // line end at the cut, so a frame straddling the cut is dispatched by neither.
        WatchedParse(joined, together, failure);
        if (halves != together)
            Fail(failure, "a line end between two halves changed what was dispatched");
    }
    return failure;
}

// ---- utilities ----

namespace {

// Reads bytes from the fuzz input, zero once it is used up.
class Reader
{
public:
    Reader(const uint8_t *data, size_t size)
        : data_(data)
        , size_(size)
    {
    }
    // Returns 0 past the end, so short inputs still drive every check.
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
    std::string Text(size_t max)
    {
        // Length byte taken modulo max + 1 and capped by what remains; with max 40 a byte of 100
        // asks for 18 characters.
        size_t      n = std::min<size_t>(U8() % (max + 1), size_ - pos_);
        std::string s(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    std::string Rest()
    {
        std::string s(reinterpret_cast<const char *>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return s;
    }
    bool Empty() const { return pos_ >= size_; }

private:
    const uint8_t *data_;
    size_t         size_;
    size_t         pos_ = 0;
};

// Keeps what a C-string call would see: everything before the first NUL, or the whole string if
// there is none.
std::string CStr(std::string s) { return s.substr(0, s.find('\0')); }

void CheckHex(Reader &in, std::string &failure)
{
    // Capacity stays within the 48-byte buffer, digits runs from -19 to 19 through the signed
    // cast, and hex_cap stays within the 100-character buffer.
    size_t      capacity = in.U8() % 48;
    int32_t     digits   = static_cast<int8_t>(in.U8()) % 20;
    size_t      hex_cap  = in.U8() % 100;
    std::string text     = CStr(in.Rest());

    uint8_t bytes[48];
    int32_t n    = kUtilsHexToBytes(text.c_str(), bytes, capacity);
    // An odd length counts the lone last digit as a byte: "abc" with capacity 10 gives 2.
    size_t  want = std::min(capacity, (text.size() + 1) / 2);
    if (n != static_cast<int32_t>(want))
        Fail(failure, "HexToBytes wrote " + std::to_string(n) + " bytes, want " + std::to_string(want));
    for (int32_t i = 0; i < n && i < 48; ++i)
    {
        // For an odd length the last pair is one digit, so "abc" checks byte 1 against 0x0c.
        std::string_view pair = std::string_view(text).substr(static_cast<size_t>(i) * 2, 2);
        if (bytes[i] != static_cast<uint8_t>(RefHex(pair)))
            Fail(failure, "HexToBytes misread byte " + std::to_string(i));
    }

    char  hex[100];
    char *out = kUtilsBytesToHex(bytes, n > 0 ? static_cast<size_t>(n) : 0, hex, hex_cap);
    if (out != hex)
        Fail(failure, "BytesToHex returned another buffer");
    if (hex_cap > 0)
    {
        // One character is kept for the terminator: hex_cap 8 with n = 5 shows 3 bytes as 6
        // digits.
        size_t shown = std::min(static_cast<size_t>(n), (hex_cap - 1) / 2);
        if (strnlen(hex, hex_cap) != shown * 2)
            Fail(failure, "BytesToHex wrote the wrong length");
        for (size_t i = 0; i < shown; ++i)
        {
            char two[3];
            snprintf(two, sizeof(two), "%02x", bytes[i]);
            if (memcmp(hex + 2 * i, two, 2) != 0)
                Fail(failure, "BytesToHex wrote the wrong digits");
        }
    }

    // A positive digit count is capped at 16; zero or negative uses the text length rounded up to
    // even, capped at 16, so "abc" reads four places and gives 0xabc.
    size_t width = digits > 0 ? std::min<size_t>(static_cast<size_t>(digits), 16)
                              : std::min<size_t>((text.size() + 1) / 2 * 2, 16);
    uint64_t want_value = RefHex(std::string_view(text).substr(0, width));
    if (kUtilsHexToInt(text.c_str(), digits) != want_value)
        Fail(failure, "HexToInt(\"" + text + "\", " + std::to_string(digits) + ") is wrong");
}

// Reference split: every separator starts a field, so empty text is one empty field and "a::b" on
// ':' is three; a 17th field gives -1 and any field of FieldSize characters or more gives -2,
// whichever is met first in field order.
template <size_t FieldSize> int32_t RefSplit(std::string_view text, char separator)
{
    std::vector<std::string_view> fields;
    size_t                        start = 0;
    for (;;)
    {
        size_t at = text.find(separator, start);
        fields.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i == 16)
            return -1;
        if (fields[i].size() >= FieldSize)
            return -2;
    }
    return static_cast<int32_t>(fields.size());
}

template <size_t FieldSize>
void CheckSplitResult(const char *name, std::string_view text, char separator, int32_t got, char (*fields)[FieldSize],
                      std::string &failure)
{
    int32_t want = RefSplit<FieldSize>(text, separator);
    // The 384-wide splitter expects no fields for empty text, where the 64-wide one expects one
    // empty field.
    if (FieldSize == 384 && text.empty())
        want = 0;
    if (got != want)
    {
        Fail(failure, std::string(name) + " gave " + std::to_string(got) + ", want " + std::to_string(want));
        return;
    }
    if (got <= 0)
        return;
    std::string joined;
    // Joining the fields with the separator must give back the text; a field left full of the 0x55
    // fill shows as unterminated or as a mismatch.
    for (int32_t i = 0; i < got; ++i)
    {
        size_t len = strnlen(fields[i], FieldSize);
        if (len >= FieldSize)
            Fail(failure, std::string(name) + " left a field unterminated");
        if (i > 0)
            joined += separator;
        joined.append(fields[i], std::min(len, FieldSize));
    }
    if (joined != text)
        Fail(failure, std::string(name) + " fields do not join back to the text");
}

void CheckSplit(Reader &in, std::string &failure)
{
    char        separator = static_cast<char>(in.U8());
    std::string text      = CStr(in.Rest());
    // The text is cut at its first NUL, so a NUL separator could never match and is replaced by
    // ':'.
    if (separator == '\0')
        separator = ':';
    // Static so the 6 KiB of field buffers stay off the stack; the 0x55 fill exposes any field the
    // splitter leaves without a terminator.
    static char small[16][64];
    static char large[16][384];
    memset(small, 0x55, sizeof(small));
    memset(large, 0x55, sizeof(large));
    CheckSplitResult<64>("SplitFields", text, separator, kUtilsSplitFields(text.c_str(), small, separator), small,
                         failure);
    CheckSplitResult<384>("SplitFields384", text, separator, kUtilsSplitFields384(text.c_str(), large, separator),
                          large, failure);
}

// Appends one fuzz-chosen field to both frames.
void PutField(Reader &in, ZcbFrameBuf &buf, ZcbFrameBuf &unbounded)
{
    uint8_t kind = in.U8();
    // The top bit sets the separator flag and kind % 9 picks the field type, so the two choices
    // come from one byte independently.
    bool    sep  = (kind & 0x80) == 0;
    // Every field goes into both buffers, so the 64 KiB one shows the full frame the bounded one
    // would have held.
    auto    both = [&](auto put) {
        put(buf);
        put(unbounded);
    };
    switch (kind % 9)
    {
    case 0: {
        uint8_t v = in.U8();
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutU8(b, v, sep); });
        break;
    }
    case 1: {
        uint16_t v = in.U16();
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutU16(b, v, sep); });
        break;
    }
    case 2: {
        uint32_t v = in.U32();
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutU32(b, v, sep); });
        break;
    }
    case 3: {
        uint64_t v = static_cast<uint64_t>(in.U32()) << 32 | in.U32();
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutU64(b, v, sep); });
        break;
    }
    case 4: {
        int32_t v = static_cast<int32_t>(in.U32());
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutDec(b, v, sep); });
        break;
    }
    case 5: {
        std::string t = in.Text(40);
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutText(b, t, sep); });
        break;
    }
    case 6: {
        std::string t = in.Text(200);
        auto        n = static_cast<uint16_t>(t.size());
        // An empty run passes a null pointer with length 0.
        auto       *p = n ? reinterpret_cast<const uint8_t *>(t.data()) : nullptr;
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutBytes(b, p, n, sep); });
        break;
    }
    case 7: {
        uint16_t v[8];
        // n runs 0..8, within the eight-element array; zero elements pass a null pointer.
        uint16_t n = in.U8() % 9;
        for (uint16_t i = 0; i < n; ++i)
            v[i] = in.U16();
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutU16Array(b, n ? v : nullptr, n, sep); });
        break;
    }
    default: {
        uint32_t v[8];
        uint16_t n = in.U8() % 9;
        for (uint16_t i = 0; i < n; ++i)
            v[i] = in.U32();
        both([&](ZcbFrameBuf &b) { kZZcbMsg_PutU32Array(b, n ? v : nullptr, n, sep); });
        break;
    }
    }
}

void CheckBuild(Reader &in, std::string &failure)
{
    // Id 0..79 and capacity 0..1099; the second buffer is large enough for any frame these fields
    // can build.
    uint32_t    id       = in.U8() % 80;
    size_t      capacity = in.U16() % 1100;
    uint8_t     seq_in   = in.U8();
    // A sequence pointer is given when the byte is even or equals kZcbNoSeq.
    bool        with_seq = (seq_in & 1) == 0 || seq_in == kZcbNoSeq;
    ZcbFrameBuf buf(capacity);
    ZcbFrameBuf unbounded(1 << 16);
    int32_t     begun = kZZcbMsg_Begin(id, buf);
    kZZcbMsg_Begin(id, unbounded);
    // The invalid id must be refused with -201 and leave the text empty.
    if (id == kZcbMsg_Invalid)
    {
        if (begun != -201 || !buf.text.empty())
            Fail(failure, "Begin accepted identifier 78");
        return;
    }
    // At most 24 fields, and none once the input is used up.
    for (int fields = 0; fields < 24 && !in.Empty(); ++fields)
        PutField(in, buf, unbounded);

    uint8_t seq       = seq_in;
    uint8_t seq_shown = seq_in;
    int32_t finished  = kZZcbMsg_Finish(id, buf, with_seq ? &seq : nullptr);
    kZZcbMsg_Finish(id, unbounded, with_seq ? &seq_shown : nullptr);
    if (buf.text.size() > capacity)
        Fail(failure, "builder wrote past the capacity");
    // -201 is a refusal: it must leave no text, and it is allowed only when the frame built
    // without a limit exceeds the capacity.
    if (finished == -201)
    {
        if (!buf.text.empty())
            Fail(failure, "a refused frame left text behind");
        // seq_shown may have drawn another number; compare lengths only.
        if (unbounded.text.size() <= capacity)
            Fail(failure, "a frame that fits was refused");
        return;
    }
    if (finished != 0)
    {
        Fail(failure, "Finish failed with " + std::to_string(finished));
        return;
    }
    // A requested sequence must come back as a real number, and a given real number must stay
    // unchanged.
    if (with_seq && (seq == kZcbNoSeq || (seq_in != kZcbNoSeq && seq != seq_in)))
        Fail(failure, "Finish wrote a wrong sequence number");
    std::string tag = kZZcbMsg_TagOf(id);
    if (buf.text.compare(0, tag.size() + 1, tag + "{") != 0 || buf.text.back() != '}')
        Fail(failure, "built frame lacks its tag or closing brace");

    // Parse it back when it is a frame the parser can take at all.
    std::string_view payload = std::string_view(buf.text).substr(tag.size() + 1);
    payload.remove_suffix(1);
    // Only frames the hook would accept are parsed back: a "<zvsper" tag, a non-empty, terminated
    // payload free of frame-end characters, and not five or six characters long.
    bool parseable = tag.starts_with("<zvsper") && !payload.empty() && payload.size() < kZcbPayloadSize &&
                     payload.find_first_of(std::string_view(" \t\r\n}\0", 6)) == std::string_view::npos &&
                     (payload.size() >= 7 || payload.size() <= 4);
    if (!parseable)
        return;
    std::vector<SeenFrame> frames;
    WatchedParse(buf.text, frames, failure);
    // Exactly one frame must come back with the built id and payload.
    if (frames.size() != 1 || frames[0].id != id || frames[0].payload != payload)
        Fail(failure, "built frame did not parse back: " + buf.text);
}

} // namespace

std::string CheckUtils(const uint8_t *data, size_t size)
{
    std::string failure;
    Reader      in(data, size);
    // The first byte picks one check, and the rest of the input feeds it.
    switch (in.U8() % 3)
    {
    case 0:
        CheckHex(in, failure);
        break;
    case 1:
        CheckSplit(in, failure);
        break;
    default:
        CheckBuild(in, failure);
        break;
    }
    return failure;
}

void QuietLog()
{
    // Console and system output are replaced by sinks that drop every message, and the threshold
    // is set to 0.
    LogSink sink;
    sink.console = [](std::string_view) {};
    sink.system  = [](int, const char *) {};
    kLogSetSink(std::move(sink));
    kLogSetThreshold(0);
}

} // namespace zcbfuzz
