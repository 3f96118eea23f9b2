// The simulated coprocessor's side of the serial link: the transport, the link
// behaviour and its test switches, and the record of what the gateway wrote.
//
// Transport: either the master side of a fresh pseudo-terminal (the zcb-sim program,
// real time), or an in-process port that the gateway's serial adapter uses as its link
// (tests on driven time: no pty, no thread, bytes handed over by function calls).
//
// Behaviour: every gateway frame with a sequence number and a good CRC is link
// acknowledged ("<zvsper-uLinkAck>{SS:CCCC}"); answers carry their request's sequence
// number. Switches withhold or delay link acknowledgements and answers (for every
// request or per request identifier), override an answer's status, corrupt the CRC of
// the next frames, inject raw text. Delays are measured on the daemon's clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SimFrame.hpp"
#include "zcb/ZcbMsg.hpp"

namespace zcbsim {

// One frame the gateway wrote, as the simulator received it.
struct ReceivedFrame
{
    std::string text;     // the whole frame, "<zvsper-...>{...}"
    std::string tag;      // up to and including ">"
    uint32_t    msg_id;   // catalogue identifier, kNoSuchRow when unknown
    std::string payload;  // between the braces
    int         seq;      // 0..255, or -1 for a frame without sequence number and CRC
    bool        crc_ok;   // false: dropped without acknowledgement, like the real part
    uint64_t    time_ms;  // the clock when it arrived
    bool        repeat = false; // a retransmission: same text as the last frame with this sequence number
};

// Writes the fields of a frame under construction.
using FieldWriter = std::function<void(SimWriter &writer)>;

class InProcessPort;

class SimLink
{
public:
    SimLink();
    ~SimLink();
    SimLink(const SimLink &)            = delete;
    SimLink &operator=(const SimLink &) = delete;

    // ---- link behaviour switches ----
    // Withhold every link acknowledgement / every answer while set (independently).
    void SetWithholdLinkAcks(bool on);
    void SetWithholdAnswers(bool on);
    // Per request identifier: withhold its answers (the link acknowledgement still goes).
    void SetWithholdAnswersFor(uint32_t request_id, bool on);
    // Delay before writing link acknowledgements / answers.
    void SetLinkAckDelayMs(uint32_t ms);
    void SetAnswerDelayMs(uint32_t ms);
    // Status field of the answers to one request identifier (default 00).
    void SetAnswerStatus(uint32_t request_id, uint8_t status);
    void ClearAnswerStatus(uint32_t request_id);
    // The status switch of a request identifier, when one is set.
    std::optional<uint8_t> AnswerStatusFor(uint32_t request_id) const;
    // True while the answers to this request identifier are withheld (every answer, or
    // this identifier's): a device then acts as if it never heard the request.
    bool AnswersWithheldFor(uint32_t request_id) const;
    // The next `count` answers or SendFrame frames carry a wrong CRC (link
    // acknowledgements are counted separately by CorruptNextLinkAckCrc).
    void CorruptNextCrc(int count = 1);
    void CorruptNextLinkAckCrc(int count = 1);
    // Restores every switch to its default (acknowledge and answer at once).
    void ResetSwitches();

    // ---- output ----
    // Writes raw text to the gateway, unchanged (after `delay_ms`).
    void InjectRaw(std::string_view text, uint32_t delay_ms = 0);
    // Writes one of the coprocessor's plain-text markers, e.g. "No such command".
    void EmitMarker(std::string_view marker);
    // Builds a frame with the simulator's encoder and writes it. seq -1 draws the
    // simulator's own counter. Returns the frame text (empty when it has no tag).
    std::string SendFrame(uint32_t id, const FieldWriter &fields, int seq = -1, uint32_t delay_ms = 0);
    // An answer to `request`: the status field (the override for the request's
    // identifier, else `status`), then `fields`, with the request's sequence number.
    // Honours the withhold and delay switches.
    void Answer(const ReceivedFrame &request, uint32_t answer_id, const FieldWriter &fields, uint8_t status = 0);

    // ---- what the gateway wrote ----
    std::vector<ReceivedFrame> Received() const;
    // Frames with this identifier, in arrival order.
    std::vector<ReceivedFrame> ReceivedOf(uint32_t msg_id) const;
    size_t                     CountReceived(uint32_t msg_id) const;
    // The same without retransmissions: what the gateway meant to send, whatever the
    // link timing (a slow acknowledgement makes the gateway write a frame again).
    std::vector<ReceivedFrame> DeliveredOf(uint32_t msg_id) const;
    size_t                     CountDelivered(uint32_t msg_id) const;
    // Wait until at least `count` frames (delivered, or received) with this identifier
    // came: on the real clock by blocking, on driven time by running the workers.
    bool WaitForDelivered(uint32_t msg_id, size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForFrames(uint32_t msg_id, size_t count, std::chrono::milliseconds timeout) const;
    void ClearReceived();
    // Every raw byte received, in order.
    std::string RawReceived() const;

    // Receives one line per frame in ("<- ...") and out ("-> ..."); nullptr: silent.
    void SetTraceSink(std::function<void(const std::string &line)> sink);

protected:
    // ---- transport ----
    int32_t OpenPty();
    int32_t OpenInProcess(const std::string &name, std::function<void()> on_gateway_write);
    void    CloseTransport();
    const std::string &PortPath() const { return path_; }
    int  PtyFd() const { return master_; }
    bool InputWaiting() const;
    // Everything the gateway wrote since the last call.
    std::string ReadInput();

    // Cuts the bytes into frames (keeping a partial one for the next bytes) and records
    // them; returns the frames.
    std::vector<ReceivedFrame> Receive(std::string_view bytes);
    // Schedules the link acknowledgement of a received frame (a frame with a sequence
    // number and a good CRC), unless the switches withhold it.
    void AcknowledgeLink(const ReceivedFrame &frame);
    // Writes the outgoing texts that are due.
    void FlushDue();
    // Clock time of the earliest outgoing text, or UINT64_MAX.
    uint64_t NextOutgoingMs() const;
    // Called after a text is scheduled (the simulator's worker re-plans its wait).
    void SetScheduledHook(std::function<void()> hook);

private:
    struct Outgoing
    {
        uint64_t    due_ms;
        uint64_t    order;
        std::string text;
    };
    struct Rule
    {
        bool    withhold   = false;
        bool    has_status = false;
        uint8_t status     = 0;
    };

    std::string Build(uint32_t id, const FieldWriter &fields, int seq);
    void        Schedule(std::string text, uint32_t delay_ms);
    void        WriteOut(const std::string &text);
    size_t      CountLocked(uint32_t msg_id, bool delivered_only) const;
    bool        WaitFor(uint32_t msg_id, size_t count, std::chrono::milliseconds timeout, bool delivered_only) const;

    mutable std::mutex                       mutex_;
    mutable std::condition_variable          received_cv_;
    std::map<uint32_t, Rule>                 rules_;
    bool                                     withhold_acks_    = false;
    bool                                     withhold_answers_ = false;
    uint32_t                                 ack_delay_ms_     = 0;
    uint32_t                                 answer_delay_ms_  = 0;
    int                                      corrupt_crc_      = 0;
    int                                      corrupt_ack_crc_  = 0;
    uint8_t                                  own_seq_          = 0;
    uint64_t                                 out_order_        = 0;
    std::vector<Outgoing>                    outgoing_;
    std::vector<ReceivedFrame>               received_;
    std::map<int, std::string>               last_text_by_seq_; // for telling retransmissions apart
    std::string                              raw_received_;
    std::string                              partial_;
    std::function<void(const std::string &)> trace_;
    std::function<void()>                    scheduled_hook_;

    std::string                    path_;
    int                            master_ = -1;
    int                            slave_  = -1; // kept open so the pair survives the gateway's reopen
    std::unique_ptr<InProcessPort> port_;
};

} // namespace zcbsim
